#!/usr/bin/env bash
# Runs the real tester on a private Xvfb display: the window titled "Corvane DIO Tester"
# appears, and closing it ends the process with exit code 0.
set -u
tester=$1
close_window=$2
tmp=$(mktemp -d)
cleanup() {
  [ -n "${tester_pid:-}" ] && kill "$tester_pid" 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the given descriptor.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "FAIL: Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
unset QT_QPA_PLATFORM

"$tester" --some-argument that changes nothing >"$tmp/tester.log" 2>&1 &
tester_pid=$!

window=$(timeout 20 xdotool search --sync --name '^Corvane DIO Tester$' | head -n1)
[ -n "$window" ] || { echo "FAIL: no window titled 'Corvane DIO Tester'"; cat "$tmp/tester.log"; exit 1; }
echo "window $window: $(xdotool getwindowname "$window")"

"$close_window" "$window" || exit 1
for _ in $(seq 100); do kill -0 "$tester_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$tester_pid" 2>/dev/null; then
  echo "FAIL: the tester still runs after its window was closed"
  exit 1
fi
wait "$tester_pid"
code=$?
tester_pid=
[ "$code" -eq 0 ] || { echo "FAIL: exit code $code"; cat "$tmp/tester.log"; exit 1; }
echo "PASS: window appeared and the tester ended with exit code 0"
