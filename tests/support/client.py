"""What the tests share as clients of the server: a read of exactly n bytes,
a bounded wait for a condition, the canonical exchange (a read of fresh unit
3), the two connection lines, and port 502: whether it listens, and the lock
every user of it on this machine takes.

The shell tests and the scripts reach the same through scripts/lib.sh, which
runs this file:

    client.py exchange HOST REQUEST REPLY [PORT]   one exchange, in hex; prints the reply
    client.py read-fresh-unit-3 HOST [PORT]       the canonical one
    client.py expect-lines FILE LINE...        the connection lines of FILE,
                                               each LINE "arrival PEER" or
                                               "closing PEER PKT_ID"
"""
import contextlib
import fcntl
import os
import re
import socket
import sys
import time

READ_UNIT_3 = "00 01 00 00 00 06 03 03 00 00 00 03"
FRESH_UNIT_3 = "00 01 00 00 00 09 03 03 06 00 00 00 00 00 00"



def line_patterns(peer=r"(\S+)"):
    """The lines a connection prints, arrival and closing, with the peer
    ("HOST:PORT", an IPv6 host in brackets) matched by the pattern given,
    and the closing line's pkt_id in the group after it."""
    return (re.compile(rf"^Incoming connection from {peer}$"),
            re.compile(rf"^Connection from {peer} closed, with maxium pkt_id = (\d+)$"))


ARRIVAL, CLOSING = line_patterns()

PORT_502_LOCK = "/tmp/port502.lock"


def receive(sock, n):
    """Exactly n bytes, or fewer when the connection ends first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def wait_for(condition, seconds, step=0.05):
    """True as soon as condition() is; its last answer once seconds pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def exchange(host, request_hex, reply_bytes, port=502, timeout=5):
    """Sends the request on a connection of its own; the reply, in upper-case hex."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(bytes.fromhex(request_hex))
        return receive(s, reply_bytes).hex(" ").upper()


def port_502_listens(pid="self"):
    """Port 502 listens in the network namespace of the process."""
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = [row.split() for row in f.readlines()[1:]]
        except OSError:
            continue
        if any(row[1].endswith(":01F6") and row[3] == "0A" for row in rows):
            return True
    return False


@contextlib.contextmanager
def port_502_lock():
    """Holds the lock that whatever binds port 502 on this machine holds
    (scripts/lib.sh says why one lock), waiting for it. A descriptor of the
    lock inherited from a caller (`flock /tmp/port502.lock ctest ...`) is
    locked again, not a second one opened, which would wait on the caller.
    Exits 1 when port 502 listens once the lock is ours. Yields the lock's
    descriptor, for children to inherit (subprocess's pass_fds)."""
    inherited = None
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/self/fd/{fd}") == PORT_502_LOCK:
                inherited = int(fd)
    fd = inherited if inherited is not None else os.open(PORT_502_LOCK, os.O_RDONLY | os.O_CREAT, 0o666)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"waiting for {PORT_502_LOCK}", flush=True)
            fcntl.flock(fd, fcntl.LOCK_EX)
        if port_502_listens():
            sys.exit(f"FAIL: port 502 listens, held by a process that did not take {PORT_502_LOCK}")
        yield fd
    finally:
        if inherited is None:
            os.close(fd)


def line_matches(line, wanted):
    """Whether a connection line is the one wanted: ("arrival", PEER_HOST)
    or ("closing", PEER_HOST, PKT_ID), any port."""
    match = (ARRIVAL if wanted[0] == "arrival" else CLOSING).match(line)
    return (match is not None and match[1].rsplit(":", 1)[0] == wanted[1]
            and (wanted[0] == "arrival" or match[2] == wanted[2]))


def main(argv):
    if len(argv) >= 2 and argv[0] == "read-fresh-unit-3":
        argv = ["exchange", argv[1], READ_UNIT_3, FRESH_UNIT_3, *argv[2:]]
    if len(argv) >= 4 and argv[0] == "exchange":
        host, request, expected = argv[1:4]
        reply = exchange(host, request, len(bytes.fromhex(expected)), int(argv[4]) if len(argv) > 4 else 502)
        print(reply)
        if reply != expected:
            sys.exit(f"FAIL: {request} -> got '{reply}', expected '{expected}'")
    elif len(argv) >= 2 and argv[0] == "expect-lines":
        with open(argv[1]) as f:
            lines = f.read().splitlines()
        wanted = [line.split() for line in argv[2:]]
        if len(lines) != len(wanted) or not all(map(line_matches, lines, wanted)):
            sys.exit("FAIL: the connection lines are\n" + "\n".join(lines) + "\nexpected\n" + "\n".join(argv[2:]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
