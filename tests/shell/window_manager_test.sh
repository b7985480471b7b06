#!/usr/bin/env bash
# The main window with a window manager (openbox): its frame at the screen's top-left, and the
# window manager's close (Alt+F4, wmctrl -c) ends the agent with 0.
source "$(dirname "$0")/test_lib.sh"
start_xvfb
start_openbox
bus=127.255.255.255:24120

start_agent frame -b "$bus"
W=$(wait_window '^Kavel 1\.2$')
# The frame's top-left corner is the client's position less the frame's left and top extents.
for ((i = 0; i < 100; i++)); do
  extents=$(xprop -id "$W" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.* = //p' | tr -d ' ')
  [[ -n $extents ]] && break
  sleep 0.02
done
IFS=, read -r left right top bottom <<<"$extents"
x=$(xwininfo -id "$W" | sed -n 's/.*Absolute upper-left X: *//p')
y=$(xwininfo -id "$W" | sed -n 's/.*Absolute upper-left Y: *//p')
[[ $((x - left)) == 0 && $((y - top)) == 0 ]] ||
  fail "frame at $((x - left)),$((y - top)) (client $x,$y, extents $extents)"
echo "ok: frame at 0,0 (client at $x,$y)"
xwd -root -silent | /usr/bin/convert xwd:- -crop 240x120+0+0 "$ARTIFACTS/main-window-openbox.png"
wmctrl -F -c 'Kavel 1.2'
expect_exit 0 "wmctrl -c"

release_keys
start_agent altf4 -b "$bus"
W=$(wait_window '^Kavel 1\.2$')
xdotool windowactivate --sync "$W"
xdotool key alt+F4
expect_exit 0 "Alt+F4"
release_keys

start_agent return -b "$bus"
W=$(wait_window '^Kavel 1\.2$')
xdotool windowactivate --sync "$W"
xdotool key Return
expect_exit 0 "Enter with a window manager"
release_keys
