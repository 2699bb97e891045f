#!/usr/bin/env python3
"""The figures README.md, docs/ and the manual page state, against where they
come from, so that a figure the code changes fails here and not a reader:

- from the code and the build: the read timeout, the stop's bounds, standard
  output's queue, the buffers, a loop's descriptors and what the open-file
  limit leaves, the accept back-off, libuv's reserve;
- recorded once in docs/performance.md, every other page agreeing: the
  instructions a request costs; with --callgrind, bench/callgrind counts them
  afresh and the record must be within 3 % of it;
- with --server BINARY, from a short run of the server in a network
  namespace of its own (root): its threads on one CPU and on all, the
  descriptors a loop costs, its idle resident memory with one loop and per
  loop, within a tolerance, since that varies with the build and the machine.

Each statement is read by a pattern: a figure changed by hand fails, and so
does a sentence rewritten past its pattern (then change the pattern here).

Usage: docs_figures_test.py SOURCE_DIR [--server BINARY --port PORT] [--callgrind]
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import time

problems = []


def problem(what):
    problems.append(what)
    print(f"FAIL: {what}", flush=True)


def read(root, path):
    with open(os.path.join(root, path), errors="replace") as f:
        return f.read()


def flat(text):
    """Prose as one line: wrapped lines joined, markdown's and groff's marks dropped."""
    text = re.sub(r"\\-", "-", text)
    text = re.sub(r"^\.\w+ ?", "", text, flags=re.M)
    return re.sub(r"\s+", " ", text.replace("`", "").replace("*", ""))


def code_value(root, pattern, what):
    """The first match of pattern's group in src/ and CMakeLists.txt."""
    files = ["CMakeLists.txt"] + sorted(glob.glob(os.path.join(root, "src", "**", "*.[ch]pp"), recursive=True))
    for path in files:
        m = re.search(pattern, read(root, path))
        if m:
            return m.group(1)
    problem(f"{what}: no {pattern!r} in src/ or CMakeLists.txt (renamed? change the pattern here)")
    return None


def number(text):
    return float(text.replace(",", ""))


def stated(root, doc, pattern, what):
    """Every figure the doc states by the pattern; a problem where it states none."""
    found = [number(m.group(1)) for m in re.finditer(pattern, flat(read(root, doc)))]
    if not found:
        problem(f"{doc}: no statement of {what} ({pattern!r}): rewritten? change the pattern here")
    return found


def check_stated(root, truth, what, statements, tolerance=0.0):
    """Each (doc, pattern) must state truth, within tolerance (a fraction, or
    an absolute amount given as a string)."""
    if truth is None:
        return
    for doc, pattern in statements:
        for value in stated(root, doc, pattern, what):
            margin = float(tolerance) if isinstance(tolerance, str) else abs(truth) * tolerance
            if abs(value - truth) > margin + 1e-9:
                problem(f"{doc}: {what} is stated as {value:g}, but is {truth:g}"
                        + (f" (within {tolerance})" if tolerance else ""))
            else:
                print(f"ok: {doc}: {what} {value:g}", flush=True)


# A loop's descriptors, as the libuv it is built with keeps them: with an
# io_uring instance (1.50 on a 64-bit machine), and without (1.44).
PER_LOOP = r"descriptors_per_loop = loop_keeps_io_uring \? "
# What behaviour.md says of each.
DESCRIPTORS_WITHOUT = r"libuv 1.44 a loop costs (\d+) descriptors"
DESCRIPTORS_WITH = (r"libuv 1.50 adds, but not on armhf, the io_uring instance it batches its epoll changes "
                    r"through, (\d+) descriptors a loop")

# (what, its pattern in the code, the code's unit in the docs' unit, the
# statements of it: (doc, pattern)).
FROM_CODE = [
    ("the read timeout, in seconds", r"set\(MODBUS_READ_TIMEOUT_MS (\d+) CACHE", 1 / 1000, [
        ("docs/behaviour.md", r"Each wait for bytes of a request lasts at most (\d+) second"),
        ("docs/behaviour.md", r"each of its waits still lasts at most (\d+) second"),
        ("docs/testing.md", r"a half-sent request's own wait of (\d+) s")]),
    ("the read timeout's default, in ms", r"set\(MODBUS_READ_TIMEOUT_MS (\d+) CACHE", 1, [
        ("packaging/modbus-server.8.in", r"in this build; default (\d+)\. MODBUS_VALID_STAMP1")]),
    ("the stop's bound for a client, in seconds", r"stop_grace\{(\d+)\}", 1 / 1000, [
        ("docs/behaviour.md", r"replies holds the stop (\d+) seconds at most"),
        ("docs/container.md", r"in (\d+) seconds at most: within Docker's default"),
        ("docs/kubernetes.md", r"SIGTERM starts the stop, (\d+) s at most"),
        ("docs/service.md", r"room for its (\d+)-second bound"),
        ("packaging/modbus-server.8.in", r"holds the stop (\d+) seconds at most")]),
    ("the stop's whole bound, in seconds", r"stop_bound\{(\d+)\}", 1, [
        ("docs/behaviour.md", r"past those (\d+) seconds")]),
    ("standard output's queue, in KiB", r"queue_size = std::size_t\{(\d+)\} \* 1024", 1, [
        ("docs/behaviour.md", r"from a queue of (\d+) KiB")]),
    ("a connection's buffer, in KiB", r"buffer_size = (\d+);", 1 / 1024, [
        ("docs/behaviour.md", r"with at most (\d+) KiB of its input buffered"),
        ("docs/performance.md", r"holds a (\d+) KiB input buffer"),
        ("docs/performance.md", r"and a (\d+) KiB output buffer")]),
    ("the descriptors a loop costs, libuv 1.44", PER_LOOP + r"\d+ : (\d+);", 1, [
        ("docs/behaviour.md", DESCRIPTORS_WITHOUT)]),
    ("the descriptors a loop costs, libuv 1.50", PER_LOOP + r"(\d+) : \d+;", 1, [
        ("docs/behaviour.md", DESCRIPTORS_WITH)]),
    ("the accept back-off, in ms", r"accept_backoff_ms = (\d+);", 1, [
        ("docs/behaviour.md", r"accepting pauses (\d+) ms at a time")]),
]


