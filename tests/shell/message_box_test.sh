#!/usr/bin/env bash
# Message boxes under Xvfb: the help box (caption, its stderr line, dismissed by Enter, by OK and by
# the close command, exit 0, no main window), a refused value (an "Error" box, exit -1), and a box
# asked for on another thread (shown by the main thread while the asker waits).
source "$(dirname "$0")/test_lib.sh"
start_xvfb
bus=127.255.255.255:24140
help_line='Kavel Help: Parameters   -l : [l]anguage lang   -b : [b]us address ip_adress:port   -h : [h]elp'

start_agent help -b "$bus" -h
W=$(wait_window '^Kavel Help$')
[[ $(window_name "$W") == '"Kavel Help"' ]] || fail "caption is $(window_name "$W")"
[[ $(cat "$TMP/help.err") == "$help_line" ]] || fail "help line: $(cat "$TMP/help.err")"
xdotool search --name '^Kavel 1\.2$' >/dev/null && fail "main window shown with the help box"
import -window "$W" "$ARTIFACTS/help-box.png"
xdotool windowfocus --sync "$W"
xdotool key Return
expect_exit 0 "help box dismissed with Enter"
[[ -s $TMP/help.out ]] && fail "help printed on stdout with a display"
release_keys

start_agent help-ok -l -h
W=$(wait_window '^Kavel Help$')
eval "$(xdotool getwindowgeometry --shell "$W")"
xdotool mousemove --window "$W" $((WIDTH / 2)) $((HEIGHT - 14 - 13)) click 1
expect_exit 0 "help box dismissed with OK"

start_agent help-close -show -h
W=$(wait_window '^Kavel Help$')
xdotool windowclose "$W"
expect_exit 0 "help box closed"

start_agent help-term -h
wait_window '^Kavel Help$' >/dev/null
kill -TERM "$AGENT_PID"
expect_exit 0 "help box ended by SIGTERM"

long=$(printf 'x%.0s' $(seq 256))
start_agent refused -b "$bus" -base "$long"
W=$(wait_window '^Error$')
expected="Error: The value of -base is too long: a voice database name may have at most 255 characters, and 256 were given (\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\")."
[[ $(cat "$TMP/refused.err") == "$expected" ]] || fail "refusal line: $(cat "$TMP/refused.err")"
xdotool search --name '^Kavel 1\.2$' >/dev/null && fail "main window shown after a refusal"
import -window "$W" "$ARTIFACTS/refusal-box.png"
[[ $(pixel "$W" 30 18) != "srgb(200,30,30)" ]] || fail "the refusal box shows the error icon"
xdotool windowfocus --sync "$W"
xdotool key Return
expect_exit 255 "refused value"
release_keys

start_agent missing -b
W=$(wait_window '^Error$')
grep -qx 'Error: The option -b needs a bus address (IP:port) after it, but it stands last on the command line.' \
  "$TMP/missing.err" || fail "missing value line: $(cat "$TMP/missing.err")"
xdotool windowclose "$W"
expect_exit 255 "option without its value"

# The probe's thread asks before the main loop runs; its box appears once the window is shown,
# and the thread stays blocked until the box is dismissed.
start_program probe "$BOX_PROBE"
B=$(wait_window '^Probe Box$')
xdotool search --onlyvisible --name '^Box Probe$' >/dev/null || fail "box shown before the window"
grep -qx 'window shown' "$TMP/probe.out" || fail "box shown before the window: $(cat "$TMP/probe.out")"
grep -qx 'Probe Box: Asked for on another thread.' "$TMP/probe.err" ||
  fail "box line: $(cat "$TMP/probe.err")"
[[ $(pixel "$B" 30 18) == "srgb(200,30,30)" ]] || fail "no error icon: $(pixel "$B" 30 18)"
import -window "$B" "$ARTIFACTS/thread-box.png"
sleep 0.5
grep -q answered "$TMP/probe.out" && fail "the asking thread did not wait for the box"
xdotool windowfocus --sync "$B"
xdotool key Return
expect_exit 0 "box from another thread dismissed"
[[ $(cat "$TMP/probe.out") == $'asking\nwindow shown\nanswered' ]] ||
  fail "probe said: $(cat "$TMP/probe.out")"
echo "ok: box from another thread shown by the main thread while the asker waited"
release_keys
