#!/usr/bin/env python3
"""msrp-peer.py: the other MSRP endpoint of the interop tests, written from
RFC 4975 (MSRP) and RFC 4976 (relays, AUTH); no MSRP endpoint is packaged.

usage:
  msrp-peer.py (--listen HOST:PORT | --relay URI --user U --password P [--ca F])
               --remote-path URIS [--send FILE --chunk N] [--no-byte-range]
               [--spoof-from URI] [--out FILE] [--expect-sha256 H] [--timeout S]

--listen: the peer takes connections on HOST:PORT (a relay opens one to
  deliver) and its URI is msrp://HOST:PORT/<session id>;tcp.
--relay: the peer connects to the relay (msrps: TLS, checked against --ca),
  authenticates with AUTH and digest (401, then 200 with Use-Path) and its
  path is the Use-Path, then its URI.
--remote-path: the other side's path (the URIs of its SDP path attribute).
--send: sends FILE as one message in chunks of N bytes (Byte-Range on each
  unless --no-byte-range, Success-Report yes), through the relay, or in
  --listen mode to the first URI of the remote path; it is done when every
  chunk was reported. --spoof-from puts that URI in From-Path in place of
  its own.
--out / --expect-sha256: waits for one whole message from the other side
  and writes its body / checks its SHA-256.
Every SEND received is answered 200 and reported when it asks for it.

Prints "PATH <uris>" once its path is known, then one JSON line per event:
{"event": "auth" | "sent" | "response" | "report" | "received", ...}.
Exit: 0 ok, 1 failed expectation (or the time ran out), 2 setup error.
"""
import argparse
import hashlib
import json
import os
import random
import select
import socket
import ssl
import string
import sys
import time

ALPHABET = string.ascii_letters + string.digits


def fresh_id(length=16):
    generator = random.SystemRandom()
    return "".join(generator.choice(ALPHABET) for _ in range(length))


def emit(**fields):
    print(json.dumps(fields), flush=True)


def parse_uri(uri):
    """(scheme, host, port) of an MSRP URI (RFC 4975 section 9)."""
    scheme, _, rest = uri.partition("://")
    authority = rest.split("/", 1)[0].split(";", 1)[0]
    authority = authority.rsplit("@", 1)[-1]
    if authority.startswith("["):
        host, _, port = authority[1:].partition("]")
        port = port.lstrip(":")
    else:
        host, _, port = authority.rpartition(":") if ":" in authority else (authority, "", "")
    return scheme.lower(), host, int(port) if port else 2855


class Packet:
    def __init__(self, tid, first, headers, body, flag):
        self.tid, self.first, self.headers, self.body, self.flag = tid, first, headers, body, flag

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def is_request(self):
        return not self.first.isdigit()


def find_packet(buffer):
    """(packet, rest) when `buffer` starts with a whole packet, else None."""
    if not buffer.startswith(b"MSRP "):
        if len(buffer) >= 5:
            raise ValueError("not MSRP: %r" % buffer[:40])
        return None
    line_end = buffer.find(b"\r\n")
    if line_end < 0:
        return None
    tid = buffer[5:line_end].split(b" ", 1)[0]
    search = 0
    while True:
        at = buffer.find(b"\r\n-------" + tid, search)
        if at < 0:
            return None
        flag_at = at + 9 + len(tid)
        if len(buffer) < flag_at + 3:
            return None
        if buffer[flag_at:flag_at + 1] in (b"$", b"+", b"#") and buffer[flag_at + 1:flag_at + 3] == b"\r\n":
            break
        search = at + 1
    start_line = buffer[:line_end].decode("utf-8", "replace").split(" ", 3)
    head_end = buffer.find(b"\r\n\r\n", 0, at + 2)
    body = b""
    headers_text = buffer[line_end + 2:at]
    if head_end >= 0:
        headers_text = buffer[line_end + 2:head_end]
        body = buffer[head_end + 4:at]
    headers = []
    for line in headers_text.decode("utf-8", "replace").split("\r\n"):
        if ":" in line:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
    packet = Packet(start_line[1], start_line[2], headers, body, buffer[flag_at:flag_at + 1].decode())
    return packet, buffer[flag_at + 3:]


def write_packet(tid, first, headers, body=b"", flag="$"):
    text = "MSRP %s %s\r\n" % (tid, first)
    for name, value in headers:
        text += "%s: %s\r\n" % (name, value)
    data = text.encode("utf-8")
    if body:
        data += b"\r\n" + body + b"\r\n"
    return data + ("-------%s%s\r\n" % (tid, flag)).encode("ascii")


