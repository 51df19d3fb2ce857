#!/usr/bin/env bash
# GET /state round trip through the relay beside the direct one, with the real programs: kestrova-link --demo (its
# simulated DAW) connected to kestrova-relay (one node, in memory), and wrk sending one request at a time on one
# kept-alive connection. Direct and relayed runs alternate in short rounds (which goes first alternates too), so
# both see the same machine; the medians of the rounds' p50 and p99 are compared. Beside the latency, the CPU
# time each program spent per request (from /proc), which a busy machine disturbs less. The peer, measured in the
# same rounds: nginx (one worker) as a reverse proxy in front of the same program, kept-alive both ways, which pays
# the same extra process and hops as the relay and nothing more.
# Usage: bench/relay_latency.sh [BUILD_DIR] [ROUNDS] [SECONDS_PER_RUN]   (defaults: build, 10, 2)
# Needs wrk and nginx (scripts/install-deps --bench). Everything runs on loopback, on free ports, and stops by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/process_helpers.sh
. "$here/process_helpers.sh"
build=${1:-$here/../build}
rounds=${2:-10}
seconds=${3:-2}
relay_bin=$build/src/kestrova-relay
link_bin=$build/src/kestrova-link
for b in "$relay_bin" "$link_bin"; do [ -x "$b" ] || { echo "missing $b (build kestrova-relay and kestrova-link)"; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps --bench)"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/install-deps --bench)"; exit 1; }
key=LatencyBenchKeyLatencyBenchKeyLatencyBench  # the computer's key for this run (43 characters)
work=$(mktemp -d)
relay_pid="" link_pid="" nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$link_pid" ] && kill "$link_pid" 2>/dev/null || true
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$relay_bin" --listen 127.0.0.1:0 > "$work/relay.log" 2>&1 &
relay_pid=$!
relay_port=$(wait_for "$work/relay.log" 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p')

start_demo_link "$link_bin" "$key" "$work" "http://127.0.0.1:$relay_port"
link_port=$(wait_for "$work/link.log" 's/.*watch server on [^ ,]*:\([0-9][0-9]*\).*/\1/p')
direct=http://127.0.0.1:$link_port/state
relayed=http://127.0.0.1:$relay_port/m/$key/state
answers_200 "$relayed" || { echo "the relay never reached the demo"; exit 1; }

nginx_port=$(free_port)
mkdir -p "$work/tmp"
sed -e "s|@ROOT@|$work|g" -e "s|@PORT@|$nginx_port|g" -e "s|@UPSTREAM@|$link_port|g" "$here/nginx/proxy.conf.in" \
  > "$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" > "$work/nginx.log" 2>&1 &
nginx_pid=$!
proxied=http://127.0.0.1:$nginx_port/state
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$proxied")" = 200 ] && break
  sleep 0.1
done
[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$proxied")" = 200 ] || { echo "nginx did not proxy:"; cat "$work/nginx.log"; exit 1; }
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)  # the one worker does the proxying; the master only waits

cat > "$work/latency.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("%d %d %.0f %.0f\n", summary.requests, e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
LUA
# One run: "requests errors p50 p99 relay_ticks link_ticks nginx_ticks" appended to the file of its kind.
run() {
  local r0 l0 n0 line
  r0=$(ticks "$relay_pid")
  l0=$(ticks "$link_pid")
  n0=$(ticks "$nginx_worker")
  line=$(wrk -t1 -c1 -d"${seconds}s" -s "$work/latency.lua" "$2" | tail -1)
  echo "$line $(($(ticks "$relay_pid") - r0)) $(($(ticks "$link_pid") - l0)) $(($(ticks "$nginx_worker") - n0))" \
    >> "$work/$1"
}
echo "GET /state, one request at a time: $rounds rounds of ${seconds} s each direct, through the relay and through nginx"
wrk -t1 -c1 -d1s "$direct" > /dev/null  # warm-up
wrk -t1 -c1 -d1s "$relayed" > /dev/null
wrk -t1 -c1 -d1s "$proxied" > /dev/null
for i in $(seq "$rounds"); do
  if [ $((i % 2)) = 1 ]; then
    run direct "$direct"
    run relayed "$relayed"
    run nginx "$proxied"
  else
    run nginx "$proxied"
    run relayed "$relayed"
    run direct "$direct"
  fi
done

hz=$(getconf CLK_TCK)
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
summary() {
  local p50 p99 requests errors cpu_relay cpu_link cpu_nginx
  p50=$(awk '{print $3}' "$work/$1" | median)
  p99=$(awk '{print $4}' "$work/$1" | median)
  requests=$(awk '{s += $1} END {print s}' "$work/$1")
  errors=$(awk '{s += $2} END {print s}' "$work/$1")
  cpu_relay=$(awk -v hz="$hz" '{t += $5; n += $1} END {printf "%.1f", 1e6 * t / hz / n}' "$work/$1")
  cpu_link=$(awk -v hz="$hz" '{t += $6; n += $1} END {printf "%.1f", 1e6 * t / hz / n}' "$work/$1")
  cpu_nginx=$(awk -v hz="$hz" '{t += $7; n += $1} END {printf "%.1f", 1e6 * t / hz / n}' "$work/$1")
  printf "  %-8s p50 %6s us, p99 %6s us (medians of the rounds); %s requests, %s errors; CPU per request: relay %s us, link %s us, nginx %s us\n" \
    "$1" "$p50" "$p99" "$requests" "$errors" "$cpu_relay" "$cpu_link" "$cpu_nginx"
  echo "$p50 $p99 $cpu_relay $cpu_link $cpu_nginx" > "$work/$1.summary"
}
summary direct
summary relayed
summary nginx
read -r d50 d99 _ dl _ < "$work/direct.summary"
read -r r50 r99 rr rl _ < "$work/relayed.summary"
read -r n50 n99 _ nl nn < "$work/nginx.summary"
awk -v d50="$d50" -v d99="$d99" -v r50="$r50" -v r99="$r99" -v dl="$dl" -v rr="$rr" -v rl="$rl" \
  -v n50="$n50" -v n99="$n99" -v nl="$nl" -v nn="$nn" 'BEGIN {
  printf "  relayed  p50 %.2fx, p99 %.2fx the direct request; CPU per request %.2fx the direct (relay and link together)\n",
    r50 / d50, r99 / d99, (rr + rl) / dl
  printf "  nginx    p50 %.2fx, p99 %.2fx the direct request (the peer: a plain reverse proxy on the same path)\n",
    n50 / d50, n99 / d99
  printf "  relayed  p50 %.2fx nginx; CPU per request: relay %.2fx the nginx worker, link %.2fx behind nginx\n",
    r50 / n50, rr / nn, rl / nl }'
