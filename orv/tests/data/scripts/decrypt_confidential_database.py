#!/usr/bin/env python3
"""Decrypts a file stored by the encrypting SQLite file layer into the plain
file SQLite saw, as an independent check of the stored format.

Usage: decrypt_confidential_database.py PASSWORD STORED_FILE PLAIN_FILE

Format: a 512-byte header, then 512-byte blocks. Header bytes 0-63 are the
salt; bytes 64-511 are one XTS-AES-256 unit (all-zero tweak) under
PBKDF2-HMAC-SHA-512(password, salt, 1000, 64 bytes) and hold the magic
"SqliteConfidential" (64), version 1 big-endian (82), the 64-byte data key
(256) and the CRC-32 of bytes 64-507 big-endian (508). Block n >= 1 is one
XTS-AES-256 unit under the data key with the tweak 8 zero bytes || n (64-bit
big-endian). Exit status 2 when the header does not verify.
"""
import hashlib
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def xts_decrypt(key, tweak, data):
    decryptor = Cipher(algorithms.AES(key), modes.XTS(tweak)).decryptor()
    return decryptor.update(data) + decryptor.finalize()


def main():
    password, stored_path, plain_path = sys.argv[1].encode(), sys.argv[2], sys.argv[3]
    with open(stored_path, "rb") as f:
        stored = f.read()
    if len(stored) < 512 or len(stored) % 512 != 0:
        print("stored size %d is not a whole number of blocks" % len(stored))
        return 2
    salt = stored[:64]
    header_key = hashlib.pbkdf2_hmac("sha512", password, salt, 1000, 64)
    header = salt + xts_decrypt(header_key, bytes(16), stored[64:512])
    (crc,) = struct.unpack(">I", header[508:512])
    if zlib.crc32(header[64:508]) != crc:
        print("header check failed")
        return 2
    if header[64:82] != b"SqliteConfidential" or struct.unpack(">H", header[82:84])[0] != 1:
        print("not a version 1 header")
        return 2
    data_key = header[256:320]
    plain = bytearray()
    for n in range(1, len(stored) // 512):
        tweak = bytes(8) + struct.pack(">Q", n)
        plain += xts_decrypt(data_key, tweak, stored[512 * n : 512 * (n + 1)])
    with open(plain_path, "wb") as f:
        f.write(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main())
