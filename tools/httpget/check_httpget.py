#!/usr/bin/env python3
"""Checks `httpget` against nginx on loopback, with curl as the reference:

- a 3 MiB binary file (Content-Length), a text file that nginx compresses
  with gzip and sends chunked, and both in one run on one connection: the
  body's sha256 equals curl's;
- HTTPS with a chain under a CA this script makes with openssl: accepted
  with --cafile (the same sha256 as curl --cacert), refused without it;
- --user against nginx auth_basic (an apr1 htpasswd): over plain http the
  password goes out only with --allow-basic-over-http, never with --digest;
  --digest against a small Digest (MD5, qop=auth) server in this script.

Exit status 0 when all agree, 1 when not, 77 (skipped) when nginx, curl or
openssl is missing, unless CI=true is set, which turns that into a failure."""
import hashlib
import http.server
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HTTPGET = sys.argv[1]
failures = []


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_tools import free_tcp_port as free_port, wait_for_port  # noqa: E402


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


class DigestHandler(http.server.BaseHTTPRequestHandler):
    """Answers "welcome" to a correct RFC 7616 MD5 answer with qop=auth."""
    REALM, NONCE, USER, PASSWORD = "httpget@loopback", "c0ffee51", "Mufasa", "Circle Of Life"

    def do_GET(self):
        md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
        value = self.headers.get("Authorization", "")
        p = {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3)
             for m in re.finditer(r'([\w-]+)\s*=\s*(?:"([^"]*)"|([^,\s]*))', value[7:])}
        if value.startswith("Digest ") and p.get("username") == self.USER and p.get("uri") == self.path:
            ha1 = md5(f"{self.USER}:{self.REALM}:{self.PASSWORD}")
            ha2 = md5(f"GET:{self.path}")
            if p.get("response") == md5(f"{ha1}:{self.NONCE}:{p.get('nc')}:{p.get('cnonce')}:auth:{ha2}"):
                self.send_response(200)
                self.send_header("Content-Length", "8")
                self.end_headers()
                self.wfile.write(b"welcome\n")
                return
        self.send_response(401)
        self.send_header("WWW-Authenticate", f'Digest realm="{self.REALM}", qop="auth", nonce="{self.NONCE}"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def status_of(*args):
    """The status code httpget printed for a single URL."""
    run = subprocess.run([HTTPGET] + list(args), capture_output=True, timeout=120)
    first = run.stderr.decode(errors="replace").split("\n", 1)[0].split()
    return first[1] if len(first) > 1 else f"(exit {run.returncode})", run.stdout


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
    os.mkdir(os.path.join(www, "private"))
    with open(os.path.join(www, "private", "in.txt"), "w") as out:
        out.write("inside\n")
    apr1 = subprocess.run(["openssl", "passwd", "-apr1", "open sesame"], capture_output=True, check=True)
    with open(os.path.join(folder, "users"), "w") as out:
        out.write("Aladdin:" + apr1.stdout.decode().strip() + "\n")
    port, tls_port = free_port(), free_port()
    temp = "".join(f"  {kind}_temp_path {folder};\n" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(folder, "nginx.conf"), "w") as out:
        out.write(f"daemon off;\nmaster_process off;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
                  f"events {{}}\nhttp {{\n  access_log off;\n{temp}"
                  "  types { text/plain txt; application/octet-stream bin; }\n"
                  "  gzip on;\n  gzip_types text/plain;\n  keepalive_timeout 60;\n"
                  f"  server {{\n    listen 127.0.0.1:{port};\n    listen 127.0.0.1:{tls_port} ssl;\n"
                  f"    ssl_certificate {folder}/chain.pem;\n    ssl_certificate_key {folder}/leaf.key;\n"
                  f"    root {www};\n    location /private/ {{\n      auth_basic \"httpget\";\n"
                  f"      auth_basic_user_file {folder}/users;\n    }}\n  }}\n}}\n")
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

        private = f"{base}/private/in.txt"
        # --allow-basic-over-http adds Basic over http to any mask, --digest's too.
        for flags, expected in (([], "401"), (["--allow-basic-over-http"], "200"),
                                (["--digest", "--allow-basic-over-http"], "200"), (["--digest"], "401")):
            got, body = status_of("--user", "Aladdin:open sesame", *flags, private)
            if got != expected or (expected == "200" and body != b"inside\n"):
                failures.append(f"auth_basic with {flags}: status {got}, expected {expected}")
        digest = http.server.HTTPServer(("127.0.0.1", 0), DigestHandler)
        threading.Thread(target=digest.serve_forever, daemon=True).start()
        try:
            digest_url = f"http://127.0.0.1:{digest.server_address[1]}/secret"
            got, body = status_of("--digest", "--user", "Mufasa:Circle Of Life", digest_url)
            if got != "200" or body != b"welcome\n":
                failures.append(f"--digest: status {got}, body {body!r}")
            got, _ = status_of("--digest", "--user", "Mufasa:wrong", digest_url)
            if got != "401":
                failures.append(f"--digest with a wrong password: status {got}")
        finally:
            digest.shutdown()
    finally:
        nginx.terminate()
        nginx.wait()

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
