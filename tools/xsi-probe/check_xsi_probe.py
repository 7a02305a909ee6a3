#!/usr/bin/env python3
"""Checks `xsi-probe --cmd services` against tools/xsi-fake.py on loopback:

- over http with Digest: exit 0, one request line per exchange with status
  200, and the result line lists the services with the known ones mapped;
- over https with Basic and --ca (the test PKI's root): the same;
- a wrong password: exit 1 (the action failed, the state is failed);
- --help: exit 0 with the usage; a bad command line: exit 2.

Exit status 0 when all agree, 1 when not."""
import json
import os
import subprocess
import sys
import tempfile

PROBE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "xsi-fake.py")
PKI = os.path.join(HERE, "..", "..", "testdata", "x509-trust")
USER, PASSWORD = "bob@xsi.example", "pass word"
SERVICES = ("<Services xmlns=\"http://schema.broadsoft.com/xsi\">"
            "<service><name>Do Not Disturb</name><uri>/x/services/DoNotDisturb</uri></service>"
            "<service><name>Call Waiting</name><uri>/x/services/CallWaiting</uri></service>"
            "</Services>")
failures = []


def start_fake(folder, *options):
    fake = subprocess.Popen([sys.executable, FAKE, "--port", "0", "--root", os.path.join(folder, "root"),
                             "--user", USER, "--password", PASSWORD, "--log", os.path.join(folder, "log.jsonl")]
                            + list(options), stdout=subprocess.PIPE, text=True)
    line = fake.stdout.readline()
    if not line.startswith("PORT "):
        fake.kill()
        raise SystemExit("xsi-fake did not start: %r" % line)
    return fake, int(line.split()[1])


def probe(*arguments):
    return subprocess.run([PROBE] + list(arguments), capture_output=True, text=True, timeout=60)


def check_services(label, url, *extra, password=PASSWORD, expect_exit=0):
    done = probe("--url", url, "--user", USER, "--password", password, "--json", "--timeout", "20",
                 "--cmd", "services", *extra)
    if done.returncode != expect_exit:
        failures.append("%s: exit %d, not %d: %s %s" % (label, done.returncode, expect_exit, done.stdout,
                                                         done.stderr))
        return
    if expect_exit != 0:
        return
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    requests = [line for line in lines if line["event"] == "request"]
    result = [line for line in lines if line["event"] == "services"]
    if len(requests) != 1 or requests[0]["status"] != "200" or not requests[0]["path"].endswith(
            "/user/bob@xsi.example/services"):
        failures.append("%s: request lines %r" % (label, requests))
    if len(result) != 1 or result[0]["state"] != "ready" or result[0]["known"] != [31, 39] or \
            [s["name"] for s in result[0]["services"]] != ["Call Waiting", "Do Not Disturb"]:
        failures.append("%s: result %r" % (label, result))


def main():
    with tempfile.TemporaryDirectory() as folder:
        document = os.path.join(folder, "root", "com.broadsoft.xsi-actions", "v2.0", "user", USER, "services")
        os.makedirs(os.path.dirname(document))
        with open(document, "w") as out:
            out.write(SERVICES)
        fake, port = start_fake(folder)
        try:
            check_services("digest over http", "http://127.0.0.1:%d" % port)
            check_services("wrong password", "http://127.0.0.1:%d" % port, password="wrong", expect_exit=1)
        finally:
            fake.terminate()
            fake.wait()
        chain = os.path.join(folder, "chain.pem")
        with open(chain, "w") as out:
            for name in ("ipleaf.pem", "int.pem"):
                with open(os.path.join(PKI, name)) as part:
                    out.write(part.read())
        fake, port = start_fake(folder, "--auth", "basic", "--tls", chain, os.path.join(PKI, "leaf.key"))
        try:
            check_services("basic over https", "https://127.0.0.1:%d" % port, "--ca",
                           os.path.join(PKI, "root.pem"))
        finally:
            fake.terminate()
            fake.wait()

    helped = probe("--help")
    if helped.returncode != 0 or "--cmd" not in helped.stdout:
        failures.append("--help: exit %d, %r" % (helped.returncode, helped.stdout))
    for bad in (["--url", "http://x", "--user", "u", "--cmd", "nothing"], ["--timeout", "soon"], []):
        refused = probe(*bad)
        if refused.returncode != 2 or "usage:" not in refused.stderr:
            failures.append("%r: exit %d, %r" % (bad, refused.returncode, refused.stderr))

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
