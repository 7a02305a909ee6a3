#!/usr/bin/env python3
"""An independent SDP reader for tests: checks one SDP document against the
RFC 8866 line grammar and the attribute forms our offers and answers use
(RFC 3264, 4145, 4568, 4975, 5761, 8122, 8839), then prints one line per
media description: port, protocol, formats and the crypto tags.

Usage: sdp_check.py FILE...   Exit status 0 when every file passes, 1 with
the reason on standard output otherwise. Test-only; never shipped."""
import base64
import re
import sys

TOKEN = r"[!#$%&'*+\-.0-9A-Z^_`a-z{|}~]+"
SESSION_ORDER = "vosiuepcbtrzka"
MEDIA_ORDER = "micbka"


def fail(name, why):
    print(f"{name}: {why}")
    sys.exit(1)


def check_attribute(name, value, where):
    if not re.fullmatch(TOKEN, name):
        fail(where, f"bad attribute name {name!r}")
    if name == "crypto":
        m = re.fullmatch(r"(\d{1,9}) ([A-Za-z0-9_]+) (inline:[^ ]+)( .*)?", value or "")
        if not m:
            fail(where, f"bad crypto {value!r}")
        key = m.group(3)[len("inline:"):].split("|")[0]
        try:
            base64.b64decode(key, validate=True)
        except Exception:
            fail(where, "crypto key is not base64")
    elif name == "fingerprint":
        if not re.fullmatch(r"[A-Za-z0-9-]+ [0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2})+", value or ""):
            fail(where, f"bad fingerprint {value!r}")
    elif name == "setup":
        if value not in ("active", "passive", "actpass", "holdconn"):
            fail(where, f"bad setup {value!r}")
    elif name == "rtpmap":
        if not re.fullmatch(r"\d{1,3} [^ /]+/\d+(/\d+)?", value or ""):
            fail(where, f"bad rtpmap {value!r}")
    elif name == "rtcp":
        if not re.fullmatch(r"\d{1,5}( IN IP[46] [^ ]+)?", value or ""):
            fail(where, f"bad rtcp {value!r}")
    elif name in ("rtcp-mux", "sendrecv", "sendonly", "recvonly", "inactive"):
        if value is not None:
            fail(where, f"{name} takes no value")
    elif name == "path":
        for uri in (value or "").split(" "):
            if not re.fullmatch(r"msrps?://[^ /;]+(/[^ ;]*)?;[a-z]+(;.*)?", uri, re.IGNORECASE):
                fail(where, f"bad MSRP URI {uri!r}")
    elif name == "candidate":
        if not re.fullmatch(r"[^ ]+ \d+ [A-Za-z]+ \d+ [^ ]+ \d+ typ [a-z]+( .*)?", value or ""):
            fail(where, f"bad candidate {value!r}")


def check(name, text):
    if not text.endswith("\r\n"):
        fail(name, "no CRLF at the end")
    lines = text[:-2].split("\r\n")
    media = []
    order = SESSION_ORDER
    last = -1
    for number, line in enumerate(lines, 1):
        where = f"{name}:{number}"
        if len(line) < 2 or line[1] != "=":
            fail(where, f"not a type=value line: {line!r}")
        kind, value = line[0], line[2:]
        if kind == "m":
            m = re.fullmatch(r"([a-z]+) (\d{1,5})(/\d+)? ([A-Za-z0-9/_.-]+)((?: [^ ]+)+)", value)
            if not m or int(m.group(2)) > 65535:
                fail(where, f"bad media line {value!r}")
            media.append({"port": m.group(2), "proto": m.group(4), "formats": m.group(5).split(), "crypto": []})
            order, last = MEDIA_ORDER, 0
            continue
        if kind not in order:
            fail(where, f"line type {kind} out of place")
        position = order.index(kind)
        repeatable = kind in "bartcz" if order is SESSION_ORDER else kind in "bac"
        if position < last or (position == last and not repeatable):
            fail(where, f"line {kind} out of order")
        last = position
        if kind == "v" and value != "0":
            fail(where, "version is not 0")
        if kind == "o" and not re.fullmatch(r"[^ ]+ \d+ \d+ IN IP[46] [^ ]+", value):
            fail(where, f"bad origin {value!r}")
        if kind == "c" and not re.fullmatch(r"IN IP4 [0-9.]+|IN IP6 [0-9A-Fa-f:.]+", value):
            fail(where, f"bad connection {value!r}")
        if kind == "t" and not re.fullmatch(r"\d+ \d+", value):
            fail(where, f"bad timing {value!r}")
        if kind == "a":
            attribute, _, rest = value.partition(":")
            check_attribute(attribute, rest if ":" in value else None, where)
            if attribute == "crypto" and media:
                media[-1]["crypto"].append(rest.split(" ")[0])
    if not lines or lines[0][0] != "v":
        fail(name, "does not start with v=")
    for entry in media:
        print(f"{entry['port']} {entry['proto']} {','.join(entry['formats'])} {','.join(entry['crypto'])}")


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            check(path, f.read().decode("utf-8"))


if __name__ == "__main__":
    main()