def digest_answer(challenge, user, password, uri):
    """The Authorization value for a Digest challenge (RFC 2617, MD5)."""
    params = {}
    rest = challenge.split(" ", 1)[1] if " " in challenge else ""
    while rest:
        name, _, rest = rest.strip().partition("=")
        if rest.startswith('"'):
            value, _, rest = rest[1:].partition('"')
        else:
            value, _, rest = rest.partition(",")
        params[name.strip().lower()] = value.strip()
        rest = rest.lstrip(" ,")

    def md5(text):
        return hashlib.md5(text.encode("utf-8")).hexdigest()

    realm, nonce = params.get("realm", ""), params.get("nonce", "")
    ha1, ha2 = md5("%s:%s:%s" % (user, realm, password)), md5("AUTH:%s" % uri)
    answer = 'Digest username="%s", realm="%s", nonce="%s", uri="%s"' % (user, realm, nonce, uri)
    if "qop" in params:
        cnonce, nc = fresh_id(), "00000001"
        response = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
        answer += ', qop=auth, nc=%s, cnonce="%s"' % (nc, cnonce)
    else:
        response = md5("%s:%s:%s" % (ha1, nonce, ha2))
    answer += ', response="%s"' % response
    if "opaque" in params:
        answer += ', opaque="%s"' % params["opaque"]
    return answer


class Connection:
    def __init__(self, sock):
        self.sock, self.buffer = sock, b""

    def send(self, data):
        self.sock.sendall(data)


