#!/usr/bin/env bash
# Starts several suites at the same moment, each through the given display launcher, and
# checks that every one of them got an X display of its own that stays up for it: each
# opens its display, marks its root window, connects again and again while another client
# of its own comes and goes, and at the end still finds its own mark.
#   own-display-test.sh launcher [launcher argument...]
# The suites meet twice (all started, all marked), so they hold their displays at the same
# time; two on one display would overwrite each other's mark. A server that resets when
# its last client leaves loses the mark, and refuses clients that come during the reset.
set -u
runs=${Q58_DISPLAY_RUNS:-6}
work=$(mktemp -d "${TMPDIR:-/tmp}/own-display-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

suite='
  work=$1 me=$2 runs=$3
  meet() {  # waits until every suite has reached the step, at most 60 s
    touch "$work/$1.$me"
    local deadline=$((SECONDS + 60))
    until [ "$(find "$work" -name "$1.*" | wc -l)" -ge "$runs" ]; do
      [ $SECONDS -lt $deadline ] || { echo "suite $me: the others never reached $1"; exit 1; }
      sleep 0.05
    done
  }
  meet started
  xdpyinfo >/dev/null 2>&1 || { echo "suite $me: cannot open display $DISPLAY"; touch "$work/marked.$me"; exit 1; }
  xprop -root -f Q58_SUITE 8s -set Q58_SUITE "$me"
  meet marked
  for round in $(seq 20); do
    xdpyinfo >/dev/null 2>&1 &
    xdpyinfo >/dev/null 2>&1 || { echo "suite $me: display $DISPLAY refused a client (round $round)"; exit 1; }
    wait
  done
  mark=$(xprop -root Q58_SUITE 2>&1)
  [ "$mark" = "Q58_SUITE(STRING) = \"$me\"" ] ||
    { echo "suite $me: display $DISPLAY lost its mark or shares it: $mark"; exit 1; }
  echo "$DISPLAY" > "$work/display.$me"
'

pids=()
for me in $(seq "$runs"); do
  "$@" bash -c "$suite" suite "$work" "$me" "$runs" >"$work/out.$me" 2>&1 &
  pids+=($!)
done
failed=0
for me in $(seq "$runs"); do
  if ! wait "${pids[$((me - 1))]}"; then
    echo "suite $me failed:"
    sed 's/^/  /' "$work/out.$me"
    failed=$((failed + 1))
  fi
done
displays=$(cat "$work"/display.* 2>/dev/null | sort | uniq | wc -l)
echo "$((runs - failed)) of $runs suites passed on $displays displays"
[ "$failed" -eq 0 ] && [ "$displays" -eq "$runs" ]
