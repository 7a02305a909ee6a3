#!/usr/bin/env bash
# Writes testdata/amrwb/: the decoder homing frame of each mode as
# vo-amrwbenc makes it from the encoder homing frame (checked against
# opencore-amrwb), and 0.8 s of espeak-ng speech followed by silence coded by
# vo-amrwbenc in every mode with DTX (speech, SID and no-data frames), with the
# samples opencore-amrwb's D_IF_decode gives for those frames; for modes 0, 2
# and 8 also the frames with some Q bits cleared and some frames lost
# (speech_mode*_damaged.amr) and opencore's samples for them. The peer's
# D_IF_decode ignores the Q bit (it decodes those frames as good), so the
# samples of the damaged streams show its concealment of the lost frames only.
# Needs: gcc, libvo-amrwbenc-dev, libopencore-amrwb-dev, sox, espeak-ng
# (scripts/setup). Run from the repository root: tools/gen_amrwb_fixtures.sh
set -euo pipefail
out=testdata/amrwb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
gcc -O2 -o "$work/peer" tools/amrwb_peer_frames.c -lvo-amrwbenc -lopencore-amrwb

raw="-t raw -r 16000 -e signed -b 16 -c 1 -L"
espeak-ng -v en -s 150 -w "$work/speech.wav" "Please hold while we connect your call."
sox -R -D "$work/speech.wav" $raw "$work/voice.pcm" rate -v 16000 trim 0.2 0.8 norm -3
sox -R -D -n $raw "$work/quiet.pcm" synth 0.6 whitenoise vol 0.002
cat "$work/voice.pcm" "$work/quiet.pcm" > "$out/speech.pcm"

"$work/peer" homing "$out/homing.amr"
for mode in 0 1 2 3 4 5 6 7 8; do
  "$work/peer" encode "$mode" 1 "$out/speech.pcm" "$out/speech_mode$mode.amr"
  "$work/peer" decode "$out/speech_mode$mode.amr" "$out/speech_mode$mode.pcm"
done
for mode in 0 2 8; do
  "$work/peer" damage "$out/speech_mode$mode.amr" "$out/speech_mode${mode}_damaged.amr"
  "$work/peer" decode "$out/speech_mode${mode}_damaged.amr" "$out/speech_mode${mode}_damaged.pcm"
done
echo "wrote $out"
