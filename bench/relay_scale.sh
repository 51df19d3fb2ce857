#!/usr/bin/env bash
# Three kestrova-relay nodes on one Redis, on loopback, holding COMPUTERS idle computers (simulated, spread over the
# nodes) while WATCHES watches long-poll across them; beside them a real kestrova-link --demo connected to node 1.
# Measured:
#   - each node's resident memory per computer it holds (VmRSS before the computers and after), and again with the
#     watches polling, beside the floor: a one-thread Asio server (bench_idle_socket_floor, when built) holding as
#     many of the same computers as one node, measured first and alone;
#   - GET /state from the real program through node 1 (which holds it) and through node 2 (so over Redis to node
#     1), beside the same request straight to the program, in the same run: wrk, one request at a time, in
#     alternating rounds (medians of the rounds' p50 and p99), while everything else runs;
#   - each node's CPU (and Redis's and the program's) in a steady stretch, and per relayed request;
#   - then node 3 drains (SIGTERM): its computers are sent away over the drain time and connect again to the other
#     nodes; every watch request must get an HTTP answer (the counts by status), and the report says how the
#     reconnections spread (the number in each second, the largest within the drain time and after it) and what a
#     watch sees while its computer moves.
# The computers and watches are Python asyncio programs (bench/relay_scale_peers.py, standard library only): a
# computer answers each request after a random delay of up to MAX_DELAY seconds, as a long poll would, and when
# sent away (close 1001) waits the agent's jittered back-off and connects to another node, as a load balancer
# asking /readyz would send it; a watch moves to another node once its node is no longer ready.
# Usage: bench/relay_scale.sh [BUILD_DIR] [COMPUTERS] [WATCHES] [DRAIN_SECONDS] [STEADY_SECONDS] [MAX_DELAY]
#        (defaults: build, 10000, 1000, 30, 20, 3). Needs python3, wrk, curl and redis-server; raises the open-file
# limit up to the hard one, which must allow COMPUTERS plus WATCHES plus a few hundred. Everything runs on free
# loopback ports (computers from 127.0.1.x, watches from 127.0.2.x, 100 from each address: the relay caps
# connections per address) and stops by itself. Exits 1 when a watch request got no HTTP answer.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/process_helpers.sh
. "$here/process_helpers.sh"
build=${1:-$here/../build}
computers=${2:-10000}
watches=${3:-1000}
drain=${4:-30}
steady=${5:-20}
max_delay=${6:-3}
relay_bin=$build/src/kestrova-relay
link_bin=$build/src/kestrova-link
peers=$here/relay_scale_peers.py
for b in "$relay_bin" "$link_bin"; do [ -x "$b" ] || { echo "missing $b (build kestrova-relay and kestrova-link)"; exit 1; }; done
for tool in python3 wrk curl redis-server redis-cli; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps --bench)"; exit 1; }
done
if [ "$computers" -lt 3 ] || [ "$watches" -lt 1 ] || [ "$watches" -gt "$computers" ]; then
  echo "needs at least 3 computers, and from 1 watch to one per computer"
  exit 1
