#!/usr/bin/env bash
# The Ardour reader's steady CPU while Ardour plays, beside the same loop with no reader, and what the reader's
# OSC link costs Ardour itself (Ardour's own CPU in the two runs: Ardour alone is the floor). Starts a private
# dummy JACK server and a headless Ardour (ardour7-lua) playing a copy of the test session (12 tracks), or holding
# still a session of TRACKS tracks made for the run by the tests' session script (too many to play on a small
# machine), with its OSC server on, in a scratch HOME; stops both at the end.
#
#   bench/ardour_live_cost.sh BUILD_DIR [SECONDS] [TRACKS]
set -euo pipefail
build=${1:?build folder}
seconds=${2:-30}
tracks=${3:-}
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
# The tests' stand-in JACK library, when built, keeps Ardour's threads from garbling each other's JACK requests
# (Ardour loses its JACK client now and then without it, more often with many tracks).
serial="$build/tests/support/jack_serial/lib"
if [ -e "$serial/libjack.so.0" ]; then
  export LD_LIBRARY_PATH="$serial${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
elif [ -n "$tracks" ]; then
  echo "note: no stand-in JACK library in $build (a tests build has it); Ardour may lose its JACK client"
fi
if [ -n "$tracks" ]; then
  # The tests' session script makes the session (named tracks, markers, the surface and the OSC server on) in one
  # run, as the tests do, then opens it and waits for questions on its input, held open here until the end.
  export KESTROVA_ARDOUR_DIR="$scratch/wide" KESTROVA_ARDOUR_NAME=wide KESTROVA_ARDOUR_TRACKS=$tracks
  KESTROVA_ARDOUR_MAKE_ONLY=1 timeout 900 ardour7-lua "$here/../tests/data/ardour/session.lua" >"$scratch/make.log" 2>&1 ||
    { echo "Ardour could not make the session:"; tail -20 "$scratch/make.log"; exit 1; }
  mkfifo "$scratch/questions"
  exec 9<>"$scratch/questions"
  ardour7-lua "$here/../tests/data/ardour/session.lua" <"$scratch/questions" >"$scratch/ardour.log" 2>&1 &
  ready='^@@ ready'
else
  mkdir -p "$scratch/twelve"
  sed 's|<Protocol name="Open Sound Control (OSC)" active="0"[^>]*/>|<Protocol name="Open Sound Control (OSC)" active="1"/>|' \
    "$here/../tests/data/ardour/twelve.ardour" >"$scratch/twelve/twelve.ardour"
  ardour7-lua "$here/ardour_play.lua" "$scratch/twelve" twelve >"$scratch/ardour.log" 2>&1 &
  ready='^playing'
fi
ardour_pid=$!
pids+=("$ardour_pid")
# A big session takes Ardour minutes to make and open on a small machine.
for _ in $(seq 1200); do grep -Eq "$ready" "$scratch/ardour.log" && break; sleep 0.5; done
grep -Eq "$ready" "$scratch/ardour.log" || {
  echo "Ardour did not start:"
  tail -20 "$scratch/ardour.log"
  exit 1
}

# Ardour's user and system time so far, in clock ticks.
ardour_ticks() { awk '{ print $14 + $15 }' "/proc/$ardour_pid/stat"; }
hz=$(getconf CLK_TCK)

# The first seconds of a reader's run are its start (finding Ardour, the first strip list): Ardour's cost is
# counted from then on, in both runs alike.
settle=5
measure() {
  /usr/bin/time -f "%U %S %M" -o "$scratch/time" "$bench" "$((seconds + settle))" "$@" >"$scratch/out" 2>&1 &
  local timed=$!
  sleep "$settle"
  local before
  before=$(ardour_ticks)
  wait "$timed" || {
    cat "$scratch/out"
    exit 1
  }
  local after
  after=$(ardour_ticks)
  read -r user sys rss <"$scratch/time"
  echo "$user $sys $rss $((after - before))"
}
read -r fu fs frss fa < <(measure --no-reader)
read -r ru rs rrss ra < <(measure)
cat "$scratch/out"
awk -v fu="$fu" -v fs="$fs" -v ru="$ru" -v rs="$rs" -v s="$seconds" -v settle="$settle" -v frss="$frss" -v rrss="$rrss" \
  -v fa="$fa" -v ra="$ra" -v hz="$hz" 'BEGIN {
  floor = (fu + fs) / (s + settle) * 1000; reader = (ru + rs) / (s + settle) * 1000
  printf "loop alone (floor): %.2f ms CPU per second, %d KiB peak\n", floor, frss
  printf "with the reader:    %.2f ms CPU per second, %d KiB peak; ratio %.2f, the reader costs %.2f ms per second (%.3f%% of a core)\n",
    reader, rrss, (floor > 0 ? reader / floor : 0), reader - floor, (reader - floor) / 10
  alone = fa / hz / s * 1000; followed = ra / hz / s * 1000
  printf "Ardour, no reader (floor):     %.1f ms CPU per second\n", alone
  printf "Ardour, the reader following:  %.1f ms CPU per second; ratio %.2f, %.2f ms per second more (%.2f%% of a core)\n",
    followed, (alone > 0 ? followed / alone : 0), followed - alone, (followed - alone) / 10
}'
