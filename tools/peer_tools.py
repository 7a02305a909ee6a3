"""Helpers of the tools' test scripts: free loopback ports, waiting for a
peer to listen, the check that a peer program is installed and a small
UDP UAS. Scripts put this folder on sys.path before importing it."""
import os
import shutil
import signal
import socket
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
