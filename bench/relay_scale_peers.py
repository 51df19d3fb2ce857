"""Simulated computers and watches for bench/relay_scale.sh, and its report.

  relay_scale_peers.py computers PORTS FIRST COUNT MAX_DELAY OUT READY DONE
  relay_scale_peers.py watches PORTS COMPUTERS COUNT OUT READY DONE
  relay_scale_peers.py report MARKS OUT...

PORTS is the nodes' ports, comma-separated. Computer i has a key made from i, connects from 127.0.1.(1 + i // 100)
(the relay caps connections per address) to node i % 3, answers every request after a random delay of up to
MAX_DELAY seconds (as a long poll would), pings every 25 s like the agent, and when sent away (close 1001) or
dropped connects again after the agent's jittered back-off, to another node (as a load balancer that asks /readyz
would send it). Watch j asks for the state of one computer (spread evenly over them and the nodes), from
127.0.2.(1 + j // 100), one long poll after another on one kept-alive connection to a node of its own (opened a few
at a time, as the relay caps unfinished connections per address); it moves to another node once its node
stops being ready (each watch process asks every node's /readyz once a second), and after an error waits half a
second to a second before asking again. Every request is recorded with its times and its answer (or that none
came); the report reads the records.
Standard library only.
"""

import asyncio
import base64
import json
import os
import random
import socket
import struct
import sys
import time

FIRST_RETRY, LONGEST_RETRY = 1.0, 30.0  # the agent's back-off
PING_EVERY = 25.0
ANSWER_LIMIT = 45.0  # longer than the relay's reply deadline (30 s): past it a request counts as never answered


def computer_key(i):
    return ("ScaleBenchComputer" + format(i, "08d") + "x" * 43)[:43]


def home_node(i):
    return i % 3


def watched(j, computers, watches):
    """The computer watch j asks: spread evenly, and over all three nodes."""
    step = computers // watches
    return j * computers // watches + (j % 3 if step >= 3 and step % 3 == 0 else 0)


# ---- WebSocket frames (the client masks; the server does not) ----

def frame(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    if n:
        words = int.from_bytes(payload, "little") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "little")
        payload = words.to_bytes(n, "little")
    return head + mask + payload


async def read_frame(reader):
    head = await reader.readexactly(2)
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    return head[0] & 0x0F, await reader.readexactly(n)


async def open_from(source, port):
    sock = socket.socket()
    sock.setblocking(False)
    sock.bind((source, 0))
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    return await asyncio.open_connection(sock=sock)


# ---- Computers ----

