#!/usr/bin/env bash
# pho2wav end to end: a WAV of the right length and rate, errors with their line numbers, a long
# input streamed with true header sizes, standard output with the "unknown size" header, and
# outputs that cannot be written refused on one stderr line; --text, --list-voices, --version.
set -euo pipefail
bin=${KAVEL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf '_ 50\nb 90\no~ 90\nZ 90\nu 90\nR 90\n_ 90\n' >"$work/bonjour.pho"
"$bin/pho2wav" -base fr3 "$work/bonjour.pho" "$work/out.wav" || fail "pho2wav failed"
[[ $(soxi -s "$work/out.wav") == 9440 ]] || fail "length $(soxi -s "$work/out.wav")"
[[ $(soxi -r "$work/out.wav") == 16000 ]] || fail "rate"

"$bin/pho2wav" --rate 8000 --volume 0.5 - "$work/slow.wav" <"$work/bonjour.pho" || fail "stdin"
[[ $(soxi -s "$work/slow.wav") == 4720 ]] || fail "8 kHz length $(soxi -s "$work/slow.wav")"

printf 'a 50\r\nb x\nqq 40\na 50\n' >"$work/bad.pho"
set +e
"$bin/pho2wav" "$work/bad.pho" "$work/bad.wav" 2>"$work/err"
rc=$?
set -e
[[ $rc == 1 ]] || fail "exit $rc for reported lines"
expected="$work/bad.pho:2: line 2: duration 'x' is not a number, line skipped: \"b x\"
$work/bad.pho:3: line 3: unknown phoneme 'qq' in \"qq 40\", rendered as 40 ms of silence"
[[ $(cat "$work/err") == "$expected" ]] || fail "stderr: $(cat "$work/err")"
[[ $(soxi -s "$work/bad.wav") == 2240 ]] || fail "bad length $(soxi -s "$work/bad.wav")"

set +e
"$bin/pho2wav" -base nosuch "$work/bonjour.pho" "$work/x.wav" 2>"$work/err"
rc=$?
set -e
[[ $rc == 2 ]] || fail "exit $rc for a missing voice"
grep -q "voice 'nosuch' not found" "$work/err" || fail "missing-voice message: $(cat "$work/err")"

# --volume scales the samples: half the ratio, half the RMS amplitude.
"$bin/pho2wav" --volume 0.5 "$work/bonjour.pho" "$work/half.wav" || fail "--volume 0.5"
rms() { sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'; }
awk -v h="$(rms "$work/half.wav")" -v f="$(rms "$work/out.wav")" \
  'BEGIN { exit !(h > 0 && h / f > 0.49 && h / f < 0.51) }' || fail "--volume 0.5 RMS ratio"

# A long input (3000 lines, 270 s, hundreds of times the output buffer). Line 700 is 100000
# bytes, reaching the library in pieces: reported once, with its number, and dropped. Line 1200
# is an unknown phoneme: reported, and its 90 ms kept as silence. The header's sizes are those of
# the data actually in the file.
awk 'BEGIN {
  n = split("a i e E o O u y p t k b d g f s S v z Z m n l R", s, " ")
  for (i = 1; i <= 3000; ++i) {
    if (i == 700) { printf "a 90"; for (j = 0; j < 14285; ++j) printf " 50 120"; print "" }
    else if (i == 1200) print "qq 90"
    else print s[1 + i % n], 90, 50, 100 + i % 40
  }
}' >"$work/long.pho"
set +e
"$bin/pho2wav" "$work/long.pho" "$work/long.wav" 2>"$work/err"
rc=$?
set -e
[[ $rc == 1 ]] || fail "exit $rc for the long input"
[[ $(wc -l <"$work/err") == 2 ]] || fail "long input stderr: $(head -5 "$work/err" | cut -c1-200)"
grep -q "^$work/long.pho:700: line 700: longer than 16384 bytes, dropped" "$work/err" ||
  fail "long line report: $(cut -c1-200 "$work/err")"
grep -q "^$work/long.pho:1200: line 1200: unknown phoneme 'qq'" "$work/err" ||
  fail "unknown phoneme report after the long line: $(cut -c1-200 "$work/err")"
u32() { od --endian=little -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }
size=$(stat -c %s "$work/long.wav")
[[ $size == $((44 + 2999 * 1440 * 2)) ]] || fail "long WAV is $size bytes"
[[ $(u32 "$work/long.wav" 4) == $((size - 8)) ]] || fail "RIFF size $(u32 "$work/long.wav" 4)"
[[ $(u32 "$work/long.wav" 40) == $((size - 44)) ]] || fail "data size $(u32 "$work/long.wav" 40)"
[[ $(soxi -s "$work/long.wav") == $((2999 * 1440)) ]] || fail "soxi length"

# OUT "-": the header written ahead with 0xFFFFFFFF as RIFF and data sizes, the rest of the
# header and every sample as in the file, whether standard output is a file or a pipe, and
# whether IN is a file or standard input.
head=$(od -An -tx1 -N44 "$work/long.wav" | tr -d ' \n')
expected=52494646ffffffff${head:16:64}ffffffff
for how in redirect pipe stdin-pipe; do
  set +e
  case $how in
    redirect) "$bin/pho2wav" "$work/long.pho" - >"$work/stream.wav" 2>/dev/null ;;
    pipe) "$bin/pho2wav" "$work/long.pho" - 2>/dev/null | cat >"$work/stream.wav" ;;
    stdin-pipe) "$bin/pho2wav" - - <"$work/long.pho" 2>/dev/null | cat >"$work/stream.wav" ;;
  esac
  set -e
  [[ $(od -An -tx1 -N44 "$work/stream.wav" | tr -d ' \n') == "$expected" ]] || fail "$how: header"
  cmp -s <(tail -c +45 "$work/stream.wav") <(tail -c +45 "$work/long.wav") || fail "$how: samples"
