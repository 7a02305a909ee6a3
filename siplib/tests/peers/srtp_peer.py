#!/usr/bin/env python3
"""SRTP peer for the interop tests: libsrtp2 through pylibsrtp.

Usage: srtp_peer.py PROFILE TX_KEY_HEX RX_KEY_HEX
PROFILE is the DTLS-SRTP profile number (1, 2, 7 or 8); each key is the
master key followed by the master salt. Reads one command per line from
standard input and writes one line per command:
  protect-rtp HEX | unprotect-rtp HEX | protect-rtcp HEX | unprotect-rtcp HEX
gives the resulting packet in hex, or "error" when libsrtp2 refused it.
Exit status 3: pylibsrtp is not installed.
"""
import sys

try:
    from pylibsrtp import Error, Policy, Session
except ImportError:
    sys.exit(3)


def main() -> int:
    profile = int(sys.argv[1])
    tx_key = bytes.fromhex(sys.argv[2])
    rx_key = bytes.fromhex(sys.argv[3])
    tx = Session(policy=Policy(key=tx_key, ssrc_type=Policy.SSRC_ANY_OUTBOUND, srtp_profile=profile))
    rx_policy = Policy(key=rx_key, ssrc_type=Policy.SSRC_ANY_INBOUND, srtp_profile=profile)
    rx_policy.window_size = 128
    rx = Session(policy=rx_policy)
    actions = {
        "protect-rtp": tx.protect,
        "unprotect-rtp": rx.unprotect,
        "protect-rtcp": tx.protect_rtcp,
        "unprotect-rtcp": rx.unprotect_rtcp,
    }
    for line in sys.stdin:
        command, _, data = line.strip().partition(" ")
        if not command:
            continue
        try:
            print(actions[command](bytes.fromhex(data)).hex())
        except Error:
            print("error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
