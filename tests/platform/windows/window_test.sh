#!/usr/bin/env bash
# The Windows window and boxes under wine, on the test run's Xvfb (no window manager):
#   window_test.sh KAVEL.exe
# The window found by its caption, its icon and version record, every way of ending it, Escape
# doing nothing; the help box and the error box read from Win32; a box asked for on another
# thread; stderr of Kavel started from the desktop; the command line as typed.
KAVEL_EXE=${1:?usage: window_test.sh KAVEL.exe}
source "$KAVEL_SOURCE_DIR/tests/shell/test_lib.sh" "$KAVEL_BIN_DIR/artifacts/platform-windows" \
  "$KAVEL_BIN_DIR/box_probe.exe"
: "${KAVEL_WINE:?KAVEL_WINE is not set}"
LOG=$(basename "$KAVEL_EXE" .exe).log
BUS=127.255.255.255:25350
READER=$BIN/win32_reader.exe
export DISPLAY=:$(head -n1 "${KAVEL_WINE_DISPLAY_FILE:?KAVEL_WINE_DISPLAY_FILE is not set}")
release_keys

# wait_own_window REGEX: the id of the visible window of the program started last whose name
# matches (wine gives its X windows the process's id), so that another test's window with the same
# caption is never taken for it.
wait_own_window() {
  local i ids
  for ((i = 0; i < PATIENCE_TICKS; i++)); do
    ids=$(xdotool search --onlyvisible --pid "$AGENT_PID" --name "$1" 2>/dev/null || true)
    if [[ -n $ids ]]; then
      head -n1 <<<"$ids"
      return 0
    fi
    sleep 0.02
  done
  fail "no window named $1 of process $AGENT_PID"
}

start_kavel() {
  local name=$1
  shift
  start_program "$name" "$KAVEL_WINE" "$KAVEL_EXE" -b "$BUS" "$@"
}

# read_box CAPTION NAME: reads the box from Win32 into $TMP/NAME.box (line ends as on Linux) and
# presses OK.
read_box() {
  (cd "$TMP/work" && timeout 60 "$KAVEL_WINE" "$READER" box "$1" press 2>/dev/null |
    tr -d '\r' >"$TMP/$2.box") || fail "no box \"$1\": $(cat "$TMP/$2.box")"
}

expect_box() {
  local name=$1 expected=$2
  [[ $(cat "$TMP/$name.box") == "$expected" ]] ||
    fail "box $name:"$'\n'"$(cat "$TMP/$name.box")"$'\n'"expected:"$'\n'"$expected"
}

start_kavel first
W=$(wait_own_window '^Kavel 1\.2$')
[[ $(window_name "$W") == '"Kavel 1.2"' ]] || fail "caption is $(window_name "$W")"
icons=$(xprop -id "$W" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | head -n1)
[[ $icons == "Icon (32 x 32)" ]] || fail "icon: $icons"
import -window "$W" "$ARTIFACTS/main-window.png"
geometry=$(xwininfo -id "$W" | grep -E 'Absolute|Width|Height' | tr -s ' ' | tr '\n' ' ')
echo "ok: caption, icon 32x32 ($geometry); screenshot $ARTIFACTS/main-window.png"
xdotool mousemove --window "$W" 20 10 click 1
expect_exit 0 "Exit clicked"

version=$("$KAVEL_WINE" "$READER" version "$KAVEL_EXE" 2>/dev/null | tr -d '\r')
expected_version="FileDescription=Kavel
FileVersion=1.2
InternalName=Kavel
OriginalFilename=Kavel
ProductName=Kavel
ProductVersion=1.2
icon110=yes"
[[ $version == "$expected_version" ]] || fail "version record:"$'\n'"$version"
echo "ok: version record and icon 110"

# Keys: the window is focused first (without a window manager nothing has the focus). Alt+F4 is
# the close command, which needs no window manager under wine.
for key in Return KP_Enter e shift+e alt+e alt+F4; do
  release_keys
  start_kavel "key-$key"
  W=$(wait_own_window '^Kavel 1\.2$')
  xdotool windowfocus --sync "$W"
  xdotool key "$key"
  expect_exit 0 "key $key"
done

release_keys
start_kavel escape
W=$(wait_own_window '^Kavel 1\.2$')
xdotool windowfocus --sync "$W"
xdotool key Escape
expect_running "Escape"
xdotool search --onlyvisible --name '^Kavel 1\.2$' >/dev/null || fail "window gone after Escape"
echo "ok: Escape ignored"
xdotool windowfocus --sync "$W"
xdotool key alt+F4
expect_exit 0 "close command after Escape"
release_keys

start_kavel help -h
read_box "Kavel Help" help
expect_box help 'caption=Kavel Help
text=Parameters\n\t -l : [l]anguage lang\n\t -b : [b]us address ip_adress:port\n\t -h : [h]elp
icon=no
button=OK'
expect_exit 0 "-h: the help box"

start_kavel refused -l de -b
read_box Error refused
expect_box refused 'caption=Error
text=The option -b needs a bus address (IP:port) after it, but it stands last on the command line.
icon=no
button=OK'
expect_exit 255 "-b without its value: the Error box"
grep -q '^Error: The option -b needs' "$TMP/refused.err" || fail "no stderr line for the box"

start_program thread "$KAVEL_WINE" "$BOX_PROBE"
read_box "Probe Box" thread
expect_box thread 'caption=Probe Box
text=Asked for on another thread.
icon=yes
button=OK'
expect_exit 0 "a box asked for on another thread, then the quit request from that thread"
[[ $(tr -d '\r' <"$TMP/thread.out") == $'asking\nwindow shown\nanswered' ]] ||
  fail "box probe order: $(cat "$TMP/thread.out")"

# Started from the desktop (no console, no standard handles): the stderr lines go to a log file
# named for the program in its working folder.
start_program desktop "$KAVEL_WINE" "$READER" launch "$(winepath -w "$KAVEL_EXE") -b $BUS -b"
read_box Error desktop
wait_exit
[[ $(tr -d '\r' <"$TMP/desktop.out") == "exit=4294967295" ]] || fail "desktop: $(cat "$TMP/desktop.out")"
grep -q '^Error: The option -b needs' "$TMP/work/$LOG" ||
  fail "no line in $LOG: $(cat "$TMP/work/$LOG" 2>&1)"
echo "ok: started without handles, the box's line is in $LOG, exit -1"

# The command line as typed: quotation marks are ordinary characters, so in -l "a -b" the -b is
# the token -b" and nothing is refused (split by the C runtime's rules, -b would stand last).
start_program quoted "$KAVEL_WINE" "$READER" launch "$(winepath -w "$KAVEL_EXE") -b $BUS -l \"a -b\""
W=$(wait_window '^Kavel 1\.2$')
xdotool windowfocus --sync "$W"
xdotool key alt+F4
wait_exit
[[ $(tr -d '\r' <"$TMP/quoted.out") == "exit=0" ]] || fail "quoted: $(cat "$TMP/quoted.out")"
echo "ok: quotation marks on the command line are ordinary characters"
release_keys
