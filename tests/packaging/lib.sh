# Helpers of the install tests: a temporary folder, failing with the logs, and the greeting that
# kavel-run speaks from an installed tree. Sourced; what is started here is stopped by PID.
set -euo pipefail

SRC=${KAVEL_SOURCE_DIR:?KAVEL_SOURCE_DIR is not set}
BIN=${KAVEL_BIN_DIR:?KAVEL_BIN_DIR is not set}
TMP=$(mktemp -d /tmp/kavel-install-test.XXXXXX)
RUN_PID=""
PATIENCE_TICKS=1500  # 30 s in steps of 20 ms; sanitizer builds start slowly

cleanup() {
  [[ -n $RUN_PID ]] && { kill -TERM "$RUN_PID" 2>/dev/null || true; wait "$RUN_PID" 2>/dev/null || true; }
  rm -rf "$TMP"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$TMP"/*.out "$TMP"/*.err; do
    [[ -s $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# The programs that PREFIX/bin must hold, each with its man page.
PROGRAMS=(kavel kavel-run busprobe pho2wav)
[[ -e $BIN/kavel-say ]] && PROGRAMS+=(kavel-say)

# check_tree ROOT PREFIX LIBDIR: the installed layout under ROOT (a DESTDIR or /).
check_tree() {
  local root=$1 prefix=$2 libdir=$3 p
  for p in "${PROGRAMS[@]}"; do
    [[ -x $root$prefix/bin/$p ]] || fail "$prefix/bin/$p is missing"
    [[ -s $root$prefix/share/man/man1/$p.1.gz ]] || fail "the man page of $p is missing"
    # The page renders without a warning from groff.
    local warnings
    warnings=$(zcat "$root$prefix/share/man/man1/$p.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [[ -z $warnings ]] || fail "man page of $p: $warnings"
  done
  [[ -f $root$prefix/$libdir/kavel/libmbrola.so ]] || fail "libmbrola.so is missing"
  [[ -f $root$prefix/share/kavel/voices/fr3/fr3.voice ]] || fail "voice fr3 is missing"
  [[ -f $root$prefix/share/kavel/Pho/silence.pho ]] || fail "Pho/silence.pho is missing"
  [[ -f $root$prefix/share/doc/kavel/README.md ]] || fail "the README is missing"
  grep -q 'MIT License' "$root$prefix/share/doc/kavel/copyright" || fail "no licence in copyright"
  [[ -f $root$prefix/lib/systemd/user/kavel.service ]] || fail "the user service is missing"
  local voice
  for voice in us1 us2; do
    if [[ -e $BIN/voices/$voice/$voice.dph ]]; then
      [[ -s $root$prefix/share/kavel/voices/$voice/copyright ]] ||
        fail "$voice has no copyright file of the data it is derived from"
    fi
  done
  # The programs find the library through RUNPATH (not RPATH, so LD_LIBRARY_PATH comes first).
  readelf -d "$root$prefix/bin/kavel" | grep -q "RUNPATH.*\$ORIGIN/../$libdir/kavel" ||
    fail "kavel's RUNPATH does not name \$ORIGIN/../$libdir/kavel"
}

# greet BINDIR BUS: kavel-run, started in a folder without Pho/, speaks the greeting that a peer
# sends, the viseme comes back, and its run folder is gone when it has ended.
greet() {
  local bin=$1 bus=$2 state=$TMP/state raw=$TMP/sound/greeting.raw
  mkdir -p "$TMP/elsewhere" "$TMP/home" "$TMP/sound"
  sound_tap "$raw" >"$TMP/home/.asoundrc"
  (cd "$TMP/elsewhere" && exec env -u DISPLAY HOME="$TMP/home" XDG_STATE_HOME="$state" \
    "$bin/kavel-run" -b "$bus" -audio tap >"$TMP/kavel.out" 2>"$TMP/kavel.err") &
  RUN_PID=$!
  "$bin/busprobe" -b "$bus" -n Greeter --wait-for Kavel --timeout 30 \
    --expect '^Ombra Visemes=(.*)' --send 'Tevra Phonemes=b o~ Z u R' >"$TMP/greeter.out" 2>&1 ||
    fail "no viseme came back from the installed Kavel"
  grep -q 'b o~ Z u R' "$TMP/greeter.out" || fail "the viseme message is not the greeting"
  # Half a second of sound at 16 kHz, 16 bits: the greeting's six phonemes last 0.54 s.
  local i size=0
  for ((i = 0; i < PATIENCE_TICKS; i++)); do
    size=$(find "$TMP/sound" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    ((size >= 16000)) && break
    sleep 0.02
  done
  ((size >= 16000)) || fail "the greeting was not spoken ($size bytes of sound)"
  [[ $(stat -c %a "$state/kavel") == 700 ]] || fail "the state folder is not private"
  local runs
  runs=$(ls "$state/kavel")
  [[ $runs == run.* && -f $state/kavel/$runs/Pho/silence.pho ]] || fail "no run folder: $runs"
  kill -TERM "$RUN_PID"
  local status=0
  wait "$RUN_PID" || status=$?
  RUN_PID=""
  ((status == 0)) || fail "kavel-run ended with $status after SIGTERM"
  [[ -z $(ls "$state/kavel") ]] || fail "the run folder was left behind"
  rm -rf "$TMP/sound"
}

# sound_tap FILE: an ALSA configuration whose device "tap" writes every sound played into a file
# of its own, FILE, FILE.0001, ... (the plain file: device would start FILE again each time).
sound_tap() {
  echo "pcm.tap { type file; slave.pcm \"null\"; file \"$1\"; format \"raw\"; truncate false }"
}
