#!/usr/bin/env python3
"""sipp (sip-tester) as an outside RTP sender: this script carries
rtpharness's offer in an INVITE to a sipp UAS running sipp_uas_stream.xml,
hands the answer of sipp's 200 back to the harness, and sipp streams a
sox-made sweep (.ul) to the port our offer names (rtp_stream). The harness
must record the sweep exactly, as one run of frames, where only the frames
its buffer reports dropped, inserted or concealed (following the device
clock, or playing silence for a frame that came late) may differ. tshark finds nothing
malformed in the harness's capture. Exit 77 (skip) when sipp, sox or tshark
is missing, unless CI=true."""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tools import Checks, Harness, free_port, missing_tool, stop_process  # noqa: E402

SECONDS = 7


FRAME = 160  # 20 ms of 8 kHz mu-law
SILENCE = b"\xff" * FRAME


def plays_as_one_run(stream, recorded, dropped, silent):
    """Whether the stream's frames lie in the recording one after another,
    in order, except for at most `dropped` frames left out and `silent`
    silent frames put in: what the jitter buffer does to follow the device
    clock or when a frame comes late, and reports."""
    frames = [stream[i:i + FRAME] for i in range(0, len(stream), FRAME)]
    for first in range(min(dropped, len(frames) - 1) + 1):
        at = recorded.find(frames[first])
        if at < 0:
            continue
        i, drops, inserts = first + 1, dropped - first, silent
        at += FRAME
        while i < len(frames):
            chunk = recorded[at:at + len(frames[i])]
            if chunk == frames[i]:
                i += 1
                at += FRAME
            elif chunk == SILENCE[:len(chunk)] and inserts > 0:
                inserts -= 1
                at += FRAME
            elif drops > 0 and i + 1 < len(frames):
                drops -= 1
                i += 1
            else:
                break
        if i == len(frames):
            return True
    return False


class InviteSender:
    """A small UAC on a socket of its own: INVITE with a body, ACK, BYE."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(1)
        self.target = ("127.0.0.1", port)
        self.local = self.sock.getsockname()[1]
        self.to = "To: <sip:sipp@127.0.0.1:%d>" % port

    def request(self, method, cseq, branch, body=""):
        lines = ["%s sip:sipp@127.0.0.1:%d SIP/2.0" % (method, self.target[1]),
                 "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s" % (self.local, branch),
                 "From: <sip:harness@127.0.0.1>;tag=harness", self.to, "Call-ID: rtpharness-sipp",
                 "CSeq: %d %s" % (cseq, method), "Contact: <sip:harness@127.0.0.1:%d>" % self.local,
                 "Max-Forwards: 70"]
        if body:
            lines.append("Content-Type: application/sdp")
        lines += ["Content-Length: %d" % len(body.encode()), "", body]
        self.sock.sendto("\r\n".join(lines).encode(), self.target)

    def final(self, seconds):
        """The first final response within `seconds`, as text, or ""."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                text = self.sock.recv(65536).decode("utf-8", "replace")
            except socket.timeout:
                continue
            if text.startswith("SIP/2.0 ") and not text.startswith("SIP/2.0 1"):
                return text
        return ""

    def invite(self, sdp):
        """sipp's answer SDP, the 200 acknowledged; "" without a 200."""
        self.request("INVITE", 1, "inv", sdp)
        answer = self.final(10)
        if not answer.startswith("SIP/2.0 200"):
            return ""
        self.to = [l for l in answer.split("\r\n") if l.lower().startswith("to:")][0]
        self.request("ACK", 1, "ack")
        return answer.split("\r\n\r\n", 1)[1]

    def bye(self):
        self.request("BYE", 2, "bye")
        return self.final(5).startswith("SIP/2.0 200")


def main():
    harness = sys.argv[1]
    for program, package in (("sipp", "sip-tester"), ("sox", "sox"), ("tshark", "tshark")):
        missing = missing_tool(program, package)
        if missing is not None:
            return missing
    folder = tempfile.mkdtemp(prefix="rtpharness-sipp-")
    sweep = os.path.join(folder, "sweep.ul")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-t", "ul", sweep, "synth", "3", "sine", "300-3400"],
                   check=True)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sipp_uas_stream.xml")) as template:
        scenario = template.read().replace("STREAM_FILE", sweep)
    with open(os.path.join(folder, "uas.xml"), "w") as f:
        f.write(scenario)
    silence = os.path.join(folder, "in.ul")
    with open(silence, "wb") as f:
        f.write(b"\xff" * 160 * 50 * SECONDS)
    sip_port, media_port = free_port(), free_port()
    sipp_log = open(os.path.join(folder, "sipp.log"), "w")
    sipp = subprocess.Popen(["sipp", "-i", "127.0.0.1", "-p", str(sip_port), "-mp", str(media_port), "-sf",
                             os.path.join(folder, "uas.xml"), "-m", "1", "-nostdin", "-timeout", "30s"],
                            stdout=sipp_log, stderr=subprocess.STDOUT)
    a = Harness(harness, folder, "a", "offer", silence, ["--seconds", str(SECONDS)])
    uac = InviteSender(sip_port)
    check = Checks("audio from sipp")
    try:
        offer = a.sdp()
        answer = uac.invite(offer) if offer is not None else ""
        check.that(answer != "", "sipp did not answer the INVITE")
        if answer:
            a.give(answer)
        result = a.finish(SECONDS + 20)
        check.that(uac.bye(), "sipp did not accept the BYE")
        sipp.wait(timeout=10)
    finally:
        a.stop()
        stop_process(sipp)
        sipp_log.close()
    check.that(result.get("state") == "Started", "the call did not start", result)
    recorded = open(a.record, "rb").read() if os.path.exists(a.record) else b""
    stream = open(sweep, "rb").read()
    dropped, silent = result.get("dropped", 0), result.get("inserted", 0) + result.get("concealed", 0)
    check.that(plays_as_one_run(stream, recorded, dropped, silent),
               "the sweep is not in the recording as one run", (dropped, silent))
    check.that(result.get("played", 0) >= len(stream) // FRAME - dropped, "fewer frames played than sipp sent", result)
    check.tshark_clean(a.pcap, "the capture", [media_port])
    return check.verdict(folder, a)


if __name__ == "__main__":
    sys.exit(main())
