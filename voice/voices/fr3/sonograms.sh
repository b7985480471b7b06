#!/usr/bin/env bash
# Regenerates the sonograms of this README: two French sentences, fr3 (from the phoneme files
# beside this script, default intonation) above espeak-ng's French voice (from the text), both at
# 16 kHz, 0-8 kHz, the same colour scale.
#   voice/voices/fr3/sonograms.sh [PHO2WAV]     (default: the build tree's pho2wav)
# Needs sox, espeak-ng and ImageMagick's montage.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../../.." && pwd)
pho2wav=${1:-}
if [[ -z $pho2wav ]]; then
  for candidate in "$source_dir"/build/bin/pho2wav "$source_dir"/build/*/bin/pho2wav; do
    if [[ -x $candidate ]]; then pho2wav=$candidate; break; fi
  done
fi
[[ -x ${pho2wav:-} ]] || { echo "pho2wav not found: build it, or pass its path" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

picture() {  # NAME TEXT
  local name=$1 text=$2
  "$pho2wav" -base fr3 "$here/$name.pho" "$work/$name-fr3.wav"
  espeak-ng -v fr -w "$work/$name-espeak.raw.wav" "$text"
  sox -q -D "$work/$name-espeak.raw.wav" -r 16000 -b 16 "$work/$name-espeak.wav"
  for talker in fr3 espeak; do
    local title="fr3"
    [[ $talker == espeak ]] && title="espeak-ng -v fr"
    sox "$work/$name-$talker.wav" -n spectrogram -x 700 -y 257 -z 80 -t "\"$text\" - $title" \
      -o "$work/$name-$talker.png"
  done
  montage "$work/$name-fr3.png" "$work/$name-espeak.png" -tile 1x2 -geometry +0+4 \
    "$here/$name-sonogram.png"
  echo "wrote $here/$name-sonogram.png"
}

picture bonjour "Bonjour, comment allez-vous ?"
picture chat "Le petit chat boit du lait."
