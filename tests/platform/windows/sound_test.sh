#!/usr/bin/env bash
# waveOut playback under wine into a PulseAudio null sink (wine's winepulse follows PULSE_SERVER):
# synchronous, paced in real time, with a play position that only moves forwards; what was played
# is in the sink's recording and, byte for byte, in -record's file; a file that cannot be played
# gives the alert tone; a cut stops it; the device chosen by number, by name, "null", and an
# unknown one.
set -euo pipefail
BIN=${KAVEL_BIN_DIR:?KAVEL_BIN_DIR is not set}
: "${KAVEL_WINE:?KAVEL_WINE is not set}"
PROBE=$BIN/play_probe.exe
TMP=$(mktemp -d /tmp/kavel-wine-sound.XXXXXX)
PA_PID=""
REC_PID=""
cleanup() {
  local pid
  for pid in $REC_PID $PA_PID; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -m 700 -p "$TMP/runtime" "$TMP/state"
export PULSE_RUNTIME_PATH=$TMP/runtime PULSE_STATE_PATH=$TMP/state PULSE_SERVER=unix:$TMP/native
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=file:$TMP/pulse.log \
  -L "module-native-protocol-unix socket=$TMP/native auth-anonymous=1" \
  -L "module-null-sink sink_name=kavel_null rate=16000 channels=1 norewinds=1" &
PA_PID=$!
for i in $(seq 250); do pactl info >/dev/null 2>&1 && break; sleep 0.02; done
pactl info >/dev/null 2>&1 || fail "PulseAudio did not start"

sox -n -r 16000 -c 1 -b 16 "$TMP/tone.wav" synth 1.0 sine 440 vol 0.5
echo "not a sound" >"$TMP/bad.wav"
cd "$TMP"
play() { "$KAVEL_WINE" "$PROBE" "$@" 2>>"$TMP/probe.err" | tr -d '\r'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

parecord -d kavel_null.monitor --rate=16000 --channels=1 --format=s16le --latency-msec=20 \
  --file-format=wav "$TMP/heard.wav" &
REC_PID=$!
sleep 0.3
out=$(play default "$(winepath -w "$TMP/record.wav")" tone.wav bad.wav)
sleep 0.3
kill -INT "$REC_PID"
wait "$REC_PID" || true
REC_PID=""
tone=$(head -n1 <<<"$out")
bad=$(sed -n 2p <<<"$out")
[[ $(field result "$tone") == played && $(field frames "$tone") == 16000 &&
  $(field rate "$tone") == 16000 && $(field monotonic "$tone") == yes ]] || fail "tone: $tone"
(($(field reports "$tone") >= 50)) || fail "too few play positions: $tone"
(($(field ms "$tone") >= 1000)) || fail "not synchronous: $tone"
# The position reaches the end no sooner than the sound can have been heard.
(($(field heard "$tone") >= 1000)) || fail "position ahead of the clock: $tone"
echo "ok: 1 s played to its end, synchronously ($(field ms "$tone") ms, the end reached at" \
  "$(field heard "$tone") ms, $(field reports "$tone") positions)"
[[ $(field result "$bad") == not-played ]] || fail "bad file: $bad"

# The sink heard the tone at its level (0.5 of full scale) for about its length.
stats=$(sox "$TMP/heard.wav" -n stat 2>&1)
peak=$(sed -n 's/^Maximum amplitude: *//p' <<<"$stats")
awk -v p="$peak" 'BEGIN { exit !(p > 0.45 && p < 0.55) }' || fail "sink peak $peak: $stats"
loud=$(sox "$TMP/heard.wav" -n silence 1 0.01 1% reverse silence 1 0.01 1% reverse stat 2>&1 |
  sed -n 's/^Length (seconds): *//p')
awk -v l="$loud" 'BEGIN { exit !(l > 1.0 && l < 1.6) }' || fail "sink heard $l s of sound"
echo "ok: the null sink recorded the tone (peak $peak, $loud s with the alert tone)"

# -record holds exactly what was played: the tone's samples, then the 180 ms alert tone.
cmp -s <(tail -c +45 tone.wav) <(tail -c +45 record.wav | head -c 32000) || fail "record != tone"
[[ $(($(stat -c %s record.wav) - 44)) == $((32000 + 2880 * 2)) ]] ||
  fail "record.wav: $(stat -c %s record.wav) bytes"
echo "ok: -record holds the tone byte for byte and the alert tone"

# Devices: wine lists "0: PulseAudio, 1: Null Output"; by number and by name, null, unknown.
for device in 0 "Null Output" null; do
  line=$(play "$device" - tone.wav)
  [[ $(field result "$line") == played && $(field frames "$line") == 16000 ]] ||
    fail "device $device: $line"
done
line=$(play null - tone.wav)
(($(field ms "$line") < 500)) || fail "null device waited: $line"
echo "ok: devices 0, \"Null Output\" and null play; null at once"
# A cut asked for 300 ms into the sound stops it at once, where it was.
line=$(play default - tone.wav cut=300)
[[ $(field result "$line") == cut ]] || fail "cut: $line"
(($(field ms "$line") < 600 && $(field frames "$line") < 12000)) || fail "cut late: $line"
echo "ok: a cut 300 ms in returns at $(field ms "$line") ms, $(field frames "$line") frames played"

line=$(play 7 - tone.wav)
[[ $(field result "$line") == not-played ]] || fail "device 7: $line"
grep -q 'there is no waveOut device "7"; nothing is played (the devices: 0: ' probe.err ||
  fail "no message for device 7: $(cat probe.err)"
echo "ok: an unknown device is refused with the list of devices"
