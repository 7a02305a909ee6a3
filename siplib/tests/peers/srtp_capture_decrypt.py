#!/usr/bin/env python3
"""Removes SRTP and SRTCP from a capture with libsrtp2 (through pylibsrtp).

Usage: srtp_capture_decrypt.py PROFILE IN_PCAP OUT_PCAP PORT=KEY_HEX...
PROFILE is the DTLS-SRTP profile number (1, 2, 7 or 8). IN_PCAP holds raw
IPv4/UDP packets (link type 101); each PORT=KEY_HEX names the master key and
salt of the datagrams sent from that UDP source port. Datagrams with RTCP
packet types (192-195, 200-209 in byte 1) are SRTCP, the rest SRTP. OUT_PCAP
gets the same packets with their plain contents. Prints one line per
datagram libsrtp2 refused ("refused FRAME PORT") and "decrypted N" at the
end; exit status 1 when anything was refused or a port had no key, 3 when
pylibsrtp is not installed.
"""
import struct
import sys

try:
    from pylibsrtp import Error, Policy, Session
except ImportError:
    sys.exit(3)


def main() -> int:
    profile = int(sys.argv[1])
    sessions = {}
    for spec in sys.argv[4:]:
        port, _, key = spec.partition("=")
        policy = Policy(key=bytes.fromhex(key), ssrc_type=Policy.SSRC_ANY_INBOUND, srtp_profile=profile)
        policy.window_size = 1024
        sessions[int(port)] = Session(policy=policy)
    data = open(sys.argv[2], "rb").read()
    out = bytearray(data[:24])
    offset = 24
    frame = 0
    decrypted = 0
    failed = False
    while offset + 16 <= len(data):
        seconds, micros, captured, _ = struct.unpack_from("<IIII", data, offset)
        packet = data[offset + 16 : offset + 16 + captured]
        offset += 16 + captured
        frame += 1
        header_length = (packet[0] & 0x0F) * 4
        source_port = struct.unpack_from("!H", packet, header_length)[0]
        payload = packet[header_length + 8 :]
        session = sessions.get(source_port)
        try:
            if session is None:
                raise Error("no key")
            rtcp = len(payload) >= 2 and (192 <= payload[1] <= 195 or 200 <= payload[1] <= 209)
            plain = session.unprotect_rtcp(payload) if rtcp else session.unprotect(payload)
            decrypted += 1
        except Error:
            print("refused", frame, source_port, flush=True)
            failed = True
            continue
        total = header_length + 8 + len(plain)
        ip = bytearray(packet[:header_length])
        struct.pack_into("!H", ip, 2, total)
        struct.pack_into("!H", ip, 10, 0)
        checksum = sum(struct.unpack("!%dH" % (header_length // 2), ip))
        while checksum > 0xFFFF:
            checksum = (checksum & 0xFFFF) + (checksum >> 16)
        struct.pack_into("!H", ip, 10, ~checksum & 0xFFFF)
        udp = bytearray(packet[header_length : header_length + 8])
        struct.pack_into("!HH", udp, 4, 8 + len(plain), 0)
        out += struct.pack("<IIII", seconds, micros, total, total) + ip + udp + plain
    open(sys.argv[3], "wb").write(out)
    print("decrypted", decrypted, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
