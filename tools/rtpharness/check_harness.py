"""rtpharness against rtpharness on 127.0.0.1: for each case of the table
(none, SDES, DTLS and ZRTP, Best Effort and Required, with and without
ICE) two processes negotiate through SDP files and exchange PCMU. Each
output file must hold the other side's input frames byte for byte, in
order, none twice, at one offset but for the silent ticks and unsent
frames the JSON lines count; the JSON line must report the state, key
exchange and ICE state asked for, both sides the same ZRTP SAS; the SDES
keys of the SDP files must never reach the logs. An offer that requires
SDES against an answerer without it is refused: no media goes either way.
With a ZRTP cache folder per side a second call finds the retained secret
the first left. With --drift one call runs with the two device clocks
2000 ppm slow and fast: each side's delay stays within three frames.

usage: check_harness.py RTPHARNESS [--drift]"""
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
CASES = [("none", False, ice, "none") for ice in (False, True)] + [
    (security, required, ice, security)
    for security in ("sdes", "dtls", "zrtp") for required in (False, True) for ice in (False, True)]


def make_input(path, seed, seconds):
    """A second more than the call of distinct frames: random code words,
    never 0xFF (the silence a buffering or concealing receiver writes)."""
    generator = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(generator.randrange(0, 255) for _ in range(FRAME * 50 * (seconds + 1))))


