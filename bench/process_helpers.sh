# shellcheck shell=bash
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

# Starts `kestrova-link --demo` (program $1) with key $2 in a scratch home under $3, joined to the relay at $4, its
# watch server on port $5 (default 0: any free one); its output goes to $3/link.log. Sets link_pid.
start_demo_link() {
  local home=$3/home
  mkdir -p "$home/.local/share/kestrova-link"
  printf '%s' "$2" > "$home/.local/share/kestrova-link/key"
  chmod 600 "$home/.local/share/kestrova-link/key"
  (exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/.local/share" \
     XDG_CONFIG_HOME="$home/.config" KESTROVA_PORT="${5:-0}" KESTROVA_RELAY="$4" \
     "$1" --demo --midi=none --no-gui) > "$3/link.log" 2>&1 &
  # shellcheck disable=SC2034 # read by the caller
  link_pid=$!
}

# A bounded wait (about 10 s) until GET $1 answers 200; fails otherwise.
answers_200() {
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$1")" = 200 ] && return 0
    sleep 0.1
  done
  [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$1")" = 200 ]
}
