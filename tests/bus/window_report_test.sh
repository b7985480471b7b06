#!/usr/bin/env bash
# Kavel with its window and an unusable synthesis library: the problem is shown once in an
# "Error" box after the main window appears, while the bus is already served (a viseme comes back
# while the box is up), and Kavel still ends with 0 from its Exit button.
#   window_report_test.sh ARTIFACT_DIR FIXTURE_DIR
FIXTURES=${2:?usage: window_report_test.sh ARTIFACT_DIR FIXTURE_DIR}
source "$KAVEL_SOURCE_DIR/tests/shell/test_lib.sh" "$1" unused
bus=127.255.255.255:24609

start_xvfb
AGENT_RUNNER=(env "LD_LIBRARY_PATH=$FIXTURES/invalid")
start_agent invalid -b "$bus" -audio null
M=$(wait_window '^Kavel 1\.2$')
E=$(wait_window '^Error$')
grep -q '^Error: Not a valid DLL' "$TMP/invalid.err" || fail "no report line: $(cat "$TMP/invalid.err")"
[[ $(grep -c '^Error:' "$TMP/invalid.err") == 1 ]] || fail "reported more than once"
import -window "$E" "$ARTIFACTS/unusable-library-box.png"

"$BIN/busprobe" -b "$bus" -n Probe --wait-for Kavel --timeout 30 --expect '^Ombra Visemes=(.*)' \
  --send 'Tevra Phonemes=b o' >"$TMP/probe.out" 2>"$TMP/probe.err" || fail "no viseme while the box is up"
grep -q '\[b o\]' "$TMP/probe.out" || fail "viseme: $(cat "$TMP/probe.out")"
echo "ok: viseme forwarded while the box is up"

xdotool windowfocus --sync "$E"
xdotool key Return
release_keys
for ((i = 0; i < PATIENCE_TICKS; i++)); do
  xdotool search --onlyvisible --name '^Error$' >/dev/null 2>&1 || break
  sleep 0.02
done
running "$AGENT_PID" || fail "Kavel ended when the box was dismissed"
xdotool windowfocus --sync "$M"
xdotool key Return
expect_exit 0 "Exit after the report"
