#!/usr/bin/env python3
"""sipprobe --stun against coturn's turnserver on 127.0.0.1: the UDP channel
asks the STUN server (named localhost, so its name is looked up too) for its
mapped address before the first request leaves, and reports it (on loopback the mapped address is the local one). The SIP
peer is a small UAS in this script that answers every request with 200 and
ignores STUN. turnserver runs on a free port with its files in a temporary
folder, is started by this script and ended by its process id. Exit 77
(skip) when turnserver is missing, unless CI=true, where that fails."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_tools import Uas, missing_tool, start_turnserver, stop_process  # noqa: E402


def main():
    sipprobe = sys.argv[1]
    missing = missing_tool("turnserver", "coturn")
    if missing is not None:
        return missing
    folder = tempfile.mkdtemp(prefix="sipprobe-stun-")
    server, port = start_turnserver(folder)
    if server is None:
        print("turnserver did not answer")
        shutil.rmtree(folder, ignore_errors=True)
        return 1
    uas = Uas()
    try:
        probe = subprocess.run([sipprobe, "--to", "sip:127.0.0.1:%d" % uas.port, "--stun", "localhost:%d" % port,
                                "--json"], capture_output=True, text=True, timeout=30)
    finally:
        uas.close()
        stop_process(server)
        shutil.rmtree(folder, ignore_errors=True)
    reports = [json.loads(l)["channel"] for l in probe.stdout.splitlines() if '"channel"' in l]
    mapped = [r for r in reports if r["mapped"] != "(unspecified)"]
    finals = [l for l in probe.stdout.splitlines() if '"code":200' in l]
    ok = probe.returncode == 0 and len(finals) == 1 and len(mapped) >= 1 and \
        all(r["mapped"] == r["local"] and r["mapped"].startswith("127.0.0.1:") for r in mapped)
    if not ok:
        sys.stderr.write("sipprobe --stun failed (%d)\n%s\n%s\n" % (probe.returncode, probe.stdout, probe.stderr))
        return 1
    print("mapped address %s from turnserver; OPTIONS answered 200" % mapped[0]["mapped"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
