#!/usr/bin/env bash
# Memory per idle computer connection on one kestrova-relay node (plain WebSockets, no TLS), beside the floor: a
# one-thread Asio server (bench_idle_socket_floor) holding the same sockets, each with one pending read, after the
# same upgrade.
# A client in a separate process (the sockets of both ends would not fit one process's descriptors) opens COUNT
# computer WebSockets from 127.0.1.1, 127.0.1.2, ... (100 from each: the relay caps connections per address), each
# with a key of its own; each sends one keep-alive message, as a computer does every 25 s, and then stays idle.
# The server's resident memory (VmRSS) is read before and after; the kernel's socket memory on the server's side
# (ss -m: received, queued and reserved bytes; and the size of the kernel's TCP socket object) is reported beside
# it, as it is not in VmRSS.
# Usage: bench/relay_idle_memory.sh [BUILD_DIR] [COUNT]   (defaults: build, 10000). Needs python3 and ss
# (iproute2); raises the open-file limit up to the hard one, which must allow COUNT plus a few hundred.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
count=${2:-10000}
relay_bin=$build/src/kestrova-relay
floor_bin=$build/bench/bench_idle_socket_floor
[ -x "$relay_bin" ] || { echo "missing $relay_bin (build kestrova-relay)"; exit 1; }
[ -x "$floor_bin" ] || { echo "missing $floor_bin (build the bench_idle_socket_floor target)"; exit 1; }
command -v ss >/dev/null || { echo "ss is not installed (iproute2)"; exit 1; }
files=$((count + 512))
[ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge "$files" ] || {
  echo "the open-file hard limit ($(ulimit -Hn)) is below the $files this needs"
  exit 1
}
ulimit -n "$files"
work=$(mktemp -d)
server_pid="" client_pid=""
stop_server() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  server_pid="" client_pid=""
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/computers.py" <<'PY'
# Opens the computers' WebSockets one after another and holds them until told to stop.
import base64, os, socket, sys, time

port, count, ready, done = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

def frame(payload):
    mask = os.urandom(4)
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

held = []
for i in range(count):
    key = "".join(alphabet[b % 64] for b in os.urandom(43))
    s = socket.socket()
    s.bind((f"127.0.1.{1 + i // 100}", 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall((f"GET /m/{key}/connect?tz=Europe/Berlin HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\n"
               "Sec-WebSocket-Version: 13\r\nUser-Agent: Kestrova Link/0.1.0\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(f"connection {i} closed during the upgrade")
        answer += chunk
    if b" 101 " not in answer.split(b"\r\n")[0]:
        sys.exit(f"connection {i} refused: {answer.splitlines()[0].decode(errors='replace')}")
    s.sendall(frame(b'{"ping":1}'))
    held.append(s)
open(ready, "w").write("ready\n")
deadline = time.monotonic() + 300
while time.monotonic() < deadline and not os.path.exists(done):
    time.sleep(0.1)
PY

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# Bytes the kernel holds in the buffers of the server's established sockets: received, queued to send, and reserved.
socket_bytes() {
  ss -tmnH state established "( sport = :$1 )" | grep -o 'skmem:([^)]*)' |
    sed -n 's/skmem:(r\([0-9]*\),rb[0-9]*,t[0-9]*,tb[0-9]*,f\([0-9]*\),w\([0-9]*\),o\([0-9]*\).*/\1 \2 \3 \4/p' |
    awk '{s += $1 + $2 + $3 + $4} END {print s + 0}'
}
# The kernel's own object for each TCP socket (readable as root only).
tcp_object=$(awk '$1 == "TCP" {print $4}' /proc/slabinfo 2>/dev/null || true)

# measure NAME: starts the server (its command follows), opens the computers, prints one line and leaves
# "rss_bytes_per_connection kernel_bytes_per_connection" in $work/NAME.
measure() {
  local name=$1 port before after kernel
  shift
  "$@" > "$work/$name.log" 2>&1 &
  server_pid=$!
  port=""
  for _ in $(seq 500); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/$name.log" | head -1)
    [ -n "$port" ] && break
    sleep 0.01
  done
  [ -n "$port" ] || { echo "$name did not start:"; cat "$work/$name.log"; exit 1; }
  sleep 0.5
  before=$(rss_kib "$server_pid")
  rm -f "$work/ready" "$work/done"
  python3 "$work/computers.py" "$port" "$count" "$work/ready" "$work/done" &
  client_pid=$!
  for _ in $(seq 1200); do
    [ -e "$work/ready" ] && break
    kill -0 "$client_pid" 2>/dev/null || { echo "the client against $name failed"; exit 1; }
    sleep 0.1
  done
  [ -e "$work/ready" ] || { echo "the client against $name never finished"; exit 1; }
  sleep 2  # the last keep-alives are read
  after=$(rss_kib "$server_pid")
  kernel=$(socket_bytes "$port")
  if [ "$name" = relay ]; then
    held=$(curl -s -m 5 "http://127.0.0.1:$port/health" | sed -n 's/.*"computers":\([0-9]*\).*/\1/p')
    [ "$held" = "$count" ] || { echo "the relay holds ${held:-no} computers, not $count"; exit 1; }
  fi
  touch "$work/done"
  awk -v n="$count" -v b="$before" -v a="$after" -v k="$kernel" -v name="$name" 'BEGIN {
    printf "  %-5s resident %.1f MiB idle, %.1f MiB holding them: %.0f bytes per connection; kernel socket memory %.0f bytes per connection\n",
      name, b / 1024, a / 1024, (a - b) * 1024 / n, k / n
  }'
  awk -v n="$count" -v b="$before" -v a="$after" -v k="$kernel" 'BEGIN { print (a - b) * 1024 / n, k / n }' \
    > "$work/$name"
  stop_server
}

echo "$count idle computer WebSockets (plain, no TLS) on one node"
measure relay "$relay_bin" --listen 127.0.0.1:0
measure floor "$floor_bin" 0
read -r relay_bytes relay_kernel < "$work/relay"
read -r floor_bytes _ < "$work/floor"
awk -v r="$relay_bytes" -v f="$floor_bytes" -v k="$relay_kernel" 'BEGIN {
  printf "  relay: %.0f bytes (%.2f KiB) per idle connection, %.1fx the floor'"'"'s %.0f bytes; target 8 KiB: %s\n",
    r, r / 1024, (f > 0 ? r / f : 0), f, (r <= 8192 ? "met" : "NOT met")
  printf "  kernel socket memory beside it: %.0f bytes of buffers per connection on the relay'"'"'s side", k
}'
if [ -n "$tcp_object" ]; then echo ", and a TCP socket object of $tcp_object bytes (slabinfo)"; else echo; fi
