"""Helpers of the tools' test scripts: free loopback ports, waiting for a
peer to listen, the check that a peer program is installed, dnsmasq serving
a zone, coturn relaying on loopback and a small UDP UAS. Scripts put this folder on sys.path before
importing it."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time


def free_port():
    """A UDP port on 127.0.0.1 that nothing holds right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_tcp_port():
    """A TCP port on 127.0.0.1 that nothing holds right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port):
    """True once a TCP listener answers on 127.0.0.1:port (10 s at most)."""
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def stop_process(process):
    """Ends a peer the script started, by its process id."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        process.wait()


def binding_request():
    return struct.pack("!HHI", 1, 0, 0x2112A442) + os.urandom(12)


def answers_stun(port):
    """Any STUN answer from 127.0.0.1:port within three seconds."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.1)
        for _ in range(30):
            s.sendto(binding_request(), ("127.0.0.1", port))
            try:
                data = s.recv(2048)
                if len(data) >= 20 and data[0] < 2:
                    return True
            except socket.timeout:
                pass
    return False


def start_turnserver(folder, extra=()):
    """turnserver on a free loopback port with the `extra` arguments, ready;
    (process, port) or (None, 0)."""
    for attempt in range(3):
        port = free_port()
        argv = ["turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "-L", "127.0.0.1",
                "--listening-port", str(port), "--relay-ip", "127.0.0.1"] + list(extra) + [
                "--pidfile", os.path.join(folder, "turn%d.pid" % attempt),
                "--db", os.path.join(folder, "turndb%d" % attempt),
                "--log-file", os.path.join(folder, "turn%d.log" % attempt), "--simple-log", "--no-stdout-log"]
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if answers_stun(port):
            return process, port
        stop_process(process)
    return None, 0


def missing_tool(program, package):
    """None when `program` is installed; else the exit status for the test:
    77 (skip) with a note, or 1 under CI=true, where a missing peer fails."""
    if shutil.which(program) is not None:
        return None
    if os.environ.get("CI") == "true":
        print("%s (package %s) is missing" % (program, package))
        return 1
    print("skipped: %s (package %s) is missing" % (program, package))
    return 77


def make_ca(folder, name, subject_alt_name="IP:127.0.0.1"):
    """A CA (NAME-ca.pem) and a server certificate (NAME.pem, NAME.key) under
    it for `subject_alt_name`, made by openssl in `folder`."""
    ext = os.path.join(folder, name + "-leaf.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % subject_alt_name)
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        name + "-ca.key", "-out", name + "-ca.pem", "-days", "2", "-subj", "/CN=" + name)
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
        "-out", name + ".csr", "-subj", "/CN=" + subject_alt_name.split(":", 1)[1])
    run("x509", "-req", "-in", name + ".csr", "-CA", name + "-ca.pem", "-CAkey", name + "-ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", name + ".pem")


def start_dnsmasq(folder, records):
    """dnsmasq on a free port of 127.0.0.1 serving only `records` (lines of
    its configuration), ready; (process, port), or (None, 0) when it did not
    start in three tries."""
    for attempt in range(3):
        port = free_port()
        config = os.path.join(folder, "zone%d.conf" % attempt)
        with open(config, "w") as out:
            out.write("".join(line + "\n" for line in records))
        process = subprocess.Popen(
            ["dnsmasq", "-k", "--port=%d" % port, "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
             "--no-hosts", "-C", config, "--user=root", "--pid-file=" + os.path.join(folder, "dnsmasq.pid"),
             "--log-facility=-"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 10
        for line in process.stderr:
            if "started, version" in line:
                return process, port
            if time.time() > deadline:
                break
        stop_process(process)
    return None, 0


class Uas:
    """Answers each SIP request with 200 OK; STUN datagrams are ignored."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            if not data or data[0] < 2:
                continue
            lines = data.decode("utf-8", "replace").split("\r\n")
            keep = [l for l in lines if l.split(":")[0].lower() in ("via", "from", "call-id", "cseq")]
            to = [l for l in lines if l.lower().startswith("to:")]
            reply = ["SIP/2.0 200 OK"] + keep + [t + ";tag=uas" for t in to] + ["Content-Length: 0", "", ""]
            self.sock.sendto("\r\n".join(reply).encode(), peer)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()
