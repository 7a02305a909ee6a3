#!/usr/bin/env python3
"""rtpharness with --nat turn-always through coturn's turnserver on
127.0.0.1 (long-term credentials): A's capture shows the Allocate answered
401, the Allocate signed with MESSAGE-INTEGRITY and accepted, ChannelBind
(which also installs the permission, RFC 5766 section 11) and ChannelData;
B receives media only from the relay's ports, and the call carries A's
audio to B. With a wrong password the signed Allocate is refused within
seconds and the call fails: A makes no offer and sends nothing but its
requests to the server, since media may only take the relay. tshark finds
nothing malformed. turnserver runs on free ports in a
temporary folder, started by this script and ended by its process id.
Exit 77 (skip) when turnserver or tshark is missing, unless CI=true."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_tools import (Checks, call, frame_indices, missing_tool, noise_frames,  # noqa: E402
                         read_frames, sdp_media_port, stop_process, tshark_fields, write_frames)
import peer_tools  # noqa: E402  (media_tools put its folder on sys.path)

SECONDS = 5
RELAY_PORTS = (47100, 47199)


def start_turnserver(folder):
    """turnserver with the user alice/wonderland, relaying on RELAY_PORTS,
    ready; (process, port) or (None, 0)."""
    return peer_tools.start_turnserver(folder, [
        "--allow-loopback-peers", "--min-port", str(RELAY_PORTS[0]), "--max-port", str(RELAY_PORTS[1]),
        "-a", "-u", "alice:wonderland", "-r", "example.org"])


def stun_messages(pcap, port):
    """(time, type, error code, signed) of each STUN message to or from the
    server's port."""
    rows = tshark_fields(pcap, "stun.type", ["frame.time_relative", "stun.type", "stun.att.error.class",
                                             "stun.att.error", "stun.att.hmac"],
                         ["-d", "udp.port==%d,stun" % port])
    out = []
    for time_, kind, error_class, error_number, hmac in rows:
        code = int(error_class) * 100 + int(error_number) if error_class and error_number else 0
        out.append((float(time_), int(kind, 0), code, hmac != ""))
    return out


def main():
    harness = sys.argv[1]
    for program, package in (("turnserver", "coturn"), ("tshark", "tshark")):
        missing = missing_tool(program, package)
        if missing is not None:
            return missing
    folder = tempfile.mkdtemp(prefix="rtpharness-turn-")
    server, port = start_turnserver(folder)
    if server is None:
        print("turnserver did not answer")
        return 1
    sent = noise_frames(SECONDS * 50 + 100, 6)
    write_frames(os.path.join(folder, "a.ul"), sent)
    write_frames(os.path.join(folder, "b.ul"), noise_frames(SECONDS * 50 + 100, 7))
    for name, password in (("right", "wonderland"), ("wrong", "looking-glass")):
        with open(os.path.join(folder, name + ".password"), "w") as f:
            f.write(password + "\n")
    check = Checks("TURN through coturn")
    seen = []
    try:
        for name in ("right", "wrong"):
            case = os.path.join(folder, name)
            os.mkdir(case)
            turn = ["--nat", "turn-always", "--server", "127.0.0.1:%d" % port, "--user", "alice", "--password-file",
                    os.path.join(folder, name + ".password")]
            plain = ["--security", "sdes", "--seconds", str(SECONDS)]
            a, b = call(harness, case, plain + turn, plain, os.path.join(folder, "a.ul"),
                        os.path.join(folder, "b.ul"), SECONDS + 30)
            seen += [a, b]
            messages = stun_messages(a.pcap, port)
            kinds = {m[1] for m in messages}
            refused = [m for m in messages if m[1] == 0x0113 and m[2] == 401]
            signed = [m for m in messages if m[1] == 0x0003 and m[3]]
            check.that(refused and signed, name + ": no Allocate answered 401 and then signed", messages)
            if name == "right":
                check.that(0x0103 in kinds and 0x0109 in kinds, "no accepted Allocate and ChannelBind", sorted(kinds))
                channel = tshark_fields(a.pcap, "stun.channel || turnchannel", ["frame.number"],
                                        ["-d", "udp.port==%d,stun" % port])
                check.that(len(channel) > SECONDS * 25, "too little ChannelData", len(channel))
                check.that(a.result.get("nat", {}).get("relay") is True, "A reports no relay", a.result)
                # B hears A only from the relay's ports.
                b_port = sdp_media_port(open(b.ours).read()) if b is not None else 0
                sources = {int(r[0]) for r in tshark_fields(b.pcap, "udp.dstport==%d && rtp.version==2" % b_port,
                                                            ["udp.srcport"], ["-d", "udp.port==%d,rtp" % b_port])}
                check.that(sources and all(RELAY_PORTS[0] <= s <= RELAY_PORTS[1] for s in sources),
                           "B received RTP from outside the relay", sorted(sources))
                played = [i for i in frame_indices(read_frames(b.record), sent) if i is not None]
                check.that(len(played) >= SECONDS * 40 and -1 not in played, "A's audio did not reach B",
                           len(played))
            else:
                # Refused within seconds of the first request.
                first = messages[0][0] if messages else 0.0
                signed_refused = [m for m in refused if m[0] > min(s[0] for s in signed)] if signed else []
                check.that(signed_refused and signed_refused[0][0] - first < 3.0,
                           "the wrong password was not refused within 3 s", messages)
                check.that(a.process.returncode == 1 and b is None, "the call went on without the relay",
                           a.result)
                others = tshark_fields(a.pcap, "udp && !(udp.port==%d)" % port, ["udp.dstport"])
                check.that(not others, "A sent past the relay", others)
            for pcap in (a.pcap, b.pcap if b is not None else None):
                if pcap:
                    check.tshark_clean(pcap, name)
    finally:
        stop_process(server)
    return check.verdict(folder, *seen)


if __name__ == "__main__":
    sys.exit(main())
