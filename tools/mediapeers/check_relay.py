#!/usr/bin/env python3
"""Two rtpharness processes through rtp_relay.py (seeded: delay 0-80 ms,
3 % loss, reordering, duplication and a 2 s blackout). In B's recording of
A's audio: every frame is one A sent or silence, none plays twice, the
order holds; the silent share tracks what the relay dropped; B's XR loss
rate matches it (over the packets its window has counted); the recording is as long as the call; audio returns within
1 s after the blackout. tshark finds nothing malformed in B's capture.
Exit 77 (skip) when tshark is missing, unless CI=true."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tools import (Checks, call, frame_indices, missing_tool, noise_frames, read_frames,  # noqa: E402
                         relay_report, sdp_media_port, sdp_with_port, stop_process, write_frames)

SECONDS = 20
BLACKOUT = (4.0, 2.0)


def xr_expected(way):
    """The loss rate B's XR block should show for what the relay dropped.
    The block counts a packet once it leaves a window of 1024 sequence
    numbers that slides by 512 and starts 255 numbers (counted as played)
    before the first packet; so after N packets it has counted the first
    512 * floor((N + 255 - 512) / 512) numbers of that window."""
    first = way["first_seq"]
    def index(seq):
        return (seq - first) % 65536
    expired = 512 * max(0, (way["rtp"] + 255 - 512) // 512)
    if expired == 0:
        return 0.0
    dropped = sum(1 for seq in way["lost"] + way["blackout"] if index(seq) + 255 < expired)
    return dropped / expired


def main():
    harness = sys.argv[1]
    missing = missing_tool("tshark", "tshark")
    if missing is not None:
        return missing
    folder = tempfile.mkdtemp(prefix="rtpharness-relay-")
    sent = noise_frames(SECONDS * 50 + 200, 3)
    write_frames(os.path.join(folder, "a.ul"), sent)
    write_frames(os.path.join(folder, "b.ul"), noise_frames(SECONDS * 50 + 200, 4))
    relay = []

    def offer_to_b(offer):
        relay.append(subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtp_relay.py"),
             "--a-port", str(sdp_media_port(offer)), "--seed", "50", "--delay", "0:80", "--loss", "0.03",
             "--reorder", "0.02", "--duplicate", "0.02", "--blackout", "%g:%g" % BLACKOUT],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        relay.append([int(p) for p in relay[0].stdout.readline().split()[1:]])
        return sdp_with_port(offer, relay[1][1])

    def answer_to_a(answer):
        relay[0].stdin.write("b %d\n" % sdp_media_port(answer))
        relay[0].stdin.flush()
        return sdp_with_port(answer, relay[1][0])

    options = ["--security", "sdes", "--seconds", str(SECONDS)]
    try:
        a, b = call(harness, folder, options, options, os.path.join(folder, "a.ul"), os.path.join(folder, "b.ul"),
                    SECONDS + 20, offer_to_b, answer_to_a)
    finally:
        report = ""
        if relay:
            relay[0].stdin.close()
            report = relay[0].stdout.read()
            stop_process(relay[0])
    if b is None:
        sys.stderr.write("the harness wrote no offer or answer\n" + a.describe() + "\n")
        return 1
    ways = relay_report(report)
    check = Checks("through the impairing relay")
    result = b.result if b is not None else {}
    check.that(result.get("state") == "Started" and a.result.get("state") == "Started", "the call did not start",
               (a.result, result))
    way = ways.get("a>b", {})
    check.that(way.get("rtp", 0) > 0 and way.get("lost") and way.get("blackout") and way.get("duplicated"),
               "the relay did not impair A's RTP", way)
    recorded = frame_indices(read_frames(b.record), sent)
    played = [i for i in recorded if i is not None]
    check.that(-1 not in played, "B recorded frames A never sent")
    check.that(len(played) == len(set(played)), "a frame played twice")
    check.that(played == sorted(played), "frames played out of order")
    # The recording runs on B's clock for the whole call.
    check.that(abs(len(recorded) - SECONDS * 50) <= SECONDS * 50 * 0.1, "the recording's length is off",
               len(recorded))
    if played and way.get("rtp"):
        first, last = recorded.index(played[0]), len(recorded) - recorded[::-1].index(played[-1])
        span = recorded[first:last]
        silent = span.count(None) / len(span)
        dropped = (len(way["lost"]) + len(way["blackout"])) / way["rtp"]
        # Late packets are concealed too, so allow a little more silence.
        check.that(dropped - 0.02 <= silent <= dropped + 0.05, "the silent share does not track the loss",
                   (silent, dropped))
        check.that(abs(result.get("xr_loss_rate", -1) - xr_expected(way)) <= 0.03,
                   "XR loss rate does not match the relay's", (result.get("xr_loss_rate"), xr_expected(way)))
        # Audio back within a second of the blackout's end: the longest
        # silent run is the blackout plus at most 50 frames.
        longest = run = 0
        for i in span:
            run = run + 1 if i is None else 0
            longest = max(longest, run)
        check.that(longest <= BLACKOUT[1] * 50 + 50, "audio did not return within 1 s of the blackout", longest)
    check.tshark_clean(b.pcap, "B's capture")
    return check.verdict(folder, a, b)


if __name__ == "__main__":
    sys.exit(main())