done

# Outputs that cannot be written: exit 2, one stderr line naming OUT and what to do, and no
# partial WAV left behind. "fsize" stops the file at 200 KiB (write fails with EFBIG, SIGXFSZ
# ignored), "stdout" sends OUT "-" to /dev/full.
cp "$work/long.pho" "$work/long.copy"
mkdir "$work/folder"
while IFS='|' read -r out how pattern; do
  set +e
  case $how in
    fsize) (trap '' XFSZ; ulimit -f 200; exec "$bin/pho2wav" "$work/long.pho" "$out") 2>"$work/err" ;;
    stdout) "$bin/pho2wav" "$work/long.pho" - >"$out" 2>"$work/err" ;;
    *) "$bin/pho2wav" "$work/long.pho" "$out" 2>"$work/err" ;;
  esac
  rc=$?
  set -e
  [[ $rc == 2 ]] || fail "$out ($how): exit $rc"
  [[ $(wc -l <"$work/err") == 1 ]] || fail "$out ($how): stderr is not one line: $(cat "$work/err")"
  grep -Eq "^pho2wav: .*$pattern" "$work/err" || fail "$out ($how): $(cat "$work/err")"
done <<EOF
/dev/full|plain|writing /dev/full failed: No space left on device; free some space
/dev/full|stdout|writing standard output failed: No space left on device; .*not a complete WAV
$work/folder|plain|opening $work/folder failed: Is a directory; give OUT a file name
$work/nofolder/x.wav|plain|opening $work/nofolder/x.wav failed: No such file or directory
$work/long.pho|plain|IN and OUT are the same file \($work/long.pho\); choose another OUT
$work/big.wav|fsize|writing $work/big.wav failed: File too large; .*partial $work/big.wav was removed
EOF
[[ ! -e $work/big.wav ]] || fail "the partial big.wav was left behind"
cmp -s "$work/long.pho" "$work/long.copy" || fail "OUT = IN damaged the input"

# --text: the same speech as its phoneme lines (--phonemes) spoken as a file; without -base the
# voice follows -l; refused text and symbols the voice lacks are reported.
greeting="Bonjour, je m'appelle Kavel."
"$bin/pho2wav" --text "$greeting" "$work/text.wav" || fail "--text"
"$bin/pho2wav" --text "$greeting" --phonemes >"$work/text.pho" || fail "--phonemes"
"$bin/pho2wav" "$work/text.pho" "$work/text-pho.wav" || fail "--phonemes spoken"
cmp -s "$work/text.wav" "$work/text-pho.wav" || fail "--text differs from its phoneme lines"
(( $(soxi -s "$work/text.wav") > 16000 )) || fail "--text length $(soxi -s "$work/text.wav")"
"$bin/pho2wav" --text "Hello" -l en --phonemes >"$work/hello.pho" || fail "-l en"
[[ $(awk '{ print $1 }' "$work/hello.pho" | tr '\n' ' ') == "_ h @ l @U _ " ]] ||
  fail "-l en: $(cat "$work/hello.pho")"
"$bin/pho2wav" --text "Hello" -l en "$work/hello.wav" || fail "-l en without -base (us1)"
# A stand-in for espeak-ng that writes a symbol no table has.
printf '#!/bin/sh\necho "\xca\x98/a"\n' >"$work/espeak"
chmod +x "$work/espeak"
refused() {  # EXIT-CODE STDERR-LINE ARGS...
  local code=$1 line=$2 rc
  shift 2
  set +e
  "$bin/pho2wav" "$@" >/dev/null 2>"$work/err"
  rc=$?
  set -e
  [[ $rc == "$code" ]] || fail "$*: exit $rc"
  [[ $(cat "$work/err") == "$line"* ]] || fail "$*: $(cat "$work/err")"
}
refused 2 "pho2wav: --text refused: the text is empty" --text '' "$work/x.wav"
refused 2 "pho2wav: --text refused: the text holds the control character U+0009 (byte 2)" \
  --text "$(printf 'a\tb')" "$work/x.wav"
refused 2 "pho2wav: -l takes fr or en, not 'de'" --text a -l de "$work/x.wav"
refused 2 "pho2wav: -l and --phonemes go with --text" -l fr "$work/bonjour.pho" "$work/x.wav"
[[ ! -e $work/x.wav ]] || fail "a refused text left a WAV"
KAVEL_ESPEAK="$work/espeak" refused 1 \
  "pho2wav: --text: symbol 'ʘ' in 'ʘ/a' has no fr3 counterpart; spoken as a pause" \
  --text a "$work/odd.wav"
[[ -s $work/odd.wav ]] || fail "the WAV of a text with an unmappable symbol"

# --list-voices: name, language, method and rate of each built voice; --version.
"$bin/pho2wav" --list-voices >"$work/voices" || fail "--list-voices"
grep -Eq '^fr3 +fr +formant +16000$' "$work/voices" || fail "--list-voices: $(cat "$work/voices")"
grep -Eq '^us1-formant +en-us +formant +16000$' "$work/voices" || fail "--list-voices us1-formant"
[[ $("$bin/pho2wav" --version) == "pho2wav (Kavel) 1.2" ]] || fail "--version"
echo "pho2wav: all checks passed"
