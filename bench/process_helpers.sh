# Shell helpers the benchmarks share; sourced, not run.

# A bounded wait (10 s) for a line in a log; prints the first captured group of the sed expression.
wait_for() {
  for _ in $(seq 1000); do
    found=$(sed -n "$2" "$1" | head -1)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.01
  done
  echo "no start-up line in $1:" >&2
  cat "$1" >&2
  return 1
}

# A free TCP port on loopback.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A process's CPU time so far, in clock ticks (0 once it has gone).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
