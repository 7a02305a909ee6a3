#!/usr/bin/env python3
"""Checks `httpget` against nginx on loopback, with curl as the reference:

- a 3 MiB binary file (Content-Length), a text file that nginx compresses
  with gzip and sends chunked, and both in one run on one connection: the
  body's sha256 equals curl's;
- HTTPS with a chain under a CA this script makes with openssl: accepted
  with --cafile (the same sha256 as curl --cacert), refused without it.

Exit status 0 when all agree, 1 when not, 77 (skipped) when nginx, curl or
openssl is missing, unless CI=true is set, which turns that into a failure."""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HTTPGET = sys.argv[1]
failures = []


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port):
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def make_pki(folder, name):
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    p = lambda f: os.path.join(folder, f)
    with open(p("int.ext"), "w") as out:
        out.write("basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n")
    with open(p("leaf.ext"), "w") as out:
        out.write(f"subjectAltName=DNS:{name},IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                  "keyUsage=critical,digitalSignature\n")
    openssl("req", "-x509", *key, "-keyout", p("root.key"), "-out", p("root.pem"), "-days", "2",
            "-subj", "/CN=httpget test root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *key, "-keyout", p("int.key"), "-out", p("int.csr"), "-subj", "/CN=httpget test intermediate")
    openssl("x509", "-req", "-in", p("int.csr"), "-CA", p("root.pem"), "-CAkey", p("root.key"),
            "-set_serial", "2", "-out", p("int.pem"), "-days", "2", "-extfile", p("int.ext"))
    openssl("req", *key, "-keyout", p("leaf.key"), "-out", p("leaf.csr"), "-subj", f"/CN={name}")
    openssl("x509", "-req", "-in", p("leaf.csr"), "-CA", p("int.pem"), "-CAkey", p("int.key"),
            "-set_serial", "3", "-out", p("leaf.pem"), "-days", "2", "-extfile", p("leaf.ext"))
    with open(p("chain.pem"), "wb") as out:
        out.write(open(p("leaf.pem"), "rb").read() + open(p("int.pem"), "rb").read())


def sha(data):
    return hashlib.sha256(data).hexdigest()


def httpget(*args, expected_status=0):
    run = subprocess.run([HTTPGET] + list(args), capture_output=True, timeout=120)
    if run.returncode != expected_status:
        failures.append(f"httpget {args}: status {run.returncode}: {run.stderr.decode(errors='replace')[-2000:]}")
    return run.stdout


def curl(*args):
    return subprocess.run(["curl", "-s", "--compressed"] + list(args), capture_output=True, check=True,
                          timeout=120).stdout


missing = [tool for tool in ("nginx", "curl", "openssl") if shutil.which(tool) is None]
if missing:
    print("missing: " + ", ".join(missing))
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

with tempfile.TemporaryDirectory() as folder:
    www = os.path.join(folder, "www")
    os.mkdir(www)
    with open(os.path.join(www, "big.bin"), "wb") as out:
        out.write(os.urandom(3 << 20))
    with open(os.path.join(www, "text.txt"), "w") as out:
        out.write("".join(f"line {i} of the text body\n" for i in range(20000)))
    make_pki(folder, "localhost")
    port, tls_port = free_port(), free_port()
    temp = "".join(f"  {kind}_temp_path {folder};\n" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(folder, "nginx.conf"), "w") as out:
        out.write(f"daemon off;\nmaster_process off;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
                  f"events {{}}\nhttp {{\n  access_log off;\n{temp}"
                  "  types { text/plain txt; application/octet-stream bin; }\n"
                  "  gzip on;\n  gzip_types text/plain;\n  keepalive_timeout 60;\n"
                  f"  server {{\n    listen 127.0.0.1:{port};\n    listen 127.0.0.1:{tls_port} ssl;\n"
                  f"    ssl_certificate {folder}/chain.pem;\n    ssl_certificate_key {folder}/leaf.key;\n"
                  f"    root {www};\n  }}\n}}\n")
    nginx = subprocess.Popen(["nginx", "-e", f"{folder}/error.log", "-p", folder, "-c", f"{folder}/nginx.conf"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_port(port):
            print("nginx did not answer")
            sys.exit(1)
        base = f"http://127.0.0.1:{port}"
        for name in ("big.bin", "text.txt"):
            ours, theirs = httpget(f"{base}/{name}"), curl(f"{base}/{name}")
            if sha(ours) != sha(theirs) or not ours:
                failures.append(f"{name}: sha256 {sha(ours)} (httpget) != {sha(theirs)} (curl)")
        both = httpget(f"{base}/big.bin", f"{base}/text.txt")
        if sha(both) != sha(curl(f"{base}/big.bin") + curl(f"{base}/text.txt")):
            failures.append("two URLs on one client: bodies differ from curl's")
        output = os.path.join(folder, "out.bin")
        httpget("-o", output, f"{base}/big.bin")
        if sha(open(output, "rb").read()) != sha(curl(f"{base}/big.bin")):
            failures.append("-o: body differs from curl's")
        secure = f"https://localhost:{tls_port}/text.txt"
        ours = httpget("--cafile", f"{folder}/root.pem", secure)
        theirs = curl("--cacert", f"{folder}/root.pem", secure)
        if sha(ours) != sha(theirs) or not ours:
            failures.append(f"https: sha256 {sha(ours)} (httpget) != {sha(theirs)} (curl)")
        if httpget(secure, expected_status=1):
            failures.append("https without the test CA: a body arrived")
    finally:
        nginx.terminate()
        nginx.wait()

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
