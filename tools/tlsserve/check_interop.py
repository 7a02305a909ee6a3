#!/usr/bin/env python3
"""Interop of tlsserve (our TLS/DTLS server) with openssl s_client and
gnutls-cli on loopback, and its answers to clients that misbehave.

Usage: check_interop.py PATH_TO_TLSSERVE

Every server runs on a free loopback port chosen by the kernel; the clients
are started here and ended by their process id. Exit 0 when every case
passes, 1 on a failure, 77 when a tool is missing (a failure under CI=true).
"""
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TLSSERVE = os.path.abspath(sys.argv[1])
FAILURES = []
FOLDER = [None]  # the temporary folder with the keys and certificates
DEADLINE = 15.0


def need(tool):
    if shutil.which(tool):
        return
    if os.environ.get("CI") == "true":
        print(f"missing tool: {tool}")
        sys.exit(1)
    print(f"skipped: {tool} is not installed")
    sys.exit(77)


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        FAILURES.append(what)


def run(command, cwd):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Server:
    """tlsserve with the given options; lines() gives what it printed."""

    def __init__(self, folder, *options):
        self.process = subprocess.Popen([TLSSERVE, *options], cwd=folder, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = b""
        first = self._read_until(b"\n")
        self.port = int(first.split()[1])

    def _read_until(self, marker, seconds=DEADLINE):
        end = time.time() + seconds
        while marker not in self.output and time.time() < end:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    break
                self.output += chunk
        if marker not in self.output:
            raise RuntimeError(f"tlsserve did not print {marker!r}: {self.output!r}")
        line, _, rest = self.output.partition(b"\n")
        if marker == b"\n":
            self.output = rest
            return line.decode()
        return self.output.decode()

    def wait_for(self, text, seconds=DEADLINE):
        try:
            self._read_until(text.encode(), seconds)
        except RuntimeError:
            return False
        return True

    def value(self, connection, key):
        for line in self.output.decode().splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0] == str(connection) and parts[1] == key:
                return parts[2]
        return None

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def run_client(command, payload=b"ping-data\n", expect=b"ping-data", seconds=DEADLINE):
    """Runs a client, writes the payload, reads until `expect` shows up (or
    the client ends), then ends it by its process id; returns its output."""
    client = subprocess.Popen(command, cwd=FOLDER[0], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = b""
    end = time.time() + seconds
    written = False
    while time.time() < end:
        ready, _, _ = select.select([client.stdout], [], [], 0.1)
        if ready:
            chunk = os.read(client.stdout.fileno(), 65536)
            if not chunk:
                break
            output += chunk
        # Send once the handshake is through (both clients print the
        # keying material when it is).
        if not written and (b"Keying material" in output or b"Key material" in output):
            # A client the server refuses may print its keys and exit on the
            # alert before the payload reaches it.
            try:
                client.stdin.write(payload)
                client.stdin.flush()
            except BrokenPipeError:
                pass
            written = True
        if expect and expect in output and b"\n" in output.split(expect, 1)[1]:
            break
    client.kill()
    client.wait()
    try:
        client.stdin.close()
    except BrokenPipeError:
        pass
    client.stdout.close()
    return output.decode(errors="replace")


# The ECDHE curve s_client reports ("Server Temp Key: ECDH, prime256v1, 256
# bits") under our name; None without one.
OPENSSL_CURVES = {"prime256v1": "secp256r1", "secp384r1": "secp384r1", "secp521r1": "secp521r1"}


def openssl_curve(output):
    for line in output.splitlines():
        if line.startswith("Server Temp Key: ECDH, "):
            return OPENSSL_CURVES.get(line.split(", ")[1], line)
    return None


def openssl_keymat(output):
    for line in output.splitlines():
        if "Keying material:" in line:
            return line.split(":", 1)[1].strip().upper()
    return None


def gnutls_keymat(output):
    for line in output.splitlines():
        if "Key material:" in line:
            return line.split(":", 1)[1].strip().upper()
    return None


EXPORT = ["-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"]
GNUTLS_EXPORT = ["--keymatexport=EXTRACTOR-dtls_srtp", "--keymatexportsize=60"]


def openssl_cases(folder):
    # (certificate, s_client version flag, OpenSSL suite, our suite name)
    cases = [
        ("rsa", "-tls1", "ECDHE-RSA-AES128-SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"),
        ("rsa", "-tls1_1", "DHE-RSA-AES256-SHA", "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"),
        ("rsa", "-tls1", "AES128-SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"),
        ("rsa", "-tls1_2", "DHE-RSA-AES128-GCM-SHA256", "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"),
        ("rsa", "-tls1_2", "AES256-SHA256", "TLS_RSA_WITH_AES_256_CBC_SHA256"),
        ("rsa", "-tls1_2 -curves secp384r1", "ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"),
        ("ec", "-tls1", "ECDHE-ECDSA-AES128-SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"),
        ("ec", "-tls1_1", "ECDHE-ECDSA-AES256-SHA", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"),
        ("ec", "-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"),
    ]
    servers = {kind: Server(folder, "--cert", f"{kind}.crt", "--key", f"{kind}.key", "--echo")
               for kind in ("rsa", "ec")}
    counts = {"rsa": 0, "ec": 0}
    try:
        for kind, version, suite, name in cases:
            server = servers[kind]
            counts[kind] += 1
            # Older versions need the peer's security level lowered (MD5/SHA-1
            # handshake signatures).
            output = run_client(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}", *version.split(),
                                 "-cipher", suite + "@SECLEVEL=0", *EXPORT])
            server.wait_for(f"{counts[kind]} keymat", 5)
            what = f"openssl {version} {suite}"
            check("ping-data" in output.split("Keying material")[-1], what + ": data echoed")
            check(server.value(counts[kind], "suite") == name, what + ": suite")
            curve = openssl_curve(output)
            check(server.value(counts[kind], "curve") == curve and (curve is not None) == ("_ECDHE_" in name),
                  what + ": curve")
            check(openssl_keymat(output) is not None and
                  openssl_keymat(output) == server.value(counts[kind], "keymat"), what + ": exported keys equal")
    finally:
        for server in servers.values():
            server.stop()