class Computers:
    def __init__(self, ports, first, count, max_delay):
        self.ports = ports
        self.first, self.count = first, count
        self.max_delay = max_delay
        self.connected = 0
        self.handshakes = asyncio.Semaphore(48)  # under the relay's cap of unfinished connections per address
        self.stopping = False
        self.moves = []  # [time, from node, to node, attempts, seconds since sent away]
        self.refused = {}  # status line -> count
        self.requests = 0
        self.replies_lost = 0  # answered on a connection that had closed meanwhile
        self.drops = 0  # connections that ended without a close frame
        self.pad = "x" * 900  # about the size of a small project's state

    async def upgrade(self, i, node):
        async with self.handshakes:
            reader, writer = await open_from(f"127.0.1.{1 + i // 100}", self.ports[node])
            writer.write((f"GET /m/{computer_key(i)}/connect?tz=Europe/Berlin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\n"
                          "Sec-WebSocket-Version: 13\r\nUser-Agent: Kestrova Link/0.1.0\r\n\r\n").encode())
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 20)
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")
        if " 101 " not in status + " ":
            writer.close()
            raise ConnectionRefusedError(status)
        return reader, writer

    async def answer(self, writer, request_id, since):
        await asyncio.sleep(random.uniform(0.05, self.max_delay))
        if writer.is_closing():
            self.replies_lost += 1
            return
        body = json.dumps({"since": since + 1, "playing": True, "pad": self.pad}, separators=(",", ":"))
        writer.write(frame(1, json.dumps({"id": request_id, "b": body}, separators=(",", ":")).encode()))

    async def session(self, reader, writer):
        """Serves one connection; True when the relay sent the computer away."""
        pinger = asyncio.create_task(self.ping(writer))
        try:
            while True:
                opcode, payload = await read_frame(reader)
                if opcode == 1:
                    request = json.loads(payload)
                    self.requests += 1
                    target = request.get("p", "")
                    since = int(target.split("since=")[1].split("&")[0]) if "since=" in target else 0
                    asyncio.create_task(self.answer(writer, request["id"], since))
                elif opcode == 9:
                    writer.write(frame(10, payload))
                elif opcode == 8:
                    code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0
                    if not writer.is_closing():
                        writer.write(frame(8, payload[:2]))
                    return code == 1001
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            self.drops += 0 if self.stopping else 1
            return False
        finally:
            pinger.cancel()
            writer.close()

    async def ping(self, writer):
        await asyncio.sleep(random.uniform(0, PING_EVERY))
        while not writer.is_closing():
            writer.write(frame(1, b'{"ping":1}'))
            await asyncio.sleep(PING_EVERY)

    async def run_one(self, i, ready):
        node, retry, attempts = home_node(i), FIRST_RETRY, 0
        left = None  # (node, time) of the last connection that ended
        while not self.stopping:
            try:
                reader, writer = await self.upgrade(i, node)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
                reason = str(e).split("\r")[0][:60] or type(e).__name__
                self.refused[reason] = self.refused.get(reason, 0) + 1
                attempts += 1
                await asyncio.sleep(retry * random.uniform(0.5, 1.0))
                retry = min(2 * retry, LONGEST_RETRY)
                if left is not None:
                    node = random.choice([n for n in range(len(self.ports)) if n != left[0]])
                continue
            if left is None:
                self.connected += 1
                if self.connected == self.count:
                    ready.set()
            else:
                self.moves.append([time.time(), left[0], node, attempts, time.time() - left[1], i])
            retry, attempts = FIRST_RETRY, 0
            sent_away = await self.session(reader, writer)
            if self.stopping:
                return
            left = (node, time.time())
            # The agent waits half to all of its back-off; a load balancer then picks a node that is ready.
            await asyncio.sleep(retry * random.uniform(0.5, 1.0))
            retry = min(2 * retry, LONGEST_RETRY)
            if sent_away:
                node = random.choice([n for n in range(len(self.ports)) if n != left[0]])

    def summary(self):
        return {"connected": self.connected, "moves": self.moves, "refused": self.refused,
                "requests": self.requests, "replies_lost": self.replies_lost, "drops": self.drops}


async def computers_main(ports, first, count, max_delay, out, ready_path, done_path):
    c = Computers(ports, first, count, max_delay)
    ready = asyncio.Event()
    tasks = [asyncio.create_task(c.run_one(i, ready)) for i in range(first, first + count)]
    started = time.monotonic()
    while not ready.is_set():
        await asyncio.sleep(0.2)
        if time.monotonic() - started > 600:
            sys.exit(f"only {c.connected} of {count} computers connected in 600 s: {c.refused}")
    open(ready_path, "w").write(f"{c.connected}\n")
    while not os.path.exists(done_path):
        await asyncio.sleep(0.2)
    c.stopping = True
    json.dump(c.summary(), open(out, "w"))
    for t in tasks:
        t.cancel()


# ---- Watches ----

async def http_get(reader, writer, target, timeout):
    writer.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())

    async def read():
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode(errors="replace").split("\r\n")
        status = int(lines[0].split(" ")[1])
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        return status, await reader.readexactly(length)

    return await asyncio.wait_for(read(), timeout)


