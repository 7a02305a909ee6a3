#!/usr/bin/env python3
"""rtpharness with SDES against libsrtp2: the harness offers, sdes_peer.py
(libsrtp2 through pylibsrtp) answers with a key of its own. The peer must
decrypt every packet the harness sent, RTP and RTCP, with no refusal; the
harness must record the peer's frames exactly, each once and in order,
while the bit-flipped copies and replays the peer sends in between never
play. tshark finds nothing malformed in the harness's capture. Exit 77
(skip) when tshark or pylibsrtp is missing, unless CI=true."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tools import (Checks, Harness, SYSTEM_PYTHON, frame_indices, missing_tool, noise_frames,  # noqa: E402
                         read_frames, write_frames)

SECONDS = 6
PEER_FRAMES = 200


def missing_pylibsrtp():
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import pylibsrtp"], capture_output=True)
    if probe.returncode == 0:
        return None
    print("%spylibsrtp (package python3-pylibsrtp) is missing" % ("" if os.environ.get("CI") == "true" else
                                                                  "skipped: "))
    return 1 if os.environ.get("CI") == "true" else 77


def main():
    harness = sys.argv[1]
    missing = missing_tool("tshark", "tshark") or missing_pylibsrtp()
    if missing is not None:
        return missing
    folder = tempfile.mkdtemp(prefix="rtpharness-srtp-")
    ours = noise_frames(SECONDS * 50 + 100, 1)
    theirs = noise_frames(PEER_FRAMES, 2)
    write_frames(os.path.join(folder, "in.ul"), ours)
    write_frames(os.path.join(folder, "peer.ul"), theirs)
    a = Harness(harness, folder, "a", "offer", os.path.join(folder, "in.ul"),
                ["--security", "sdes", "--required", "--seconds", str(SECONDS)])
    peer = None
    try:
        offer = a.sdp()
        if offer is not None:
            peer = subprocess.Popen([SYSTEM_PYTHON, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "sdes_peer.py"),
                                     a.ours, a.theirs, os.path.join(folder, "peer.ul"), str(PEER_FRAMES),
                                     str(SECONDS + 3)], stdout=subprocess.PIPE, text=True)
        result = a.finish(SECONDS + 20)
        said = peer.communicate(timeout=20)[0] if peer is not None else ""
    finally:
        a.stop()
        if peer is not None and peer.poll() is None:
            peer.kill()
            peer.wait()
    check = Checks("SDES against libsrtp2")
    report = json.loads(said.splitlines()[-1]) if said.strip() else {}
    check.that(a.process.returncode == 0 and result.get("state") == "Started", "the call did not start", result)
    check.that(result.get("security") == "sdes" and result.get("secure") is True, "media not under SDES", result)
    # Everything we sent, the peer decrypted.
    check.that(report.get("rtp_refused") == 0 and report.get("rtcp_refused") == 0, "libsrtp2 refused packets",
               report)
    check.that(report.get("rtp", 0) >= result.get("sent", 1), "libsrtp2 decrypted fewer packets than we sent",
               (report.get("rtp"), result.get("sent")))
    check.that(report.get("rtcp", 0) >= 1, "no SRTCP reached the peer", report)
    # The harness may skip frames while the stream cannot send yet, so the
    # payloads are a run of IN.ul from some frame on.
    count = report.get("payload_bytes", 0) // 160
    digests = {hashlib.sha256(b"".join(ours[s:s + count])).hexdigest() for s in range(len(ours) - count + 1)}
    check.that(count > 0 and report.get("payload_sha256") in digests, "the decrypted payloads are not our audio")
    # What the peer protected we recorded exactly: its frames, each once, in
    # order, with nothing but silence around them; the flipped copies and
    # replays never played.
    played = [i for i in frame_indices(read_frames(a.record), theirs) if i is not None]
    check.that(-1 not in played, "a frame we recorded is not one the peer sent", played)
    check.that(played == list(range(PEER_FRAMES)), "the peer's frames did not all play, each once and in order",
               played)
    check.that(result.get("duplicated") == 0, "replayed packets reached the jitter buffer", result)
    check.that(report.get("flips_sent", 0) > 0 and report.get("replays_sent", 0) > 0, "the peer sent no bad packets",
               report)
    check.tshark_clean(a.pcap, "the capture")
    return check.verdict(folder, a)


if __name__ == "__main__":
    sys.exit(main())
