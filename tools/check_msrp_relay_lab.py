#!/usr/bin/env python3
"""Checks tools/msrp-relay-lab and tools/msrp-peer.py together: a lab with
TLS starts on free ports and writes its env file, the peer authenticates
through it over TCP and over TLS (the lab's CA) and prints its path (the
relay's Use-Path, then its own URI), a wrong password ends in exit 1, and
stop ends kamailio by its process id.

Exit status 0 when all hold, 1 when not, 77 (skipped) when kamailio or
openssl is missing, unless CI=true is set, which turns that into a failure."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(argv):
    return subprocess.run([sys.executable] + argv, capture_output=True, text=True, timeout=120)


def main():
    missing = [tool for tool in ("kamailio", "openssl") if shutil.which(tool) is None]
    if missing:
        print("missing: " + ", ".join(missing))
        return 1 if os.environ.get("CI") == "true" else 77
    lab = os.path.join(HERE, "msrp-relay-lab")
    peer = os.path.join(HERE, "msrp-peer.py")
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        started = run([lab, "start", "--dir", folder, "--tls", "--user", "carol", "--password", "p4ss"])
        if started.returncode != 0:
            print("start failed: " + started.stderr)
            return 1
        env = dict(line.split("=", 1) for line in open(os.path.join(folder, "env")).read().splitlines())
        pid = int(env["PID"])
        try:
            for scheme, relay in (("msrp", env["RELAY"]), ("msrps", env["RELAY_TLS"])):
                uri = "%s://%s;tcp" % (scheme, relay)
                common = ["--relay", uri, "--ca", env["CA"], "--user", "carol", "--remote-path",
                          "msrp://127.0.0.1:9/x;tcp", "--timeout", "3"]
                good = run([peer] + common + ["--password", "p4ss"])
                path = [line for line in good.stdout.splitlines() if line.startswith("PATH ")]
                if good.returncode != 0 or not path or not path[0].split()[1].startswith(uri.split(";")[0] + "/"):
                    failures.append("%s: no path through the relay: %s %s" % (scheme, good.stdout, good.stderr))
                wrong = run([peer] + common + ["--password", "wrong"])
                if wrong.returncode != 1 or '"code": 401' not in wrong.stdout:
                    failures.append("%s: a wrong password got through: %s" % (scheme, wrong.stdout))
        finally:
            stopped = run([lab, "stop", "--dir", folder])
        if stopped.returncode != 0 or os.path.exists("/proc/%d" % pid) and "kamailio" in open(
                "/proc/%d/cmdline" % pid).read():
            failures.append("stop left kamailio running")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
