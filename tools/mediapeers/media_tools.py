"""Helpers of the media peer tests: running rtpharness as offerer and
answerer with the SDP files passed through the test (which may rewrite them
on the way), μ-law files and the frames they hold, tshark over a capture,
and process handling. Scripts put this folder on sys.path."""
import json
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from peer_tools import free_port, missing_tool, stop_process  # noqa: E402,F401

FRAME = 160  # bytes of one 20 ms PCMU frame
SILENCE = b"\xff" * FRAME
# The Python that has pylibsrtp: the system's, where a virtual environment
# shadows it.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def noise_frames(count, seed):
    """`count` distinct frames of seeded μ-law noise, none of them silence,
    so that every frame found in a recording names the frame it came from."""
    generator = random.Random(seed)
    return [bytes(generator.randrange(256) for _ in range(FRAME)) for _ in range(count)]


def write_frames(path, frames):
    with open(path, "wb") as f:
        f.write(b"".join(frames))


def read_frames(path):
    data = open(path, "rb").read() if os.path.exists(path) else b""
    return [data[i:i + FRAME] for i in range(0, len(data) - FRAME + 1, FRAME)]


def frame_indices(recorded, sent):
    """Per recorded frame: the index of the sent frame it equals, None for
    silence, -1 for anything else (a corrupted or foreign frame)."""
    where = {frame: i for i, frame in enumerate(sent)}
    return [where.get(frame, None if frame == SILENCE else -1) for frame in recorded]


def wait_file(path, seconds, processes=()):
    """True once `path` exists, within `seconds`, while every process in
    `processes` still runs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        if any(p.poll() is not None for p in processes):
            return False
        time.sleep(0.01)
    return False


def write_whole(path, text):
    """Written to a temporary name and renamed, as the harness expects."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def sdp_media_port(sdp):
    for line in sdp.splitlines():
        if line.startswith("m=audio "):
            return int(line.split()[1])
    return 0


def sdp_with_port(sdp, port):
    """The SDP with its audio port (and a=rtcp, if any, one above) replaced."""
    out = []
    for line in sdp.splitlines():
        if line.startswith("m=audio "):
            fields = line.split(" ")
            fields[1] = str(port)
            line = " ".join(fields)
        elif line.startswith("a=rtcp:"):
            line = "a=rtcp:%d" % (port + 1)
        out.append(line)
    return "\r\n".join(out) + "\r\n"


def result_of(output):
    """The JSON line the harness prints at exit, or {}."""
    for line in reversed(output.splitlines()):
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                return {}
    return {}


def relay_report(text):
    """rtp_relay.py's closing report: direction ("a>b", "b>a") -> counts."""
    ways = {}
    for line in text.splitlines():
        if line.startswith("{"):
            way = json.loads(line)
            ways[way["direction"]] = way
    return ways


class Harness:
    """One rtpharness process; its files are NAME.* in the test's folder."""

    def __init__(self, program, folder, name, role, send, options=(), env=None, theirs=None):
        """`theirs`: the SDP to find in place at the start (an answerer is
        given the offer before it starts: one started first may not look
        for the file again until its wait times out)."""
        self.folder = folder
        self.name = name
        self.ours = os.path.join(folder, name + ".sdp")
        self.theirs = os.path.join(folder, name + "-in.sdp")
        if theirs is not None:
            write_whole(self.theirs, theirs)
        self.record = os.path.join(folder, name + "-out.ul")
        self.pcap = os.path.join(folder, name + ".pcap")
        self.log = os.path.join(folder, name + ".log")
        argv = [program, "--" + role, "--sdp-out", self.ours, "--sdp-in", self.theirs, "--send", send, "--record",
                self.record, "--pcap", self.pcap, "--log", self.log] + list(options)
        self.stderr = open(os.path.join(folder, name + ".stderr"), "w")
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.stderr, text=True,
                                        env=dict(os.environ, **(env or {})))
        self.output = ""
        self.result = {}

    def sdp(self, seconds=20):
        """Our SDP once the harness wrote it, or None."""
        if not wait_file(self.ours, seconds, [self.process]):
            return None
        return open(self.ours).read()

    def give(self, sdp):
        write_whole(self.theirs, sdp)

    def finish(self, seconds):
        """Waits for the exit (ending it by its id after `seconds`); the
        JSON line as a dict."""
        try:
            self.output = self.process.communicate(timeout=seconds)[0]
        except subprocess.TimeoutExpired:
            stop_process(self.process)
            self.output = self.process.communicate()[0]
        self.stderr.close()
        self.result = result_of(self.output)
        return self.result

    def stop(self):
        if self.process.poll() is None:
            stop_process(self.process)
        if not self.stderr.closed:
            self.stderr.close()

    def describe(self):
        """What to print when a check fails: the exit, output and stderr."""
        text = open(os.path.join(self.folder, self.name + ".stderr")).read()
        return "%s: exit %s\n%s\n%s" % (self.name, self.process.returncode, self.output, text[-4000:])