def run_pair(binary, folder, offer_args, answer_args, seconds=SECONDS):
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
    make_input(sides["offer"]["in"], 1, seconds)
    make_input(sides["answer"]["in"], 2, seconds)
    processes = {}
    for name, other, extra in (("answer", "offer", answer_args), ("offer", "answer", offer_args)):
        side = sides[name]
        command = [binary, "--" + name, "--sdp-out", side["sdp"], "--sdp-in", sides[other]["sdp"],
                   "--send", side["in"], "--record", side["out"], "--log", side["log"],
                   "--seconds", str(seconds)] + extra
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
    """The output frame index and offset (output frame index - input frame
    index) of every output frame that is not silence, and the number of
    such frames that match no input frame."""
    with open(sent_path, "rb") as f:
        sent = f.read()
    with open(received_path, "rb") as f:
        received = f.read()
    index = {sent[i:i + FRAME]: i // FRAME for i in range(0, len(sent) - FRAME + 1, FRAME)}
    positions, offsets, strangers = [], [], 0
    for i in range(0, len(received) - FRAME + 1, FRAME):
        frame = received[i:i + FRAME]
        if frame == b"\xff" * FRAME:
            continue
        if frame in index:
            positions.append(i // FRAME)
            offsets.append(i // FRAME - index[frame])
        else:
            strangers += 1
    return positions, offsets, strangers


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
        positions, offsets, strangers = frame_offsets(sides[other]["in"], sides[name]["out"])
        peer_sent = results[other][1]["sent"] if results[other][1] else 0
        if strangers:
            failures.append("%s [%s]: %d played frames are not the peer's" % (label, name, strangers))
        # The peer's frames in order, none twice; a frame that never played
        # is one the peer could not send (what follows plays a frame
        # earlier), one lost and concealed or one dropped from a buffer that
        # held too much; the offset grows only by the silent ticks of a
        # buffer that filled again or held too little.
        indices = [position - offset for position, offset in zip(positions, offsets)]
        steps = [later - earlier for earlier, later in zip(offsets, offsets[1:])]
        skipped = sum(b - a - 1 for a, b in zip(indices, indices[1:]))
        peer_unsent = results[other][1]["unsent"] if results[other][1] else 0
        if any(b <= a for a, b in zip(indices, indices[1:])):
            failures.append("%s [%s]: the peer's frames play out of order or twice" % (label, name))
        elif (skipped > peer_unsent + line["concealed"] + line["dropped"]
              or sum(-s for s in steps if s < 0) > peer_unsent + line["dropped"]):
            failures.append("%s [%s]: %d of the peer's frames never played (%d unsent, %d concealed, %d dropped), "
                            "offsets %s" % (label, name, skipped, peer_unsent, line["concealed"], line["dropped"],
                                            sorted(set(offsets))))
        if len(offsets) != line["played"] or len(offsets) < 0.8 * peer_sent:
            failures.append("%s [%s]: %d frames played of %d sent (JSON: %d)"
                            % (label, name, len(offsets), peer_sent, line["played"]))
    if security == "zrtp":
        sas = {results[name][1]["sas"] if results[name][1] else None for name in ("offer", "answer")}
        if len(sas) != 1 or not next(iter(sas)):
            failures.append("%s: the two sides show SAS %s" % (label, sas))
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


def check_zrtp_cache(binary, folder):
    """Each side keeps its ZRTP cache in a folder: the first call finds no
    retained secret, the second matches the one the first left."""
    failures = []
    caches = {name: os.path.join(folder, name + "-cache") for name in ("offer", "answer")}
    for call, expected in enumerate(("miss", "hit")):
        results, _ = run_pair(binary, folder, ["--security", "zrtp", "--zrtp-cache", caches["offer"]],
                              ["--security", "zrtp", "--zrtp-cache", caches["answer"]])
        for name in ("offer", "answer"):
            code, line, err = results[name]
            if code != 0 or line is None or line["cache"] != expected:
                failures.append("zrtp cache call %d [%s]: exit %s, cache %s, not %s %s"
                                % (call + 1, name, code, line and line["cache"], expected, err[-300:]))
    for name, path in caches.items():
        cache_file = os.path.join(path, "zrtpCache.sxml")
        if not os.path.exists(cache_file) or os.stat(cache_file).st_mode & 0o077:
            failures.append("zrtp cache [%s]: no private cache file in %s" % (name, path))
    return failures


DRIFT_PPM = 2000
DRIFT_SECONDS = 40


def check_drift(binary, folder):
    """The offerer's device clock runs DRIFT_PPM slow, the answerer's as much
    fast: 160 ms apart after DRIFT_SECONDS. Following the buffer's advice,
    each side's delay (its play-out tick's time less the peer's sending
    tick's, each clock at its own rate) stays within 60 ms from its first
    second of audio to its last; the slow side must have dropped frames,
    the fast one inserted silence."""
    ppm = {"offer": -DRIFT_PPM, "answer": DRIFT_PPM}
    results, sides = run_pair(binary, folder, ["--clock-ppm", str(ppm["offer"])],
                              ["--clock-ppm", str(ppm["answer"])], DRIFT_SECONDS)
    failures = []
    for name, other, counter in (("offer", "answer", "dropped"), ("answer", "offer", "inserted")):
        code, line, err = results[name]
        if code != 0 or line is None:
            failures.append("drift [%s]: exit %s, %s, %s" % (name, code, line, err[-400:]))
            continue
        positions, offsets, strangers = frame_offsets(sides[other]["in"], sides[name]["out"])
        delays = [20.0 * (position / (1 + ppm[name] * 1e-6) - (position - offset) / (1 + ppm[other] * 1e-6))
                  for position, offset in zip(positions, offsets)][50:]
        if strangers or len(delays) < 40 * DRIFT_SECONDS or max(delays) - min(delays) > 60 or line[counter] < 2:
            failures.append("drift [%s]: delays %.0f..%.0f ms over %d frames, %s %s"
                            % (name, min(delays, default=0), max(delays, default=0), len(delays), counter,
                               line[counter]))
    return failures


def main():
    binary = sys.argv[1]
    failures = []
    if sys.argv[2:] == ["--drift"]:
        with tempfile.TemporaryDirectory() as folder:
            failures = check_drift(binary, folder)
        for failure in failures:
            print(failure)
        return 1 if failures else 0
    with tempfile.TemporaryDirectory() as folder:
        for number, case in enumerate(CASES):
            os.mkdir(os.path.join(folder, str(number)))
            failures += check_case(binary, os.path.join(folder, str(number)), case)
        os.mkdir(os.path.join(folder, "refusal"))
        failures += check_refusal(binary, os.path.join(folder, "refusal"))
        os.mkdir(os.path.join(folder, "cache"))
        failures += check_zrtp_cache(binary, os.path.join(folder, "cache"))
    for failure in failures:
        print(failure)
    print("%d passed, %d failed" % (len(CASES) + 2 - len({f.split(":")[0] for f in failures}), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
