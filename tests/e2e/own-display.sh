#!/usr/bin/env bash
# Runs a command on a virtual X server of its own:
#   own-display.sh [--screen WxHxD] command [argument...]
# Xvfb finds a free display number itself, taking it with an atomic lock, and reports it on
# a pipe (-displayfd); suites started side by side therefore never pick the same number,
# which a check of the lock files before the server starts cannot promise. The server ends
# with the command, and with this script should it be killed (the parent-death signal).
# The exit status is the command's; 125 when no server could be started.
set -u

screen=1280x800x24
if [[ ${1:-} == --screen ]]; then
  screen=$2
  shift 2
fi
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [--screen WxHxD] command [argument...]" >&2
  exit 2
fi

server_log=$(mktemp "${TMPDIR:-/tmp}/own-display.XXXXXX")
exec {from_server}< <(exec setpriv --pdeathsig TERM \
  Xvfb -displayfd 1 -screen 0 "$screen" -nolisten tcp -noreset 2>"$server_log")
server=$!

stop_server() {
  kill -TERM "$server" 2>/dev/null
  # Up to five seconds for a clean end (it removes its lock and socket), then no more.
  for _ in $(seq 50); do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  exec {from_server}<&-
  rm -f "$server_log"
}

# The number comes once the server listens; a server that cannot start closes the pipe.
display=
if ! read -r -t 60 -u "$from_server" display || [[ ! $display =~ ^[0-9]+$ ]]; then
  echo "$0: Xvfb did not start:" >&2
  cat "$server_log" >&2
  stop_server
  exit 125
fi

DISPLAY=":$display" "$@" {from_server}<&- &
command=$!
trap 'kill -TERM "$command" 2>/dev/null' TERM INT HUP
# A trapped signal ends a wait early; wait again until the command has ended.
while :; do
  wait "$command"
  status=$?
  kill -0 "$command" 2>/dev/null || break
done
stop_server
exit "$status"
