#!/bin/sh
# OPTIONS transactions per second over UDP loopback: sipprobe
# --concurrency 64 and sipp as UAC (-r 20000 -l 64) against one sipp UAS,
# side by side in one run, each client pinned to core $CORE (default 2).
# BASELINE=another sipprobe binary (say, a build of an older commit) is run
# the same way against the same UAS, for a before/after figure.
#   tools/sipprobe/bench_options.sh build/release/tools/sipprobe [COUNT]
set -eu
probe=$1
count=${2:-20000}
core=${CORE:-2}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
port=$(python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
sed 's/METHOD/OPTIONS/g' "$(dirname "$0")/uas_answer.xml" >"$folder/uas.xml"
cat >"$folder/uac.xml" <<'XML'
<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="send OPTIONS">
  <send><![CDATA[
OPTIONS sip:[service]@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch];rport
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
To: <sip:[service]@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200"/>
</scenario>
XML
sipp -i 127.0.0.1 -p "$port" -sf "$folder/uas.xml" -nostdin </dev/null >/dev/null 2>&1 &
uas=$!
sleep 0.5
# "<answered> <per second>" of one sipprobe binary ($1) against the UAS.
probe_rate() {
  start=$(date +%s.%N)
  taskset -c "$core" "$1" --to "127.0.0.1:$port" --method OPTIONS --count "$count" --concurrency 64 >"$folder/probe.out"
  end=$(date +%s.%N)
  ok=$(grep -c '"code":200' "$folder/probe.out" || true)
  echo "$ok $(python3 -c "print(round($ok/($end-$start)))")"
}
if [ -n "${BASELINE:-}" ]; then
  result=$(probe_rate "$BASELINE")
  before_ok=${result% *}
  before=${result#* }
fi
result=$(probe_rate "$probe")
ok=${result% *}
ours=${result#* }
start=$(date +%s.%N)
taskset -c "$core" sipp -i 127.0.0.1 -sf "$folder/uac.xml" -r 20000 -l 64 -m "$count" -nostdin "127.0.0.1:$port" >/dev/null 2>&1 || true
end=$(date +%s.%N)
theirs=$(python3 -c "print(round($count/($end-$start)))")
kill "$uas" 2>/dev/null || true
wait "$uas" 2>/dev/null || true
if [ -n "${BASELINE:-}" ]; then
  echo "baseline: $before_ok/$count OPTIONS, $before per second"
fi
echo "sipprobe: $ok/$count OPTIONS, $ours per second"
echo "sipp UAC: $count OPTIONS, $theirs per second"
python3 -c "print('ratio ours/sipp (rate): %.2f' % ($ours/$theirs))"
