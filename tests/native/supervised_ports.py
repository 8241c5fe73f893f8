"""What the Python tests on kavril-supervise's ptys share: each port's state file, and whether
this run can act as an unprivileged user."""

import os

NOBODY = 65534


def state(var="KAVRIL_PORT"):
    """The counters and register of the pty named by environment variable `var`."""
    with open(os.environ[var + "_STATE"]) as f:
        pairs = (line.split() for line in f)
        return {name: int(value, 16 if name == "outputs" else 10) for name, value in pairs}


def can_become_nobody():
    """Only real root has a second user; in a user namespace root is the only one mapped."""
    if os.geteuid() != 0:
        return False
    with open("/proc/self/uid_map") as f:
        for line in f:
            inside, outside, count = map(int, line.split())
            if inside == outside and inside <= NOBODY < inside + count:
                return True
    return False