def code_figures(root):
    for what, pattern, scale, statements in FROM_CODE:
        value = code_value(root, pattern, what)
        check_stated(root, int(value) * scale if value else None, what, statements)
    per_loop = code_value(root, PER_LOOP + r"(\d+ : \d+);", "a loop's descriptors")
    if per_loop:
        # A quarter of the limit for the loops: open_files / 4 / descriptors_per_loop.
        behaviour = flat(read(root, "docs/behaviour.md"))
        with_uring, without = (int(n) for n in per_loop.split(" : "))
        for limit, each, statement in (
                (64, without, r"open-file limit of 64 gives at most (\d+) loops"),
                (64, with_uring, rf"open-file limit of 64 gives at most \d+ loops \((\d+) at {with_uring} descriptors a loop\)"),
                (16, max(without, with_uring), r"and one of 16 (?:a single loop|gives (\d+) loops?)")):
            loops = max(1, limit // 4 // each)
            found = re.search(statement, behaviour)
            got = None if not found else (int(found.group(1)) if found.group(1) else 1)
            if got != loops:
                problem(f"docs/behaviour.md: an open-file limit of {limit} at {each} descriptors a loop "
                        f"is stated to give {got} loops, but gives {loops}")
    block = code_value(root, r"block_size = std::size_t\{(\d+)\} << 10;", "libuv's reserve blocks")
    blocks = code_value(root, r"std::array<std::atomic<void\*>, (\d+)> reserve", "libuv's reserve")
    if block and blocks:
        check_stated(root, int(block) * int(blocks) / 1024, "libuv's reserve, in MiB", [
            ("docs/behaviour.md", r"have a (\d+) MiB reserve"),
        ])


def instructions(root, fresh):
    """The count recorded in docs/performance.md; any other page that states
    one must agree; a fresh count must lie within 3 % of it."""
    pattern = r"callgrind counts ([\d,]+) instructions a request"
    recorded = stated(root, "docs/performance.md", pattern, "the instructions a request costs")
    if not recorded:
        return
    record = recorded[0]
    print(f"ok: docs/performance.md records {record:g} instructions a request", flush=True)
    for doc in ["README.md"] + sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md"))):
        for m in re.finditer(r"([\d,]{4,}) instructions (?:per|a) request", flat(read(root, doc))):
            if number(m.group(1)) != record and not (doc == "docs/performance.md" and "before" in m.string[m.end():m.end() + 40]):
                problem(f"{doc}: {m.group(1)} instructions a request, where docs/performance.md records {record:g}")
    if fresh:
        done = subprocess.run([os.path.join(root, "bench", "callgrind")], capture_output=True, text=True, cwd=root)
        m = re.match(r"(\d+) instructions per request", done.stdout)
        if not m:
            problem(f"bench/callgrind gave no count: {done.stdout.strip()} {done.stderr.strip()[-300:]}")
            return
        check_stated(root, int(m.group(1)), "the instructions a request costs (bench/callgrind now)",
                     [("docs/performance.md", pattern)], tolerance=0.03)


def listening(pid, port):
    """Whether the process's network namespace has a listener on port."""
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            return False
        if any(r.split()[1].endswith(f":{port:04X}") and r.split()[3] == "0A" for r in rows):
            return True
    return False


def server_state(pid):
    """(threads, descriptors, event loops, resident KiB, io_uring instances)"""
    fds = os.listdir(f"/proc/{pid}/fd")
    loops = rings = 0
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        loops += target == "anon_inode:[eventpoll]"
        rings += target == "anon_inode:[io_uring]"
    with open(f"/proc/{pid}/status") as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return len(os.listdir(f"/proc/{pid}/task")), len(fds), loops, rss, rings


def run_server(server, port, cpus):
    """The server's idle state once it listens and its threads are all there,
    on those CPUs, in a network namespace of its own."""
    proc = subprocess.Popen(["unshare", "-n", "taskset", "-c", cpus, server],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline, last = time.monotonic() + 20, None
        while time.monotonic() < deadline and proc.poll() is None:
            if listening(proc.pid, port):
                state = server_state(proc.pid)
                # Its loops' threads start after it listens: the same
                # threads and descriptors twice running means they have.
                if state[:3] == (last or (None,))[:3]:
                    return state
                last = state
            time.sleep(0.2)
        problem(f"the server on CPUs {cpus} did not settle listening: {proc.stderr.read1().decode()[-300:]}"
                if proc.poll() is not None else f"the server on CPUs {cpus} did not settle listening in 20 s")
        return None
    finally:
        proc.terminate()
        proc.wait(10)


def measured_figures(root, server, port):
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        print("SKIP: the server's run needs root and a network namespace of its own (unshare -n)", flush=True)
        sys.exit(77)
    cpus = sorted(os.sched_getaffinity(0))
    one = run_server(server, port, str(cpus[0]))
    every = run_server(server, port, ",".join(map(str, cpus)))
    if not one or not every:
        return
    threads_1, fds_1, loops_1, rss_1, _ = one
    threads_n, fds_n, loops_n, rss_n, rings = every
    # A libuv that keeps an io_uring instance for each loop (1.45 on) is the
    # one the page gives as 1.50's, the other as 1.44's.
    uring = rings >= loops_n > 0
    print(f"measured: 1 CPU: {threads_1} threads, {loops_1} loop, {rss_1} KiB; "
          f"{len(cpus)} CPUs: {threads_n} threads, {loops_n} loops, {fds_n - fds_1} more descriptors, {rss_n} KiB; "
          f"an io_uring instance a loop: {'yes (libuv 1.50)' if uring else 'no (libuv 1.44)'}",
          flush=True)
    behaviour = flat(read(root, "docs/behaviour.md"))
    check_stated(root, threads_1, "threads on one CPU", [
        ("docs/behaviour.md", r"writer: (\d+) threads on one CPU"),
        ("docs/testing.md", r"standard output's writer: (\d+) threads"),
    ])
    m = re.search(r"threads on one CPU, (\d+) on (\d+)\b", behaviour)
    if not m or int(m.group(1)) != int(m.group(2)) + 1 or threads_n != loops_n + 1:
        problem(f"docs/behaviour.md: one thread per loop and one more ({m and m.group(0)}), "
                f"but {loops_n} loops ran {threads_n} threads")
    if loops_n > 1:
        check_stated(root, (fds_n - fds_1) / (loops_n - 1), "the descriptors a loop costs, measured", [
            ("docs/behaviour.md", DESCRIPTORS_WITH if uring else DESCRIPTORS_WITHOUT),
        ])
    # libuv 1.44's figures, then 1.50's.
    one_loop_pattern = (r"libuv 1.50, whose io_uring rings are resident, it holds ([\d.]+) MiB with 1 loop" if uring
                        else r"An idle server holds ([\d.]+) MiB of resident memory with 1 loop")
    many_pattern = (r"it holds [\d.]+ MiB with 1 loop and ([\d.]+) MiB with (\d+), about (\d+) KiB a loop" if uring
                    else r"of resident memory with 1 loop and ([\d.]+) MiB with (\d+), about (\d+) KiB a loop")
    check_stated(root, rss_1 / 1024, "an idle server's resident memory with 1 loop, in MiB", [
        ("docs/behaviour.md", one_loop_pattern),
    ], tolerance="0.4")
    m = re.search(many_pattern, behaviour)
    one_loop = re.search(one_loop_pattern, behaviour)
    if not m or not one_loop:
        problem("docs/behaviour.md: no statement of the memory with N loops and per loop")
        return
    # The page's own sum: N loops hold the one loop's figure and N - 1 loops more.
    many, n, each = float(m.group(1)), int(m.group(2)), int(m.group(3))
    if abs(number(one_loop.group(1)) + (n - 1) * each / 1024 - many) > 0.1:
        problem(f"docs/behaviour.md: {one_loop.group(1)} MiB and {n - 1} loops of {each} KiB are not {many} MiB")
    if loops_n >= 4:
        check_stated(root, (rss_n - rss_1) / (loops_n - 1), "the resident memory a loop costs, in KiB", [
            ("docs/behaviour.md", many_pattern.replace(r"([\d.]+) MiB with (\d+)", r"[\d.]+ MiB with \d+")),
        ], tolerance="8")
    else:
        print(f"not measured: the memory a loop costs, with {loops_n} loops here (4 or more tell it from noise)")
    check_stated(root, rss_1 / 1024, "resident memory at start, in MiB", [
        ("deploy/kubernetes/deployment.yaml", r"memory: about (\d+) MiB resident at start"),
    ], tolerance="0.6")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--server")
    parser.add_argument("--port", type=int, default=502)
    parser.add_argument("--callgrind", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.server:
        measured_figures(root, args.server, args.port)
    else:
        code_figures(root)
        instructions(root, args.callgrind)
    print(f"figures: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