class Watches:
    def __init__(self, ports, computers, count):
        self.ports, self.computers, self.count = ports, computers, count
        self.ready = [True] * len(ports)
        self.unready_since = [None] * len(ports)
        self.stopping = False
        self.records = []  # [watch, start, end, status (0: no answer), node, what]
        self.answered_once = 0
        # New connections are opened a few at a time: the relay refuses an address with too many unfinished ones.
        self.opening = asyncio.Semaphore(8)
        self.first_answer = asyncio.Event()

    async def readiness(self):
        while not self.stopping:
            for n, port in enumerate(self.ports):
                try:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)
                    status, _ = await http_get(reader, writer, "/readyz", 2)
                    writer.close()
                    ok = status == 200
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
                    ok = False
                if self.ready[n] and not ok:
                    self.unready_since[n] = time.time()
                self.ready[n] = ok
            await asyncio.sleep(1)

    async def run_one(self, j):
        computer = watched(j, self.computers, self.count)
        key = computer_key(computer)
        preferred = random.Random(j).randrange(len(self.ports))
        source = f"127.0.2.{1 + j // 100}"
        reader = writer = None
        node, since, answered = None, 0, False
        while not self.stopping:
            wanted = preferred if self.ready[preferred] else next(
                (n for n in range(len(self.ports)) if self.ready[n]), preferred)
            if writer is not None and wanted != node:
                writer.close()
                writer = None
            start = time.time()
            reused = writer is not None
            try:
                if writer is None:
                    node = wanted
                    async with self.opening:
                        reader, writer = await open_from(source, self.ports[node])
                        await asyncio.sleep(0.005)
                status, body = await http_get(reader, writer, f"/m/{key}/state?since={since}&wait=12", ANSWER_LIMIT)
            except asyncio.TimeoutError:
                self.records.append([j, start, time.time(), 0, node, "no answer in 45 s"])
                writer.close()
                writer = None
                continue
            except (OSError, asyncio.IncompleteReadError, ValueError, IndexError) as e:
                what = ("closed on a kept-alive connection before any answer" if reused
                        else f"a new connection failed: {type(e).__name__}")
                self.records.append([j, start, time.time(), 0, node, what])
                if writer is not None:
                    writer.close()
                writer = None
                await asyncio.sleep(random.uniform(0.5, 1.0))
                continue
            if status == 200:
                self.records.append([j, start, time.time(), 200, node, ""])
                since = json.loads(body).get("since", since)
                if not answered:
                    answered = True
                    self.answered_once += 1
                    if self.answered_once == self.count:
                        self.first_answer.set()
            else:
                try:
                    what = json.loads(body).get("error", "")
                except ValueError:
                    what = body[:60].decode(errors="replace")
                self.records.append([j, start, time.time(), status, node, what])
                await asyncio.sleep(random.uniform(0.5, 1.0))
        if writer is not None:
            writer.close()


async def watches_main(ports, computers, count, out, ready_path, done_path):
    w = Watches(ports, computers, count)
    monitor = asyncio.create_task(w.readiness())
    tasks = [asyncio.create_task(w.run_one(j)) for j in range(count)]
    try:
        await asyncio.wait_for(w.first_answer.wait(), 300)
    except asyncio.TimeoutError:
        sys.exit(f"only {w.answered_once} of {count} watches had an answer in 300 s")
    open(ready_path, "w").write("ready\n")
    while not os.path.exists(done_path):
        await asyncio.sleep(0.2)
    w.stopping = True  # each watch ends after its request in flight is answered
    await asyncio.wait(tasks, timeout=ANSWER_LIMIT + 5)
    monitor.cancel()
    unfinished = sum(1 for t in tasks if not t.done())
    json.dump({"records": w.records, "unfinished": unfinished, "unready_since": w.unready_since,
               "computers": computers, "count": count}, open(out, "w"))


# ---- Report ----