fi
files=$((computers + watches + 512))
[ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge "$files" ] || {
  echo "the open-file hard limit ($(ulimit -Hn)) is below the $files this needs"
  exit 1
}
ulimit -n "$files"
key=ScaleBenchLinkKeyScaleBenchLinkKeyScaleBen  # the real program's key (43 characters)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
held() { curl -s -m 5 "http://127.0.0.1:$1/health" | sed -n 's/.*"computers":\([0-9]*\).*/\1/p'; }
metric() { curl -s -m 5 "http://127.0.0.1:$1/metrics" | awk -v name="kestrova_relay_$2" '$1 == name {print $2}'; }
relayed_total() { metric "$1" requests_relayed_total; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
hz=$(getconf CLK_TCK)

# The floor, first and alone: a one-thread Asio server holding as many of the same computers as one node will
# (its upgrade, one pending read each), when the bench_idle_socket_floor target is built.
floor_bin=$build/bench/bench_idle_socket_floor
floor_bytes=0
if [ -x "$floor_bin" ]; then
  "$floor_bin" 0 > "$work/floor.log" 2>&1 &
  floor_pid=$!
  pids+=("$floor_pid")
  floor_port=$(wait_for "$work/floor.log" 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p')
  sleep 0.5
  floor_before=$(rss_kib "$floor_pid")
  floor_count=$((computers / 3))
  python3 "$peers" computers "$floor_port,$floor_port,$floor_port" 0 "$floor_count" "$max_delay" \
    "$work/floor.json" "$work/floor.ready" "$work/floor.done" > "$work/floor-computers.log" 2>&1 &
  floor_client=$!
  pids+=("$floor_client")
  until [ -e "$work/floor.ready" ]; do
    kill -0 "$floor_client" 2>/dev/null || { echo "the computers failed on the floor:"; cat "$work/floor-computers.log"; exit 1; }
    sleep 0.2
  done
  sleep 3
  floor_bytes=$(awk -v b="$floor_before" -v a="$(rss_kib "$floor_pid")" -v n="$floor_count" \
    'BEGIN { printf "%.0f", (a - b) * 1024 / n }')
  touch "$work/floor.done"
  wait "$floor_client" || true
  kill "$floor_pid"
  wait "$floor_pid" 2>/dev/null || true
fi

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" > "$work/redis.log" 2>&1 &
redis_pid=$!
pids+=("$redis_pid")
for _ in $(seq 200); do redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break; sleep 0.05; done
python3 -c 'import secrets; print(secrets.token_urlsafe(48))' > "$work/secret"

node_pid=() node_port=()
for n in 0 1 2; do
  "$relay_bin" --listen 127.0.0.1:0 --redis "127.0.0.1:$redis_port" --cluster-secret-file "$work/secret" \
    --drain-time "$drain" > "$work/node$n.log" 2>&1 &
  node_pid[n]=$!
  pids+=("${node_pid[n]}")
  node_port[n]=$(wait_for "$work/node$n.log" 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p')
done
ports=$(IFS=,; echo "${node_port[*]}")

start_demo_link "$link_bin" "$key" "$work" "http://127.0.0.1:${node_port[0]}"
pids+=("$link_pid")
link_port=$(wait_for "$work/link.log" 's/.*watch server on [^ ,]*:\([0-9][0-9]*\).*/\1/p')
direct=http://127.0.0.1:$link_port/state
relayed=http://127.0.0.1:${node_port[1]}/m/$key/state
same_node=http://127.0.0.1:${node_port[0]}/m/$key/state
answers_200 "$relayed" || { echo "node 2 never reached the demo on node 1"; exit 1; }

echo "3 relay nodes on one Redis; $computers computers, $watches watches (answers after up to ${max_delay} s)," \
  "a real kestrova-link --demo on node 1; drain time ${drain} s; $(nproc) cores, load average $(load)"
sleep 1
declare -a rss_idle
for n in 0 1 2; do rss_idle[n]=$(rss_kib "${node_pid[n]}"); done

# The computers, in two processes from 2,000 on (a process's share of the work stays small).
parts=1
[ "$computers" -ge 2000 ] && parts=2
started=$(now)
computer_pids=()
for p in $(seq 0 $((parts - 1))); do
  first=$((computers * p / parts))
  count=$((computers * (p + 1) / parts - first))
  python3 "$peers" computers "$ports" "$first" "$count" "$max_delay" "$work/computers$p.json" \
    "$work/computers$p.ready" "$work/computers.done" > "$work/computers$p.log" 2>&1 &
  computer_pids[p]=$!
  pids+=($!)
done
for p in $(seq 0 $((parts - 1))); do
  until [ -e "$work/computers$p.ready" ]; do
    kill -0 "${computer_pids[p]}" 2>/dev/null || { echo "the computers failed:"; cat "$work/computers$p.log"; exit 1; }
    sleep 0.2
  done
done
connect_seconds=$(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
sleep 3  # the first keep-alives are read
declare -a count_held rss_held
total_held=0
for n in 0 1 2; do
  count_held[n]=$(held "${node_port[n]}")
  rss_held[n]=$(rss_kib "${node_pid[n]}")
  total_held=$((total_held + count_held[n]))
done
echo "== $computers computers connected in $connect_seconds s"
for n in 0 1 2; do
  awk -v n="$((n + 1))" -v c="${count_held[n]}" -v b="${rss_idle[n]}" -v a="${rss_held[n]}" -v f="$floor_bytes" 'BEGIN {
    r = (a - b) * 1024 / (c > 0 ? c : 1)
    printf "  node %d: %d computers; resident %.1f MiB idle, %.1f MiB holding them: %.0f bytes per computer", n, c,
      b / 1024, a / 1024, r
    if (f > 0) printf ", %.1fx the floor", r / f
    printf "\n" }'
done
if [ "$floor_bytes" -gt 0 ]; then
  echo "  floor: $floor_bytes bytes per connection (a one-thread Asio server holding $((computers / 3)) of them alone, first)"
else
  echo "  (no floor: build the bench_idle_socket_floor target into $build to measure one beside)"
fi
[ "$total_held" = $((computers + 1)) ] || { echo "the nodes hold $total_held computers, not $((computers + 1))"; exit 1; }

python3 "$peers" watches "$ports" "$computers" "$watches" "$work/watches.json" "$work/watches.ready" "$work/watches.done" \
  > "$work/watches.log" 2>&1 &
watches_pid=$!
pids+=("$watches_pid")
for _ in $(seq 1500); do
  [ -e "$work/watches.ready" ] && break
  kill -0 "$watches_pid" 2>/dev/null || { echo "the watches failed:"; cat "$work/watches.log"; exit 1; }
  sleep 0.2
done
[ -e "$work/watches.ready" ] || { echo "the watches never all had an answer"; exit 1; }
sleep 2

cat > "$work/latency.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("%d %d %.0f %.0f\n", summary.requests, e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
LUA
# One wrk run of 2 s, one request at a time: "requests errors p50 p99" appended to $work/PHASE-KIND.
latency_run() { wrk -t1 -c1 -d2s -s "$work/latency.lua" "$3" | tail -1 >> "$work/$1-$2"; }
# Straight to the program, through node 1 (which holds it) and through node 2 (over Redis to node 1); which goes
# first alternates.
latency_round() {
  if [ $(($1 % 2)) = 1 ]; then
    latency_run "$2" direct "$direct"
    latency_run "$2" node1 "$same_node"
    latency_run "$2" node2 "$relayed"
  else
    latency_run "$2" node2 "$relayed"
    latency_run "$2" node1 "$same_node"
    latency_run "$2" direct "$direct"
  fi
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
latency_line() {
  local file=$work/$1-$2
  awk -v label="$3" -v p50="$(awk '{print $3}' "$file" | median)" -v p99="$(awk '{print $4}' "$file" | median)" \
    -v d50="${4:-0}" -v d99="${5:-0}" -v rounds="$(wc -l < "$file")" '{ n += $1; e += $2 } END {
    printf "  GET /state %-30s p50 %6d us, p99 %6d us (%d requests, %d errors)", label, p50, p99, n, e
    if (d50 > 0) printf ": p50 %.2fx, p99 %.2fx the direct", p50 / d50, p99 / d99
    else printf ", medians of %d rounds", rounds
    printf "\n" }' "$file"
}
latency_summary() {
  local d50 d99
  d50=$(awk '{print $3}' "$work/$1-direct" | median)
  d99=$(awk '{print $4}' "$work/$1-direct" | median)
  latency_line "$1" direct "straight to the program:"
  latency_line "$1" node1 "through node 1 (holds it):" "$d50" "$d99"
  latency_line "$1" node2 "through node 2 (over Redis):" "$d50" "$d99"
}

# ---- Steady: everything held, the watches polling ----
declare -a t0 t1 relayed0 relayed1
for n in 0 1 2; do t0[n]=$(ticks "${node_pid[n]}"); relayed0[n]=$(relayed_total "${node_port[n]}"); done
redis0=$(ticks "$redis_pid")
link0=$(ticks "$link_pid")
steady_start=$(now)
echo "steady_start=$steady_start" > "$work/marks"
round=0
while awk -v s="$steady_start" -v t="$(now)" -v d="$steady" 'BEGIN { exit !(t - s < d) }'; do
  round=$((round + 1))
  latency_round "$round" steady
done
steady_end=$(now)
echo "steady_end=$steady_end" >> "$work/marks"
for n in 0 1 2; do t1[n]=$(ticks "${node_pid[n]}"); relayed1[n]=$(relayed_total "${node_port[n]}"); done
redis1=$(ticks "$redis_pid")
link1=$(ticks "$link_pid")
elapsed=$(awk -v a="$steady_start" -v b="$steady_end" 'BEGIN { print b - a }')
echo "== steady, $(printf '%.0f' "$elapsed") s with the watches polling (load average $(load))"
all_ticks=$((redis1 - redis0))
all_relayed=0
for n in 0 1 2; do
  all_ticks=$((all_ticks + t1[n] - t0[n]))
  all_relayed=$((all_relayed + relayed1[n] - relayed0[n]))
  awk -v n="$((n + 1))" -v t="$((t1[n] - t0[n]))" -v r="$((relayed1[n] - relayed0[n]))" -v e="$elapsed" -v hz="$hz" \
    -v rss="$(rss_kib "${node_pid[n]}")" -v c="${count_held[n]}" -v b="${rss_idle[n]}" 'BEGIN {
    printf "  node %d: CPU %.1f %% of one core; %d relayed requests answered here (%.0f/s, the latency rounds included); resident %.1f MiB (%.0f bytes per computer with the watches)\n",
      n, 100 * t / hz / e, r, r / e, rss / 1024, (rss - b) * 1024 / c }'
done
awk -v r="$((redis1 - redis0))" -v l="$((link1 - link0))" -v all="$all_ticks" -v n="$all_relayed" -v e="$elapsed" \
  -v hz="$hz" 'BEGIN {
  printf "  Redis: CPU %.1f %% of one core; kestrova-link (the latency rounds): %.1f %%\n", 100 * r / hz / e, 100 * l / hz / e
  printf "  the three nodes and Redis together: %.0f us of CPU per relayed request (%d requests)\n",
    1e6 * all / hz / (n > 0 ? n : 1), n }'
latency_summary steady

# ---- Node 3 drains ----
drain_start=$(now)
echo "drain_start=$drain_start" >> "$work/marks"
echo "drained_node=2" >> "$work/marks"
echo "drain_seconds=$drain" >> "$work/marks"
for n in 0 1; do t0[n]=$(ticks "${node_pid[n]}"); relayed0[n]=$(relayed_total "${node_port[n]}"); done
drained_t0=$(ticks "${node_pid[2]}")
drained_t1=$drained_t0
kill -TERM "${node_pid[2]}"
round=0
stuck=0
limit=$((drain + 60))
while kill -0 "${node_pid[2]}" 2>/dev/null; do
  if awk -v s="$drain_start" -v t="$(now)" -v d="$limit" 'BEGIN { exit !(t - s > d) }'; then
    echo "FAIL: node 3 did not stop within $limit s; stopped at once now"
    stuck=1
    kill -INT "${node_pid[2]}"
    break
  fi
  drained_t1=$(ticks "${node_pid[2]}")
  round=$((round + 1))
  latency_round "$round" drain
done
wait "${node_pid[2]}" 2>/dev/null && drained_status=0 || drained_status=$?
drain_end=$(now)
echo "drain_end=$drain_end" >> "$work/marks"
sleep 5  # the last computers are back
settle_end=$(now)
for n in 0 1; do t1[n]=$(ticks "${node_pid[n]}"); relayed1[n]=$(relayed_total "${node_port[n]}"); done
elapsed=$(awk -v a="$drain_start" -v b="$settle_end" 'BEGIN { print b - a }')
echo "== node 3 drained: SIGTERM, stopped after $(awk -v a="$drain_start" -v b="$drain_end" \
  'BEGIN { printf "%.1f", b - a }') s (exit status $drained_status), then 5 s more (load average $(load))"
for n in 0 1; do
  c=$(held "${node_port[n]}")
  awk -v n="$((n + 1))" -v t="$((t1[n] - t0[n]))" -v r="$((relayed1[n] - relayed0[n]))" -v e="$elapsed" -v hz="$hz" \
    -v rss="$(rss_kib "${node_pid[n]}")" -v c="$c" -v b="${rss_idle[n]}" 'BEGIN {
    printf "  node %d: now %d computers, resident %.1f MiB (%.0f bytes per computer); CPU %.1f %% of one core; %d relayed requests answered here\n",
      n, c, rss / 1024, (rss - b) * 1024 / c, 100 * t / hz / e, r }'
done
awk -v t="$((drained_t1 - drained_t0))" -v a="$drain_start" -v b="$drain_end" -v hz="$hz" 'BEGIN {
  printf "  node 3 while it drained: CPU %.1f %% of one core\n", 100 * t / hz / (b - a) }'
latency_summary drain
for n in 0 1; do
  echo "  node $((n + 1)) in all: $(metric "${node_port[n]}" connections_refused_total) connections refused," \
    "$(metric "${node_port[n]}" errors_absent_total) requests for a computer not connected," \
    "$(metric "${node_port[n]}" errors_timeout_total) timed out"
done

# The watches stop first (each after its request in flight is answered), then the computers.
touch "$work/watches.done"
wait "$watches_pid" || true
touch "$work/computers.done"
for p in $(seq 0 $((parts - 1))); do
  for _ in $(seq 100); do [ -s "$work/computers$p.json" ] && break; sleep 0.1; done
done
echo "== requests and moves"
python3 "$peers" report "$work/marks" "$work/watches.json" "$work"/computers*.json && result=0 || result=1
if [ "$result" = 0 ]; then echo "every watch request got an HTTP answer"; else echo "FAIL: a watch request got no HTTP answer"; fi
[ "$stuck" = 0 ] || result=1
exit "$result"