def call(program, folder, offer_options, answer_options, send_a, send_b, seconds=20,
         offer_to_b=None, answer_to_a=None):
    """A call between two harnesses, A offering and B answering. The
    offer and answer pass through the test; `offer_to_b` and `answer_to_a`
    may rewrite them. Returns (a, b) once both ended; (a, b) with empty
    results when the SDP did not come."""
    a = Harness(program, folder, "a", "offer", send_a, offer_options)
    b = None
    try:
        offer = a.sdp()
        if offer is not None:
            b = Harness(program, folder, "b", "answer", send_b, answer_options,
                        theirs=offer_to_b(offer) if offer_to_b else offer)
            answer = b.sdp()
            if answer is not None:
                a.give(answer_to_a(answer) if answer_to_a else answer)
        a.finish(seconds)
        if b is not None:
            b.finish(seconds)
    finally:
        a.stop()
        if b is not None:
            b.stop()
    return a, b


def tshark_problems(pcap, decode_ports=(), only=""):
    """The packets tshark finds malformed or marks with an expert error,
    with RTP decoded heuristically (ZRTP rides on it) and on `decode_ports`,
    among those matching the display filter `only` (all when empty); ""
    when there are none. SRTCP is left out: tshark reads its encrypted part
    as report blocks."""
    problem = "(_ws.malformed || _ws.expert.severity == error) && !srtcp"
    # Heuristics first: our random media ports may be some protocol's
    # registered port, whose dissector would otherwise claim STUN and RTP.
    argv = ["tshark", "-n", "-r", pcap, "-o", "udp.try_heuristic_first:TRUE", "--enable-heuristic", "rtp_udp", "-Y",
            "%s && (%s)" % (problem, only) if only else problem]
    for port in decode_ports:
        argv[1:1] = ["-d", "udp.port==%d,rtp" % port]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        return "tshark failed: " + run.stderr
    return run.stdout.strip()


def tshark_fields(pcap, display_filter, fields, extra=()):
    """One list of field values per packet that matches."""
    argv = ["tshark", "-n", "-r", pcap, "-Y", display_filter, "-T", "fields", "-E", "separator=|"] + list(extra)
    for field in fields:
        argv += ["-e", field]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    return [line.split("|") for line in run.stdout.splitlines()]


def missing_program(path, package):
    """None when the peer program at `path` was built; else the exit status
    for the test, as missing_tool gives it."""
    if path and os.path.exists(path):
        return None
    if os.environ.get("CI") == "true":
        print("the peer program of package %s was not built" % package)
        return 1
    print("skipped: the peer program of package %s was not built" % package)
    return 77


class Checks:
    """Collects failed checks with what the test saw."""

    def __init__(self, name):
        self.name = name
        self.failures = []

    def that(self, condition, what, detail=""):
        if not condition:
            self.failures.append(what + (": " + str(detail) if detail != "" else ""))
        return condition

    def tshark_clean(self, pcap, what, decode_ports=(), only=""):
        """That tshark finds nothing malformed in `pcap` (see tshark_problems)."""
        problems = tshark_problems(pcap, decode_ports, only)
        return self.that(problems == "", what + ": tshark finds problems", problems)

    def verdict(self, folder, *processes):
        """The exit status; the test's folder is removed when it passed and
        kept for a look when it failed."""
        if not self.failures:
            print("%s: passed" % self.name)
            shutil.rmtree(folder, ignore_errors=True)
            return 0
        sys.stderr.write("%s failed (files in %s):\n  %s\n" % (self.name, folder, "\n  ".join(self.failures)))
        for process in processes:
            if process is not None:
                sys.stderr.write(process.describe() + "\n")
        return 1
