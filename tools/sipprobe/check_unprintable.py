#!/usr/bin/env python3
"""sipprobe against raw SIP senders on 127.0.0.1 that put bytes the printer
refuses (NUL, a lone CR or LF) into fields of their messages.

UDP: `sipprobe --serve` on a free port gets one such datagram per row from a
socket of this script, then an OPTIONS from the same socket; what comes back
before the OPTIONS's 200 is the channel's answer to the row: "400" when the
request is refused with an answer that prints, "none" when it is dropped
(its Call-ID, From, To, CSeq or Via would be copied into the answer), and
the ordinary answers for a request that prints. After every row an OPTIONS
from another port is still answered: no datagram stops the channel.

TCP: `sipprobe --transport tcp` sends an OPTIONS to a TCP server of this
script, which first relays requests with such fields over the same
connection and then answers the OPTIONS; the request with a NUL in Subject
is answered 400, the one with a NUL in Call-ID is dropped, and the OPTIONS
still completes with 200: the connection keeps reading.

Every sipprobe runs on a free port and is ended by its process id."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_tools import free_port, free_tcp_port, stop_process  # noqa: E402


def request(method, call_id, port, extra=b"", to=b"<sip:probe@127.0.0.1>", branch=None):
    branch = branch or b"z9hG4bK" + call_id.replace(b"\0", b"0").replace(b"\r", b"r").replace(b"\n", b"n")
    return (method + b" sip:probe@127.0.0.1 SIP/2.0\r\n"
            b"Via: SIP/2.0/UDP 127.0.0.1:" + str(port).encode() + b";branch=" + branch + b"\r\n"
            b"From: <sip:raw@127.0.0.1>;tag=raw\r\n"
            b"To: " + to + b"\r\n"
            b"Call-ID: " + call_id + b"\r\n"
            b"CSeq: 1 " + method + b"\r\n"
            b"Max-Forwards: 70\r\n" + extra + b"Content-Length: 0\r\n\r\n")


def status_of(datagram):
    """'400' of 'SIP/2.0 400 Bad Request...', or '?'."""
    parts = datagram.split(b" ", 2)
    return parts[1].decode() if len(parts) > 2 and parts[0] == b"SIP/2.0" else "?"


def call_id_of(datagram):
    for line in datagram.split(b"\r\n"):
        if line.lower().startswith(b"call-id:"):
            return line[8:].strip()
    return b""


class RawPeer:
    """A UDP socket sending to sipprobe and collecting its answers."""

    def __init__(self, target):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.target = target

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.target))

    def answers_until_ok(self, call_id, seconds=10):
        """The status codes of what arrived before the 200 to `call_id`,
        or None when that 200 did not come."""
        before = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if call_id_of(data) == call_id and status_of(data) == "200":
                return before
            before.append(status_of(data))
        return None

    def close(self):
        self.sock.close()


def serve_until_answering(sipprobe, port):
    """sipprobe --serve on 127.0.0.1:port, answering OPTIONS; None when it
    did not answer within ten seconds."""
    process = subprocess.Popen([sipprobe, "--serve", "--local", "127.0.0.1:%d" % port, "--stay", "60", "--json"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peer = RawPeer(port)
    try:
        for attempt in range(50):
            call_id = b"ready-%d" % attempt
            peer.send(request(b"OPTIONS", call_id, peer.port))
            if peer.answers_until_ok(call_id, 0.2) is not None:
                return process
    finally:
        peer.close()
    stop_process(process)
    return None


# (name, datagram maker taking the sender's port, what comes back first)
UDP_ROWS = (
    ("NUL in the Call-ID of an INVITE", lambda p: request(b"INVITE", b"nul\0id", p), []),
    ("NUL in the Subject of an INVITE", lambda p: request(b"INVITE", b"subject", p, b"Subject: a\0b\r\n"), ["400"]),
    ("lone LF in an unknown header", lambda p: request(b"MESSAGE", b"bare-lf", p, b"X-Note: a\nb\r\n"), ["400"]),
    ("lone CR in the Call-ID of an OPTIONS", lambda p: request(b"OPTIONS", b"cr\rid", p), []),
    ("NUL in the Call-ID of a response",
     lambda p: b"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKresp\r\nFrom: <sip:a@x>;tag=1\r\n"
               b"To: <sip:b@x>;tag=2\r\nCall-ID: r\0r\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n", []),
    ("a header name that is not a token is left out",
     lambda p: request(b"OPTIONS", b"bad-name", p, b"Bad Name: x\r\n"), ["200"]),
    ("a printable INVITE is served", lambda p: request(b"INVITE", b"plain", p), ["100", "180", "200"]),
)


def check_udp(sipprobe):
    port = free_port()
    process = serve_until_answering(sipprobe, port)
    if process is None:
        sys.stderr.write("sipprobe --serve did not answer\n")
        return False
    ok = True
    other = RawPeer(port)
    try:
        for index, (name, make, expected) in enumerate(UDP_ROWS):
            peer = RawPeer(port)
            try:
                peer.send(make(peer.port))
                probe_id = b"after-%d" % index
                peer.send(request(b"OPTIONS", probe_id, peer.port))
                seen = peer.answers_until_ok(probe_id)
            finally:
                peer.close()
            # Another peer is still served afterwards.
            other_id = b"other-%d" % index
            other.send(request(b"OPTIONS", other_id, other.port))
            served = other.answers_until_ok(other_id) is not None
            if seen != expected or not served:
                ok = False
                sys.stderr.write("udp: %s: got %s before the 200, expected %s; other peer served: %s\n" %
                                 (name, seen, expected, served))
                if not served:
                    sys.stderr.write("udp: the channel serves nobody any more\n")
                    break
            else:
                print("udp: %s: %s" % (name, " ".join(expected) or "nothing"))
    finally:
        other.close()
        stop_process(process)
    return ok


def receive_some(connection):
    """The next bytes of a TCP connection; b"" once it closed or went
    silent."""
    try:
        return connection.recv(65536)
    except OSError:
        return b""


def read_message(connection, buffered):
    """One SIP message from a TCP connection (Content-Length 0 or given)."""
    while b"\r\n\r\n" not in buffered[0]:
        chunk = receive_some(connection)
        if not chunk:
            return None
        buffered[0] += chunk
    head, _, rest = buffered[0].partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        chunk = receive_some(connection)
        if not chunk:
            return None
        rest += chunk
    buffered[0] = rest[length:]
    return head + b"\r\n\r\n" + rest[:length]


def check_tcp(sipprobe):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", free_tcp_port()))
    listener.listen(1)
    listener.settimeout(10)
    port = listener.getsockname()[1]
    got_back = []

    def relay():
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            return
        connection.settimeout(10)
        buffered = [b""]
        with connection:
            options = read_message(connection, buffered)
            if options is None:
                return
            # Relayed requests first: the 200 to the OPTIONS comes after them.
            connection.sendall(request(b"MESSAGE", b"tcp-subject", port, b"Subject: a\0b\r\n") +
                               request(b"MESSAGE", b"tcp\0id", port))
            lines = options.split(b"\r\n")
            keep = [l for l in lines if l.split(b":")[0].lower() in (b"via", b"from", b"call-id", b"cseq")]
            to = [l + b";tag=tcp" for l in lines if l.lower().startswith(b"to:")]
            connection.sendall(b"\r\n".join([b"SIP/2.0 200 OK"] + keep + to + [b"Content-Length: 0", b"", b""]))
            # What sipprobe sent back on the connection until it closes it.
            while True:
                message = read_message(connection, buffered)
                if message is None:
                    return
                got_back.append((status_of(message), call_id_of(message)))

    server = threading.Thread(target=relay)
    server.start()
    probe = subprocess.Popen([sipprobe, "--to", "sip:127.0.0.1:%d" % port, "--transport", "tcp", "--method",
                              "OPTIONS", "--count", "1", "--stay", "1", "--json"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        out, err = probe.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        os.kill(probe.pid, signal.SIGTERM)
        out, err = probe.communicate()
    server.join()
    listener.close()
    finals = [l for l in out.splitlines() if '"method"' in l]
    expected = [("400", b"tcp-subject")]
    ok = probe.returncode == 0 and finals == ['{"method":"OPTIONS","code":200}'] and got_back == expected
    if not ok:
        sys.stderr.write("tcp: sipprobe %s, finals %s, sent back %s (expected %s)\n%s\n" %
                         (probe.returncode, finals, got_back, expected, err))
    else:
        print("tcp: relayed NUL in Subject answered 400, NUL in Call-ID dropped, OPTIONS answered 200")
    return ok


def main():
    sipprobe = sys.argv[1]
    udp = check_udp(sipprobe)
    tcp = check_tcp(sipprobe)
    return 0 if udp and tcp else 1


if __name__ == "__main__":
    sys.exit(main())
