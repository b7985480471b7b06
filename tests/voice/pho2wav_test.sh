#!/usr/bin/env bash
# pho2wav end to end: a WAV of the right length and rate, errors with their line numbers.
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
echo "pho2wav: all checks passed"
