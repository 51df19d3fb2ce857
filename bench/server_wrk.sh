#!/usr/bin/env bash
# Keep-alive GET /state throughput: the watch server against nginx (one worker) serving a file of the same size,
# and against the floor: a one-thread epoll server that writes a fixed reply of that size (bench_epoll_floor).
# Usage: bench/server_wrk.sh [BUILD_DIR] [SECONDS]. Needs wrk and nginx (scripts/install-deps --bench).
# With KESTROVA_BENCH_BEFORE=path/to/an/older/bench_server_host, that build is measured in the same run too.
# Everything runs on loopback and stops by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${2:-10}
host_bin=$build/bench/bench_server_host
server_port=${KESTROVA_BENCH_PORT:-18733}
nginx_port=${KESTROVA_BENCH_NGINX_PORT:-18734}
floor_port=$((server_port + 2))
before_port=$((server_port + 3))
floor_bin=$build/bench/bench_epoll_floor
before_bin=${KESTROVA_BENCH_BEFORE:-}
work=$(mktemp -d)
host_pid=""
nginx_pid=""
floor_pid=""
before_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null || true
  [ -n "$before_pid" ] && kill "$before_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

[ -x "$host_bin" ] || { echo "missing $host_bin (build the bench_server_host target)"; exit 1; }
[ -x "$floor_bin" ] || { echo "missing $floor_bin (build the bench_epoll_floor target)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps --bench)"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

"$host_bin" "$server_port" $((seconds * 6 + 30)) > "$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 50); do
  grep -q listening "$work/host.log" 2>/dev/null && break
  sleep 0.1
done
if [ -n "$before_bin" ]; then
  "$before_bin" "$before_port" $((seconds * 6 + 30)) > "$work/before.log" 2>&1 &
  before_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$work/before.log" 2>/dev/null && break
    sleep 0.1
  done
fi

# The file nginx serves is the state document the watch server answers with right now.
mkdir -p "$work/www" "$work/tmp"
curl -s "http://127.0.0.1:$server_port/state" > "$work/www/state.json"
size=$(stat -c %s "$work/www/state.json")
sed -e "s|@ROOT@|$work|g" -e "s|@PORT@|$nginx_port|g" "$here/nginx/nginx.conf.in" > "$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" > "$work/nginx.log" 2>&1 &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/state" && break
  sleep 0.1
done
"$floor_bin" "$floor_port" "$work/www/state.json" $((seconds * 6 + 30)) > "$work/floor.log" 2>&1 &
floor_pid=$!
for _ in $(seq 50); do
  grep -q listening "$work/floor.log" 2>/dev/null && break
  sleep 0.1
done

# CPU time a process has used, in clock ticks (user + system): a per-request cost that other load on the
# machine does not distort the way it distorts requests per second.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
[ -n "$nginx_worker" ] || nginx_worker=$nginx_pid
ticks_per_second=$(getconf CLK_TCK)

echo "state document: $size bytes; wrk: 1 thread, 64 connections, ${seconds}s each"
declare -A rate
run() {
  local name=$1 url=$2 pid=$3
  local before after out rps requests
  before=$(cpu_ticks "$pid")
  out=$(wrk -t1 -c64 -d"${seconds}s" --latency "$url")
  after=$(cpu_ticks "$pid")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  rate[$name]=$rps
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$name: $rps requests/s, p50 $(awk '/ 50%/ {print $2}' <<<"$out"), p99 $(awk '/ 99%/ {print $2}' <<<"$out"), \
$(awk -v t=$((after - before)) -v n="$requests" -v hz="$ticks_per_second" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}') us of CPU per request"
}
run "floor" "http://127.0.0.1:$floor_port/state" "$floor_pid"
run "nginx" "http://127.0.0.1:$nginx_port/state" "$nginx_worker"
[ -n "$before_pid" ] && run "before" "http://127.0.0.1:$before_port/state" "$before_pid"
run "watch server" "http://127.0.0.1:$server_port/state" "$host_pid"
[ -n "$before_pid" ] && run "before again" "http://127.0.0.1:$before_port/state" "$before_pid"
run "watch server again" "http://127.0.0.1:$server_port/state" "$host_pid"
for name in "before" "before again" "watch server" "watch server again"; do
  [ -n "${rate[$name]:-}" ] || continue
  awk -v n="$name" -v r="${rate[$name]}" -v g="${rate[nginx]}" -v f="${rate[floor]}" \
    'BEGIN {printf "%s: %.2fx nginx, %.2fx the floor\n", n, r / g, r / f}'
done
