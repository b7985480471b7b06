#!/usr/bin/env bash
# The main window under Xvfb, no window manager: caption, place, size, icon, and every way of
# ending it (button, Enter, E, Alt+E, the close command, SIGINT, SIGTERM); Escape does nothing.
source "$(dirname "$0")/test_lib.sh"
start_xvfb
bus=127.255.255.255:24100

start_agent first -b "$bus"
W=$(wait_window '^Kavel 1\.2$')
[[ $(window_name "$W") == '"Kavel 1.2"' ]] || fail "caption is $(window_name "$W")"
geometry=$(xwininfo -id "$W")
grep -q 'Absolute upper-left X:  0$' <<<"$geometry" || fail "not at x 0: $geometry"
grep -q 'Absolute upper-left Y:  0$' <<<"$geometry" || fail "not at y 0: $geometry"
grep -q 'Width: 75$' <<<"$geometry" || fail "width: $geometry"
grep -q 'Height: 24$' <<<"$geometry" || fail "height: $geometry"
icons=$(xprop -id "$W" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
[[ $icons == "Icon (32 x 32) Icon (16 x 16) " ]] || fail "icons: $icons"
xprop -id "$W" WM_CLASS | grep -q '"kavel"' || fail "window class"
import -window "$W" "$ARTIFACTS/main-window.png"
echo "ok: caption, place 0,0, size 75x24, icon 32x32 and 16x16; screenshot $ARTIFACTS/main-window.png"
xdotool mousemove --window "$W" 37 12 click 1
expect_exit 0 "Exit clicked"

# Keys: the window is focused first (without a window manager nothing has the focus), then the
# key goes to it.
for key in Return KP_Enter e shift+e alt+e; do
  release_keys
  start_agent "key-$key" -b "$bus"
  W=$(wait_window '^Kavel 1\.2$')
  xdotool windowfocus --sync "$W"
  xdotool key "$key"
  expect_exit 0 "key $key"
done

release_keys
start_agent close -b "$bus"
W=$(wait_window '^Kavel 1\.2$')
xdotool windowclose "$W"
expect_exit 0 "close command (WM_DELETE_WINDOW)"

start_agent escape -b "$bus"
W=$(wait_window '^Kavel 1\.2$')
xdotool windowfocus --sync "$W"
xdotool key Escape
release_keys
expect_running "Escape"
xdotool search --onlyvisible --name '^Kavel 1\.2$' >/dev/null || fail "window gone after Escape"
echo "ok: Escape ignored"
xdotool windowclose "$W"
expect_exit 0 "close command after Escape"

for signal in TERM INT; do
  start_agent "signal-$signal" -b "$bus"
  wait_window '^Kavel 1\.2$' >/dev/null
  kill -"$signal" "$AGENT_PID"
  expect_exit 0 "SIG$signal with a window"
done
