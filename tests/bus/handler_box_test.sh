#!/usr/bin/env bash
# Kavel with its window and no Pho/silence.pho: each message's silence raises "Can't open I/O
# file" from the message handler. The handler does not wait for the box: every viseme comes back
# while it is up, and the same box is shown once, not stacked per message.
#   handler_box_test.sh ARTIFACT_DIR FIXTURE_DIR
FIXTURES=${2:?usage: handler_box_test.sh ARTIFACT_DIR FIXTURE_DIR}
source "$KAVEL_SOURCE_DIR/tests/shell/test_lib.sh" "$1" unused
bus=127.255.255.255:24656

rm -r "$TMP/work/Pho"
start_xvfb
AGENT_RUNNER=(env "LD_LIBRARY_PATH=$FIXTURES/tone")
start_agent nosilence -b "$bus" -audio null
M=$(wait_window '^Kavel 1\.2$')

"$BIN/busprobe" -b "$bus" -n Probe --wait-for Kavel --timeout 60 --expect '^Ombra Visemes=(.*)' \
  --count 3 --send 'Tevra Phonemes=a' --send 'Tevra Phonemes=b' --send 'Tevra Phonemes=c' \
  >"$TMP/probe.out" 2>"$TMP/probe.err" || fail "not every viseme came back while the box is up"
[[ $(grep -c 'Ombra Visemes' "$TMP/probe.out") == 3 ]] || fail "visemes: $(cat "$TMP/probe.out")"
echo "ok: three visemes while the box is up"

E=$(wait_window '^Error$')
for ((i = 0; i < PATIENCE_TICKS; i++)); do
  [[ $(grep -c "^Error: Can't open I/O file" "$TMP/nosilence.err") -ge 3 ]] && break
  sleep 0.02
done
[[ $(grep -c "^Error: Can't open I/O file" "$TMP/nosilence.err") == 3 ]] ||
  fail "each message is reported on stderr: $(cat "$TMP/nosilence.err")"
[[ $(xdotool search --onlyvisible --name '^Error$' | wc -l) == 1 ]] || fail "the box is stacked"
import -window "$E" "$ARTIFACTS/handler-box.png"
echo "ok: one box for three messages"

xdotool windowfocus --sync "$E"
xdotool key Return
release_keys
running "$AGENT_PID" || fail "Kavel ended when the box was dismissed"
xdotool windowfocus --sync "$M"
xdotool key Return
expect_exit 0 "Exit after the box"
