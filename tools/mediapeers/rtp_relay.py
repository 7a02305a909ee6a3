#!/usr/bin/env python3
"""A seeded UDP relay between two media endpoints on loopback, impairing the
RTP it forwards: a delay drawn per packet (which also reorders), loss,
extra reordering, duplication and one blackout; optionally it alters every
ZRTP DHPart2 it forwards and mends the packet's CRC, so that only the key
exchange's own checks can notice.

Usage: rtp_relay.py --a-port PORT [--b-port PORT] [--seed N] [--delay LO:HI]
                    [--loss P] [--reorder P] [--duplicate P]
                    [--blackout START:LENGTH] [--alter-dhpart2] [--seconds N]
Delays in milliseconds, probabilities 0..1, blackout start and length in
seconds after the first RTP packet. The relay binds two ports on 127.0.0.1
and prints "ports FOR_A FOR_B": A sends to FOR_A, which the relay forwards
from FOR_B to B; B sends to FOR_B, forwarded from FOR_A to A. So each side
sends to and hears from one address. B's
port is --b-port, a line "b PORT" on standard input, or else the sender of
the first datagram that reaches FOR_B. Only RTP (version 2, not an RTCP
packet type) is delayed, lost, reordered or duplicated; everything else
passes at once, and nothing passes during the blackout. On SIGTERM, the end
of standard input or after --seconds it prints one JSON line per direction
("a>b", "b>a") saying what it did, then "done"."""
import argparse
import heapq
import json
import random
import select
import signal
import socket
import struct
import sys
import time

HOST = "127.0.0.1"