def gnutls_cases(folder):
    cases = [
        ("rsa", "VERS-TLS1.0", "ECDHE-RSA", "TLS_ECDHE_RSA_WITH"),
        ("rsa", "VERS-TLS1.1", "RSA", "TLS_RSA_WITH"),
        ("rsa", "VERS-TLS1.2", "DHE-RSA", "TLS_DHE_RSA_WITH"),
        ("ec", "VERS-TLS1.2", "ECDHE-ECDSA", "TLS_ECDHE_ECDSA_WITH"),
    ]
    for kind, version, kx, prefix in cases:
        server = Server(folder, "--cert", f"{kind}.crt", "--key", f"{kind}.key", "--echo")
        try:
            priority = f"NORMAL:-VERS-ALL:+{version}:-KX-ALL:+{kx}:%VERIFY_ALLOW_SIGN_WITH_SHA1"
            output = run_client(["gnutls-cli", "--insecure", f"--priority={priority}", "-p", str(server.port),
                                 "127.0.0.1", *GNUTLS_EXPORT])
            server.wait_for("1 keymat", 5)
            what = f"gnutls-cli {version} {kx}"
            check("ping-data" in output, what + ": data echoed")
            check((server.value(1, "suite") or "").startswith(prefix), what + ": suite")
            check(gnutls_keymat(output) == server.value(1, "keymat"), what + ": exported keys equal")
        finally:
            server.stop()


def dtls_cases(folder):
    server = Server(folder, "--cert", "ec.crt", "--key", "ec.key", "--dtls", "--srtp", "1,2", "--echo",
                    "--require-client-cert")
    try:
        output = run_client(["openssl", "s_client", "-dtls1_2", "-connect", f"127.0.0.1:{server.port}",
                             "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-cert", "client.crt", "-key", "client.key",
                             *EXPORT], expect=b"Keying material:")
        server.wait_for("1 keymat", 5)
        check("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80" in output, "openssl DTLS 1.2: use_srtp")
        check(server.value(1, "srtp") == "1", "openssl DTLS 1.2: server chose profile 1")
        check(server.value(1, "curve") is not None and server.value(1, "curve") == openssl_curve(output),
              "openssl DTLS 1.2: curve as the client saw it")
        check(server.value(1, "client_fp") is not None, "openssl DTLS 1.2: client certificate seen")
        check(openssl_keymat(output) is not None and openssl_keymat(output) == server.value(1, "keymat"),
              "openssl DTLS 1.2: equal DTLS-SRTP keying material")
        output = run_client(["gnutls-cli", "--insecure", "--udp", "--srtp-profiles=SRTP_AES128_CM_HMAC_SHA1_80",
                             "--x509certfile=client.crt", "--x509keyfile=client.key", "-p", str(server.port),
                             "127.0.0.1", *GNUTLS_EXPORT])
        server.wait_for("2 keymat", 5)
        check("ping-data" in output, "gnutls-cli DTLS 1.2: data echoed")
        check(gnutls_keymat(output) == server.value(2, "keymat"), "gnutls-cli DTLS 1.2: equal keying material")
    finally:
        server.stop()
    server = Server(folder, "--cert", "rsa.crt", "--key", "rsa.key", "--dtls")
    try:
        output = run_client(["openssl", "s_client", "-dtls1", "-connect", f"127.0.0.1:{server.port}",
                             "-cipher", "DEFAULT@SECLEVEL=0", *EXPORT], expect=b"Keying material:")
        server.wait_for("1 keymat", 5)
        check(server.value(1, "version") == "3.2", "openssl DTLS 1.0: negotiated")
        check(openssl_keymat(output) == server.value(1, "keymat"), "openssl DTLS 1.0: equal keying material")
    finally:
        server.stop()


