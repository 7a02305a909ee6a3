#!/usr/bin/env python3
"""Mouth-to-ear delay of a call between two rtpharness processes on
loopback, measured by cross-correlating A's IN.ul with B's OUT.ul, beside
the latency model (capture frame + ptime + encode + network + jitter-buffer
optimum + decode + playout).

Usage: mouth_to_ear.py HARNESS [--seconds N] [--jitter-min MS]
                       [--relay-jitter MS] [--clock-ppm N] [--window S] [--stride S]
--relay-jitter J puts rtp_relay.py between them with a delay of 0..J ms
per packet; --clock-ppm skews B's device clock. The delay is measured in
windows of --window seconds along the call (each against lags 0..500 ms)
and printed per window, then one JSON line: the median, minimum, maximum,
the drift between the first and last tenth of the call, the model's range
and B's counters. The harness's clocks both tick at their start, so the
offset of IN in OUT plus the two clocks' start difference is the delay
from the tick that takes a frame to the tick that plays it; the capture of
that frame began one ptime earlier, which the mouth-to-ear figure adds."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tools import call, noise_frames, sdp_media_port, sdp_with_port, stop_process, write_frames  # noqa: E402

RATE = 8000
PTIME_MS = 20


def ulaw_to_linear(byte):
    """G.711 μ-law to a 14-bit linear sample."""
    byte = ~byte & 0xFF
    magnitude = ((byte & 0x0F) << 3) + 0x84
    magnitude <<= (byte & 0x70) >> 4
    return (0x84 - magnitude) if byte & 0x80 else (magnitude - 0x84)


LINEAR = [ulaw_to_linear(b) for b in range(256)]


def samples(path):
    return [LINEAR[b] for b in open(path, "rb").read()]


def correlate(source, recorded, start, length, lags):
    """The lag L (samples) among `lags` maximizing the normalized correlation
    of recorded[start:start+length] with the source shifted by L, and that
    correlation."""
    window = recorded[start:start + length]
    energy = sum(x * x for x in window) or 1
    best, best_score = 0, -2.0
    for lag in lags:
        other = source[start - lag:start - lag + length] if lag <= start else []
        if len(other) < len(window):
            continue
        score = sum(x * y for x, y in zip(window, other)) / ((energy * (sum(y * y for y in other) or 1)) ** 0.5)
        if score > best_score:
            best, best_score = lag, score
    return best, best_score


def decimated(signal, factor):
    """Sums of `factor` samples: a box low-pass, so that the coarse search
    still sees noise that is off by a sample or two."""
    return [sum(signal[i:i + factor]) for i in range(0, len(signal) - factor + 1, factor)]


def measure(source, recorded, window_s, stride_s, ppm, start_difference_s, max_lag=RATE // 2):
    """Per window (one each `stride_s`): (time in the call s, tick-to-tick
    delay ms, score)."""
    length = int(window_s * RATE)
    coarse_source, coarse_recorded = decimated(source, 4), decimated(recorded, 4)
    out = []
    for start in range(RATE, len(recorded) - length, int(stride_s * RATE)):
        coarse, _ = correlate(coarse_source, coarse_recorded, start // 4, length // 4, range(max_lag // 4 + 1))
        lag, score = correlate(source, recorded, start, length, range(max(0, 4 * coarse - 8), 4 * coarse + 9))
        if score < 0.5:
            continue
        # B's clock runs `ppm` fast: its sample j plays at j / (RATE (1 + ppm)).
        played_at = start / (RATE * (1 + ppm * 1e-6))
        taken_at = (start - lag) / RATE
        out.append((start / RATE, 1000.0 * (played_at - taken_at + start_difference_s), score))
    return out


def model(jitter_min_ms, relay_jitter_ms):
    """The latency model's range in ms: capture frame (ptime) + encode 0 +
    network (up to the relay's jitter) + jitter buffer (its minimum, or the
    jitter if larger) + decode 0 + playout (up to one device tick)."""
    buffer = max(jitter_min_ms, relay_jitter_ms)
    low = PTIME_MS + buffer
    return low, low + relay_jitter_ms + PTIME_MS + 5


def main():
    parser = argparse.ArgumentParser(description="mouth-to-ear delay by cross-correlation")
    parser.add_argument("harness")
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--jitter-min", type=int, default=40)
    parser.add_argument("--relay-jitter", type=int, default=0)
    parser.add_argument("--clock-ppm", type=int, default=0)
    parser.add_argument("--window", type=float, default=1.0)
    parser.add_argument("--stride", type=float, default=0.0, help="seconds between windows (default: --window)")
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="rtpharness-delay-")
    frames = options.seconds * 50 + 100
    write_frames(os.path.join(folder, "in.ul"), noise_frames(frames, 12))
    write_frames(os.path.join(folder, "b.ul"), noise_frames(frames, 13))
    common = ["--jitter-min", str(options.jitter_min), "--seconds", str(options.seconds)]
    relay = []

    def offer_to_b(offer):
        if not options.relay_jitter:
            return offer
        relay.append(subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "rtp_relay.py"),
                                       "--a-port", str(sdp_media_port(offer)), "--seed", "7", "--delay",
                                       "0:%d" % options.relay_jitter], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True))
        relay.append([int(p) for p in relay[0].stdout.readline().split()[1:]])
        return sdp_with_port(offer, relay[1][1])

    def answer_to_a(answer):
        if not relay:
            return answer
        relay[0].stdin.write("b %d\n" % sdp_media_port(answer))
        relay[0].stdin.flush()
        return sdp_with_port(answer, relay[1][0])

    try:
        a, b = call(options.harness, folder, common, common + ["--clock-ppm", str(options.clock_ppm)],
                    os.path.join(folder, "in.ul"), os.path.join(folder, "b.ul"), options.seconds + 30,
                    offer_to_b, answer_to_a)
    finally:
        if relay:
            relay[0].stdin.close()
            stop_process(relay[0])
    if b is None or "clock_start_us" not in a.result or "clock_start_us" not in b.result:
        sys.stderr.write("the call did not run\n" + a.describe() + "\n" + (b.describe() if b else "") + "\n")
        return 1
    difference = (b.result["clock_start_us"] - a.result["clock_start_us"]) / 1e6
    windows = measure(samples(os.path.join(folder, "in.ul")), samples(b.record), options.window,
                      options.stride or options.window, options.clock_ppm, difference)
    if not windows:
        sys.stderr.write("no window correlates\n")
        return 1
    for at, delay, score in windows:
        print("t=%7.1f s  tick-to-tick %6.1f ms  mouth-to-ear %6.1f ms  (r=%.2f)" % (at, delay, delay + PTIME_MS,
                                                                                  score))
    delays = [d + PTIME_MS for _, d, _ in windows]
    tenth = max(1, len(delays) // 10)
    low, high = model(options.jitter_min, options.relay_jitter)
    print(json.dumps({"jitter_min_ms": options.jitter_min, "relay_jitter_ms": options.relay_jitter,
                      "clock_ppm": options.clock_ppm, "seconds": options.seconds,
                      "mouth_to_ear_ms": {"median": round(statistics.median(delays), 1),
                                          "min": round(min(delays), 1), "max": round(max(delays), 1)},
                      "drift_ms": round(statistics.mean(delays[-tenth:]) - statistics.mean(delays[:tenth]), 1),
                      "model_ms": [low, high], "within_model": low - 5 <= statistics.median(delays) <= high,
                      "b": {k: b.result.get(k) for k in ("played", "concealed", "late", "duplicated", "dropped",
                                                                 "inserted")}}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
