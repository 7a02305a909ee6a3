#!/usr/bin/env bash
# Writes testdata/g729/speech.pcm: about two seconds of espeak-ng speech at
# 8000 samples/s, 16-bit little-endian mono, the input of the G.729A
# cross-coding tests and benchmark.
# Needs: sox, espeak-ng (scripts/setup).
# Run from the repository root: tools/gen_g729_fixtures.sh
set -euo pipefail
out=testdata/g729
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
espeak-ng -v en -s 150 -w "$work/speech.wav" "Thank you for calling. Please hold while we connect your call."
sox -R -D "$work/speech.wav" -t raw -r 8000 -e signed -b 16 -c 1 -L "$out/speech.pcm" rate -v 8000 trim 0.1 2.4 norm -1
echo "wrote $out"
