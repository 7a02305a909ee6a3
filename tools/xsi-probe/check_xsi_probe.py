#!/usr/bin/env python3
"""Checks `xsi-probe` against tools/xsi-fake.py on loopback:

- services over http with Digest: exit 0, one request line per exchange
  with status 200, and the result line lists the services with the known
  ones mapped; over https with Basic and --ca (the test PKI's root): the
  same; a wrong password: exit 1;
- onoff: one line per service, a 4410 ErrorInfo read as "refused";
- set: the service's document written (exit 0), a 500 answer to the PUT or a
  service the user does not have: exit 1;
- anywhere: the service settings and each location's;
- blf: the list and the users; blf-add stores the list with the new user and
  reads it back; a 500 answer to the store: exit 1;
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
XSI = "xmlns=\"http://schema.broadsoft.com/xsi\""
SERVICES = ("<Services %s>"
            "<service><name>Do Not Disturb</name><uri>/x/services/DoNotDisturb</uri></service>"
            "<service><name>Call Waiting</name><uri>/x/services/CallWaiting</uri></service>"
            "<service><name>Busy</name><uri>/x/services/CallForwardingBusy</uri></service>"
            "</Services>" % XSI)
DOCUMENTS = {
    "services": SERVICES,
    "services/DoNotDisturb": "<DoNotDisturb %s><active>false</active><ringSplash>false</ringSplash>"
                             "</DoNotDisturb>" % XSI,
    "services/CallWaiting": "<CallWaiting %s><active>true</active></CallWaiting>" % XSI,
    "services/CallForwardingBusy": "<ErrorInfo %s><summary>x</summary><errorCode>4410</errorCode></ErrorInfo>" % XSI,
    "services/BusyLampField": "<BusyLampField %s><listURI>sip:blf@x</listURI><monitoredUserList>"
                              "<userDetails><userId>bob@x</userId><extension>20</extension></userDetails>"
                              "</monitoredUserList></BusyLampField>" % XSI,
    "services/BusyLampField/AvailableUsers": "<AvailableUsers %s><userDetails><userId>dave@x</userId>"
                                             "</userDetails></AvailableUsers>" % XSI,
    "services/BroadWorksAnywhere": "<BroadWorksAnywhere %s><alertAllLocationsForClickToDialCalls>true"
                                   "</alertAllLocationsForClickToDialCalls><locations><location>"
                                   "<locationUri>/v2.0/user/x/services/BroadWorksAnywhere/Location/1</locationUri>"
                                   "<phoneNumber>1</phoneNumber><active>true</active></location></locations>"
                                   "</BroadWorksAnywhere>" % XSI,
}
LOCATION = ("<BroadWorksAnywhereLocation %s><phoneNumber>1</phoneNumber><description>Home</description>"
            "<active>true</active></BroadWorksAnywhereLocation>" % XSI)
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


def user_path(rest):
    return "/com.broadsoft.xsi-actions/v2.0/user/%s/%s" % (USER, rest)


def lines_of(done):
    return [json.loads(line) for line in done.stdout.splitlines()]


def run_json(url, command, *extra):
    return probe("--url", url, "--user", USER, "--password", PASSWORD, "--json", "--timeout", "20",
                 "--cmd", command, *extra)


def check_onoff_set_anywhere(folder, url):
    done = run_json(url, "onoff")
    statuses = {line["service"]: line for line in lines_of(done) if line["event"] == "onoff"}
    expected = {"DoNotDisturb": "inactive", "CallForwardingBusy": "refused", "CallWaiting": "active",
                "MusicOnHold": "failed"}
    if done.returncode != 0 or len(statuses) != 22 or \
            any(statuses.get(name, {}).get("status") != status for name, status in expected.items()) or \
            statuses["DoNotDisturb"]["fields"] != {"ringSplash": "false"}:
        failures.append("onoff: exit %d, %r" % (done.returncode, statuses))
    done = run_json(url, "set:DoNotDisturb=1,ringSplash=true")
    stored = open(os.path.join(folder, "root", user_path("services/DoNotDisturb.xml").lstrip("/"))).read()
    if done.returncode != 0 or "<active>true</active>" not in stored or "<ringSplash>true</ringSplash>" not in stored:
        failures.append("set: exit %d, %s, stored %r" % (done.returncode, done.stderr, stored))
    done = run_json(url, "set:MusicOnHold=1")
    if done.returncode != 1:
        failures.append("set of a service the user lacks: exit %d" % done.returncode)
    done = run_json(url, "anywhere")
    events = lines_of(done)
    if done.returncode != 0 or [line["event"] for line in events if line["event"] != "request"] != \
            ["anywhere", "location"] or events[-1].get("description") != "Home":
        failures.append("anywhere: exit %d, %r" % (done.returncode, events))


def check_blf(folder, url):
    done = run_json(url, "blf")
    result = [line for line in lines_of(done) if line["event"] == "blf"]
    if done.returncode != 0 or len(result) != 1 or result[0]["listUri"] != "sip:blf@x" or \
            [user["userId"] for user in result[0]["monitored"]] != ["bob@x"] or \
            result[0]["monitored"][0]["details"].get("extension") != "20" or \
            [user["userId"] for user in result[0]["available"]] != ["dave@x"]:
        failures.append("blf: exit %d, %r" % (done.returncode, result))
    done = run_json(url, "blf-add:carol@x")
    result = [line for line in lines_of(done) if line["event"] == "blf"]
    stored = open(os.path.join(folder, "root", user_path("services/BusyLampField.xml").lstrip("/"))).read()
    if done.returncode != 0 or not result or \
            [user["userId"] for user in result[-1]["monitored"]] != ["bob@x", "carol@x"] or "carol@x" not in stored:
        failures.append("blf-add: exit %d, %r, stored %r" % (done.returncode, result, stored))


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
    if len(result) != 1 or result[0]["state"] != "ready" or result[0]["known"] != [16, 31, 39] or \
            [s["name"] for s in result[0]["services"]] != ["Busy", "Call Waiting", "Do Not Disturb"]:
        failures.append("%s: result %r" % (label, result))


def main():
    with tempfile.TemporaryDirectory() as folder:
        for rest, text in DOCUMENTS.items():
            document = os.path.join(folder, "root", user_path(rest + ".xml").lstrip("/"))
            os.makedirs(os.path.dirname(document), exist_ok=True)
            with open(document, "w") as out:
                out.write(text)
        location = os.path.join(folder, "root", "com.broadsoft.xsi-actions/v2.0/user/x/services/"
                                "BroadWorksAnywhere/Location/1.xml")
        os.makedirs(os.path.dirname(location))
        with open(location, "w") as out:
            out.write(LOCATION)
        fake, port = start_fake(folder, "--status", user_path("services/CallForwardingBusy") + "=400")
        try:
            check_services("digest over http", "http://127.0.0.1:%d" % port)
            check_services("wrong password", "http://127.0.0.1:%d" % port, password="wrong", expect_exit=1)
            check_onoff_set_anywhere(folder, "http://127.0.0.1:%d" % port)
            check_blf(folder, "http://127.0.0.1:%d" % port)
        finally:
            fake.terminate()
            fake.wait()
        fake, port = start_fake(folder, "--fault", user_path("services/CallWaiting") + "=500")
        try:
            done = run_json("http://127.0.0.1:%d" % port, "set:CallWaiting=2")
            if done.returncode != 1:
                failures.append("set answered 500: exit %d" % done.returncode)
        finally:
            fake.terminate()
            fake.wait()
        fake, port = start_fake(folder, "--fault", "PUT " + user_path("services/BusyLampField") + "=500")
        try:
            done = run_json("http://127.0.0.1:%d" % port, "blf-remove:bob@x")
            if done.returncode != 1:
                failures.append("blf-remove answered 500: exit %d" % done.returncode)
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
