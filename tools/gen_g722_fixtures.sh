#!/usr/bin/env bash
# Writes testdata/g722/: short 16 kHz signals (espeak-ng speech, sox tone,
# sweep and full-scale noise, silence) with the codes libspandsp's G.722
# gives for them and the samples its decoder gives for those codes (64 kbit/s
# for every signal, 56 and 48 kbit/s for speech). Our reference G.722
# implementations must reproduce both bit for bit.
# Needs: gcc, libspandsp-dev, sox, espeak-ng (scripts/setup).
# Run from the repository root: tools/gen_g722_fixtures.sh
set -euo pipefail
out=testdata/g722
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
gcc -O2 -o "$work/codec" tools/g722_peer_codec.c -lspandsp

raw="-t raw -r 16000 -e signed -b 16 -c 1 -L"
espeak-ng -v en -s 150 -w "$work/speech.wav" "Please hold while we connect your call."
sox -R -D "$work/speech.wav" $raw "$work/speech.pcm" rate -v 16000 trim 0.2 0.75 norm -1
sox -R -D -n $raw "$out/tone.pcm" synth 0.25 sine 1000 vol 0.5
sox -R -D -n $raw "$out/sweep.pcm" synth 0.5 sine 50-7950 vol 0.9
sox -R -D -n $raw "$out/noise.pcm" synth 0.25 whitenoise vol 1.0
sox -R -D -n $raw "$out/silence.pcm" trim 0 0.05
cp "$work/speech.pcm" "$out/speech.pcm"

for name in speech tone sweep noise silence; do
  "$work/codec" encode "$out/$name.pcm" "$out/$name.g722"
  "$work/codec" decode 64000 "$out/$name.g722" "$out/$name.64k.pcm"
done
"$work/codec" decode 56000 "$out/speech.g722" "$out/speech.56k.pcm"
"$work/codec" decode 48000 "$out/speech.g722" "$out/speech.48k.pcm"
echo "wrote $out"
