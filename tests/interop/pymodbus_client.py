"""pymodbus 3.0, as Debian ships it, against the real server on port 502.

Usage: python3 pymodbus_client.py STAMP1 STAMP3 (the two build-time targets).

Two sessions, each on one connection since unit state lives as long as its
connection: over IPv4 the stamp of unit 3 is written with function 6 twice,
over IPv6 with function 16 once. Unit 2 comes last in each session: after the
exception for a bad unit the server reads the request's leftover bytes as the
next header, so nothing more is asked on that connection.
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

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


def registers(client, unit):
    """Registers 0..2 of `unit`, or the reply that was not a register list."""
    reply = client.read_holding_registers(0, 3, slave=unit)
    return reply.registers if not reply.isError() else reply


def session(host, stamp1, stamp3, multiple):
    on = f" ({host})"
    # pymodbus 3.0 names the unit id `slave=`; it would send unit 0 otherwise.
    client = ModbusTcpClient(host, port=502, timeout=3, retries=0)
    if not client.connect():
        check(False, "connect" + on, "no connection")
        return
    try:
        want1 = [stamp1 >> 16, stamp1 & 0xFFFF, 1]
        got = registers(client, 1)
        check(got == want1, "unit 1 starts at its target, flag 1" + on, f"got {got}, expected {want1}")
        got = registers(client, 3)
        check(got == [0, 0, 0], "unit 3 starts at 0, flag 0" + on, f"got {got}, expected [0, 0, 0]")

        if multiple:
            reply = client.write_registers(0, [stamp3 >> 16, stamp3 & 0xFFFF], slave=3)
            check(not reply.isError() and (reply.address, reply.count) == (0, 2),
                  "unit 3 stamp written with function 16" + on, str(reply))
        else:
            for address, value in ((0, stamp3 >> 16), (1, stamp3 & 0xFFFF)):
                reply = client.write_register(address, value, slave=3)
                check(not reply.isError() and (reply.address, reply.value) == (address, value),
                      f"unit 3 register {address} written with function 6" + on, str(reply))

        want3 = [stamp3 >> 16, stamp3 & 0xFFFF, 1]
        got = registers(client, 3)
        check(got == want3, "unit 3 reads back its target, flag 1" + on, f"got {got}, expected {want3}")

        reply = client.read_holding_registers(0, 3, slave=2)
        check(isinstance(reply, ExceptionResponse) and reply.exception_code == 2,
              "unit 2 refused with exception 2, illegal data address" + on, str(reply))
    except Exception as error:  # a client-side failure is a failed check too
        check(False, "session" + on, repr(error))
    finally:
        client.close()


def main():
    if len(sys.argv) != 3:
        print("usage: pymodbus_client.py STAMP1 STAMP3", file=sys.stderr)
        return 2
    stamp1, stamp3 = (int(arg, 0) for arg in sys.argv[1:])
    session("127.0.0.1", stamp1, stamp3, multiple=False)
    session("::1", stamp1, stamp3, multiple=True)
    print(f"pymodbus interop: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
