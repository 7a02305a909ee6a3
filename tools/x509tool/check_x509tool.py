#!/usr/bin/env python3
"""Checks x509tool against certificates openssl makes in a temporary folder:
`write` gives back the DER byte for byte from a DER file, a PEM file and the
system's CA bundle (compared with openssl's own DER of each certificate);
`parse` and `describe` read them; a truncated certificate is refused with a
reason and exit status 1.

Exit status 0 when all holds, 1 when not, 77 (skipped) without openssl,
unless CI=true is set, which turns that into a failure."""
import os
import shutil
import subprocess
import sys
import tempfile

BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, **kwargs)


def fail(message):
    print("FAILED: " + message)
    return 1


def main():
    tool = sys.argv[1]
    if shutil.which("openssl") is None:
        if os.environ.get("CI") == "true":
            return fail("openssl missing under CI (scripts/setup installs it)")
        print("skipped: openssl missing")
        return 77
    with tempfile.TemporaryDirectory() as folder:
        pem = os.path.join(folder, "cert.pem")
        der = os.path.join(folder, "cert.der")
        made = run(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", os.path.join(folder, "key.pem"), "-out", pem, "-days", "1",
                    "-subj", "/CN=x509tool", "-addext", "subjectAltName=DNS:example.test,IP:192.0.2.7"])
        if made.returncode != 0:
            return fail("openssl req: " + made.stderr.decode())
        run(["openssl", "x509", "-in", pem, "-outform", "DER", "-out", der], check=True)
        expected = open(der, "rb").read()

        for source in (der, pem):
            written = run([tool, "write", source])
            if written.returncode != 0 or written.stdout != expected:
                return fail("write %s did not give the DER back" % source)
        parsed = run([tool, "parse", pem], text=True)
        if parsed.returncode != 0 or not parsed.stdout.startswith("ok 1: version 3"):
            return fail("parse: " + parsed.stdout)
        described = run([tool, "describe", der], text=True)
        if described.returncode != 0 or '<Name Type="IP Address">192.0.2.7</Name>' not in described.stdout:
            return fail("describe: " + described.stdout)

        truncated = os.path.join(folder, "truncated.der")
        open(truncated, "wb").write(expected[:-1])
        refused = run([tool, "parse", truncated], text=True)
        if refused.returncode != 1 or not refused.stdout.startswith("refused 1: "):
            return fail("truncated certificate: %d %s" % (refused.returncode, refused.stdout))

        if os.path.exists(BUNDLE):
            # The PKCS #7 form holds openssl's DER of every certificate back
            # to back, in bundle order.
            theirs = run(["openssl", "crl2pkcs7", "-nocrl", "-certfile", BUNDLE, "-outform", "DER"]).stdout
            written = run([tool, "write", BUNDLE])
            if written.returncode != 0 or len(written.stdout) < 100000 or written.stdout not in theirs:
                return fail("the CA bundle was not written back byte for byte")
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