class Peer:
    def __init__(self, args):
        self.args = args
        self.connections = []
        self.listener = None
        self.use_path = []
        self.own_uri = None
        self.remote_path = args.remote_path.split()
        self.reports_missing = set()
        self.received = {}
        self.received_whole = None
        self.failed = False
        self.deadline = time.time() + args.timeout

    # --- connections ---
    def connect(self, uri):
        scheme, host, port = parse_uri(uri)
        sock = socket.create_connection((host, port), timeout=10)
        if scheme == "msrps":
            context = ssl.create_default_context(cafile=self.args.ca) if self.args.ca else ssl.create_default_context()
            sock = context.wrap_socket(sock, server_hostname=host)
        sock.settimeout(None)
        connection = Connection(sock)
        self.connections.append(connection)
        return connection

    def wait(self, until):
        """Reads and handles packets until `until()` or the deadline."""
        while not until():
            left = self.deadline - time.time()
            if left <= 0:
                return False
            sockets = [c.sock for c in self.connections] + ([self.listener] if self.listener else [])
            pending = [c.sock for c in self.connections if isinstance(c.sock, ssl.SSLSocket) and c.sock.pending()]
            readable = pending or select.select(sockets, [], [], min(left, 0.5))[0]
            for sock in readable:
                if sock is self.listener:
                    accepted, _ = self.listener.accept()
                    self.connections.append(Connection(accepted))
                    continue
                connection = next(c for c in self.connections if c.sock is sock)
                data = sock.recv(65536)
                if not data:
                    self.connections.remove(connection)
                    continue
                connection.buffer += data
                while True:
                    found = find_packet(connection.buffer)
                    if found is None:
                        break
                    packet, connection.buffer = found
                    self.handle(connection, packet)
        return True

    # --- packets ---
    def from_path(self):
        return self.args.spoof_from or self.own_uri

    def handle(self, connection, packet):
        if not packet.is_request:
            emit(event="response", tid=packet.tid, code=int(packet.first))
            self.last_response = packet
            return
        if packet.first == "SEND":
            self.receive_send(connection, packet)
        elif packet.first == "REPORT":
            status = packet.header("Status") or ""
            emit(event="report", message_id=packet.header("Message-ID"), status=status,
                 byte_range=packet.header("Byte-Range"))
            if status.split(" ")[1:2] == ["200"]:
                self.reports_missing.discard((packet.header("Message-ID"), packet.header("Byte-Range")))
            else:
                self.failed = True

    def receive_send(self, connection, packet):
        from_path = (packet.header("From-Path") or "").split()
        # Responses go to the previous hop (RFC 4975 section 7.2).
        connection.send(write_packet(packet.tid, "200 OK", [("To-Path", from_path[0] if from_path else ""),
                                                           ("From-Path", self.own_uri)]))
        message_id = packet.header("Message-ID")
        byte_range = packet.header("Byte-Range")
        if (packet.header("Success-Report") or "").lower() == "yes":
            length = len(packet.body)
            report_range = byte_range or "1-%d/%d" % (length, length)
            if byte_range and "*" in byte_range.split("/")[0]:
                first = int(byte_range.split("-")[0])
                report_range = "%d-%d/%s" % (first, first + length - 1, byte_range.split("/")[1])
            connection.send(write_packet("r" + fresh_id(8), "REPORT", [
                ("To-Path", " ".join(from_path)), ("From-Path", self.own_uri), ("Message-ID", message_id),
                ("Byte-Range", report_range), ("Status", "000 200 OK")]))
        if not packet.body:
            emit(event="received", message_id=message_id, bytes=0, complete=True)
            return
        parts = self.received.setdefault(message_id, bytearray())
        parts += packet.body
        complete = packet.flag == "$"
        emit(event="received", message_id=message_id, bytes=len(packet.body), complete=complete)
        if complete and self.received_whole is None:
            self.received_whole = bytes(parts)

    def send_file(self):
        with open(self.args.send, "rb") as source:
            data = source.read()
        message_id = fresh_id()
        size = self.args.chunk if self.args.chunk > 0 else max(len(data), 1)
        to_path = " ".join(self.use_path + self.remote_path)
        if self.args.listen:
            target = self.connect(self.remote_path[0])
        else:
            target = self.connections[0]
        offset = 0
        while True:
            piece = data[offset:offset + size]
            last = offset + len(piece) >= len(data)
            tid = fresh_id(10)
            byte_range = "%d-%d/%d" % (offset + 1, offset + len(piece), len(data))
            headers = [("To-Path", to_path), ("From-Path", self.from_path()), ("Message-ID", message_id),
                       ("Success-Report", "yes")]
            if not self.args.no_byte_range:
                headers.append(("Byte-Range", byte_range))
            headers.append(("Content-Type", "text/plain"))
            self.reports_missing.add((message_id, byte_range if not self.args.no_byte_range else None))
            target.send(write_packet(tid, "SEND", headers, piece, "$" if last else "+"))
            emit(event="sent", tid=tid, message_id=message_id, byte_range=byte_range)
            offset += len(piece)
            if last:
                break
        return message_id

    # --- relay authentication (RFC 4976 section 5) ---
    def authenticate(self):
        relay = self.connect(self.args.relay)
        local_host, local_port = relay.sock.getsockname()[:2]
        self.own_uri = "%s://%s:%d/%s;tcp" % (parse_uri(self.args.relay)[0], local_host, local_port, fresh_id())
        relay_uri = self.args.relay
        authorization = None
        for _ in range(2):
            tid = fresh_id(10)
            headers = [("To-Path", relay_uri), ("From-Path", self.own_uri)]
            if authorization:
                headers.append(("Authorization", authorization))
            headers.append(("Byte-Range", "1-0/0"))
            relay.send(write_packet(tid, "AUTH", headers))
            self.last_response = None
            if not self.wait(lambda: self.last_response is not None):
                return False
            answer = self.last_response
            emit(event="auth", code=int(answer.first))
            if answer.first == "200":
                self.use_path = (answer.header("Use-Path") or "").split()
                return bool(self.use_path)
            if answer.first != "401" or authorization:
                return False
            authorization = digest_answer(answer.header("WWW-Authenticate") or "", self.args.user,
                                          self.args.password, relay_uri)
        return False

    def run(self):
        if self.args.listen:
            host, _, port = self.args.listen.rpartition(":")
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind((host, int(port)))
            self.listener.listen(4)
            self.own_uri = "msrp://%s:%d/%s;tcp" % (host, int(port), fresh_id())
        elif not self.authenticate():
            return 1
        print("PATH " + " ".join(self.use_path + [self.own_uri]), flush=True)
        if self.args.send:
            self.send_file()
            if not self.wait(lambda: not self.reports_missing or self.failed):
                return 1
            if self.failed:
                return 1
        if self.args.out or self.args.expect_sha256:
            if not self.wait(lambda: self.received_whole is not None):
                return 1
            if self.args.out:
                with open(self.args.out, "wb") as out:
                    out.write(self.received_whole)
            if self.args.expect_sha256 and hashlib.sha256(self.received_whole).hexdigest() != self.args.expect_sha256:
                return 1
        elif not self.args.send:
            self.wait(lambda: False)
        return 0


def main():
    parser = argparse.ArgumentParser(description="an MSRP endpoint for interop tests (RFC 4975, RFC 4976)")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--listen")
    where.add_argument("--relay")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--ca")
    parser.add_argument("--remote-path", required=True)
    parser.add_argument("--send")
    parser.add_argument("--chunk", type=int, default=0)
    parser.add_argument("--no-byte-range", action="store_true")
    parser.add_argument("--spoof-from")
    parser.add_argument("--out")
    parser.add_argument("--expect-sha256")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    try:
        return Peer(args).run()
    except (OSError, ValueError, ssl.SSLError) as failure:
        sys.stderr.write("msrp-peer.py: %s\n" % failure)
        return 2


if __name__ == "__main__":
    sys.exit(main())
