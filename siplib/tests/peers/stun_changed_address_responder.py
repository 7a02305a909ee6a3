#!/usr/bin/env python3
"""A classic RFC 3489 STUN server on two addresses for the media socket's
tests: answers Binding requests on the primary and the changed address with
MAPPED-ADDRESS and CHANGED-ADDRESS, pretending the client sits behind a NAT
whose public address is 203.0.113.7. "cone" maps the client's port the same
way for both addresses; "symmetric" maps it differently for the changed one.

usage: stun_changed_address_responder.py PRIMARY_IP PRIMARY_PORT CHANGED_IP CHANGED_PORT cone|symmetric
Prints "ready" once both sockets are bound; runs until terminated.
"""
import select
import socket
import struct
import sys

PUBLIC_IP = "203.0.113.7"


def address_attribute(kind, ip, port):
    return struct.pack("!HHBBH4s", kind, 8, 0, 1, port, socket.inet_aton(ip))


def main():
    primary_ip, primary_port, changed_ip, changed_port, mode = sys.argv[1:6]
    primary_port, changed_port = int(primary_port), int(changed_port)
    primary = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    primary.bind((primary_ip, primary_port))
    changed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    changed.bind((changed_ip, changed_port))
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([primary, changed], [], [])
        for sock in readable:
            data, (ip, port) = sock.recvfrom(2048)
            if len(data) < 20:
                continue
            kind, _length = struct.unpack("!HH", data[:4])
            if kind != 0x0001:
                continue
            mapped_port = port
            if sock is changed and mode == "symmetric":
                mapped_port = (port + 1000) % 65536
            attributes = address_attribute(0x0001, PUBLIC_IP, mapped_port)
            attributes += address_attribute(0x0005, changed_ip, changed_port)
            response = struct.pack("!HH", 0x0101, len(attributes)) + data[4:20] + attributes
            sock.sendto(response, (ip, port))


if __name__ == "__main__":
    main()
