#!/usr/bin/python3
"""Writes testdata/zrtp/key_vectors.txt: the key derivation of RFC 6189
sections 4.3 to 4.5 and 5.1.6 computed independently with Python's hashlib
and hmac, for fixed made-up inputs, so the C++ derivation is checked against
a second implementation.

Inputs (the same patterns the test builds): message bodies and secrets are
byte patterns (i * step + offset) & 0xFF; see pattern() below.

Each case is a block of "name hex" lines ended by an empty line.
Run from the repository root: tools/gen_zrtp_key_vectors.py
"""
import hashlib
import hmac
import pathlib
import struct


def pattern(length, step, offset):
    return bytes((i * step + offset) & 0xFF for i in range(length))


HASHES = {"S256": hashlib.sha256, "S384": hashlib.sha384}
KEY_BYTES = {"AES1": 16, "AES2": 24, "AES3": 32}
SUITES = {("AES1", "HS80"): 1, ("AES1", "HS32"): 2, ("AES2", "HS80"): 3, ("AES2", "HS32"): 4,
          ("AES3", "HS80"): 5, ("AES3", "HS32"): 6}
B32 = "ybndrfg8ejkmcpqxot1uwisza345h769"


def kdf(hash_name, ki, label, context, bits):
    data = struct.pack(">I", 1) + label + b"\x00" + context + struct.pack(">I", bits)
    return hmac.new(ki, data, HASHES[hash_name]).digest()[: bits // 8]


def case(name, hash_name, cipher, tag, mode, initiator):
    zid_i = pattern(12, 1, 0xA0)
    zid_r = pattern(12, 1, 0xB0)
    our, peer = (zid_i, zid_r) if initiator else (zid_r, zid_i)
    hello = pattern(120, 3, 1)
    commit = pattern(116 if mode == "DH" else 100 if mode == "Mult" else 108, 5, 2)
    dh1 = pattern(148, 7, 3)
    dh2 = pattern(148, 11, 4)
    h = HASHES[hash_name]
    total = h(hello + commit + (dh1 + dh2 if mode == "DH" else b"")).digest()
    context = zid_i + zid_r + total
    hash_bits = h().digest_size * 8
    key_bits = KEY_BYTES[cipher] * 8
    if mode == "DH":
        dh_result = pattern(32, 13, 5)
        s1 = pattern(32, 17, 6)
        s0 = h(struct.pack(">I", 1) + dh_result + b"ZRTP-HMAC-KDF" + zid_i + zid_r + total
               + struct.pack(">I", 32) + s1 + struct.pack(">I", 0) + struct.pack(">I", 0)).digest()
    elif mode == "Prsh":
        s0 = kdf(hash_name, pattern(h().digest_size, 19, 7), b"ZRTP PSK", context, hash_bits)
    else:
        s0 = kdf(hash_name, pattern(h().digest_size, 23, 8), b"ZRTP MSK", context, hash_bits)
    out = [("total", total), ("s0", s0)]
    if mode != "Mult":
        sas_hash = kdf(hash_name, s0, b"SAS", context, 256)
        sas = struct.unpack(">I", sas_hash[:4])[0]
        out += [("session", kdf(hash_name, s0, b"ZRTP Session Key", context, hash_bits)),
                ("sasvalue", struct.pack(">I", sas)),
                ("sasb32", "".join(B32[(sas >> s) & 31] for s in (27, 22, 17, 12)).encode())]
    mac_i = kdf(hash_name, s0, b"Initiator HMAC key", context, hash_bits)
    mac_r = kdf(hash_name, s0, b"Responder HMAC key", context, hash_bits)
    key_i = kdf(hash_name, s0, b"Initiator ZRTP key", context, key_bits)
    key_r = kdf(hash_name, s0, b"Responder ZRTP key", context, key_bits)
    srtp_i = kdf(hash_name, s0, b"Initiator SRTP master key", context, key_bits)
    salt_i = kdf(hash_name, s0, b"Initiator SRTP master salt", context, 112)
    srtp_r = kdf(hash_name, s0, b"Responder SRTP master key", context, key_bits)
    salt_r = kdf(hash_name, s0, b"Responder SRTP master salt", context, 112)
    mine = initiator
    out += [("ourmac", mac_i if mine else mac_r), ("peermac", mac_r if mine else mac_i),
            ("ourzrtp", key_i if mine else key_r), ("peerzrtp", key_r if mine else key_i),
            ("oursrtpkey", srtp_i if mine else srtp_r), ("oursrtpsalt", salt_i if mine else salt_r),
            ("peersrtpkey", srtp_r if mine else srtp_i), ("peersrtpsalt", salt_r if mine else salt_i),
            ("suite", struct.pack(">I", SUITES[(cipher, tag)]))]
    if mode == "DH":
        out.append(("rs1", kdf(hash_name, s0, b"retained secret", context, 256)))
    header = "case %s %s %s %s %s %s\n" % (name, hash_name, cipher, tag, mode, "initiator" if initiator else "responder")
    return header + "".join("%s %s\n" % (k, v.hex()) for k, v in out) + "\n"


def secrets_case():
    """Secret IDs, preshared keys and key IDs in both forms (S256)."""
    rs1, rs2, aux, pbx = (pattern(32, 29, o) for o in (9, 10, 11, 12))
    h3 = pattern(32, 31, 13)
    ids = [hmac.new(rs1, b"Initiator", hashlib.sha256).digest()[:8],
           hmac.new(rs2, b"Initiator", hashlib.sha256).digest()[:8],
           hmac.new(aux, h3, hashlib.sha256).digest()[:8],
           hmac.new(pbx, b"Initiator", hashlib.sha256).digest()[:8]]
    std = hashlib.sha256(struct.pack(">I", 32) + rs1 + struct.pack(">I", 32) + aux + struct.pack(">I", 0)).digest()
    zfone = hashlib.sha256(struct.pack("<I", 32) + rs1 + struct.pack("<I", 32) + aux + struct.pack("<I", 0)).digest()
    return ("case secrets S256\n" + "".join("id%d %s\n" % (i, v.hex()) for i, v in enumerate(ids))
            + "psk %s\n" % std.hex() + "keyid %s\n" % hmac.new(std, b"Prsh", hashlib.sha256).digest()[:8].hex()
            + "pskzfone %s\n" % zfone.hex()
            + "keyidzfone %s\n" % hmac.new(b"Prsh", zfone, hashlib.sha256).digest()[:8].hex() + "\n")


def main():
    text = "# Written by tools/gen_zrtp_key_vectors.py; do not edit.\n\n"
    text += case("dh-ec25", "S256", "AES1", "HS80", "DH", True)
    text += case("dh-ec38", "S384", "AES3", "HS32", "DH", False)
    text += case("prsh", "S256", "AES2", "HS80", "Prsh", True)
    text += case("mult", "S256", "AES3", "HS32", "Mult", False)
    text += secrets_case()
    pathlib.Path("testdata/zrtp/key_vectors.txt").write_text(text)


main()
