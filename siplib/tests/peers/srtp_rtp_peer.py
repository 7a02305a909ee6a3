#!/usr/bin/env python3
"""SRTP media peer for the network tests: libsrtp2 through pylibsrtp on a
loopback UDP socket.

Usage: srtp_rtp_peer.py PROFILE RX_KEY_HEX TX_KEY_HEX TARGET_PORT COUNT
PROFILE is the DTLS-SRTP profile number (1, 2, 7 or 8); each key is the master
key followed by the master salt: RX unprotects what the network under test
sends, TX protects what this peer sends. The peer binds 127.0.0.1 on a free
port and prints "port N". Every datagram it receives is unprotected (SRTCP
for RTCP packet types 192-195 and 200-209, else SRTP) and printed as
  rtp SEQ TIMESTAMP PT MARKER PAYLOAD_HEX   or   rtcp PACKET_TYPES
or "rtp-error" / "rtcp-error" when libsrtp2 refuses it. After the first RTP
packet it sends COUNT protected RTP packets (SSRC 0x5eed0001, payload type 0,
sequence numbers from 1, 160 timestamp units apart, payload 16 bytes of the
sequence number's low byte) to 127.0.0.1:TARGET_PORT, then prints "sent".
It runs until it is terminated. Exit status 3: pylibsrtp is not installed.
"""
import socket
import struct
import sys

try:
    from pylibsrtp import Error, Policy, Session
except ImportError:
    sys.exit(3)

PEER_SSRC = 0x5EED0001


def is_rtcp(packet: bytes) -> bool:
    return len(packet) >= 4 and packet[0] >> 6 == 2 and (192 <= packet[1] <= 195 or 200 <= packet[1] <= 209)


def rtcp_types(packet: bytes) -> str:
    types = []
    offset = 0
    while offset + 4 <= len(packet):
        types.append(str(packet[offset + 1]))
        offset += (struct.unpack_from("!H", packet, offset + 2)[0] + 1) * 4
    return ",".join(types)


def main() -> int:
    profile = int(sys.argv[1])
    rx_key = bytes.fromhex(sys.argv[2])
    tx_key = bytes.fromhex(sys.argv[3])
    target = ("127.0.0.1", int(sys.argv[4]))
    count = int(sys.argv[5])
    rx = Session(policy=Policy(key=rx_key, ssrc_type=Policy.SSRC_ANY_INBOUND, srtp_profile=profile))
    tx = Session(policy=Policy(key=tx_key, ssrc_type=Policy.SSRC_ANY_OUTBOUND, srtp_profile=profile))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("port", sock.getsockname()[1], flush=True)
    sent = False
    while True:
        packet = sock.recv(65536)
        if is_rtcp(packet):
            try:
                print("rtcp", rtcp_types(rx.unprotect_rtcp(packet)), flush=True)
            except Error:
                print("rtcp-error", flush=True)
            continue
        try:
            plain = rx.unprotect(packet)
        except Error:
            print("rtp-error", flush=True)
            continue
        seq, timestamp = struct.unpack_from("!HI", plain, 2)
        print("rtp", seq, timestamp, plain[1] & 0x7F, plain[1] >> 7, plain[12:].hex(), flush=True)
        if not sent:
            sent = True
            for n in range(1, count + 1):
                header = struct.pack("!BBHII", 0x80, 0, n, 160 * n, PEER_SSRC)
                sock.sendto(tx.protect(header + bytes([n & 0xFF]) * 16), target)
            print("sent", flush=True)


if __name__ == "__main__":
    sys.exit(main())
