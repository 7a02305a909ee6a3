"""rtpharness against rtpharness on 127.0.0.1: for each case of the table
two processes negotiate through SDP files and exchange PCMU. Each output
file must hold the other side's input frames byte for byte, in order, none
twice, at one offset but for the silent ticks the JSON line counts; the
JSON line must report the state, key exchange and ICE state asked for; the SDES
keys of the SDP files must never reach the logs. An offer that requires
SDES against an answerer without it is refused: no media goes either way.

usage: check_harness.py RTPHARNESS"""
import json
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peer_tools  # noqa: E402

FRAME = 160
SECONDS = 2

# security, --required, --ice, the key exchange the JSON line reports.
CASES = [
    ("none", False, False, "none"),
    ("sdes", False, False, "sdes"),
    ("sdes", True, False, "sdes"),
    ("none", False, True, "none"),
    ("sdes", False, True, "sdes"),
    ("sdes", True, True, "sdes"),
]


def make_input(path, seed):
    """Three seconds of distinct frames: random code words, never 0xFF (the
    silence a buffering or concealing receiver writes)."""
    generator = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(generator.randrange(0, 255) for _ in range(FRAME * 150)))


def run_pair(binary, folder, offer_args, answer_args):
    """Both sides; returns their (exit code, JSON line) and file names."""
    sides = {}
    keep = os.environ.get("RTPHARNESS_KEEP")
    if keep:
        folder = os.path.join(keep, os.path.basename(folder))
        os.makedirs(folder, exist_ok=True)
    for name in ("offer", "answer"):
        sides[name] = {
            "sdp": os.path.join(folder, name + ".sdp"),
            "in": os.path.join(folder, name + ".in.ul"),
            "out": os.path.join(folder, name + ".out.ul"),
            "log": os.path.join(folder, name + ".log"),
        }
        for key in ("sdp", "out", "log"):
            if os.path.exists(sides[name][key]):
                os.remove(sides[name][key])
    make_input(sides["offer"]["in"], 1)
    make_input(sides["answer"]["in"], 2)
    processes = {}
    for name, other, extra in (("answer", "offer", answer_args), ("offer", "answer", offer_args)):
        side = sides[name]
        command = [binary, "--" + name, "--sdp-out", side["sdp"], "--sdp-in", sides[other]["sdp"],
                   "--send", side["in"], "--record", side["out"], "--log", side["log"],
                   "--seconds", str(SECONDS)] + extra
        processes[name] = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    results = {}
    try:
        for name, process in processes.items():
            out, err = process.communicate(timeout=90)
            lines = [line for line in out.splitlines() if line.startswith("{")]
            results[name] = (process.returncode, json.loads(lines[-1]) if lines else None, err)
    finally:
        for process in processes.values():
            peer_tools.stop_process(process)
    return results, sides


def frame_offsets(sent_path, received_path):
    """The offsets (output frame index - input frame index) of every output
    frame that is not silence, and the number of such frames that match no
    input frame."""
    with open(sent_path, "rb") as f:
        sent = f.read()
    with open(received_path, "rb") as f:
        received = f.read()
    index = {sent[i:i + FRAME]: i // FRAME for i in range(0, len(sent) - FRAME + 1, FRAME)}
    offsets, strangers = [], 0
    for i in range(0, len(received) - FRAME + 1, FRAME):
        frame = received[i:i + FRAME]
        if frame == b"\xff" * FRAME:
            continue
        if frame in index:
            offsets.append(i // FRAME - index[frame])
        else:
            strangers += 1
    return offsets, strangers


def check_case(binary, folder, case):
    security, required, ice, reported = case
    args = ["--security", security] + (["--required"] if required else []) + (["--ice"] if ice else [])
    label = " ".join(args)
    results, sides = run_pair(binary, folder, args, args)
    failures = []
    for name, other in (("offer", "answer"), ("answer", "offer")):
        code, line, err = results[name]
        if code != 0 or line is None:
            failures.append("%s [%s]: exit %s, %s, %s" % (label, name, code, line, err[-400:]))
            continue
        expect = {"state": "Started", "security": reported, "secure": reported != "none",
                  "ice": "Completed" if ice else "Off", "duplicated": 0, "errors": []}
        for key, value in expect.items():
            if line.get(key) != value:
                failures.append("%s [%s]: %s is %r, not %r" % (label, name, key, line.get(key), value))
        offsets, strangers = frame_offsets(sides[other]["in"], sides[name]["out"])
        peer_sent = results[other][1]["sent"] if results[other][1] else 0
        if strangers:
            failures.append("%s [%s]: %d played frames are not the peer's" % (label, name, strangers))
        # One offset, unless a stall of either process made the buffer fill
        # again: that delays what follows by the silent ticks it played
        # (never earlier, never twice, never out of order).
        if any(later < earlier for earlier, later in zip(offsets, offsets[1:])):
            failures.append("%s [%s]: frames play out of order, twice or thinned: %s" % (label, name, offsets))
        elif offsets and max(offsets) - min(offsets) > line["buffering"] + line["concealed"]:
            failures.append("%s [%s]: the peer's frames play at offsets %s, more than the %d silent ticks explain"
                            % (label, name, sorted(set(offsets)), line["buffering"] + line["concealed"]))
        if len(offsets) != line["played"] or len(offsets) < 0.8 * peer_sent:
            failures.append("%s [%s]: %d frames played of %d sent (JSON: %d)"
                            % (label, name, len(offsets), peer_sent, line["played"]))
    if security == "sdes":
        keys = set()
        for name in ("offer", "answer"):
            with open(sides[name]["sdp"]) as f:
                keys.update(re.findall(r"inline:([A-Za-z0-9+/=]{20,})", f.read()))
        if not keys:
            failures.append("%s: the SDP files carry no SDES key" % label)
        for name in ("offer", "answer"):
            with open(sides[name]["log"]) as f:
                text = f.read()
            for key in keys:
                if key in text or key[:16] in text:
                    failures.append("%s [%s]: the log holds an SDES key" % (label, name))
    return failures


def check_refusal(binary, folder):
    """Required SDES offered to an answerer without SDES: refused, and no
    media leaves either side."""
    results, _ = run_pair(binary, folder, ["--security", "sdes", "--required"], ["--security", "none"])
    failures = []
    for name in ("offer", "answer"):
        code, line, err = results[name]
        if code != 1 or line is None or line["sent"] != 0 or line["played"] != 0 or not line["errors"]:
            failures.append("refusal [%s]: exit %s, %s, %s" % (name, code, line, err[-400:]))
    return failures


def main():
    binary = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for number, case in enumerate(CASES):
            os.mkdir(os.path.join(folder, str(number)))
            failures += check_case(binary, os.path.join(folder, str(number)), case)
        os.mkdir(os.path.join(folder, "refusal"))
        failures += check_refusal(binary, os.path.join(folder, "refusal"))
    for failure in failures:
        print(failure)
    print("%d passed, %d failed" % (len(CASES) + 1 - len({f.split(":")[0] for f in failures}), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
