"""The ok/FAIL line of each check and the closing count that every interop
client prints, for ctest's log and its pass/fail verdict."""

passed = 0
failed = 0


def check(ok, what, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok: {what}")
    else:
        failed += 1
        print(f"FAIL: {what}: {detail}")


def summary(name):
    """Prints the count; the exit status for it."""
    print(f"{name} interop: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1
