#!/usr/bin/env python3
"""An SDES-keyed SRTP media peer on libsrtp2 (through pylibsrtp): it answers
an SDP offer's a=crypto with a key of its own, decrypts every datagram the
offerer sends and sends protected PCMU frames, and between them packets that
must never play: copies with one bit flipped and replays of packets already
sent.

Usage: sdes_peer.py OFFER ANSWER SEND_UL FRAMES [SECONDS]
Reads the SDP offer from OFFER, writes the answer to ANSWER (written to a
temporary name, then renamed), then sends FRAMES 20 ms PCMU frames from
SEND_UL (SSRC 0x5eed0002, sequence numbers from 1000). Every 7th frame is
preceded by a copy with a bit flipped (alternately in the payload and in the
sequence number); after every 11th frame the packet five frames back and the
frame itself are sent again. It ends SECONDS (default 10) after the answer
is written, printing one JSON line: the suite, the RTP and RTCP packets it
decrypted and refused, the decrypted payloads' SHA-256 in sequence order,
and the counts of frames, flips and replays it sent. Exit 3: pylibsrtp is
missing; 4: no offered suite is one it knows."""
import base64
import hashlib
import json
import os
import select
import socket
import struct
import sys
import time

try:
    from pylibsrtp import Error, Policy, Session
except ImportError:
    sys.exit(3)

SUITES = {
    "AES_CM_128_HMAC_SHA1_80": (Policy.SRTP_PROFILE_AES128_CM_SHA1_80, 30),
    "AES_CM_128_HMAC_SHA1_32": (Policy.SRTP_PROFILE_AES128_CM_SHA1_32, 30),
    "AEAD_AES_128_GCM": (Policy.SRTP_PROFILE_AEAD_AES_128_GCM, 28),
    "AEAD_AES_256_GCM": (Policy.SRTP_PROFILE_AEAD_AES_256_GCM, 44),
}
SSRC = 0x5EED0002
FIRST_SEQ = 1000


def read_offer(path):
    """(address, port, tag, suite, key+salt, rtcp_mux) of the first audio
    line's first a=crypto this peer knows."""
    address, port, mux, chosen = "127.0.0.1", 0, False, None
    for line in open(path).read().splitlines():
        line = line.strip()
        if line.startswith("c=IN IP"):
            address = line.split()[2]
        elif line.startswith("m=audio "):
            port = int(line.split()[1])
        elif line == "a=rtcp-mux":
            mux = True
        elif line.startswith("a=crypto:") and chosen is None:
            fields = line[len("a=crypto:"):].split()
            if len(fields) >= 3 and fields[1] in SUITES and fields[2].startswith("inline:"):
                key = base64.b64decode(fields[2][len("inline:"):].split("|")[0])
                chosen = (fields[0], fields[1], key)
    if chosen is None:
        return None
    return address, port, chosen[0], chosen[1], chosen[2], mux


def write_answer(path, port, tag, suite, key, mux):
    lines = ["v=0", "o=- 2 1 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
             "m=audio %d RTP/SAVP 0" % port, "a=rtpmap:0 PCMU/8000", "a=ptime:20", "a=sendrecv",
             "a=crypto:%s %s inline:%s" % (tag, suite, base64.b64encode(key).decode())]
    if mux:
        lines.append("a=rtcp-mux")
    with open(path + ".tmp", "w") as f:
        f.write("\r\n".join(lines) + "\r\n")
    os.rename(path + ".tmp", path)


def is_rtcp(packet):
    return len(packet) >= 4 and 192 <= packet[1] <= 223


def main():
    offer_path, answer_path, send_path, frames = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 10.0
    offer = read_offer(offer_path)
    if offer is None:
        return 4
    address, port, tag, suite, their_key, mux = offer
    profile, key_length = SUITES[suite]
    our_key = os.urandom(key_length)
    rx = Session(policy=Policy(key=their_key, ssrc_type=Policy.SSRC_ANY_INBOUND, srtp_profile=profile))
    tx = Session(policy=Policy(key=our_key, ssrc_type=Policy.SSRC_ANY_OUTBOUND, srtp_profile=profile))
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    sockets = [rtp]
    if not mux:
        # RTCP on the next port up, as RFC 3550 pairs them.
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp.bind(("127.0.0.1", rtp.getsockname()[1] + 1))
        sockets.append(rtcp)
    write_answer(answer_path, rtp.getsockname()[1], tag, suite, our_key, mux)
    audio = open(send_path, "rb").read()
    target = (address, port)
    payloads = {}
    counts = {"rtp": 0, "rtp_refused": 0, "rtcp": 0, "rtcp_refused": 0, "frames_sent": 0, "flips_sent": 0,
              "replays_sent": 0}
    sent = []
    last_seq, extended = None, 0
    # Half a second for the offerer to take the answer in before media.
    start = time.monotonic() + 0.5
    end = start + seconds
    while time.monotonic() < end:
        due = start + 0.02 * counts["frames_sent"] if counts["frames_sent"] < frames else end
        if time.monotonic() >= due and counts["frames_sent"] < frames:
            n = counts["frames_sent"]
            chunk = audio[160 * n:160 * n + 160].ljust(160, b"\xff")
            header = struct.pack("!BBHII", 0x80, 0, (FIRST_SEQ + n) & 0xFFFF, 160 * n, SSRC)
            packet = tx.protect(header + chunk)
            if n % 7 == 3:
                flipped = bytearray(packet)
                # Odd frames: a payload bit; even frames: the sequence number.
                flipped[12 + n % 100 if n % 2 == 1 else 3] ^= 0x04
                rtp.sendto(bytes(flipped), target)
                counts["flips_sent"] += 1
            rtp.sendto(packet, target)
            sent.append(packet)
            if n % 11 == 10 and n >= 5:
                rtp.sendto(sent[n - 5], target)
                rtp.sendto(packet, target)
                counts["replays_sent"] += 2
            counts["frames_sent"] += 1
            continue
        wait = max(0.0, min(due - time.monotonic(), end - time.monotonic(), 0.02))
        for s in select.select(sockets, [], [], wait)[0]:
            packet = s.recv(65536)
            if is_rtcp(packet):
                try:
                    rx.unprotect_rtcp(packet)
                    counts["rtcp"] += 1
                except Error:
                    counts["rtcp_refused"] += 1
                continue
            try:
                plain = rx.unprotect(packet)
            except Error:
                counts["rtp_refused"] += 1
                continue
            counts["rtp"] += 1
            seq = struct.unpack_from("!H", plain, 2)[0]
            if last_seq is not None:
                extended += (seq - last_seq + 0x8000) % 0x10000 - 0x8000
            last_seq = seq
            payloads.setdefault(extended, plain[12:])
    received = b"".join(payloads[seq] for seq in sorted(payloads))
    report = dict(counts, suite=suite, payload_bytes=len(received),
                  payload_sha256=hashlib.sha256(received).hexdigest())
    print(json.dumps(report), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
