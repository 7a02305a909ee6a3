#!/usr/bin/env python3
"""sipprobe --transport tcp|tls against sipp as a TCP UAS (-t t1) on
127.0.0.1: three OPTIONS over TCP, then three over TLS through socat's TLS
listener in front of the same kind of sipp, with a certificate this script
makes for 127.0.0.1 under its own CA (--ca). A second TLS run with another
CA must fail. Every peer runs on a free port and is ended by its process
id. Exit 77 (skip) when a tool is missing, unless CI=true, where that
fails."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_tools import make_ca, missing_tool  # noqa: E402

ANSWER_ANY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "uas_answer.xml")


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def stop(process):
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        process.wait()


def start_uas_with_tls_front(folder, cert):
    """sipp answering OPTIONS over TCP (-t t1) on a free port, and socat's
    TLS listener with CERT.pem/CERT.key in front of it on another; (sipp,
    socat, sipp's log file, sipp's port, the TLS port). The caller waits
    for both to listen and ends them."""
    scenario = os.path.join(folder, "answer.xml")
    with open(scenario, "w") as f, open(ANSWER_ANY) as template:
        f.write(template.read().replace("METHOD", "OPTIONS"))
    sipp_port = free_tcp_port()
    tls_port = free_tcp_port()
    log = open(os.path.join(folder, "sipp.log"), "w")
    sipp = subprocess.Popen(["sipp", "-t", "t1", "-i", "127.0.0.1", "-p", str(sipp_port), "-sf", scenario,
                             "-nostdin", "-timeout", "30s"], stdout=log, stderr=subprocess.STDOUT)
    socat = subprocess.Popen(["socat", "OPENSSL-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,cert=%s,key=%s,verify=0" % (
        tls_port, os.path.join(folder, cert + ".pem"), os.path.join(folder, cert + ".key")),
        "TCP:127.0.0.1:%d" % sipp_port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return sipp, socat, log, sipp_port, tls_port


def probe(sipprobe, transport, port, extra):
    return subprocess.run([sipprobe, "--to", "sip:127.0.0.1:%d" % port, "--transport", transport, "--method",
                           "OPTIONS", "--count", "3", "--json"] + extra, capture_output=True, text=True,
                          timeout=40)


def main():
    sipprobe = sys.argv[1]
    for program, package in (("sipp", "sip-tester"), ("socat", "socat"), ("openssl", "openssl")):
        missing = missing_tool(program, package)
        if missing is not None:
            return missing
    folder = tempfile.mkdtemp(prefix="sipprobe-stream-")
    make_ca(folder, "good")
    make_ca(folder, "other")
    sipp, socat, log, sipp_port, tls_port = start_uas_with_tls_front(folder, "good")
    ok = True
    try:
        if not wait_listening(sipp_port, sipp) or not wait_listening(tls_port, socat):
            sys.stderr.write("peers did not start\n")
            return 1
        runs = (("tcp", sipp_port, [], True),
                ("tls", tls_port, ["--ca", os.path.join(folder, "good-ca.pem")], True),
                ("tls", tls_port, ["--ca", os.path.join(folder, "other-ca.pem")], False))
        for transport, port, extra, should_pass in runs:
            result = probe(sipprobe, transport, port, extra)
            finals = [l for l in result.stdout.splitlines() if '"method"' in l]
            passed = result.returncode == 0 and len(finals) == 3 and all('"code":200' in l for l in finals)
            if passed != should_pass:
                ok = False
                sys.stderr.write("%s %s: sipprobe %d\n%s\n%s\n" % (transport, extra, result.returncode,
                                                                 result.stdout, result.stderr))
            else:
                print("%s %s: %s as expected" % (transport, " ".join(extra), "answered" if passed else "refused"))
    finally:
        stop(socat)
        stop(sipp)
        log.close()
        if not ok:
            with open(os.path.join(folder, "sipp.log")) as f:
                sys.stderr.write(f.read())
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
