#!/usr/bin/env bash
# The Ardour reader's steady CPU while Ardour plays, beside the same loop with no reader. Starts a private dummy
# JACK server and a headless Ardour (ardour7-lua) playing a copy of the test session with its OSC server on, in
# a scratch HOME; stops both at the end.
#
#   bench/ardour_live_cost.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build folder}
seconds=${2:-30}
bench="$build/bench/bench_ardour_live"
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
export HOME="$scratch/home" JACK_DEFAULT_SERVER="kestrova-bench-$$"
mkdir -p "$HOME"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

jackd --no-realtime -t 20000 -d dummy -r 48000 -p 1024 >"$scratch/jackd.log" 2>&1 &
pids+=($!)
sleep 2
mkdir -p "$scratch/twelve"
sed 's|<Protocol name="Open Sound Control (OSC)" active="0"[^>]*/>|<Protocol name="Open Sound Control (OSC)" active="1"/>|' \
  "$here/../tests/data/ardour/twelve.ardour" >"$scratch/twelve/twelve.ardour"
ardour7-lua "$here/ardour_play.lua" "$scratch/twelve" twelve >"$scratch/ardour.log" 2>&1 &
pids+=($!)
for _ in $(seq 60); do grep -q playing "$scratch/ardour.log" && break; sleep 0.5; done
grep -q playing "$scratch/ardour.log" || { echo "Ardour did not start; see $scratch/ardour.log"; exit 1; }

measure() {
  /usr/bin/time -f "%U %S %M" -o "$scratch/time" "$bench" "$seconds" "$@" >"$scratch/out" 2>&1 || {
    cat "$scratch/out"
    exit 1
  }
  read -r user sys rss <"$scratch/time"
  echo "$user $sys $rss"
}
read -r fu fs frss < <(measure --no-reader)
read -r ru rs rrss < <(measure)
cat "$scratch/out"
awk -v fu="$fu" -v fs="$fs" -v ru="$ru" -v rs="$rs" -v s="$seconds" -v frss="$frss" -v rrss="$rrss" 'BEGIN {
  floor = (fu + fs) / s * 1000; reader = (ru + rs) / s * 1000
  printf "loop alone (floor): %.2f ms CPU per second, %d KiB peak\n", floor, frss
  printf "with the reader:    %.2f ms CPU per second, %d KiB peak; ratio %.2f, the reader costs %.2f ms per second (%.3f%% of a core)\n",
    reader, rrss, (floor > 0 ? reader / floor : 0), reader - floor, (reader - floor) / 10
}'
