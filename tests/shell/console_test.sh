#!/usr/bin/env bash
# Console mode (no display, or one that cannot be opened): the notice line; a stdin that is not
# a terminal is ignored, even at its end; SIGTERM and SIGINT end with 0; the help text on stdout;
# a refusal on stderr with -1.
source "$(dirname "$0")/test_lib.sh"
bus=127.255.255.255:24160
notice='Kavel 1.2: no display (DISPLAY is unset or cannot be opened), so it runs without a window; end it with Ctrl+C or SIGTERM.'

wait_notice() {
  local i
  for ((i = 0; i < PATIENCE_TICKS; i++)); do
    [[ $(cat "$TMP/$1.err") == "$notice" ]] && return 0
    sleep 0.02
  done
  fail "no notice line in $1: $(cat "$TMP/$1.err")"
}

AGENT_RUNNER=(env -u DISPLAY)
for signal in TERM INT; do
  start_agent "unset-$signal" -b "$bus"
  wait_notice "unset-$signal"
  expect_running "stdin at its end but not a terminal"
  kill -"$signal" "$AGENT_PID"
  expect_exit 0 "no display, SIG$signal"
done

# A pipe that stays open and then closes is not a terminal either.
mkfifo "$TMP/stdin"
STDIN=$TMP/stdin
start_agent pipe -b "$bus"
exec 7>"$TMP/stdin"
echo e >&7
exec 7>&-
STDIN=/dev/null
wait_notice pipe
expect_running "e on a pipe"
kill -TERM "$AGENT_PID"
expect_exit 0 "stdin a pipe, SIGTERM"

# A display that cannot be opened counts as none.
AGENT_RUNNER=(env DISPLAY=:59999)
start_agent unusable -b "$bus"
wait_notice unusable
kill -TERM "$AGENT_PID"
expect_exit 0 "unusable display, SIGTERM"

AGENT_RUNNER=(env -u DISPLAY)
start_agent help -b "$bus" -h
expect_exit 0 "help without a display"
[[ $(cat "$TMP/help.out"; echo .) == $'Parameters\n\t -l : [l]anguage lang\n\t -b : [b]us address ip_adress:port\n\t -h : [h]elp\n.' ]] ||
  fail "help text: $(od -c "$TMP/help.out")"
[[ -s $TMP/help.err ]] && fail "help wrote to stderr"

start_agent refused -l "$(printf 'l%.0s' $(seq 100))"
expect_exit 255 "refused value without a display"
grep -qx 'Error: The value of -l is too long: a language may have at most 99 characters, and 100 were given ("llllllllllllllllllllllllllllllllllllllll...").' \
  "$TMP/refused.err" || fail "refusal: $(cat "$TMP/refused.err")"
[[ -s $TMP/refused.out ]] && fail "refusal wrote to stdout"
echo "ok: console mode"
