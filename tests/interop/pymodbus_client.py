"""pymodbus, as Debian ships it (3.0 in Debian 12, 3.8 in 13), against the real
server on port 502.

Usage: python3 pymodbus_client.py STAMP1 STAMP3 (the two build-time targets).

Two sessions, each on one connection since unit state lives as long as its
connection: over IPv4 the stamp of unit 3 is written with function 6 twice,
over IPv6 with function 16 once. Unit 2 comes last in each session: after the
exception for a bad unit the server reads the request's leftover bytes as the
next header, so nothing more is asked on that connection.

Both versions take the address first; in 3.8 `count` and `slave` are
keyword-only, so every call names them.
"""
import sys

from pymodbus.client import ModbusTcpClient

from checks import check, summary


def registers(client, unit):
    """Registers 0..2 of `unit`, or the reply that was not a register list."""
    reply = client.read_holding_registers(0, count=3, slave=unit)
    return reply.registers if not reply.isError() else reply


def echoed_value(reply):
    """The value a reply to function 6 echoes: `value` in 3.0, `registers[0]` in 3.8."""
    return reply.value if hasattr(reply, "value") else reply.registers[0]


def session(host, stamp1, stamp3, multiple):
    on = f" ({host})"
    # pymodbus names the unit id `slave=`; it would send another unit otherwise.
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
            reply = client.write_registers(0, values=[stamp3 >> 16, stamp3 & 0xFFFF], slave=3)
            check(not reply.isError() and (reply.address, reply.count) == (0, 2),
                  "unit 3 stamp written with function 16" + on, str(reply))
        else:
            for address, value in ((0, stamp3 >> 16), (1, stamp3 & 0xFFFF)):
                reply = client.write_register(address, value=value, slave=3)
                check(not reply.isError() and (reply.address, echoed_value(reply)) == (address, value),
                      f"unit 3 register {address} written with function 6" + on, str(reply))

        want3 = [stamp3 >> 16, stamp3 & 0xFFFF, 1]
        got = registers(client, 3)
        check(got == want3, "unit 3 reads back its target, flag 1" + on, f"got {got}, expected {want3}")

        reply = client.read_holding_registers(0, count=3, slave=2)
        check(reply.isError() and getattr(reply, "exception_code", None) == 2,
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
    return summary("pymodbus")


if __name__ == "__main__":
    sys.exit(main())
