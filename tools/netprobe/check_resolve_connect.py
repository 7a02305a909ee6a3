#!/usr/bin/env python3
"""Checks `netprobe --resolve` and `netprobe --connect` on loopback:

- A and AAAA names from a hosts file of the test's (case-insensitive);
- A, SRV and NAPTR answers of dnsmasq (--dns), started on 127.0.0.1 with
  records of the test's;
- a connect by name to a listener of the test's, and a refused one;
- TLS to openssl s_server with the test PKI (testdata/x509-trust): accepted
  with --ca root.pem, refused (bad server certificate) without it.

Exit status 0 when all agree, 1 when not, 77 (skipped) when dnsmasq or
openssl is missing, unless CI=true is set, which turns that into a failure."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

NETPROBE = sys.argv[1]
PKI = sys.argv[2]
failures = []


def check(what, args, expected_lines, expected_status=0):
    run = subprocess.run([NETPROBE] + args, capture_output=True, text=True, timeout=60)
    lines = run.stdout.splitlines()
    ok = run.returncode == expected_status and all(
        any(line.startswith(wanted) for line in lines) for wanted in expected_lines)
    if not ok:
        failures.append(f"{what}: status {run.returncode}, output {run.stdout!r} {run.stderr!r}")


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_tools import free_tcp_port as free_port, wait_for_port  # noqa: E402


missing = [tool for tool in ("dnsmasq", "openssl") if shutil.which(tool) is None]
if missing:
    print("missing: " + ", ".join(missing))
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

with tempfile.TemporaryDirectory() as folder:
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as out:
        out.write("127.0.0.1 Probe.Test sip.example.com\n::1 probe.test\n")
    check("hosts A", ["--resolve", "probe.test", "--hosts", hosts], ["A 127.0.0.1"])
    check("hosts AAAA", ["--resolve", "PROBE.TEST", "--type", "AAAA", "--hosts", hosts], ["AAAA ::1"])

    dns_port = free_port()
    dnsmasq = subprocess.Popen(
        ["dnsmasq", "-k", f"--port={dns_port}", "--listen-address=127.0.0.1", "--bind-interfaces",
         "--no-resolv", "--no-hosts", "-C", "/dev/null", "--user=root",
         f"--pid-file={folder}/dnsmasq.pid", "--log-facility=-",
         "--host-record=pbx.test,192.0.2.7",
         "--srv-host=_sip._udp.pbx.test,pbx.test,5060,10,20",
         "--naptr-record=pbx.test,10,20,S,SIP+D2U,,_sip._udp.pbx.test"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        for line in dnsmasq.stderr:
            if "started, version" in line:
                break
        server = f"127.0.0.1:{dns_port}"
        check("dns A", ["--resolve", "pbx.test", "--dns", server, "--hosts", hosts], ["A 192.0.2.7"])
        check("dns SRV", ["--resolve", "_sip._udp.pbx.test", "--type", "SRV", "--dns", server, "--hosts", hosts],
              ["SRV 10 20 5060 pbx.test"])
        check("dns NAPTR", ["--resolve", "pbx.test", "--type", "NAPTR", "--dns", server, "--hosts", hosts],
              ['NAPTR 10 20 "S" "SIP+D2U" "" _sip._udp.pbx.test'])
        check("dns nothing", ["--resolve", "none.pbx.test", "--dns", server, "--hosts", hosts], ["no records"], 1)
    finally:
        dnsmasq.kill()
        dnsmasq.wait()

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    threading.Thread(target=lambda: [listener.accept() for _ in range(1)], daemon=True).start()
    port = listener.getsockname()[1]
    check("plain connect by name", ["--connect", "probe.test", str(port), "--hosts", hosts],
          [f"connected probe.test:{port} from 127.0.0.1:"])
    check("refused connect", ["--connect", "127.0.0.1", str(free_port())], ["failed: ORV-SOCKET(4)"], 1)

    tls_port = free_port()
    s_server = subprocess.Popen(
        ["openssl", "s_server", "-accept", f"127.0.0.1:{tls_port}", "-cert", os.path.join(PKI, "leaf.pem"),
         "-key", os.path.join(PKI, "leaf.key"), "-cert_chain", os.path.join(PKI, "int.pem"), "-rev", "-quiet"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_port(tls_port):
            failures.append("openssl s_server did not start")
        else:
            check("TLS under the test root",
                  ["--connect", "sip.example.com", str(tls_port), "--tls", "--ca", os.path.join(PKI, "root.pem"),
                   "--hosts", hosts], [f"connected sip.example.com:{tls_port}"])
            check("TLS without the test root",
                  ["--connect", "sip.example.com", str(tls_port), "--tls", "--hosts", hosts],
                  ["failed: ORV-SOCKET(3)"], 1)
    finally:
        s_server.kill()
        s_server.wait()

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
