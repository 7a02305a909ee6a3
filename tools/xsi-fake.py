#!/usr/bin/env python3
"""xsi-fake: a stand-in XSI server for tests and by hand (standard library only).

usage: xsi-fake.py --port N --root DIR --user U --password P [--tls CERT KEY]
                   [--auth digest|basic|both] [--fault PATH=STATUS]...
                   [--status PATH=STATUS]... [--hold PREFIX]... [--log F.jsonl]

Serves the documents under DIR by request path (GET; the document of a path
P is the file DIR/P.xml, so a resource and the ones below it can coexist),
stores PUT and POST bodies there and removes them on DELETE; a path with no
file gets 404 and an ErrorInfo document. Every request must authenticate as U/P: Digest (RFC 7616,
MD5, qop=auth; a fresh nonce per challenge), Basic, or both challenges offered
(--auth, default digest). --fault answers PATH (or "METHOD PATH", one method
only) with STATUS (and an ErrorInfo body) after authentication; --status answers PATH with STATUS in place of 200
(a GET with the document).
--hold keeps the answers to paths starting with PREFIX back until the test
asks for them: each GET of "/__release" (no authentication) lets one held
answer go. --tls serves https with the certificate and key.
Every request is logged as one JSON line (to --log, else standard error):
{"method", "path", "headers", "body", "auth": "digest"|"basic"|"none"|"bad"}.
Port 0 takes a free port; "PORT n" is printed on standard output once the
server listens. Ends on SIGTERM or SIGINT.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import signal
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REALM = "BroadWorks"
ERROR_INFO = ('<?xml version="1.0" encoding="UTF-8"?>\n'
              '<ErrorInfo xmlns="http://schema.broadsoft.com/xsi"><summary>%s</summary>'
              '<summaryEnglish>%s</summaryEnglish><errorCode>%d</errorCode></ErrorInfo>\n')


def parse_digest(value):
    """The parameters of a Digest credentials value (quoted or token values)."""
    fields = {}
    rest = value[len("Digest"):].strip()
    while rest:
        name, _, rest = rest.partition("=")
        name = name.strip().lower()
        rest = rest.lstrip()
        if rest.startswith('"'):
            end = 1
            text = []
            while end < len(rest) and rest[end] != '"':
                if rest[end] == "\\" and end + 1 < len(rest):
                    end += 1
                text.append(rest[end])
                end += 1
            fields[name] = "".join(text)
            rest = rest[end + 1:]
        else:
            token, _, rest = rest.partition(",")
            fields[name] = token.strip()
            rest = "," + rest if rest else ""
        rest = rest.lstrip().lstrip(",").lstrip()
    return fields


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_handler(options, log, log_lock, nonces, held):
    def md5(text):
        return hashlib.md5(text.encode("utf-8")).hexdigest()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet: the JSON log says it all
            pass

        def file_of(self):
            path = self.path.split("?", 1)[0]
            relative = os.path.normpath(path.lstrip("/"))
            if relative.startswith("..") or os.path.isabs(relative):
                return None
            return os.path.join(options.root, relative) + ".xml"

        def check_auth(self):
            value = self.headers.get("Authorization", "")
            if value.startswith("Basic ") and options.auth in ("basic", "both"):
                try:
                    user, _, password = base64.b64decode(value[6:]).decode("utf-8").partition(":")
                except ValueError:
                    return "bad"
                return "basic" if (user, password) == (options.user, options.password) else "bad"
            if value.startswith("Digest ") and options.auth in ("digest", "both"):
                fields = parse_digest(value)
                if fields.get("nonce") not in nonces or fields.get("username") != options.user:
                    return "bad"
                ha1 = md5("%s:%s:%s" % (options.user, REALM, options.password))
                ha2 = md5("%s:%s" % (self.command, fields.get("uri", "")))
                if fields.get("qop") == "auth":
                    expected = md5("%s:%s:%s:%s:auth:%s" % (ha1, fields["nonce"], fields.get("nc", ""),
                                                            fields.get("cnonce", ""), ha2))
                else:
                    expected = md5("%s:%s:%s" % (ha1, fields["nonce"], ha2))
                return "digest" if fields.get("response") == expected else "bad"
            return "none" if not value else "bad"

        def respond(self, status, body=b"", content_type="application/xml", extra=()):
            self.send_response(status)
            for name, value in extra:
                self.send_header(name, value)
            if body:
                self.send_header("Content-Type", content_type)
            if status not in (204, 304):  # RFC 9110 section 8.6: no length on these
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)

        def challenge(self):
            offers = []
            if options.auth in ("digest", "both"):
                nonce = secrets.token_hex(16)
                nonces.add(nonce)
                offers.append(("WWW-Authenticate",
                               'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5' % (REALM, nonce)))
            if options.auth in ("basic", "both"):
                offers.append(("WWW-Authenticate", 'Basic realm="%s"' % REALM))
            self.respond(401, extra=offers)

        def handle_any(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length else b""
            if self.path.split("?", 1)[0] == "/__release":
                held.release_one()
                self.respond(200)
                return
            auth = self.check_auth()
            with log_lock:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": {name: value for name, value in self.headers.items()},
                                      "body": body.decode("utf-8", "replace"), "auth": auth}) + "\n")
                log.flush()
            if auth in ("none", "bad"):
                self.challenge()
                return
            path = self.path.split("?", 1)[0]
            if any(path.startswith(prefix) for prefix in options.hold):
                held.wait()
            fault = options.faults.get("%s %s" % (self.command, path), options.faults.get(path))
            if fault is not None:
                status = fault
                self.respond(status, (ERROR_INFO % ("Fault", "Fault", status)).encode("utf-8"))
                return
            target = self.file_of()
            if target is None:
                self.respond(400)
                return
            if self.command == "GET":
                if os.path.isfile(target):
                    with open(target, "rb") as served:
                        self.respond(options.statuses.get(path, 200), served.read())
                else:
                    self.respond(404, (ERROR_INFO % ("Not found", "Not found", 4008)).encode("utf-8"))
            elif self.command in ("PUT", "POST"):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as stored:
                    stored.write(body)
                self.respond(options.statuses.get(path, 200))
            elif self.command == "DELETE":
                if os.path.isfile(target):
                    os.remove(target)
                self.respond(options.statuses.get(path, 200))
            else:
                self.respond(405)

        do_GET = do_PUT = do_POST = do_DELETE = handle_any

    return Handler


class Held:
    """Answers kept back until released one by one."""

    def __init__(self):
        self.condition = threading.Condition()
        self.tickets = 0

    def wait(self):
        with self.condition:
            while self.tickets == 0:
                self.condition.wait()
            self.tickets -= 1

    def release_one(self):
        with self.condition:
            self.tickets += 1
            self.condition.notify()


def main():
    parser = argparse.ArgumentParser(description="A stand-in XSI server.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--auth", choices=("digest", "basic", "both"), default="digest")
    parser.add_argument("--fault", action="append", default=[], metavar="PATH=STATUS")
    parser.add_argument("--status", action="append", default=[], metavar="PATH=STATUS")
    parser.add_argument("--hold", action="append", default=[], metavar="PREFIX")
    parser.add_argument("--log")
    options = parser.parse_args()
    def statuses(pairs, option):
        table = {}
        for pair in pairs:
            path, _, status = pair.rpartition("=")
            if not path or not status.isdigit():
                parser.error("%s takes PATH=STATUS" % option)
            table[path] = int(status)
        return table
    options.faults = statuses(options.fault, "--fault")
    options.statuses = statuses(options.status, "--status")

    log = open(options.log, "a", encoding="utf-8") if options.log else sys.stderr
    server = Server(("127.0.0.1", options.port),
                    make_handler(options, log, threading.Lock(), set(), Held()))
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls[0], options.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
