#!/usr/bin/env python3
"""Checks `x509tool verify` on the test PKI (testdata/x509-trust, made by
tools/gen_trust_pki.sh): its output lines and exit statuses for an accepted
chain, a wrong host, an IP address, an expired leaf and an unreadable file,
and that the system bundle (the default anchors) is read.

Exit status 0 when all holds, 1 when not."""
import os
import subprocess
import sys

TIME = "1780272000"  # 2026-06-01T00:00:00Z


def main():
    tool, pki = sys.argv[1], sys.argv[2]

    def verify(*args):
        done = subprocess.run([tool, "verify"] + [a.replace("@", pki + "/") for a in args],
                              capture_output=True, text=True)
        return done.returncode, done.stdout.strip()

    cases = [
        (("@chain.pem", "--trust", "@root.pem", "--host", "sip.example.com", "--time", TIME), 0, "accepted"),
        (("@chain.pem", "--trust", "@root.pem", "--host", "other.example.com", "--time", TIME), 1,
         "rejected: The certificate does not match the host"),
        (("@ipleaf.pem", "--untrusted", "@int.pem", "--trust", "@root.pem", "--ip", "127.0.0.1", "--time", TIME),
         0, "accepted"),
        (("@expired.pem", "--untrusted", "@int.pem", "--trust", "@root.pem", "--time", TIME), 1,
         "rejected: A certificate is expired (or is not valid yet)"),
        # A private root is in no system bundle.
        (("@chain.pem", "--host", "sip.example.com", "--time", TIME), 1,
         "rejected: No trusted root certificate was found"),
        (("@missing.pem",), 2, ""),
    ]
    with open(os.path.join(pki, "leaf.pem")) as leaf, open(os.path.join(pki, "int.pem")) as intermediate:
        chain = leaf.read() + intermediate.read()
    chain_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "x509tool_verify_chain_%d.pem" % os.getpid())
    with open(chain_path, "w") as out:
        out.write(chain)
    failed = 0
    try:
        for args, status, line in cases:
            args = tuple(chain_path if a == "@chain.pem" else a for a in args)
            got_status, got_line = verify(*args)
            if got_status != status or (line and got_line != line):
                print("FAILED: %s: %d %r, expected %d %r" % (" ".join(args), got_status, got_line, status, line))
                failed = 1
    finally:
        os.remove(chain_path)
    return failed


if __name__ == "__main__":
    sys.exit(main())