def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def report(marks_path, outputs):
    marks = dict(line.split("=", 1) for line in open(marks_path).read().split())
    steady = (float(marks["steady_start"]), float(marks["steady_end"]))
    drain_start, drain_end = float(marks["drain_start"]), float(marks["drain_end"])
    drained = int(marks["drained_node"])
    computers = {"moves": [], "refused": {}, "requests": 0, "replies_lost": 0, "drops": 0}
    watches = None
    for path in outputs:
        data = json.load(open(path))
        if "records" in data:
            watches = data
            continue
        computers["moves"] += data["moves"]
        computers["requests"] += data["requests"]
        computers["replies_lost"] += data["replies_lost"]
        computers["drops"] += data["drops"]
        for k, v in data["refused"].items():
            computers["refused"][k] = computers["refused"].get(k, 0) + v
    records = watches["records"]

    def by_status(rs):
        counts = {}
        for r in rs:
            label = "no answer (" + r[5] + ")" if r[3] == 0 else str(r[3]) + (" " + r[5] if r[5] else "")
            counts[label] = counts.get(label, 0) + 1
        return ", ".join(f"{v} x {k}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))

    in_steady = [r for r in records if steady[0] <= r[1] < steady[1]]
    seconds = steady[1] - steady[0]
    print(f"  watch requests started in the steady {seconds:.0f} s: {len(in_steady)} "
          f"({len(in_steady) / seconds:.0f}/s): {by_status(in_steady)}")
    after = [r for r in records if r[1] >= drain_start]
    print(f"  watch requests started from the SIGTERM to the end of the run: {len(after)}: {by_status(after)}")
    lost = [r for r in records if r[3] == 0]
    print(f"  watch requests with no HTTP answer in the whole run: {len(lost)} of {len(records)}; "
          f"watches still waiting at the end: {watches['unfinished']}")
    for r in lost:
        print(f"    watch {r[0]} on node {r[4] + 1}, {r[1] - steady[0]:+.2f} s from the steady start, after "
              f"{r[2] - r[1]:.2f} s: {r[5]}")

    moves = sorted(m for m in computers["moves"] if m[0] >= drain_start)
    to = {}
    for m in moves:
        to[m[2]] = to.get(m[2], 0) + 1
    if moves:
        per_second = {}
        for m in moves:
            second = int(m[0] - drain_start)
            per_second[second] = per_second.get(second, 0) + 1
        busiest = max(per_second.items(), key=lambda kv: kv[1])
        drain_seconds = int(marks["drain_seconds"])
        within = [c for second, c in per_second.items() if second < drain_seconds]
        late = sum(c for second, c in per_second.items() if second >= drain_seconds)
        span = moves[-1][0] - moves[0][0]
        print(f"  computers that moved off node {drained + 1}: {len(moves)} (to " +
              ", ".join(f"node {n + 1}: {c}" for n, c in sorted(to.items())) + f"); reconnections from "
              f"{moves[0][0] - drain_start:.1f} s to {moves[-1][0] - drain_start:.1f} s after the SIGTERM "
              f"(node gone after {drain_end - drain_start:.1f} s); largest number in one second: {busiest[1]} "
              f"(second {busiest[0]}), {len(moves) / max(span, 1):.0f}/s on average over the spread")
        last = max(per_second)
        print("  reconnections in each second after the SIGTERM: " +
              " ".join(str(per_second.get(second, 0)) for second in range(last + 1)))
        # When the relay closed them (as the computers read it), apart from when they came back: a busy machine
        # delays the computers' own back-off and reconnection, not the relay's pacing.
        closed = {}
        for m in moves:
            second = int(m[0] - m[4] - drain_start)
            closed[second] = closed.get(second, 0) + 1
        print("  sent away (close 1001 read) in each second: " +
              " ".join(str(closed.get(second, 0)) for second in range(max(closed) + 1)))
        print(f"  within the drain time ({drain_seconds} s): {sum(within)} reconnections, at most {max(within, default=0)} "
              f"in one second ({sum(within) / drain_seconds:.0f}/s if even); after it: {late} (computers that had a "
              f"request in flight at every step of the drain are sent away only once the drain time is over)")
        away = [m[4] for m in moves]
        print(f"  time from close to reconnected: p50 {percentile(away, 50):.2f} s, p99 {percentile(away, 99):.2f} s, "
              f"max {max(away):.2f} s; reconnections that needed more than one attempt: "
              f"{sum(1 for m in moves if m[3] > 0)}")
    else:
        print("  no computer moved")
    if computers["refused"]:
        print("  refused connection attempts: " + ", ".join(f"{v} x {k}" for k, v in computers["refused"].items()))
    print(f"  computers: {computers['requests']} requests received, {computers['replies_lost']} replies not sent "
          f"(their connection closed first), {computers['drops']} connections lost without a close frame")

    # What a watch sees while its computer moves: its answers from the SIGTERM on, and the longest time between
    # two of its 200 answers (the user's wait; a long poll itself takes up to the computers' delay).
    moved = {m[5] for m in moves}
    count, total = watches["count"], watches["computers"]
    per_watch = {}
    for r in records:
        per_watch.setdefault(r[0], []).append(r)
    groups = {True: [], False: []}  # computer moved -> [(errors, statuses, longest gap)]
    for j, rs in per_watch.items():
        rs.sort(key=lambda r: r[1])
        last_ok, longest, errors = None, 0.0, []
        for r in rs:
            if r[2] >= drain_start and r[3] != 200:
                errors.append(r)
            if r[3] == 200:
                if last_ok is not None and r[2] >= drain_start:
                    longest = max(longest, r[2] - last_ok)
                last_ok = r[2]
        groups[watched(j, total, count) in moved].append((errors, longest))
    # Watches that were on the drained node: when they asked another node first.
    switched, stayed_on = [], 0
    for j, rs in per_watch.items():
        before = [r for r in rs if r[1] < drain_start]
        if not before or before[-1][4] != drained:
            continue
        elsewhere = [r for r in rs if r[1] >= drain_start and r[4] != drained]
        if elsewhere:
            switched.append(elsewhere[0][1] - drain_start)
        else:
            stayed_on += 1
    if switched or stayed_on:
        print(f"  watches on node {drained + 1} at the SIGTERM: {len(switched) + stayed_on}; {len(switched)} moved to "
              f"another node, their first request there p50 {percentile(switched, 50):.2f} s, max "
              f"{max(switched, default=float('nan')):.2f} s after the SIGTERM (the watch asks every node's /readyz "
              f"once a second)")
    for moved_flag, label in ((True, "whose computer moved"), (False, "whose computer stayed")):
        group = groups[moved_flag]
        if not group:
            continue
        errors = [r for e, _ in group for r in e]
        gaps = [g for _, g in group]
        print(f"  watches {label}: {len(group)}; {sum(1 for e, _ in group if e)} of them got an error answer "
              f"({by_status(errors) or 'none'}); longest time between two 200 answers of one watch: "
              f"p50 {percentile(gaps, 50):.2f} s, p99 {percentile(gaps, 99):.2f} s, max {max(gaps):.2f} s")
    return 1 if lost or watches["unfinished"] else 0


def main():
    role, args = sys.argv[1], sys.argv[2:]
    if role == "report":
        sys.exit(report(args[0], args[1:]))
    ports = [int(p) for p in args[0].split(",")]
    if role == "computers":
        first, count, max_delay = int(args[1]), int(args[2]), float(args[3])
        asyncio.run(computers_main(ports, first, count, max_delay, *args[4:7]))
    elif role == "watches":
        asyncio.run(watches_main(ports, int(args[1]), int(args[2]), *args[3:6]))
    else:
        sys.exit(f"unknown role {role}")


if __name__ == "__main__":
    main()
