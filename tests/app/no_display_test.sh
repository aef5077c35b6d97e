#!/usr/bin/env bash
# Runs the real tester where no window can be shown: it says in one line on stderr what is
# missing and ends with exit code 1, rather than Qt aborting.
#
#   no_display_test.sh TESTER
set -u
tester=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# An X display number that nothing serves: no server's lock file, no socket, and nothing on its
# TCP port, where the X library tries next (a listener there that does not speak X would keep
# the tester waiting).
tcp_listening() { timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
number=55
while [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] ||
  tcp_listening $((6000 + number)); do
  number=$((number + 1))
done

failures=0
# expect_refusal DESCRIPTION TEXT [VARIABLE=VALUE...]: runs the tester with no display variable
# and no platform but those given, and expects one line on stderr that contains TEXT.
expect_refusal() {
  local description=$1 text=$2
  shift 2
  timeout 20 env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" "$tester" \
    >"$tmp/out" 2>"$tmp/err"
  local code=$?
  local lines
  lines=$(wc -l <"$tmp/err")
  echo "$description: exit code $code, stderr: $(cat "$tmp/err")"
  if [ "$code" -ne 1 ] || [ "$lines" -ne 1 ] || ! grep -qF -- "$text" "$tmp/err" ||
    [ -s "$tmp/out" ]; then
    echo "FAIL: $description: expected exit code 1 and one line naming $text"
    failures=$((failures + 1))
  fi
}

expect_refusal "no display variable" "neither DISPLAY nor WAYLAND_DISPLAY is set"
expect_refusal "a display that does not answer" "the X display \":$number\" does not answer" \
  DISPLAY=":$number"

[ "$failures" -eq 0 ] || exit 1
echo "PASS: without a display the tester says what is missing and ends with exit code 1"
