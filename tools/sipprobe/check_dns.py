#!/usr/bin/env python3
"""sipprobe --dns against dnsmasq on 127.0.0.1: a request to the bare domain
example.test picks UDP from the domain's NAPTR record (--transport auto),
finds the server by SRV and its address by A, and is answered 200 by a
small UAS of this script; a request to a name without records fails with
"Host Name Not Found". dnsmasq serves a zone this script writes, on a free
port, and is ended by its process id. Exit 77 (skip) when dnsmasq is
missing, unless CI=true, where that fails."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_tools import Uas, missing_tool, start_dnsmasq, stop_process  # noqa: E402


def probe(sipprobe, to, dns_port):
    return subprocess.run([sipprobe, "--to", to, "--transport", "auto", "--dns", "127.0.0.1:%d" % dns_port, "--json"],
                          capture_output=True, text=True, timeout=60)


def main():
    sipprobe = sys.argv[1]
    missing = missing_tool("dnsmasq", "dnsmasq")
    if missing is not None:
        return missing
    uas = Uas()
    with tempfile.TemporaryDirectory(prefix="sipprobe-dns-") as folder:
        server, dns_port = start_dnsmasq(folder, [
            "naptr-record=example.test,10,20,S,SIP+D2U,,_sip._udp.example.test",
            "srv-host=_sip._udp.example.test,sip.example.test,%d,10,20" % uas.port,
            "host-record=sip.example.test,127.0.0.1"])
        if server is None:
            uas.close()
            print("dnsmasq did not start")
            return 1
        try:
            found = probe(sipprobe, "sip:bob@example.test", dns_port)
            unknown = probe(sipprobe, "sip:bob@nowhere.example.test", dns_port)
        finally:
            stop_process(server)
            uas.close()
    failures = []
    if found.returncode != 0 or '"code":200' not in found.stdout:
        failures.append("example.test: %d\n%s%s" % (found.returncode, found.stdout, found.stderr))
    if unknown.returncode != 1 or '"code":6,' not in unknown.stdout or 'Host Name Not Found' not in unknown.stdout:
        failures.append("nowhere.example.test: %d\n%s%s" % (unknown.returncode, unknown.stdout, unknown.stderr))
    if failures:
        sys.stderr.write("\n".join(failures) + "\n")
        return 1
    print("example.test reached over NAPTR, SRV and A; an unknown name gives Host Name Not Found")
    return 0


if __name__ == "__main__":
    sys.exit(main())
