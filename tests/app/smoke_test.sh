#!/usr/bin/env bash
# Runs the real tester on a private Xvfb display, given Qt's own command-line options, which must
# change nothing: the window titled "Corvane DIO Tester" appears at its place and size, laid out
# left to right, and closing it ends the process with exit code 0.
#
#   smoke_test.sh TESTER CLOSE_WINDOW WINDOW_PIXELS
set -u
tester=$1
close_window=$2
window_pixels=$3
tmp=$(mktemp -d)
cleanup() {
  [ -n "${tester_pid:-}" ] && kill "$tester_pid" 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the given descriptor. Without -noreset it
# resets as its last client goes, when the first tester closes, and refuses whatever connects
# meanwhile: the next start's search then finds no display.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "FAIL: Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
display_number=$(head -n1 "$tmp/display")
export DISPLAY=":$display_number"
unset QT_QPA_PLATFORM

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Starts the tester with the given arguments and sets `window` to its window, once shown.
start_tester() {
  "$tester" "$@" >"$tmp/tester.log" 2>&1 &
  tester_pid=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$tester_pid" | head -n1)
  [ -n "$window" ] || { fail "no window shown for: $*"; cat "$tmp/tester.log"; exit 1; }
}

# Closes the window as a window manager would and expects the tester to end with exit code 0.
close_tester() {
  "$close_window" "$window" || exit 1
  for _ in $(seq 100); do kill -0 "$tester_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$tester_pid" 2>/dev/null; then
    fail "the tester still runs after its window was closed"
    exit 1
  fi
  wait "$tester_pid"
  local code=$?
  tester_pid=
  [ "$code" -eq 0 ] || { fail "exit code $code"; cat "$tmp/tester.log"; }
}

# The log's scroll bar stands at its right edge: along a row through the middle of the log, the
# columns from the right edge that differ from the log's background (frame and scroll bar) are
# many more than those from the left edge (the frame alone). Read again until the window has been
# painted.
log_scroll_bar_side() {
  local left=384 top=24 width=369 height=273
  local -a row
  for _ in $(seq 100); do
    mapfile -t row < <("$window_pixels" "$window" "$left" $((top + height / 2)) "$width")
    if [ "${#row[@]}" -eq "$width" ]; then
      local background=${row[$((width / 2))]} from_left=0 from_right=0
      while [ "$from_left" -lt "$width" ] && [ "${row[$from_left]}" != "$background" ]; do
        from_left=$((from_left + 1))
      done
      while [ "$from_right" -lt "$width" ] &&
        [ "${row[$((width - 1 - from_right))]}" != "$background" ]; do
        from_right=$((from_right + 1))
      done
      if [ "$from_right" -ge $((from_left + 8)) ]; then
        echo right
        return
      fi
      if [ "$from_left" -ge $((from_right + 8)) ]; then
        echo left
        return
      fi
    fi
    sleep 0.1
  done
  echo "not found"
}

start_tester -qwindowtitle Hijacked -qwindowgeometry 300x200+10+10 -reverse -style windows
title=$(xdotool getwindowname "$window")
echo "window $window: $title"
[ "$title" = "Corvane DIO Tester" ] || fail "title \"$title\""

# No window manager runs, so the window stands exactly where and as large as the tester made it.
declare -A place
while IFS='=' read -r key value; do place[$key]=$value; done \
  < <(xdotool getwindowgeometry --shell "$window")
geometry="${place[WIDTH]}x${place[HEIGHT]}+${place[X]}+${place[Y]}"
echo "geometry $geometry"
if [ "$geometry" = "771x320+72+143" ]; then
  side=$(log_scroll_bar_side)
  echo "the log's scroll bar: $side"
  [ "$side" = right ] || fail "the log's scroll bar is not on its right: $side"
else
  fail "geometry $geometry"
fi
close_tester

# A platform named on the command line is not taken either: the window still shows on X.
start_tester -platform offscreen --some-argument that changes nothing
echo "window $window: $(xdotool getwindowname "$window")"
close_tester

[ "$failures" -eq 0 ] || exit 1
echo "PASS: Qt's options changed nothing; the window appeared, closed, and the tester ended with 0"
