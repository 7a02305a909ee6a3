#!/usr/bin/env python3
"""The relay's end of one real TCP connection for the MSRP connection's
tests: accepts one connection on 127.0.0.1 and plays a script of crafted
bytes at it, reading what comes back.

usage: msrp_relay_end.py PORT SCRIPT.json
The script is a list of steps, each one of:
  {"send": TEXT}               write TEXT (UTF-8) in one write
  {"pause_ms": N}              wait N ms (so the other side reads separately)
  {"expect": TEXT}             read until TEXT has been read (5 s at most)
Prints "ready" once listening and "done" (or "failed: ...") at the end; the
exit code is 0 when every step was met, 1 otherwise.
"""
import json
import socket
import sys
import time

def main():
    port, script_path = int(sys.argv[1]), sys.argv[2]
    with open(script_path, encoding="utf-8") as script_file:
        script = json.load(script_file)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    print("ready", flush=True)
    connection, _ = listener.accept()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    received = b""
    failure = None
    for step in script:
        if "send" in step:
            data = step["send"].encode("utf-8")
            connection.sendall(data)
        elif "pause_ms" in step:
            time.sleep(step["pause_ms"] / 1000)
        elif "expect" in step:
            wanted = step["expect"].encode("utf-8")
            connection.settimeout(5)
            try:
                while wanted not in received:
                    data = connection.recv(65536)
                    if not data:
                        break
                    received += data
            except socket.timeout:
                pass
            if wanted not in received:
                failure = "did not read %r" % step["expect"]
                break
            received = received[received.index(wanted) + len(wanted):]
    print("done" if failure is None else "failed: " + failure, flush=True)
    # Wait for the other side to close before closing ours.
    connection.settimeout(5)
    try:
        while connection.recv(65536):
            pass
    except OSError:
        pass
    connection.close()
    sys.exit(0 if failure is None else 1)


if __name__ == "__main__":
    main()
