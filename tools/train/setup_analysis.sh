#!/usr/bin/env bash
# What making the analysis model's data needs beside requirements-train.txt: the speech synthesisers,
# real codecs (Opus, MP3, AAC, Vorbis, Speex, Codec 2, G.722, G.726, GSM, µ-law, A-law through ffmpeg;
# libopus itself for its packet-loss concealment) and the word list.
# Training only: never part of the module's, the tools' or CI's set-up. Safe to run again.
set -euo pipefail
PACKAGES=(espeak-ng flite wamerican ffmpeg sox libsox-fmt-all)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
python3 -m pip install -q -r "$(dirname "$0")/../../requirements-train.txt"
