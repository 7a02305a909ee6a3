#!/usr/bin/python3
"""Captures TLS and DTLS handshake message bodies from real peers on loopback
and writes them, as hexadecimal, to testdata/tls/handshake_messages.txt.

Each scenario starts a server (`openssl s_server` or `gnutls-serv`) on a free
127.0.0.1 port with certificates made here by `openssl req`, runs one client
(`openssl s_client` or `gnutls-cli`) against it, and reads the messages from
the `-msg` trace of the OpenSSL side: ClientHello, ServerHello,
HelloVerifyRequest, ServerKeyExchange, CertificateRequest, CertificateVerify,
ClientKeyExchange and alert bodies, without their handshake headers.

The capture is a one-off: the file is committed and the codec tests read it.
With --seeds the script captures nothing and writes the seed inputs of the
TLS fuzz targets (testdata/fuzz/orv_tls_*_fuzz/) from the committed file:
one per message kind and mode, prefixed with the byte by which the target
chooses its reader.
Run from anywhere: tools/capture_tls_messages.py [--seeds]
Needs: openssl (OpenSSL 3) and gnutls-bin (scripts/setup installs both).
The capture runs in a network namespace of its own (`unshare -rn`) with only
the loopback interface up, since gnutls-serv listens on every interface.
"""
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "testdata" / "tls" / "handshake_messages.txt"

# Handshake types kept, by the name the file gives them.
KEPT = {1: "client_hello", 2: "server_hello", 3: "hello_verify_request", 12: "server_key_exchange",
        13: "certificate_request", 15: "certificate_verify", 16: "client_key_exchange"}

LEGACY = "@SECLEVEL=0"

