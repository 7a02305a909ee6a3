#!/usr/bin/env python3
"""rtpharness with ZRTP against libbzrtp (the bzrtp peer program): both
show the same SAS and the peer decrypts our audio; the next call finds the
retained secret (a cache hit); once the peer's cache is wiped we see a
mismatch. Behind rtp_relay.py altering DHPart2 (with its CRC mended) we
never become secure, and under Required no RTP leaves us. tshark finds
nothing malformed in the captures. Exit 77 (skip) when the peer program or
tshark is missing, unless CI=true."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tools import (Checks, Harness, free_port, missing_program, missing_tool, noise_frames,  # noqa: E402
                         relay_report, sdp_media_port, stop_process, write_frames)

SECONDS = 6
HERE = os.path.dirname(os.path.abspath(__file__))


def answer_sdp(port):
    return "\r\n".join(["v=0", "o=- 3 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
                        "m=audio %d RTP/AVP 0" % port, "a=rtpmap:0 PCMU/8000", "a=ptime:20", "a=sendrecv",
                        "a=rtcp-mux", ""])


def zrtp_call(harness, peer_program, folder, name, options, peer_options=(), alter=False, caches="kept"):
    """One call with our cache and the peer's named `caches`; (harness, the
    peer's output lines, the relay's report)."""
    ours = os.path.join(folder, "in.ul")
    a = Harness(harness, folder, name, "offer", ours, ["--security", "zrtp", "--zrtp-cache",
                                                       os.path.join(folder, caches + ".ours"), "--seconds",
                                                       str(SECONDS)] + list(options))
    peer = relay = None
    report = ""
    try:
        offer = a.sdp()
        if offer is not None:
            peer_port = free_port()
            target = sdp_media_port(offer)
            if alter:
                relay = subprocess.Popen([sys.executable, os.path.join(HERE, "rtp_relay.py"), "--a-port",
                                          str(target), "--b-port", str(peer_port), "--alter-dhpart2"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for_a, for_b = (int(p) for p in relay.stdout.readline().split()[1:])
                target, peer_port_seen = for_b, for_a
            else:
                peer_port_seen = peer_port
            # Its output goes to a file: a full pipe would block it before
            # it sees SIGTERM.
            peer_output = os.path.join(folder, name + ".peer-output")
            with open(peer_output, "w") as out:
                peer = subprocess.Popen([peer_program, os.path.join(folder, caches + ".peer"), str(peer_port),
                                         str(target)] + list(peer_options), stdout=out)
            if wait_line(peer_output, "READY", peer):
                a.give(answer_sdp(peer_port_seen))
        a.finish(SECONDS + 30)
    finally:
        a.stop()
        said = []
        if peer is not None:
            stop_process(peer)
            with open(peer_output, errors="replace") as f:
                said = f.read().splitlines()
        if relay is not None:
            relay.stdin.close()
            report = relay.stdout.read()
            stop_process(relay)
    return a, said, report


def wait_line(path, line, process, seconds=10):
    """True once `path` holds `line`, while `process` runs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        with open(path, errors="replace") as f:
            if line in f.read().splitlines():
                return True
        time.sleep(0.01)
    return False


def peer_sas(said):
    for line in said:
        if line.startswith("SECURE "):
            return dict(f.split("=", 1) for f in line.split()[1:]).get("sas", "")
    return None


def main():
    harness = sys.argv[1]
    peer_program = sys.argv[2] if len(sys.argv) > 2 else ""
    missing = missing_program(peer_program, "libbzrtp-dev") or missing_tool("tshark", "tshark")
    if missing is not None:
        return missing
    folder = tempfile.mkdtemp(prefix="rtpharness-bzrtp-")
    sent = noise_frames(SECONDS * 50 + 100, 5)
    write_frames(os.path.join(folder, "in.ul"), sent)
    check = Checks("ZRTP against libbzrtp")
    seen = []
    for name, peer_options, cache in (("first", [], "miss"), ("second", [], "hit"),
                                      ("wiped", ["wipe-secrets"], "mismatch")):
        a, said, _ = zrtp_call(harness, peer_program, folder, name, [], peer_options)
        seen.append(a)
        result = a.result
        check.that(result.get("secure") is True and result.get("security") == "zrtp", name + ": not secure", result)
        sas = peer_sas(said)
        check.that(sas is not None and sas.lower() == result.get("sas", "").lower(), name + ": SAS differ",
                   (sas, result.get("sas")))
        check.that(result.get("cache") == cache, name + ": cache should be " + cache, result.get("cache"))
        media = [l.split()[2] for l in said if l.startswith("RTP ") and len(l.split()) == 3]
        wanted = {f.hex() for f in sent}
        check.that(media and all(m in wanted for m in media), name + ": the peer did not decrypt our audio",
                   len(media))
        # Under Best Effort plain RTP still in flight when the peer turns
        # secure is refused; after the first packet it decrypts, none may be.
        decrypted = [i for i, l in enumerate(said) if l.startswith("RTP ")]
        refused = [l for l in said[decrypted[0]:] if l.startswith(("SRTP-ERROR", "SRTCP-ERROR"))] if decrypted else []
        check.that(not refused, name + ": the peer refused SRTP after decrypting some", refused[:3])
        check.tshark_clean(a.pcap, name)
    for name, options in (("altered", []), ("altered-required", ["--required"])):
        a, said, report = zrtp_call(harness, peer_program, folder, name, options, alter=True, caches=name)
        seen.append(a)
        ways = relay_report(report)
        check.that(sum(w["altered_dhpart2"] for w in ways.values()) > 0, name + ": the relay altered no DHPart2",
                   report)
        check.that(a.result.get("secure") is not True, name + ": secure despite an altered DHPart2", a.result)
        check.that(peer_sas(said) is None, name + ": the peer went secure", said)
        if options:
            # Under Required nothing but the key exchange may leave us.
            check.that(ways.get("a>b", {}).get("rtp", 1) == 0, name + ": RTP left us before the exchange succeeded",
                       report)
    return check.verdict(folder, *seen)


if __name__ == "__main__":
    sys.exit(main())
