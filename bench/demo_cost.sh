#!/usr/bin/env bash
# What the built-in demo costs while it plays: CPU share of one core and resident memory of kestrova-link --demo
# with a watch long-polling /state and a level stream open, beside the same program sitting idle (the floor);
# and the time from exec to the first /state reply, beside the time to exec the program for --version.
# Usage: bench/demo_cost.sh [BUILD_DIR] [SECONDS]. Runs on loopback on free ports and stops by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${2:-20}
bin=$build/src/kestrova-link
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -x "$bin" ] || { echo "missing $bin (build the kestrova-link target)"; exit 1; }
tick=$(getconf CLK_TCK)
# The program keeps its key in a scratch home, never the user's.
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data KESTROVA_MIDI=none
unset DISPLAY WAYLAND_DISPLAY

now_ms() { date +%s%3N; }

# Every wait is bounded: a program that never comes up ends the run with what it said.
fail() {
  echo "demo_cost: $1"
  cat "$2"
  exit 1
}
# The port a demo started with KESTROVA_PORT=0 (a free one) names in its start-up line.
port_of() {
  for _ in $(seq 2000); do
    found=$(sed -n 's/.*watch server on [^ ,]*:\([0-9][0-9]*\).*/\1/p' "$1" | head -1)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.005
  done
  return 1
}
first_reply() {
  for _ in $(seq 2000); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/state" && return 0
    sleep 0.002
  done
  return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Start-up: exec to first /state reply, five times; the floor is exec to exit of --version.
startups=()
floors=()
for i in 1 2 3 4 5; do
  t0=$(now_ms)
  "$bin" --version >/dev/null
  floors+=($(($(now_ms) - t0)))
  t0=$(now_ms)
  KESTROVA_PORT=0 "$bin" --demo >"$work/start.log" 2>&1 &
  p=$!
  port=$(port_of "$work/start.log") || fail "the demo did not start" "$work/start.log"
  first_reply "$port" || fail "the demo did not answer /state" "$work/start.log"
  startups+=($(($(now_ms) - t0)))
  kill $p; wait $p 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# Idle floor, then playing with a long poll and a level stream.
KESTROVA_PORT=0 "$bin" --demo >"$work/run.log" 2>&1 &
p=$!
pids+=($p)
port=$(port_of "$work/run.log") || fail "the demo did not start" "$work/run.log"
first_reply "$port" || fail "the demo did not answer /state" "$work/run.log"
sleep 2
c0=$(cpu_ticks $p)
sleep "$seconds"
idle=$(($(cpu_ticks $p) - c0))

curl -s -o /dev/null --max-time 5 -X POST "http://127.0.0.1:$port/do?c=play"
curl -sN "http://127.0.0.1:$port/levels" >/dev/null &
pids+=($!)
(
  v=0
  end=$((SECONDS + seconds + 5))
  while [ $SECONDS -lt $end ]; do
    v=$(curl -s --max-time 15 "http://127.0.0.1:$port/state?since=$v&wait=12" | sed -n 's/^{"v":\([0-9]*\).*/\1/p')
    v=${v:-0}
  done
) &
pids+=($!)
sleep 2
c0=$(cpu_ticks $p)
sleep "$seconds"
busy=$(($(cpu_ticks $p) - c0))
rss=$(awk '/VmHWM/ {print $2}' "/proc/$p/status")

awk -v i="$idle" -v b="$busy" -v s="$seconds" -v t="$tick" -v r="$rss" \
  -v su="$(median "${startups[@]}")" -v fl="$(median "${floors[@]}")" 'BEGIN {
  printf "CPU, one core:    playing with a long poll and a level stream %.2f%%   idle %.2f%%   (%.1fx idle)\n",
         100 * b / t / s, 100 * i / t / s, (i > 0 ? b / i : 0)
  printf "resident memory:  peak %.1f MiB\n", r / 1024
  printf "start-up:         exec to first /state reply %d ms (median of 5)   exec of --version %d ms   (%.1fx)\n",
         su, fl, (fl > 0 ? su / fl : 0)
}'
