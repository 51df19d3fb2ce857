#!/usr/bin/env bash
# A peer on another machine against the watch server, for real: a second network namespace joined to this one by a
# veth pair on a private /30. From there, 2,000 connections send a request head they never finish, while a keyed
# watch on the same address long-polls; a change must still reach the watch within 50 ms, and is shown beside the
# same change reaching the same watch before the flood (the floor). Then a loopback POST
# that carries another site's Origin must get the 401 refusal.
# Usage (as root): bench/server_hostile_peer.sh [BUILD_DIR]. Needs iproute2, python3, curl and bench_server_host.
# Everything is removed again on exit; the server runs with a desktop's usual open-file limit of 1024.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
host_bin=$build/bench/bench_server_host
[ -x "$host_bin" ] || { echo "missing $host_bin (make bench)"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for the network namespace"; exit 1; }

ns=kl-peer-$$
veth_host=klh$$
veth_peer=klp$$
host_address=10.213.77.1
peer_address=10.213.77.2
port=${KESTROVA_BENCH_PORT:-18740}
key=benchbenchbenchbenchbenchbenchbenchbench123  # the benchmark world's key
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$veth_host" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip link add "$veth_host" type veth peer name "$veth_peer"
ip link set "$veth_peer" netns "$ns"
ip addr add "$host_address/30" dev "$veth_host"
ip link set "$veth_host" up
ip netns exec "$ns" ip addr add "$peer_address/30" dev "$veth_peer"
ip netns exec "$ns" ip link set "$veth_peer" up
ip netns exec "$ns" ip link set lo up

(ulimit -n 1024 && exec "$host_bin" "$port" 120) > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/server.log" 2>/dev/null && break
  sleep 0.1
done

cat > "$work/peer.py" <<'EOF'
import json, socket, sys, time

host, port, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def request(sock, target, method="GET"):
    sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: {host}:{port}\r\nx-kestrova-key: {key}\r\n\r\n".encode())

def reply(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
    while len(body) < length:
        body += sock.recv(65536)
    return head.split(b"\r\n")[0].decode(), json.loads(body[:length])

def change_reaches_watch(watch, version, command, rid):
    """A long poll parked on `watch`, then a command on a fresh connection: ms until the poll's reply."""
    request(watch, f"/state?since={version}&wait=12")
    time.sleep(0.2)
    other = socket.create_connection((host, port))
    start = time.monotonic()
    request(other, f"/do?c={command}&rid={rid}", "POST")
    status, answer = reply(watch, 12)
    elapsed = (time.monotonic() - start) * 1000
    reply(other, 5)
    return status, answer, elapsed

watch = socket.create_connection((host, port))
request(watch, "/state")
status, state = reply(watch, 5)
print(f"watch before the flood: {status}, version {state['v']}")
# The floor: the same change reaching the same watch with no flood.
_, state, quiet = change_reaches_watch(watch, state["v"], "play", "hostile-quiet")
print(f"without the flood: the change reached the watch's long poll {quiet:.1f} ms after it was sent")

flood = []
for _ in range(2000):
    s = socket.create_connection((host, port))
    s.sendall(b"GET /state HTTP/1.1\r\nHost: x\r\n")  # never finished
    flood.append(s)
time.sleep(0.5)
still = 0
for s in flood:
    s.setblocking(False)
    try:
        still += 1 if s.recv(1) else 0
    except BlockingIOError:
        still += 1
    except OSError:
        pass
print(f"flood: 2000 unfinished heads sent from this address, {still} still open on the server's side")

# The same change (stopping again) from a fresh connection of the watch made during the flood.
status, answer, elapsed = change_reaches_watch(watch, state["v"], "stop", "hostile-flood")
print(f"watch's long poll after the change: {status}, version {answer['v']}, playing {answer['playing']}, "
      f"{elapsed:.1f} ms after the change was sent; {elapsed / max(quiet, 0.001):.1f}x the same change without the "
      f"flood ({quiet:.1f} ms); target: within 50 ms")
sys.exit(0 if elapsed <= 50 and not answer["playing"] else 1)
EOF

echo "== a peer on another machine ($peer_address) against the server on $host_address:$port (open-file limit 1024)"
ip netns exec "$ns" python3 "$work/peer.py" "$host_address" "$port" "$key"

echo "== a web page's POST on loopback (Origin of another site), then the same from a local tool"
curl -s -i -X POST -H "Origin: https://attacker.example" "http://127.0.0.1:$port/do?c=record" | head -1
curl -s -o /dev/null -w "%{http_code}\n" -X POST "http://127.0.0.1:$port/do?c=stop"
