"""Helpers of the sipprobe test scripts: free loopback ports and the check
that a peer program is installed."""
import os
import shutil
import socket


def free_port():
    """A UDP port on 127.0.0.1 that nothing holds right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing_tool(program, package):
    """None when `program` is installed; else the exit status for the test:
    77 (skip) with a note, or 1 under CI=true, where a missing peer fails."""
    if shutil.which(program) is not None:
        return None
    if os.environ.get("CI") == "true":
        print("%s (package %s) is missing" % (program, package))
        return 1
    print("skipped: %s (package %s) is missing" % (program, package))
    return 77
