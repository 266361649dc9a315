#!/usr/bin/env bash
# Remakes yes_clips.wav (the one-second "yes" clips listed in yes_clips.txt, one after another) and
# pink_gap.wav (2 s of quiet pink noise) from the shared speech data. Needs opusdec and sox.
#   tests/data/engine/make_stream_clips.sh [DATA_ROOT]   (default ../shared/data beside the checkout)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=${1:-"$here/../../../../shared/data"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clips=()
while read -r id _; do
  case "$id" in ''|'#'*) continue ;; esac
  opusdec --quiet --rate 16000 "$data/speech/audio/speech_commands_test/$id.opus" "$work/$id.decoded.wav"
  # Every clip exactly one second, so the test finds clip k at k seconds.
  sox -V1 "$work/$id.decoded.wav" -r 16000 -c 1 -b 16 "$work/$id.wav" pad 0 1 trim 0 1
  clips+=("$work/$id.wav")
done < "$here/yes_clips.txt"
sox "${clips[@]}" "$here/yes_clips.wav"
sox -R -n -r 16000 -c 1 -b 16 "$here/pink_gap.wav" synth 2 pinknoise vol 0.01
