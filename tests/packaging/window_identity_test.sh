#!/usr/bin/env bash
# Runs the tester on a private X display and checks its window against its menu entry: the
# window's WM_CLASS is the entry's StartupWMClass (so a desktop groups the window under the entry),
# and the window carries its icon at 16 px, drawn (not one flat colour). A missing SVG plugin
# leaves the window without an icon.
#
#   xvfb-run -a window_identity_test.sh TESTER DESKTOP_FILE
set -u
tester=$1
desktop_file=$2
tmp=$(mktemp -d)
cleanup() {
  [ -n "${tester_pid:-}" ] && kill "$tester_pid" 2>/dev/null && wait "$tester_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no X display; run under xvfb-run"; exit 1; }

wm_class=$(sed -n 's/^StartupWMClass=//p' "$desktop_file")
[ -n "$wm_class" ] || { echo "FAIL: $desktop_file has no StartupWMClass"; exit 1; }

unset QT_QPA_PLATFORM

"$tester" >"$tmp/tester.log" 2>&1 &
tester_pid=$!
window=$(timeout 20 xdotool search --sync --name '^Corvane DIO Tester$' | head -n1)
[ -n "$window" ] || { echo "FAIL: no window"; cat "$tmp/tester.log"; exit 1; }

failures=0
# WM_CLASS(STRING) = "instance", "class"
class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= ".*", "\(.*\)"$/\1/p')
echo "WM_CLASS class \"$class\", StartupWMClass \"$wm_class\""
[ "$class" = "$wm_class" ] || { echo "FAIL: the window's class is not the entry's"; failures=1; }

# _NET_WM_ICON = width, height, width*height ARGB pixels, then the next size.
read -r -a icon <<<"$(xprop -id "$window" -notype 32c _NET_WM_ICON | sed 's/^[^=]*=//; s/,/ /g')"
found=0
i=0
while [ $((i + 1)) -lt ${#icon[@]} ]; do
  width=${icon[i]} height=${icon[i + 1]}
  [[ $width =~ ^[0-9]+$ && $height =~ ^[0-9]+$ ]] || break
  pixels=("${icon[@]:i+2:width*height}")
  if [ "$width" -eq 16 ] && [ "$height" -eq 16 ]; then
    colours=$(printf '%s\n' "${pixels[@]}" | sort -u | wc -l)
    echo "16x16 icon: $colours colours"
    [ "$colours" -ge 3 ] && found=1
  fi
  i=$((i + 2 + width * height))
done
[ "$found" -eq 1 ] || { echo "FAIL: the window has no drawn 16x16 icon"; failures=1; }

[ "$failures" -eq 0 ] && echo "PASS: the window matches its menu entry and shows its icon"
exit "$failures"
