#!/usr/bin/env python3
"""A scripted DNS server for the DNS client's tests (loopback only).

    dns_test_server.py --address 127.0.0.1 --port 0 --role spoof

Prints "ready <port>" once it listens on UDP, then answers until killed.
Roles:
  spoof  answers names of the form <case>.spoof.test with a forged datagram
         first (wrong port, wrong question, QR=0, another id) and the true
         answer (192.0.2.1) after it; "dotlabel.spoof.test" is answered with
         an owner name holding a "." inside one label; "rdlength.spoof.test"
         with a CNAME whose target only reads on past its RDLENGTH.
  root   refers zone.test to ns.zone.test (glue 127.0.0.3, in zone),
         outglue.test to ns.other.test with glue 127.0.0.9 (outside the
         referred zone: must not be used) and other.test to ns.other.test
         (glue 127.0.0.4).
  zone   answers www.zone.test 192.0.2.33, www.outglue.test 192.0.2.44 and
         ns.other.test 127.0.0.4.
  liar   answers every A question with 192.0.2.99.
  truncate  answers every question with TC=1 and no records. Its TCP port
         (the same number) refuses connections (--tcp refuse) or accepts
         them and closes each without an answer (--tcp close).
Every question received is appended, one "name type" line each, to the file
given with --log.
"""
import argparse
import socket
import struct
import sys
import threading
import time


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(data, offset):
    labels = []
    while True:
        length = data[offset]
        if length == 0:
            return ".".join(labels), offset + 1
        if length >= 0xC0:
            pointer = ((length & 0x3F) << 8) | data[offset + 1]
            rest, _ = read_name(data, pointer)
            labels.append(rest)
            return ".".join(labels), offset + 2
        labels.append(data[offset + 1:offset + 1 + length].decode("latin-1"))
        offset += 1 + length


def rr(name, rtype, rdata, ttl=300, raw_name=None):
    owner = raw_name if raw_name is not None else encode_name(name)
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def a(address):
    return socket.inet_aton(address)


def message(qid, flags, question, answers=(), authority=(), additional=()):
    header = struct.pack(">HHHHHH", qid, flags, 1 if question else 0, len(answers), len(authority), len(additional))
    return header + question + b"".join(answers) + b"".join(authority) + b"".join(additional)


A, NS, CNAME = 1, 2, 5
ANSWER = 0x8180
AUTHORITATIVE = 0x8400
TRUNCATED = 0x0200


def spoof(sock, data, peer, qid, question, name):
    true_answer = message(qid, ANSWER, question, [rr(name, A, a("192.0.2.1"))])
    case = name.split(".")[0]
    if case == "wrongport":
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind((sock.getsockname()[0], 0))
        other.sendto(message(qid, ANSWER, question, [rr(name, A, a("192.0.2.66"))]), peer)
        other.close()
    elif case == "wrongquestion":
        forged_question = encode_name("other.spoof.test") + struct.pack(">HH", A, 1)
        sock.sendto(message(qid, ANSWER, forged_question, [rr(name, A, a("192.0.2.66"))]), peer)
    elif case == "qr0":
        sock.sendto(message(qid, 0x0100, question, [rr(name, A, a("192.0.2.66"))]), peer)
    elif case == "wrongid":
        sock.sendto(message(qid ^ 0x5A5A, ANSWER, question, [rr(name, A, a("192.0.2.66"))]), peer)
    elif case == "dotlabel":
        # One label "dotlabel.spoof.test": read as a name it would equal
        # the question.
        label = name.encode()
        owner = bytes([len(label)]) + label + b"\0"
        return message(qid, ANSWER, question, [rr(None, A, a("192.0.2.66"), raw_name=owner)])
    elif case == "rdlength":
        # A CNAME whose data is only the label "target": read past RDLENGTH,
        # its name would run on into the next record's owner "spoof.test"
        # and lead to target.spoof.test.
        cut = encode_name(name) + struct.pack(">HHIH", CNAME, 1, 300, 7) + b"\x06target"
        return message(qid, ANSWER, question,
                       [cut, rr("spoof.test", A, a("192.0.2.77")), rr("target.spoof.test", A, a("192.0.2.66"))])
    time.sleep(0.02)
    return true_answer


def referral(qid, question, zone, ns_name, glue_name, glue_address):
    return message(qid, 0x8000, question, [], [rr(zone, NS, encode_name(ns_name))],
                   [rr(glue_name, A, a(glue_address))])


def root(qid, question, name):
    if name.endswith("zone.test"):
        return referral(qid, question, "zone.test", "ns.zone.test", "ns.zone.test", "127.0.0.3")
    if name.endswith("outglue.test"):
        return referral(qid, question, "outglue.test", "ns.other.test", "ns.other.test", "127.0.0.9")
    if name.endswith("other.test"):
        return referral(qid, question, "other.test", "ns.other.test", "ns.other.test", "127.0.0.4")
    return message(qid, 0x8003, question)


def zone(qid, question, name, qtype):
    table = {"www.zone.test": "192.0.2.33", "www.outglue.test": "192.0.2.44", "ns.other.test": "127.0.0.4"}
    if qtype == A and name in table:
        return message(qid, AUTHORITATIVE, question, [rr(name, A, a(table[name]))])
    return message(qid, AUTHORITATIVE, question)


def close_each(listener):
    while True:
        connection, _ = listener.accept()
        connection.recv(4096)
        connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--role", required=True, choices=["spoof", "root", "zone", "liar", "truncate"])
    parser.add_argument("--tcp", default="refuse", choices=["refuse", "close"])
    parser.add_argument("--log")
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    if args.role == "truncate":
        # Bound but not listening: a connection is refused, and nobody else
        # takes the port meanwhile.
        stream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stream.bind((args.address, sock.getsockname()[1]))
        if args.tcp == "close":
            stream.listen(4)
            threading.Thread(target=close_each, args=(stream,), daemon=True).start()
    print("ready %d" % sock.getsockname()[1], flush=True)
    while True:
        data, peer = sock.recvfrom(4096)
        if len(data) < 12:
            continue
        qid = struct.unpack(">H", data[:2])[0]
        name, end = read_name(data, 12)
        qtype = struct.unpack(">H", data[end:end + 2])[0]
        question = data[12:end + 4]
        if args.log:
            with open(args.log, "a") as log:
                log.write("%s %d\n" % (name.lower(), qtype))
        if args.role == "spoof":
            reply = spoof(sock, data, peer, qid, question, name.lower())
        elif args.role == "root":
            reply = root(qid, question, name.lower())
        elif args.role == "zone":
            reply = zone(qid, question, name.lower(), qtype)
        elif args.role == "truncate":
            reply = message(qid, ANSWER | TRUNCATED, question)
        else:
            reply = message(qid, AUTHORITATIVE, question, [rr(name, A, a("192.0.2.99"))] if qtype == A else [])
        sock.sendto(reply, peer)


if __name__ == "__main__":
    sys.exit(main())
