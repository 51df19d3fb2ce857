#!/bin/sh
# Time from joining a real Ardour's Mackie Control surface to a full /project, with the tracks taken from the
# surface (no reader for Ardour), beside the time to the surface coming online (the handshake: the floor, which
# the DAW's own answers bound). Runs headless Ardour on the JACK server that JACK_DEFAULT_SERVER names.
#
#   bench/ardour_project_time.sh BUILD_DIR [TRACKS...]      e.g. bench/ardour_project_time.sh build 12 64
set -eu
build=${1:?usage: $0 BUILD_DIR [TRACKS...]}
shift
[ $# -gt 0 ] || set -- 12 64
here=$(cd "$(dirname "$0")/.." && pwd)
program="$build/src/kestrova-link"
script="$here/tests/data/ardour/session.lua"
scratch=$(mktemp -d)
trap 'kill $link $ardour 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$scratch"' EXIT
link=; ardour=

now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc; }
get() { curl -s --max-time 5 "localhost:$port$1" || true; }

for tracks in "$@"; do
  home="$scratch/home-$tracks"
  mkdir -p "$home"
  # The session, made beforehand so that its making is not timed.
  HOME=$home KESTROVA_ARDOUR_DIR="$scratch/s$tracks" KESTROVA_ARDOUR_NAME=bench KESTROVA_ARDOUR_TRACKS=$tracks \
    KESTROVA_ARDOUR_MAKE_ONLY=1 ardour7-lua "$script" >/dev/null 2>&1 </dev/null

  HOME=$home KESTROVA_PORT=0 KESTROVA_MIDI=jack "$program" --no-gui >"$scratch/link.out" 2>&1 &
  link=$!
  until port=$(sed -n 's/.*watch server on [^ ]*:\([0-9]*\).*/\1/p' "$scratch/link.out") && [ -n "$port" ]; do
    sleep 0.1
  done

  # Its questions come on a pipe that stays open while it runs.
  rm -f "$scratch/in"; mkfifo "$scratch/in"; exec 3<>"$scratch/in"
  HOME=$home KESTROVA_ARDOUR_DIR="$scratch/s$tracks" KESTROVA_ARDOUR_NAME=bench \
    ardour7-lua "$script" <"$scratch/in" >/dev/null 2>&1 &
  ardour=$!
  until jack_lsp 2>/dev/null | grep -q 'mackie control out'; do sleep 0.05; done
  ours_in=$(jack_lsp | grep '^Kestrova.*:Kestrova$' | tail -1)
  ours_out=$(jack_lsp | grep '^Kestrova.*:Kestrova$' | head -1)
  jack_connect "$ours_out" ':mackie control in' && jack_connect ':mackie control out' "$ours_in"
  joined=$(now)

  until get /state | grep -q '"online":true'; do sleep 0.05; done
  online=$(now)
  until [ "$(get /project | grep -o '"n":' | wc -l)" -ge "$tracks" ]; do sleep 0.1; done
  full=$(now)
  echo "$tracks tracks: online $(seconds "$joined" "$online") s after joining (floor); full /project" \
    "$(seconds "$joined" "$full") s after joining; ratio $(echo "scale=1; ($full - $joined) / ($online - $joined)" | bc)"

  echo quit >&3
  kill $link 2>/dev/null || true
  wait $link $ardour 2>/dev/null || true
  exec 3>&-
  link=; ardour=
  sleep 2
done
