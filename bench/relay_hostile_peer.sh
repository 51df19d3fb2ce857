#!/usr/bin/env bash
# A hostile client against kestrova-relay, for real: a second network namespace joined to this one by a veth
# pair, with twelve addresses of its own. From ten of them it opens 1,100 anonymous computer WebSockets (random
# keys) and sends 30 messages of 4 MiB, while the relay runs with a server's usual open-file limit of 1024. From
# the other two it acts as 100 computers (random keys) that each ask for their own state as a watch which does not
# read its answers, and answer their own requests with replies of 4 MiB: 400 MiB the relay would hold if it let
# them in. Meanwhile:
#   - GET /health must answer within 1 s;
#   - a real kestrova-link must connect, and a watch request through the relay must be answered within 3 s;
#   - the relay's peak resident memory must stay under its budget for large messages (64 MiB) plus 48 MiB (its
#     idle size, buffers and the share of the messages arriving before the budget is asked);
#   - the relay must not spin: its CPU while the attacker holds its connections stays under 20 % of a core.
# Usage (as root): bench/relay_hostile_peer.sh [BUILD_DIR]. Needs iproute2, python3, curl, kestrova-relay and
# kestrova-link. Everything is removed again on exit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/process_helpers.sh
. "$here/process_helpers.sh"
build=${1:-$here/../build}
relay_bin=$build/src/kestrova-relay
link_bin=$build/src/kestrova-link
for b in "$relay_bin" "$link_bin"; do [ -x "$b" ] || { echo "missing $b (build kestrova-relay and kestrova-link)"; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root for the network namespace"; exit 1; }

ns=kl-relay-peer-$$
veth_host=klrh$$
veth_peer=klrp$$
net=10.213.78
relay_port=${KESTROVA_BENCH_PORT:-18760}
link_port=$((relay_port + 1))
key=HostileBenchKeyHostileBenchKeyHostileBench1  # the computer's key for this run (43 characters)
work=$(mktemp -d)
relay_pid="" link_pid=""
cleanup() {
  [ -n "$link_pid" ] && kill "$link_pid" 2>/dev/null || true
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$veth_host" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip link add "$veth_host" type veth peer name "$veth_peer"
ip link set "$veth_peer" netns "$ns"
ip addr add "$net.1/24" dev "$veth_host"
ip link set "$veth_host" up
for i in $(seq 2 13); do ip netns exec "$ns" ip addr add "$net.$i/24" dev "$veth_peer"; done
ip netns exec "$ns" ip link set "$veth_peer" up
ip netns exec "$ns" ip link set lo up

(ulimit -n 1024 && exec "$relay_bin" --listen "0.0.0.0:$relay_port") > "$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/relay.log" 2>/dev/null && break
  sleep 0.1
done
grep -q listening "$work/relay.log" || { cat "$work/relay.log"; exit 1; }

peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$relay_pid/status"; }
idle=$(( $(peak_kib) / 1024 ))
echo "== relay idle: peak resident memory $idle MiB"

cat > "$work/attacker.py" <<'PY'
import base64, os, socket, sys, threading, time

host, port, net = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sources = [f"{net}.{i}" for i in range(2, 12)]
alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

def new_key():
    return "".join(alphabet[b % 64] for b in os.urandom(43))

# A computer's WebSocket for `key` from `source`, upgraded.
def websocket(source, key=None, timeout=5):
    key = key or new_key()
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect((host, port))
    s.sendall((f"GET /m/{key}/connect?tz=UTC HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            raise EOFError
        answer += chunk
    if b" 101 " not in answer.split(b"\r\n")[0]:
        raise EOFError
    return s

def frame(payload):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | 127]) + n.to_bytes(8, "big") if n > 65535 else bytes([0x80 | 126]) + n.to_bytes(2, "big"))
    m = int.from_bytes(mask * (n // 4), "little")
    body = (int.from_bytes(payload, "little") ^ m).to_bytes(n, "little")
    return head + mask + body

held, refused = [], 0
for i in range(1100):
    try:
        held.append(websocket(sources[i % len(sources)]))
    except (OSError, EOFError):
        refused += 1
print(f"attacker: {len(held)} of 1100 computer WebSockets open, {refused} refused", flush=True)
message = frame(b'{"id":1,"b":"' + b"x" * (4 * 1024 * 1024 - 16) + b'"}')
accepted = 0
for s in held[-30:]:  # the newest: the oldest may have made room for later ones already
    try:
        s.settimeout(10)
        s.sendall(message)
        accepted += 1
    except OSError:
        pass  # the relay closed it part-way (a message over its limit)
print(f"attacker: 30 messages of 4 MiB sent, {accepted} taken in full by the relay's socket", flush=True)

def read_frame(s):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    head = exactly(2)
    n = head[1] & 0x7F
    if n == 126:
        n = int.from_bytes(exactly(2), "big")
    elif n == 127:
        n = int.from_bytes(exactly(8), "big")
    return exactly(n)

# Computers that answer themselves: each asks, as a watch that reads nothing (a tiny receive buffer), for its own
# state, and answers the request with 4 MiB.
big = {"sent": 0, "held": 0, "failed": 0}
lock = threading.Lock()
self_held = []
def self_answering(source):
    try:
        key = new_key()
        s = websocket(source, key, timeout=10)
        time.sleep(0.5)  # the relay has the computer in its switchboard
        w = socket.socket()
        w.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        w.bind((source, 0))
        w.settimeout(10)
        w.connect((host, port))
        w.sendall(f"GET /m/{key}/state HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        request = read_frame(s)
        rid = request.split(b'"id":', 1)[1].split(b",", 1)[0]
        reply = frame(b'{"id":' + rid + b',"b":"' + b"y" * (4 * 1024 * 1024 - 32) + b'"}')
        with lock:
            self_held.extend([s, w])
        s.settimeout(20)
        s.sendall(reply)
        with lock:
            big["sent"] += 1
    except socket.timeout:
        with lock:
            big["held"] += 1  # the relay does not read it: its share of memory is not free
    except (OSError, EOFError, IndexError):
        with lock:
            big["failed"] += 1

threads = [threading.Thread(target=self_answering, args=(f"{net}.{12 + i % 2}",)) for i in range(100)]
for t in threads:
    t.start()
    time.sleep(0.03)  # under the cap of unfinished connections per address
time.sleep(8)
print(f"attacker: 100 self-answering computers from 2 addresses: {big['sent']} replies of 4 MiB taken in full so far, "
      f"{big['held']} held back by the relay, {big['failed']} failed", flush=True)
open(sys.argv[4], "w").write("ready\n")
# Holds everything until the measurements are done.
deadline = time.monotonic() + 120
while time.monotonic() < deadline and not os.path.exists(sys.argv[5]):
    time.sleep(0.2)
alive = 0
for s in held:
    s.setblocking(False)
    try:
        alive += 1 if s.recv(65536) != b"" else 0
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
print(f"attacker: {alive} WebSockets still open at the end", flush=True)
for t in threads:
    t.join(timeout=1)
print(f"attacker: self-answering computers at the end: {big['sent']} replies taken in full, {big['held']} held back, "
      f"{big['failed']} failed", flush=True)
PY

echo "== attacker on $net.2-13 (another namespace) against the relay on $net.1:$relay_port (open-file limit 1024)"
ip netns exec "$ns" python3 "$work/attacker.py" "$net.1" "$relay_port" "$net" "$work/ready" "$work/done" &
attacker_pid=$!
for _ in $(seq 600); do [ -e "$work/ready" ] && break; sleep 0.1; done
[ -e "$work/ready" ] || { echo "the attacker never got ready"; exit 1; }

failed=0
ticks_before=$(ticks "$relay_pid")
sample_start=$(date +%s.%N)

health=$(curl -s -o /dev/null -m 5 -w "%{http_code} %{time_total}" "http://127.0.0.1:$relay_port/health" || echo "000 5")
echo "GET /health during the attack: status ${health% *}, ${health#* } s (limit 1 s)"
awk -v h="$health" 'BEGIN { split(h, f, " "); exit !(f[1] == 200 && f[2] < 1) }' || failed=1

start_demo_link "$link_bin" "$key" "$work" "http://127.0.0.1:$relay_port" "$link_port"
connected=""
answers_200 "http://127.0.0.1:$relay_port/m/$key/state" && connected=yes
watch=$(curl -s -o /dev/null -m 5 -w "%{http_code} %{time_total}" "http://127.0.0.1:$relay_port/m/$key/state" || echo "000 5")
echo "kestrova-link connected: ${connected:-no}; watch GET /state through the relay: status ${watch% *}, ${watch#* } s (limit 3 s)"
[ -n "$connected" ] || { failed=1; sed 's/^/  link: /' "$work/link.log" | tail -5; }
awk -v h="$watch" 'BEGIN { split(h, f, " "); exit !(f[1] == 200 && f[2] < 3) }' || failed=1

sleep 5
ticks_after=$(ticks "$relay_pid")
sample_end=$(date +%s.%N)
hz=$(getconf CLK_TCK)
cpu=$(awk -v a="$ticks_before" -v b="$ticks_after" -v s="$sample_start" -v e="$sample_end" -v hz="$hz" \
  'BEGIN { printf "%.1f", 100 * (b - a) / hz / (e - s) }')
echo "relay CPU while the attacker holds its connections: $cpu % of one core (limit 20 %)"
awk -v c="$cpu" 'BEGIN { exit !(c < 20) }' || failed=1

peak=$(( $(peak_kib) / 1024 ))
echo "relay peak resident memory: $peak MiB (limit 64 MiB budget + 48 MiB = 112 MiB; idle it was $idle MiB)"
[ "$peak" -lt 112 ] || failed=1
curl -s "http://127.0.0.1:$relay_port/metrics" | grep -E '^kestrova_relay_(connections|computers)' | sed 's/^/  /'

touch "$work/done"
wait "$attacker_pid" || true
[ "$failed" = 0 ] && echo "PASS" || echo "FAIL"
exit "$failed"
