#!/usr/bin/env python3
"""sipprobe --dns fail-over (RFC 3263 section 4.3): dnsmasq on 127.0.0.1
gives example.test two SRV targets of different priority. The first is dead,
the second is sipp as a TCP UAS (-t t1); OPTIONS to sip:example.test must
get its 200 from the second.
- TCP (_sip._tcp): the first target is a port where nothing listens.
- TLS (_sips._tcp): the first target accepts and closes at once; the second
  is socat's TLS listener in front of sipp, with a certificate for
  example.test under a CA this script makes (--ca), so the server is checked
  against the SIP domain (RFC 5922), not the SRV target's name.
Every peer runs on a free port and is ended by its process id. Exit 77
(skip) when a tool is missing, unless CI=true, where that fails."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from check_stream import start_uas_with_tls_front

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_tools import free_tcp_port, make_ca, missing_tool, start_dnsmasq, stop_process, wait_for_port  # noqa: E402


class Slammer:
    """A TCP listener that accepts each connection and closes it at once."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.accepted += 1
            conn.close()

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def zone(dead_port, live_port, tls_dead_port, tls_live_port):
    """Each service: the dead target at priority 10, the live one at 20."""
    return [
        "srv-host=_sip._tcp.example.test,dead.example.test,%d,10,0" % dead_port,
        "srv-host=_sip._tcp.example.test,live.example.test,%d,20,0" % live_port,
        "srv-host=_sips._tcp.example.test,dead.example.test,%d,10,0" % tls_dead_port,
        "srv-host=_sips._tcp.example.test,live.example.test,%d,20,0" % tls_live_port,
        "host-record=dead.example.test,127.0.0.1",
        "host-record=live.example.test,127.0.0.1",
    ]


def probe(sipprobe, transport, dns_port, extra):
    return subprocess.run([sipprobe, "--to", "sip:example.test", "--transport", transport, "--dns",
                           "127.0.0.1:%d" % dns_port, "--method", "OPTIONS", "--json"] + extra,
                          capture_output=True, text=True, timeout=60)


def main():
    sipprobe = sys.argv[1]
    for program, package in (("dnsmasq", "dnsmasq"), ("sipp", "sip-tester"), ("socat", "socat"),
                             ("openssl", "openssl")):
        missing = missing_tool(program, package)
        if missing is not None:
            return missing
    folder = tempfile.mkdtemp(prefix="sipprobe-failover-")
    make_ca(folder, "domain", "DNS:example.test")
    dead_port = free_tcp_port()  # nothing listens: the connection is refused
    slammer = Slammer()
    sipp, socat, log, sipp_port, tls_port = start_uas_with_tls_front(folder, "domain")
    dns, dns_port = start_dnsmasq(folder, zone(dead_port, sipp_port, slammer.port, tls_port))
    failures = []
    try:
        if dns is None or not wait_for_port(sipp_port) or not wait_for_port(tls_port):
            failures.append("peers did not start")
        else:
            accepted_before = slammer.accepted  # wait_for_port does not touch it
            runs = (("tcp", [], sipp_port),
                    ("tls", ["--ca", os.path.join(folder, "domain-ca.pem")], tls_port))
            for transport, extra, live_port in runs:
                result = probe(sipprobe, transport, dns_port, extra)
                finals = [l for l in result.stdout.splitlines() if '"method"' in l]
                reached = [l for l in result.stdout.splitlines()
                           if '"channel"' in l and '"remote":"live.example.test/127.0.0.1:%d"' % live_port in l]
                if result.returncode != 0 or len(finals) != 1 or '"code":200' not in finals[0] or not reached:
                    failures.append("%s: sipprobe %d\n%s%s" % (transport, result.returncode, result.stdout,
                                                               result.stderr))
                else:
                    print("%s: the dead first target was passed over, 200 from the second" % transport)
            if slammer.accepted == accepted_before:
                failures.append("tls: the first (dead) target was never tried")
    finally:
        for process in (dns, socat, sipp):
            if process is not None:
                stop_process(process)
        slammer.close()
        log.close()
        if failures:
            with open(os.path.join(folder, "sipp.log")) as f:
                failures.append(f.read())
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        sys.stderr.write("\n".join(failures) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