def crc32c(data):
    """CRC-32C (Castagnoli), the checksum that ends a ZRTP packet."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def zrtp_type(packet):
    """The message type of a ZRTP packet ("DHPart2" ...), or None."""
    if len(packet) >= 28 and packet[0] >> 4 == 1 and packet[4:8] == b"ZRTP" and packet[12:14] == b"\x50\x5a":
        return packet[16:24].decode("latin-1").rstrip()
    return None


def alter_dhpart2(packet):
    """DHPart2 with one byte of its public value changed and the CRC
    recomputed, in the byte order the sender used; None when the packet's
    own CRC does not check (then it is passed unchanged)."""
    body = bytearray(packet[:-4])
    crc = crc32c(bytes(packet[:-4]))
    if packet[-4:] == struct.pack("!I", crc):
        order = "!I"
    elif packet[-4:] == struct.pack("<I", crc):
        order = "<I"
    else:
        return None
    # Header 12, preamble and length 4, type 8, H1 32, four secret IDs 32:
    # the public value starts at 88.
    body[88 + 10] ^= 0x5A
    return bytes(body) + struct.pack(order, crc32c(bytes(body)))


def is_rtp(packet):
    return len(packet) >= 12 and packet[0] >> 6 == 2 and not 192 <= packet[1] <= 223


class Direction:
    """What happened to the datagrams one way."""

    def __init__(self):
        self.received = 0
        self.forwarded = 0
        self.rtp = 0
        self.lost = []
        self.duplicated = []
        self.reordered = []
        self.blackout = []
        self.other = 0
        self.altered = 0
        self.first_seq = None
        self.after_blackout_seq = None

    def report(self, name):
        return {"direction": name, "received": self.received, "forwarded": self.forwarded, "rtp": self.rtp,
                "first_seq": self.first_seq, "lost": self.lost, "duplicated": self.duplicated,
                "reordered": self.reordered, "blackout": self.blackout,
                "after_blackout_seq": self.after_blackout_seq, "other": self.other, "altered_dhpart2": self.altered}


class Relay:
    def __init__(self, options):
        self.options = options
        self.random = random.Random(options.seed)
        self.for_a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.for_b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (self.for_a, self.for_b):
            s.bind((HOST, 0))
            s.setblocking(False)
        self.a = (HOST, options.a_port)
        self.b = (HOST, options.b_port) if options.b_port else None
        self.ways = {"a>b": Direction(), "b>a": Direction()}
        self.queue = []
        self.order = 0
        self.first_rtp = None
        lo, hi = (float(x) for x in options.delay.split(":"))
        self.delay = (lo / 1000.0, hi / 1000.0)
        start, length = (float(x) for x in options.blackout.split(":")) if options.blackout else (0.0, 0.0)
        self.blackout = (start, start + length)

    def in_blackout(self, now):
        if self.first_rtp is None or self.blackout[1] <= self.blackout[0]:
            return False
        return self.blackout[0] <= now - self.first_rtp < self.blackout[1]

    def schedule(self, at, out, packet, to):
        self.order += 1
        heapq.heappush(self.queue, (at, self.order, out, packet, to))

    def take(self, name, packet, out, to, now):
        way = self.ways[name]
        way.received += 1
        rtp = is_rtp(packet)
        if rtp and self.first_rtp is None:
            self.first_rtp = now
        seq = struct.unpack_from("!H", packet, 2)[0] if rtp else None
        if rtp:
            way.rtp += 1
            if way.first_seq is None:
                way.first_seq = seq
        if self.in_blackout(now):
            if rtp:
                way.blackout.append(seq)
            return
        if rtp and way.blackout and way.after_blackout_seq is None:
            way.after_blackout_seq = seq
        if not rtp:
            way.other += 1
            if self.options.alter_dhpart2 and zrtp_type(packet) == "DHPart2":
                altered = alter_dhpart2(packet)
                if altered is not None:
                    packet = altered
                    way.altered += 1
            self.schedule(now, out, packet, to)
            return
        draw = self.random.random
        if draw() < self.options.loss:
            way.lost.append(seq)
            return
        delay = self.random.uniform(*self.delay)
        if draw() < self.options.reorder:
            delay += 0.045
            way.reordered.append(seq)
        self.schedule(now + delay, out, packet, to)
        if draw() < self.options.duplicate:
            way.duplicated.append(seq)
            self.schedule(now + delay + self.random.uniform(0.0, 0.03), out, packet, to)

    def run(self):
        print("ports %d %d" % (self.for_a.getsockname()[1], self.for_b.getsockname()[1]), flush=True)
        stopping = []
        signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
        end = time.monotonic() + self.options.seconds if self.options.seconds else None
        stdin_open = True
        while not stopping and (end is None or time.monotonic() < end):
            now = time.monotonic()
            wait = 0.05 if not self.queue else max(0.0, min(0.05, self.queue[0][0] - now))
            readable = [self.for_a, self.for_b] + ([sys.stdin] if stdin_open else [])
            try:
                ready = select.select(readable, [], [], wait)[0]
            except InterruptedError:
                continue
            now = time.monotonic()
            for s in ready:
                if s is sys.stdin:
                    line = sys.stdin.readline()
                    if not line:
                        stdin_open = False
                        stopping.append(1)
                    elif line.startswith("b "):
                        self.b = (HOST, int(line.split()[1]))
                    continue
                while True:
                    try:
                        packet, sender = s.recvfrom(65536)
                    except (BlockingIOError, ConnectionRefusedError):
                        break
                    if s is self.for_a:
                        self.take("a>b", packet, self.for_b, None, now)
                    else:
                        if self.b is None:
                            self.b = sender
                        self.take("b>a", packet, self.for_a, self.a, now)
            while self.queue and self.queue[0][0] <= time.monotonic():
                _, _, out, packet, to = heapq.heappop(self.queue)
                to = to or self.b
                if to is None:
                    continue
                try:
                    out.sendto(packet, to)
                    self.ways["a>b" if out is self.for_b else "b>a"].forwarded += 1
                except OSError:
                    pass
        for name, way in self.ways.items():
            print(json.dumps(way.report(name)), flush=True)
        print("done", flush=True)


def main():
    parser = argparse.ArgumentParser(description="seeded impairing UDP relay on loopback")
    parser.add_argument("--a-port", type=int, required=True)
    parser.add_argument("--b-port", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--delay", default="0:0")
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--reorder", type=float, default=0.0)
    parser.add_argument("--duplicate", type=float, default=0.0)
    parser.add_argument("--blackout", default="")
    parser.add_argument("--alter-dhpart2", action="store_true")
    parser.add_argument("--seconds", type=float, default=0.0)
    Relay(parser.parse_args()).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
