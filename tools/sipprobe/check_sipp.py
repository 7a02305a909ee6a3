#!/usr/bin/env python3
"""sipprobe against sipp as UAS on 127.0.0.1: OPTIONS, REGISTER and MESSAGE
answered 200 by uas_answer.xml beside this script, and a full INVITE/180/200/ACK/BYE
by sipp's built-in uas scenario; then sipp's uac scenario calls sipprobe
--serve. Each sipp runs on a free port, is started
by this script and ended by its process id. Exit 77 (skip) when sipp is
missing, unless CI=true, where that fails."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_tools import free_port, missing_tool  # noqa: E402

ANSWER_ANY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "uas_answer.xml")



def wait_bound(port, process):
    """Until sipp holds its UDP port (our own bind of it fails) or ends."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return
        time.sleep(0.01)


def start_sipp(folder, method, sipp_args, count):
    """sipp listening on a free port, and the port. Another test may take the
    port between our probe of it and sipp's bind, and sipp then ends at once:
    such a start is tried again on another port."""
    for _ in range(5):
        port = free_port()
        log = open(os.path.join(folder, "sipp-%s.log" % method), "w")
        sipp = subprocess.Popen(["sipp", "-i", "127.0.0.1", "-p", str(port), "-m", str(count), "-nostdin",
                                 "-timeout", "20s"] + sipp_args, stdout=log, stderr=subprocess.STDOUT)
        wait_bound(port, sipp)
        if sipp.poll() is None:
            return sipp, port
        sipp.wait()
    return sipp, port


def run_case(sipprobe, folder, method, sipp_args, count):
    sipp, port = start_sipp(folder, method, sipp_args, count)
    try:
        probe = subprocess.run([sipprobe, "--to", "sip:127.0.0.1:%d" % port, "--method", method,
                                "--count", str(count), "--json"], capture_output=True, text=True, timeout=40)
        sipp.wait(timeout=20)
    finally:
        if sipp.poll() is None:
            os.kill(sipp.pid, signal.SIGTERM)
            sipp.wait()
    lines = probe.stdout.splitlines()
    finals = [l for l in lines if '"method"' in l]
    expected = count * (2 if method == "INVITE" else 1)
    ok = probe.returncode == 0 and sipp.returncode == 0 and len(finals) == expected and \
        all('"code":200' in l for l in finals)
    if not ok:
        sys.stderr.write("%s failed: sipprobe %d, sipp %s\n%s\n%s\n" % (
            method, probe.returncode, sipp.returncode, probe.stdout, probe.stderr))
        with open(os.path.join(folder, "sipp-%s.log" % method)) as f:
            sys.stderr.write(f.read())
    else:
        print("%s: %d transactions completed" % (method, count))
    return ok


def run_server_case(sipprobe, folder, count):
    """sipp's built-in uac scenario (INVITE, ACK, BYE) against sipprobe --serve."""
    port = free_port()
    server = subprocess.Popen([sipprobe, "--serve", "--local", "127.0.0.1:%d" % port, "--stay", "30"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_bound(port, server)
        with open(os.path.join(folder, "sipp-uac.log"), "w") as log:
            code = subprocess.run(["sipp", "-sn", "uac", "-i", "127.0.0.1", "-m", str(count), "-nostdin",
                                   "-timeout", "20s", "127.0.0.1:%d" % port], stdout=log,
                                  stderr=subprocess.STDOUT, timeout=40).returncode
    finally:
        os.kill(server.pid, signal.SIGTERM)
        output = server.communicate()[0]
    requests = [l for l in output.splitlines() if '"request"' in l]
    if code != 0 or len(requests) != 3 * count:
        sys.stderr.write("serve failed: sipp %d\n%s\n" % (code, output))
        return False
    print("serve: %d calls from sipp answered" % count)
    return True


def main():
    sipprobe = sys.argv[1]
    missing = missing_tool("sipp", "sip-tester")
    if missing is not None:
        return missing
    folder = tempfile.mkdtemp(prefix="sipprobe-")
    ok = True
    for method in ("OPTIONS", "REGISTER", "MESSAGE"):
        scenario = os.path.join(folder, "answer-%s.xml" % method)
        with open(scenario, "w") as f:
            with open(ANSWER_ANY) as template:
                f.write(template.read().replace("METHOD", method))
        ok = run_case(sipprobe, folder, method, ["-sf", scenario], 3) and ok
    ok = run_case(sipprobe, folder, "INVITE", ["-sn", "uas"], 2) and ok
    ok = run_server_case(sipprobe, folder, 2) and ok
    shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
