"""What the Python tests share as clients: a read of exactly n bytes, and a
bounded wait for a condition."""
import time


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
