#!/usr/bin/env python3
"""rtpharness with --ice against libnice's agent (the ICE peer program):
the harness offering (controlling) on 127.0.0.1 and on ::1, and answering
an offer made of libnice's candidates (libnice controlling). Both agents
select the same pair, the harness's ICE completes and its media reaches
libnice, while libnice's echoes (not RTP) leave the call running. tshark
finds nothing malformed in the harness's capture. Exit 77 (skip) when the
peer program or tshark is missing, unless CI=true."""
import ipaddress
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tools import (Checks, Harness, missing_program, missing_tool, noise_frames, stop_process,  # noqa: E402
                         write_frames)

SECONDS = 4
ICE_LINES = ("m=audio ", "c=", "a=ice-ufrag:", "a=ice-pwd:", "a=candidate:")


def for_libnice(sdp):
    """Our SDP as libnice's parser takes it: the audio line, then its
    address, credentials (session-level ones moved under it) and
    candidates."""
    session, media = [], []
    for line in sdp.splitlines():
        if line.startswith("m=audio "):
            media.append(line)
        elif line.startswith(ICE_LINES[1:]):
            (media if media else session).append(line)
    return "\n".join(media[:1] + session + media[1:]) + "\nSDP-END\n"


def from_libnice(lines, address):
    """libnice's SDP as a PCMU answer or offer with rtcp-mux, on its first
    component's host candidate (libnice writes port 0 for IPv6)."""
    family = "IP6" if ":" in address else "IP4"
    out = ["v=0", "o=- 4 1 IN %s %s" % (family, address), "s=-", "c=IN %s %s" % (family, address), "t=0 0"]
    ports = [l.split()[5] for l in lines if l.startswith("a=candidate:") and l.split()[1] == "1"]
    for line in lines:
        if line.startswith("m=- "):
            out += ["m=audio %s RTP/AVP 0" % (ports[0] if ports else "0"), "a=rtpmap:0 PCMU/8000", "a=rtcp-mux"]
        elif line.startswith(("a=ice-", "a=candidate:")):
            out.append(line)
    return "\r\n".join(out) + "\r\n"


def endpoint(text):
    """("::1", 5000) from "[0:0:0:0:0:0:0:1]:5000", "::1:5000" or "127.0.0.1:5000"."""
    host, port = text.rsplit(":", 1)
    return str(ipaddress.ip_address(host.strip("[]"))), int(port)


class Nice:
    """The peer program; its output lines as text (media bytes replaced)."""

    def __init__(self, program, address, controlling):
        # Two components: we offer RTCP's too, in case rtcp-mux is refused.
        self.process = subprocess.Popen([program, address, "1" if controlling else "0", "1", "2"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = []

    def sdp(self):
        while True:
            line = self.process.stdout.readline()
            if not line:
                return []
            text = line.decode("latin-1").rstrip("\n")
            self.lines.append(text)
            if text == "SDP-END":
                return self.lines[self.lines.index("SDP-BEGIN") + 1:-1]

    def give(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def stop(self):
        stop_process(self.process)
        self.lines += self.process.stdout.read().decode("latin-1").split("\n")


def run_case(harness, program, folder, role, address):
    name = "%s-%s" % (role, "v6" if ":" in address else "v4")
    nice = Nice(program, address, role == "answer")
    a = None
    try:
        theirs = from_libnice(nice.sdp(), address)
        a = Harness(harness, folder, name, role, os.path.join(folder, "in.ul"),
                    ["--ice", "--address", address, "--seconds", str(SECONDS)],
                    theirs=theirs if role == "answer" else None)
        if role == "answer":
            ours = a.sdp()
            if ours is not None:
                nice.give(for_libnice(ours))
        else:
            ours = a.sdp()
            if ours is not None:
                nice.give(for_libnice(ours))
                a.give(theirs)
        a.finish(SECONDS + 30)
        time.sleep(0.2)
    finally:
        if a is not None:
            a.stop()
        nice.stop()
    return name, a, nice.lines


def main():
    harness = sys.argv[1]
    program = sys.argv[2] if len(sys.argv) > 2 else ""
    missing = missing_program(program, "libnice-dev") or missing_tool("tshark", "tshark")
    if missing is not None:
        return missing
    folder = tempfile.mkdtemp(prefix="rtpharness-ice-")
    write_frames(os.path.join(folder, "in.ul"), noise_frames(SECONDS * 50 + 100, 8))
    check = Checks("ICE against libnice")
    seen = []
    for role, address in (("offer", "127.0.0.1"), ("answer", "127.0.0.1"), ("offer", "::1")):
        name, a, said = run_case(harness, program, folder, role, address)
        seen.append(a)
        result = a.result
        check.that(a.process.returncode == 0 and result.get("ice") == "Completed", name + ": ICE did not complete",
                   result)
        selected = [l.split() for l in said if l.startswith("SELECTED 0 1 ")]
        check.that(any(l.startswith("READY 0 1") for l in said) and selected, name + ": libnice not ready", said[:12])
        if selected:
            theirs = [endpoint(":".join(selected[-1][5:7])), endpoint(":".join(selected[-1][3:5]))]
            ours = [endpoint(e) for e in result.get("pair", "").split()]
            check.that(ours == theirs, name + ": the agents selected different pairs", (ours, theirs))
        media = [l for l in said if l.startswith("RECV 0 1 ") and not l.startswith("RECV 0 1 echo")]
        check.that(len(media) >= SECONDS * 25, name + ": our media did not reach libnice", len(media))
        # The peer's own text datagrams ("nice ...", "echo ...") are not ours
        # to judge; a dissector registered for the port they reach may claim them.
        check.tshark_clean(a.pcap, name, only='!(udp.payload[0:5] == "nice ") && !(udp.payload[0:5] == "echo ")')
    return check.verdict(folder, *seen)


if __name__ == "__main__":
    sys.exit(main())
