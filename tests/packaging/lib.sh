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

# start_run BINDIR BUS [KAVEL OPTIONS...]: kavel-run, started in $TMP/elsewhere (a folder without
# Pho/) as the leader of a process group of its own, with the state folder $TMP/state; returns
# once Kavel has joined the bus (its signal handlers are in place by then). Sets RUN_PID.
start_run() {
  local bin=$1 bus=$2
  shift 2
  mkdir -p "$TMP/elsewhere" "$TMP/home"
  (trap - INT QUIT && cd "$TMP/elsewhere" && exec setsid env -u DISPLAY HOME="$TMP/home" XDG_STATE_HOME="$TMP/state" \
    "$bin/kavel-run" -b "$bus" "$@" >"$TMP/kavel.out" 2>"$TMP/kavel.err") &
  RUN_PID=$!
  "$bin/busprobe" -b "$bus" -n Waiter --wait-for Kavel --timeout 30 >"$TMP/waiter.out" 2>&1 ||
    fail "Kavel did not join the bus"
  [[ $(stat_field "$RUN_PID" 5) == "$RUN_PID" ]] ||
    fail "kavel-run does not lead a process group of its own"
}

# run_folder: the one run folder under $TMP/state/kavel.
run_folder() {
  local runs
  runs=$(ls "$TMP/state/kavel")
  [[ $runs == run.* && $runs != *$'\n'* && -f $TMP/state/kavel/$runs/Pho/silence.pho ]] ||
    fail "not one run folder: $runs"
  echo "$TMP/state/kavel/$runs"
}

# kavel_of PID: the Kavel that kavel-run PID started (its only child).
kavel_of() {
  local child
  child=$(cat "/proc/$1/task/$1/children" 2>/dev/null | tr -d ' ')
  [[ $child =~ ^[0-9]+$ && $(cat "/proc/$child/comm") == kavel ]] || fail "no Kavel under $1: $child"
  echo "$child"
}

# stat_field PID N: field N of /proc/PID/stat (3 the state, 5 the process group).
stat_field() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }  # the name, in parentheses, may hold spaces
  awk -v n="$2" '{ print $(n - 2) }' <<<"$stat"
}

# alive PID: whether the process runs (a zombie left to an init that does not reap has ended).
alive() {
  local state
  state=$(stat_field "$1" 3)
  [[ -n $state && $state != Z ]]
}

# end_run SIGNAL [group]: sends SIGNAL to kavel-run (or to its whole process group, as a
# terminal does); kavel-run must end with 0 and leave neither Kavel nor its run folder behind.
end_run() {
  local kavel status=0
  kavel=$(kavel_of "$RUN_PID")
  if [[ ${2:-} == group ]]; then kill -s "$1" -- "-$RUN_PID"; else kill -s "$1" "$RUN_PID"; fi
  wait "$RUN_PID" || status=$?
  RUN_PID=""
  ((status == 0)) || fail "kavel-run ended with $status after SIG$1${2:+ to its group}"
  ! alive "$kavel" || fail "Kavel outlived kavel-run after SIG$1${2:+ to its group}"
  [[ -z $(ls "$TMP/state/kavel") ]] || fail "the run folder was left behind after SIG$1"
}

# greet BINDIR BUS [KAVEL OPTIONS...]: kavel-run speaks the greeting that a peer sends, the
# viseme comes back, and it ends on SIGTERM, leaving no run folder.
greet() {
  local bin=$1 bus=$2 raw=$TMP/sound/greeting.raw
  mkdir -p "$TMP/home" "$TMP/sound"
  sound_tap "$raw" >"$TMP/home/.asoundrc"
  start_run "$@" -audio tap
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
  [[ $(stat -c %a "$TMP/state/kavel") == 700 ]] || fail "the state folder is not private"
  run_folder >/dev/null
  end_run TERM
  rm -rf "$TMP/sound"
}

# sound_tap FILE: an ALSA configuration whose device "tap" writes every sound played into a file
# of its own, FILE, FILE.0001, ... (the plain file: device would start FILE again each time).
sound_tap() {
  echo "pcm.tap { type file; slave.pcm \"null\"; file \"$1\"; format \"raw\"; truncate false }"
}
