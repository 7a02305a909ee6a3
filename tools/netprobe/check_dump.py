#!/usr/bin/env python3
"""Compares `netprobe --dump` with `ip -j addr` in a network namespace of its
own (`unshare -rn`) holding a loopback link, a veth pair and a tun device:
the same interfaces with the same addresses and prefix lengths, "up" where ip
shows the link up with a carrier, "multicast" where ip shows MULTICAST, and
the kinds loopback, cable and vpn.

Exit status 0 when they agree, 1 when not, 77 (skipped) when no namespace can
be made, unless CI=true is set, which turns that into a failure."""
import json
import os
import subprocess
import sys

SETUP = [
    "ip link set lo up",
    "ip link add veth0 type veth peer name veth1",
    "ip link set veth0 addrgenmode none",
    "ip link set veth1 addrgenmode none",
    "ip addr add 192.0.2.1/24 dev veth0",
    "ip addr add 192.0.2.129/25 dev veth0",
    "ip -6 addr add 2001:db8::1/64 dev veth0 nodad",
    "ip link set veth0 up",
    "ip link set veth1 up",
    "ip tuntap add tun0 mode tun",
    "ip addr add 198.51.100.2/24 dev tun0",
]
EXPECTED_KINDS = {"lo": "loopback", "veth0": "cable", "tun0": "vpn"}


def main():
    netprobe = sys.argv[1]
    script = "set -e; " + "; ".join(SETUP) + "; ip -j addr; echo @@@; " + netprobe + " --dump"
    run = subprocess.run(["unshare", "-rn", "sh", "-c", script], capture_output=True, text=True)
    if run.returncode != 0 or "@@@" not in run.stdout:
        reason = "no network namespace (unshare -rn with iproute2): " + run.stderr.strip()
        if os.environ.get("CI") == "true":
            print(reason)
            return 1
        print("skipped: " + reason)
        return 77
    ip_text, ours_text = run.stdout.split("@@@", 1)
    ip = json.loads(ip_text)
    ours = json.loads(ours_text)

    expected = {}
    for link in ip:
        addresses = sorted((a["family"], a["local"], a["prefixlen"]) for a in link.get("addr_info", []))
        if not addresses:
            continue
        flags = link.get("flags", [])
        expected[link["ifname"]] = {
            "addresses": addresses,
            "up": "UP" in flags and "LOWER_UP" in flags,
            "multicast": "MULTICAST" in flags,
        }
    got = {}
    for link in ours:
        got[link["ifname"]] = {
            "addresses": sorted((a["family"], a["local"], a["prefixlen"]) for a in link["addr_info"]),
            "up": "up" in link["flags"],
            "multicast": "multicast" in link["flags"],
        }
    failures = []
    if expected != got:
        failures.append("ip -j addr: %s\nnetprobe --dump: %s" % (expected, got))
    kinds = {link["ifname"]: link["kind"] for link in ours}
    for name, kind in EXPECTED_KINDS.items():
        if kinds.get(name) != kind:
            failures.append("%s: kind %s, expected %s" % (name, kinds.get(name), kind))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