def client_certificate_cases(folder):
    fingerprint = subprocess.run(["openssl", "x509", "-in", "client.crt", "-noout", "-fingerprint", "-sha256"],
                                 cwd=folder, capture_output=True, text=True, check=True).stdout
    fingerprint = "sha-256:" + fingerprint.strip().split("=", 1)[1]
    with_cert = ["-cert", "client.crt", "-key", "client.key"]
    cases = [
        ("the announced certificate", fingerprint, with_cert, None),
        ("another certificate", "sha-256:" + "00:" * 31 + "00", with_cert, "TLS-ALERT(42)"),
        ("no certificate", None, [], "TLS-ALERT(42)"),
    ]
    for name, expected, client_options, alert in cases:
        options = ["--fingerprint", expected] if expected else ["--require-client-cert"]
        server = Server(folder, "--cert", "ec.crt", "--key", "ec.key", "--echo", *options)
        try:
            output = run_client(["openssl", "s_client", "-tls1_2", "-connect", f"127.0.0.1:{server.port}",
                                 *client_options, *EXPORT], expect=b"bad certificate" if alert else b"ping-data")
            if alert is None:
                server.wait_for("1 keymat", 5)
                check(server.value(1, "client_fp") == fingerprint, f"client certificate, {name}: fingerprint")
                check(server.value(1, "keymat") is not None, f"client certificate, {name}: connected")
            else:
                server.wait_for("1 alert", 5)
                check(alert in (server.value(1, "alert") or ""), f"client certificate, {name}: refused with 42")
                check("bad certificate" in output, f"client certificate, {name}: the client saw alert 42")
        finally:
            server.stop()


def read_all(connection, seconds):
    data = b""
    connection.settimeout(seconds)
    try:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except (socket.timeout, ConnectionResetError):
        return data, False


def client_hello():
    body = bytes([3, 3]) + os.urandom(32) + bytes([0]) + bytes([0, 2, 0x00, 0x2F]) + bytes([1, 0])
    message = bytes([1, 0, 0, len(body)]) + body
    return bytes([22, 3, 1, 0, len(message)]) + message


def misbehaving_clients(folder):
    server = Server(folder, "--cert", "rsa.crt", "--key", "rsa.key", "--timeout", "400")
    try:
        cases = [
            ("garbage", b"\x16\x03\x01\x00\x05" + b"\xff" * 5 + os.urandom(200), 2),
            ("a flood of ClientHellos", b"".join(client_hello() for _ in range(200)), 10),
            ("a stall after connecting", b"", 90),
        ]
        for number, (name, sent, description) in enumerate(cases, start=1):
            with socket.create_connection(("127.0.0.1", server.port)) as connection:
                if sent:
                    connection.sendall(sent)
                data, closed = read_all(connection, 10)
            alerts = [data[i + 5:i + 7] for i in range(0, len(data) - 6) if data[i] == 21 and data[i + 1] == 3]
            check(closed, f"{name}: connection closed by the server")
            check(any(a[1] == description for a in alerts) or
                  (description == 2 and any(a[0] == 2 for a in alerts)), f"{name}: alert sent")
            server.wait_for(f"{number} alert", 5)
            check(server.value(number, "alert") is not None, f"{name}: the server recorded the failure")
    finally:
        server.stop()


def main():
    need("openssl")
    need("gnutls-cli")
    with tempfile.TemporaryDirectory() as folder:
        FOLDER[0] = folder
        run(["openssl", "req", "-x509", "-nodes", "-subj", "/CN=tlsserve-rsa", "-days", "2", "-newkey", "rsa:2048",
             "-keyout", "rsa.key", "-out", "rsa.crt"], folder)
        for name in ("ec", "client"):
            run(["openssl", "req", "-x509", "-nodes", "-subj", f"/CN=tlsserve-{name}", "-days", "2", "-newkey", "ec",
                 "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout", f"{name}.key", "-out", f"{name}.crt"],
                folder)
        openssl_cases(folder)
        gnutls_cases(folder)
        dtls_cases(folder)
        client_certificate_cases(folder)
        misbehaving_clients(folder)
    if FAILURES:
        print(f"{len(FAILURES)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