# name, mode, key exchange (names the ServerKeyExchange and ClientKeyExchange
# forms), server command, client command, the side whose trace is read.
SCENARIOS = [
    ("openssl-tls12-ecdhe-rsa-sni", "stream", "ecdhe",
     "openssl s_server -tls1_2 -cert rsa.pem -key rsa.key",
     "openssl s_client -servername example.test", "client"),
    ("openssl-tls10-ecdhe-rsa", "stream", "ecdhe",
     f"openssl s_server -tls1 -cipher ECDHE-RSA-AES128-SHA:{LEGACY} -cert rsa.pem -key rsa.key",
     f"openssl s_client -tls1 -cipher ECDHE-RSA-AES128-SHA:{LEGACY}", "client"),
    ("openssl-tls12-dhe-rsa", "stream", "dhe",
     "openssl s_server -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256 -cert rsa.pem -key rsa.key",
     "openssl s_client -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", "client"),
    ("openssl-tls12-ecdhe-ecdsa-p256", "stream", "ecdhe",
     "openssl s_server -tls1_2 -groups P-256 -cert ec.pem -key ec.key",
     "openssl s_client -tls1_2 -groups P-256 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "client"),
    ("openssl-tls12-ecdhe-rsa-brainpool", "stream", "ecdhe",
     "openssl s_server -tls1_2 -groups brainpoolP256r1 -cert rsa.pem -key rsa.key",
     "openssl s_client -tls1_2 -groups brainpoolP256r1 -cipher ECDHE-RSA-AES256-SHA384", "client"),
    ("openssl-tls12-client-rsa-certificate", "stream", "ecdhe",
     "openssl s_server -tls1_2 -Verify 1 -CAfile ca.pem -cert rsa.pem -key rsa.key",
     "openssl s_client -tls1_2 -cert client-rsa.pem -key client-rsa.key", "client"),
    ("openssl-tls10-client-ecdsa-certificate", "stream", "ecdhe",
     f"openssl s_server -tls1 -cipher ECDHE-RSA-AES128-SHA:{LEGACY} -Verify 1 -CAfile ca.pem "
     "-cert rsa.pem -key rsa.key",
     f"openssl s_client -tls1 -cipher ECDHE-RSA-AES128-SHA:{LEGACY} -cert client-ec.pem -key client-ec.key",
     "client"),
    ("openssl-tls12-alpn", "stream", "ecdhe",
     "openssl s_server -tls1_2 -alpn http/1.1 -cert rsa.pem -key rsa.key",
     "openssl s_client -tls1_2 -alpn h2,http/1.1 -no_ticket", "client"),
    ("openssl-dtls12-srtp", "datagram", "ecdhe",
     "openssl s_server -dtls1_2 -listen -use_srtp SRTP_AES128_CM_SHA1_80 -cert rsa.pem -key rsa.key",
     "openssl s_client -dtls1_2 -use_srtp SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", "client"),
    ("openssl-dtls10-ecdhe-rsa", "datagram", "ecdhe",
     f"openssl s_server -dtls1 -listen -cipher ECDHE-RSA-AES128-SHA:{LEGACY} -cert rsa.pem -key rsa.key",
     f"openssl s_client -dtls1 -cipher ECDHE-RSA-AES128-SHA:{LEGACY}", "client"),
    ("gnutls-cli-tls12", "stream", "ecdhe",
     "openssl s_server -tls1_2 -cert rsa.pem -key rsa.key",
     "gnutls-cli --no-ca-verification --sni-hostname=example.test 127.0.0.1", "server"),
    ("gnutls-serv-tls12-client-certificate", "stream", "ecdhe",
     "gnutls-serv --priority NORMAL:-VERS-TLS1.3 --require-client-cert --x509cafile ca.pem "
     "--x509certfile rsa.pem --x509keyfile rsa.key",
     "openssl s_client -tls1_2 -cert client-rsa.pem -key client-rsa.key", "client"),
]

HEADER = """\
# TLS and DTLS handshake message bodies (handshake header removed) and alert
# bodies, captured once on loopback by tools/capture_tls_messages.py from
# {openssl} and {gnutls}.
# One message per line: scenario, kind, mode, negotiated version, hex body.
# Each scenario's commands are given above its messages (certificates made
# by the script; -accept/-connect/-p 127.0.0.1:PORT and -msg added).
"""


def run(command, cwd, **kwargs):
    return subprocess.run(command, cwd=cwd, shell=True, check=True, capture_output=True, text=True, **kwargs)


def make_certificates(folder):
    def req(name, key_options, issuer=None, extra=""):
        run(f"openssl genpkey {key_options} -out {name}.key", folder)
        if issuer is None:
            run(f"openssl req -x509 -new -key {name}.key -subj /CN={name} -days 30 -out {name}.pem {extra}", folder)
        else:
            run(f"openssl req -new -key {name}.key -subj /CN={name} -out {name}.csr", folder)
            run(f"openssl x509 -req -in {name}.csr -CA {issuer}.pem -CAkey {issuer}.key -days 30 "
                f"-set_serial 1 -out {name}.pem", folder)

    rsa = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
    ec = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
    req("ca", rsa)
    req("rsa", rsa, "ca")
    req("ec", ec, "ca")
    req("client-rsa", rsa, "ca")
    req("client-ec", ec, "ca")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_command(command, port):
    if command.startswith("gnutls-serv"):
        udp = " --udp" if "-dtls" in command else ""
        return f"{command}{udp} -p {port}"
    return f"{command} -accept 127.0.0.1:{port} -naccept 1 -msg"


def client_command(command, port):
    if command.startswith("gnutls-cli"):
        return f"{command} -p {port}"
    return f"{command} -connect 127.0.0.1:{port} -msg"


def wait_until_listening(server, log_path):
    """Waits for the server's ready line: "ACCEPT" (OpenSSL) or "...
    listening ..." (GnuTLS)."""
    deadline = time.time() + 10
    while time.time() < deadline:
        text = pathlib.Path(log_path).read_text(errors="replace")
        if "ACCEPT" in text or "listening" in text.lower():
            return
        if server.poll() is not None:
            raise RuntimeError("server ended early:\n" + text)
        time.sleep(0.1)
    raise RuntimeError("server did not start")


def parse_trace(text, mode):
    """The handshake and alert messages of an OpenSSL -msg trace, in order:
    (content type, bytes)."""
    messages = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not (line.startswith(">>> ") or line.startswith("<<< ")):
            continue
        if "RecordHeader" in line or "content_type=256" in line:
            continue
        if ", Handshake [" in line or "content_type=22)" in line:
            content = 22
        elif ", Alert [" in line or "content_type=21)" in line:
            content = 21
        else:
            content = None
        data = []
        while i < len(lines) and re.fullmatch(r"    ([0-9a-f]{2} ?)+", lines[i]):
            data.extend(int(b, 16) for b in lines[i].split())
            i += 1
        if content is not None and data:
            messages.append((content, bytes(data)))
    return messages


def version_text(server_hello_body, mode):
    major, minor = server_hello_body[0], server_hello_body[1]
    if mode == "datagram":
        major, minor = {(254, 255): (3, 2), (254, 253): (3, 3)}.get((major, minor), (major, minor))
    return f"{major}.{minor}"


def capture(folder, scenario):
    name, mode, key_exchange, server, client, side = scenario
    kind = socket.SOCK_DGRAM if mode == "datagram" else socket.SOCK_STREAM
    port = free_port(kind)
    server_log = folder / f"{name}.server.txt"
    with open(server_log, "w") as log:
        # The OpenSSL server reads commands from its input and ends at its
        # end, so the input stays open until the server is stopped.
        process = subprocess.Popen(server_command(server, port), cwd=folder, shell=True, stdin=subprocess.PIPE,
                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_until_listening(process, server_log)
        result = subprocess.run(client_command(client, port), cwd=folder, shell=True, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=20)
        client_text = result.stdout + result.stderr
        time.sleep(0.5)
    finally:
        os.killpg(process.pid, 15)
        process.wait()
    trace = client_text if side == "client" else server_log.read_text(errors="replace")
    header_size = 12 if mode == "datagram" else 4
    rows = []
    version = None
    for content, data in parse_trace(trace, mode):
        if content == 21:
            rows.append(["alert", data])
            continue
        if data[0] not in KEPT:
            continue
        body = data[header_size:]
        label = KEPT[data[0]]
        if label == "server_hello":
            version = version_text(body, mode)
        if label in ("server_key_exchange", "client_key_exchange"):
            label += "_" + key_exchange
        rows.append([label, body])
    if version is None:
        raise RuntimeError(f"{name}: no ServerHello in the trace:\n{trace}")
    return [f"# {name}: {server} | {client}"] + [
        f"{name} {label} {mode} {version} {body.hex()}" for label, body in rows]


# The fuzz targets' first byte, per message kind (orv/fuzz/tls/*.cpp).
SEEDS = {
    "orv_tls_hello_fuzz": {"client_hello": 0, "server_hello": 1, "hello_verify_request": 2},
    "orv_tls_handshake_codec_fuzz": {"server_key_exchange_dhe": 0, "server_key_exchange_ecdhe": 2,
                                     "certificate_verify": 4, "certificate_request": 5,
                                     "client_key_exchange_dhe": 6, "client_key_exchange_ecdhe": 7},
}


def write_seeds():
    written = set()
    for line in OUT.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        scenario, kind, mode, version, body = line.split()
        for target, selectors in SEEDS.items():
            if kind not in selectors:
                continue
            selector = selectors[kind]
            if target == "orv_tls_hello_fuzz" and mode == "datagram":
                selector |= 4
            if target == "orv_tls_handshake_codec_fuzz" and version == "3.3":
                selector |= 8
            name = f"{kind}-{mode}-{version}"
            if (target, name) in written:
                continue
            written.add((target, name))
            folder = ROOT / "testdata" / "fuzz" / target
            folder.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(bytes([selector]) + bytes.fromhex(body))
    print(f"wrote {len(written)} seeds")


def main():
    if sys.argv[1:] == ["--seeds"]:
        return write_seeds()
    if os.environ.get("ORV_CAPTURE_NAMESPACE") != "1":
        os.environ["ORV_CAPTURE_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                              sys.executable, *sys.argv])
    openssl = run("openssl version", ".").stdout.strip()
    gnutls = run("gnutls-cli --version", ".").stdout.splitlines()[0].strip()
    lines = [HEADER.format(openssl=openssl, gnutls=gnutls).rstrip("\n")]
    with tempfile.TemporaryDirectory() as work:
        folder = pathlib.Path(work)
        make_certificates(folder)
        for scenario in SCENARIOS:
            lines.extend(capture(folder, scenario))
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text("\n".join(lines) + "\n")
    print(f"wrote {OUT}")


if __name__ == "__main__":
    sys.exit(main())
