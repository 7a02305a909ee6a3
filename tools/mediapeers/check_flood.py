#!/usr/bin/env python3
"""A call between two rtpharness processes (ICE, ZRTP, Best Effort) while
this script floods B's ports with datagrams: random bytes, truncated
packets, and ZRTP, STUN, RTCP and RTP packets that pass their checksums
(ZRTP's CRC-32C, STUN's FINGERPRINT) but carry nonsense. Run on the
sanitizer build: B must not crash or report a memory error, its memory
must stop growing, ICE must complete, A's audio must go on playing, and
what B answers to the flood must be well formed (tshark).
Exit 77 (skip) when tshark is missing, unless CI=true."""
import binascii
import os
import random
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tools import (Checks, Harness, frame_indices, missing_tool, noise_frames, read_frames,  # noqa: E402
                         write_frames)
from rtp_relay import crc32c  # noqa: E402

SECONDS = 8
ZRTP_TYPES = [t.ljust(8).encode() for t in ("Hello", "HelloACK", "Commit", "DHPart1", "DHPart2", "Confirm1",
                                            "Confirm2", "Conf2ACK", "Error", "ErrorACK", "GoClear", "ClearACK",
                                            "SASrelay", "RelayACK", "Ping", "PingACK")]


class Flood:
    """Bogus datagrams, seeded, to every port of B's SDP."""

    def __init__(self, sdp, seed):
        self.random = random.Random(seed)
        self.ports = set()
        self.ufrag = ""
        for line in sdp.splitlines():
            if line.startswith("m=audio "):
                self.ports.add(int(line.split()[1]))
            elif line.startswith("a=candidate:"):
                self.ports.add(int(line.split()[5]))
            elif line.startswith("a=ice-ufrag:"):
                self.ufrag = line.split(":", 1)[1].strip()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sent = 0
        self.running = True
        self.thread = threading.Thread(target=self.run)

    def junk(self, n):
        return bytes(self.random.randrange(256) for _ in range(n))

    def zrtp(self):
        r = self.random
        words = r.randrange(3, 40)
        message = b"\x50\x5a" + struct.pack("!H", r.choice([words, r.randrange(65536)])) + r.choice(ZRTP_TYPES)
        message += self.junk(4 * words - 12)
        packet = struct.pack("!BBH", 0x10, 0, r.randrange(65536)) + b"ZRTP" + self.junk(4) + message
        return packet + struct.pack("!I", crc32c(packet))

    def stun(self):
        r = self.random
        attributes = b""
        if self.ufrag and r.random() < 0.5:
            name = ("%s:%s" % (self.ufrag, "flood")).encode()
            attributes += struct.pack("!HH", 0x0006, len(name)) + name + b"\0" * (-len(name) % 4)
            attributes += struct.pack("!HH", 0x0008, 20) + self.junk(20)
        for _ in range(r.randrange(4)):
            kind, size = r.choice([0x0001, 0x0020, 0x0009, 0x8022, 0x8029, 0x802A, 0x0024, r.randrange(65536)]), \
                r.randrange(0, 40)
            declared = size if r.random() < 0.7 else r.randrange(65536)
            attributes += struct.pack("!HH", kind, declared) + self.junk(size) + b"\0" * (-size % 4)
        kind = r.choice([0x0001, 0x0101, 0x0111, 0x0003, 0x0017, r.randrange(0x4000)])
        head = struct.pack("!HHI", kind, len(attributes) + 8, 0x2112A442) + self.junk(12)
        crc = (binascii.crc32(head + attributes) ^ 0x5354554E) & 0xFFFFFFFF
        return head + attributes + struct.pack("!HHI", 0x8028, 4, crc)

    def rtcp(self):
        r = self.random
        packet = b""
        for _ in range(r.randrange(1, 4)):
            words = r.randrange(0, 12)
            packet += struct.pack("!BBH", 0x80 | r.randrange(32), r.choice([200, 201, 202, 203, 204, 205, 206, 207]),
                                  r.choice([words, r.randrange(65536)])) + self.junk(4 * words)
        return packet

    def rtp(self):
        r = self.random
        return struct.pack("!BBHII", 0x80 | r.randrange(16), r.choice([0, 8, 13, 101, r.randrange(128)]),
                           r.randrange(65536), r.randrange(1 << 32), r.randrange(1 << 32)) + self.junk(r.randrange(200))

    def datagram(self):
        r = self.random
        kind = r.randrange(6)
        if kind == 0:
            return self.junk(r.randrange(1, 1500))
        packet = [self.zrtp, self.stun, self.rtcp, self.rtp, self.zrtp][kind - 1]()
        if r.random() < 0.2:
            packet = packet[:r.randrange(len(packet))]
        return packet

    def run(self):
        # Some thousand datagrams a second.
        while self.running:
            for port in self.ports:
                try:
                    self.sock.sendto(self.datagram(), ("127.0.0.1", port))
                    self.sent += 1
                except OSError:
                    pass
            time.sleep(0.0005)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def resident_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    harness = sys.argv[1]
    missing = missing_tool("tshark", "tshark")
    if missing is not None:
        return missing
    folder = tempfile.mkdtemp(prefix="rtpharness-flood-")
    sent = noise_frames(SECONDS * 50 + 100, 9)
    write_frames(os.path.join(folder, "a.ul"), sent)
    write_frames(os.path.join(folder, "b.ul"), noise_frames(SECONDS * 50 + 100, 10))
    options = ["--ice", "--security", "zrtp", "--seconds", str(SECONDS)]
    # A small quarantine keeps the sanitizer's own holding of freed memory
    # from looking like growth.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=8"}
    a = Harness(harness, folder, "a", "offer", os.path.join(folder, "a.ul"), options, env)
    b = flood = None
    memory = []
    try:
        offer = a.sdp()
        if offer is not None:
            b = Harness(harness, folder, "b", "answer", os.path.join(folder, "b.ul"), options, env, offer)
            answer = b.sdp()
            if answer is not None:
                flood = Flood(answer, 11)
                flood.thread.start()
                a.give(answer)
                while b.process.poll() is None:
                    memory.append(resident_kb(b.process.pid))
                    time.sleep(0.25)
                flood.stop()
        a.finish(SECONDS + 30)
        if b is not None:
            b.finish(SECONDS + 30)
    finally:
        if flood is not None and flood.running:
            flood.stop()
        a.stop()
        if b is not None:
            b.stop()
    check = Checks("under a datagram flood")
    if b is None or flood is None:
        sys.stderr.write("the harness wrote no offer or answer\n" + a.describe() + "\n")
        return 1
    stderr = open(os.path.join(folder, "b.stderr"), errors="replace").read()
    check.that(b.process.returncode == 0 and "Sanitizer" not in stderr and "runtime error" not in stderr,
               "B crashed or reported a memory error", b.process.returncode)
    check.that(flood.sent > SECONDS * 500, "the flood was too thin", flood.sent)
    check.that(b.result.get("ice") == "Completed", "ICE did not complete", b.result)
    played = [i for i in frame_indices(read_frames(b.record), sent) if i is not None and i >= 0]
    check.that(len(played) >= SECONDS * 50 * 0.7, "A's audio did not go on", len(played))
    samples = [m for m in memory if m > 0]
    if len(samples) >= 8:
        settled = max(samples[:len(samples) // 4])
        check.that(max(samples) - settled < 48 * 1024, "B's memory kept growing", (settled, max(samples)))
    check.tshark_clean(a.pcap, "A's capture")
    # B's capture holds the flood; what B sent back must be well formed.
    check.tshark_clean(b.pcap, "B's answers to the flood", only="udp.dstport == %d" % flood.port)
    return check.verdict(folder, a, b)


if __name__ == "__main__":
    sys.exit(main())
