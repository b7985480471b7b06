# Helpers for the shell's script tests: a private Xvfb, the agent in a working folder of its own,
# waiting for windows and exit codes. Sourced; everything started here is stopped by PID.
set -euo pipefail

BIN=${KAVEL_BIN_DIR:?KAVEL_BIN_DIR is not set}
SRC=${KAVEL_SOURCE_DIR:?KAVEL_SOURCE_DIR is not set}
ARTIFACTS=${1:?usage: script ARTIFACT_DIR BOX_PROBE}
BOX_PROBE=${2:?usage: script ARTIFACT_DIR BOX_PROBE}
mkdir -p "$ARTIFACTS"
TMP=$(mktemp -d /tmp/kavel-shell-test.XXXXXX)
mkdir -p "$TMP/work/Pho"
cp "$SRC/resources/Pho/silence.pho" "$TMP/work/Pho/"
PATIENCE_TICKS=1000  # 20 s in steps of 20 ms; sanitizer builds start slowly

XVFB_PID=""
WM_PID=""
AGENT_PID=""

cleanup() {
  local pid
  for pid in $AGENT_PID $WM_PID $XVFB_PID; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$TMP"/*.out "$TMP"/*.err; do
    [[ -s $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Starts Xvfb on a display number it picks itself, so tests can run side by side.
start_xvfb() {
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset 5>"$TMP/display" \
    2>"$TMP/xvfb.log" &
  XVFB_PID=$!
  local i
  for ((i = 0; i < PATIENCE_TICKS; i++)); do
    [[ -s $TMP/display ]] && break
    sleep 0.02
  done
  [[ -s $TMP/display ]] || fail "Xvfb did not report a display"
  export DISPLAY=:$(head -n1 "$TMP/display")
}

start_openbox() {
  openbox --sm-disable >"$TMP/openbox.log" 2>&1 &
  WM_PID=$!
  local i
  for ((i = 0; i < PATIENCE_TICKS; i++)); do
    wmctrl -m >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  fail "openbox did not start"
}

# start_agent NAME ARGS...: starts the agent in the working folder, through AGENT_RUNNER (say
# env -u DISPLAY) when set, with its output in $TMP/NAME.out and $TMP/NAME.err. Its stdin is
# /dev/null. start_program NAME PROGRAM ARGS... does the same for another program.
AGENT_RUNNER=()
STDIN=/dev/null
start_agent() {
  local name=$1
  shift
  (cd "$TMP/work" && exec "${AGENT_RUNNER[@]}" "$BIN/kavel" "$@" <"$STDIN" >"$TMP/$name.out" \
    2>"$TMP/$name.err") &
  AGENT_PID=$!
}

start_program() {
  local name=$1
  shift
  (cd "$TMP/work" && exec "$@" </dev/null >"$TMP/$name.out" 2>"$TMP/$name.err") &
  AGENT_PID=$!
}

# wait_window REGEX: prints the id of the visible window whose name matches.
wait_window() {
  local i ids
  for ((i = 0; i < PATIENCE_TICKS; i++)); do
    ids=$(xdotool search --onlyvisible --name "$1" 2>/dev/null || true)
    if [[ -n $ids ]]; then
      head -n1 <<<"$ids"
      return 0
    fi
    sleep 0.02
  done
  fail "no window named $1"
}

running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [[ -n $state && $state != Z* ]]
}

# wait_exit: waits for the agent to end and sets EXIT_CODE (not in a subshell: only this shell
# can collect its child).
wait_exit() {
  local i
  for ((i = 0; i < PATIENCE_TICKS; i++)); do
    running "$AGENT_PID" || break
    sleep 0.02
  done
  running "$AGENT_PID" && fail "the agent did not end"
  EXIT_CODE=0
  wait "$AGENT_PID" || EXIT_CODE=$?
  AGENT_PID=""
}

expect_exit() {
  local expected=$1 what=$2
  wait_exit
  [[ $EXIT_CODE == "$expected" ]] || fail "$what: exit code $EXIT_CODE, expected $expected"
  echo "ok: $what (exit $EXIT_CODE)"
}

# expect_running WHAT: the agent is still there after a moment.
expect_running() {
  sleep 0.5
  running "$AGENT_PID" || fail "$1: the agent ended"
}

# Keys that closed a window can stay held in the server when the client is gone; release them.
release_keys() {
  xdotool keyup Alt_L Alt_R Shift_L F4 Return KP_Enter Escape e 2>/dev/null || true
}

window_name() {
  xprop -id "$1" WM_NAME | sed -n 's/^WM_NAME([A-Z_]*) = //p'
}

# The colour of one pixel of a window, as srgb(R,G,B) with 8-bit values.
pixel() {
  import -window "$1" -depth 8 -crop "1x1+$2+$3" txt:- | grep -o 'srgb([0-9,]*)' | head -n1
}
