"""What the tests that run the server in a cgroup of their own share: saying
why they cannot run here, finding a controller's hierarchy, and a cgroup
that is made for the test and removed after it."""
import os
import sys

from client import wait_for


def cannot_run(test, reason):
    """Exits 77 with one line saying why, or 1 when MODBUS_REQUIRE_CONTAINER_TESTS=1."""
    strict = os.environ.get("MODBUS_REQUIRE_CONTAINER_TESTS") == "1"
    print(f"{'FAIL' if strict else 'SKIP'}: {test} cannot run here: {reason}", flush=True)
    sys.exit(1 if strict else 77)


def unescape(path):
    """mountinfo's octal escapes of blanks and backslashes."""
    return path.encode().decode("unicode_escape")


def hierarchy(controller):
    """(version, mount point) of the controller: v1's own hierarchy first."""
    unified = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            rest = fields[fields.index("-") + 1 :]
            if rest[0] == "cgroup" and controller in rest[2].split(","):
                return 1, unescape(fields[4])
            if rest[0] == "cgroup2" and unified is None:
                unified = unescape(fields[4])
    return (2, unified) if unified else (None, None)


class Cgroup:
    """A cgroup of the test's own under the controller's hierarchy, named
    after it; on cgroup v2 the controller must be enabled for it, which the
    file v2_file shows. close() removes it."""

    def __init__(self, test, controller, v2_file):
        self.version, mount = hierarchy(controller)
        if self.version is None:
            cannot_run(test, f"no cgroup hierarchy with the {controller} controller is mounted")
        self.path = os.path.join(mount, f"modbus-{test.replace(' ', '-')}-{os.getpid()}")
        try:
            os.mkdir(self.path)
        except OSError as e:
            cannot_run(test, f"cannot make a cgroup under {mount}: {e.strerror}")
        if self.version == 2 and not os.path.exists(self.file(v2_file)):
            self.close()
            cannot_run(test, f"the {controller} controller is not enabled for the children of {mount}")

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, value):
        with open(self.file(name), "w") as f:
            f.write(f"{value}\n")

    def read(self, name):
        with open(self.file(name)) as f:
            return f.read()

    def close(self):
        # The cgroup empties a moment after its last process is reaped.
        wait_for(self.try_remove, 5)

    def try_remove(self):
        try:
            os.rmdir(self.path)
            return True
        except FileNotFoundError:
            return True
        except OSError:
            return False
