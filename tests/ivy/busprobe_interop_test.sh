#!/usr/bin/env bash
# busprobe.exe under wine and the Linux busprobe on one loopback bus (127.255.255.255, ports
# 25400-25409): each joins, sees the other connect, and gets the other's messages in order, both
# ways; a Die from the Linux side ends the Windows one with 0.
#   busprobe_interop_test.sh LINUX_BUSPROBE WINDOWS_BUSPROBE
set -uo pipefail
linux=${1:?the Linux busprobe}
windows=${2:?busprobe.exe}
wine=${KAVEL_WINE:?KAVEL_WINE is not set: run under CTest}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() { [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"; }
bus() { echo "127.255.255.255:$((25400 + $1))"; }
# The messages a probe's JSON output holds, one argument per line.
messages() { grep '"event":"message"' "$1" | sed 's/.*"args":\["\(.*\)"\]}$/\1/'; }

# Windows listens, Linux sends: three messages once the listener is there.
"$wine" "$windows" -b "$(bus 1)" -n WinEar --json --expect '^Tevra Phonemes=(.*)' --count 3 \
  --timeout 30 >"$work/win" 2>"$work/win.err" &
pids+=($!)
listener=$!
"$linux" -b "$(bus 1)" -n LinMouth --wait-for WinEar --send 'Tevra Phonemes=b o Z u R' \
  --send 'Tevra Phonemes=a' --send 'Tevra Phonemes=é %s' --timeout 30 >"$work/lin" 2>&1
check "Linux sender's exit code" 0 $?
wait "$listener"
check "busprobe.exe listener's exit code" 0 $?
check "what busprobe.exe got" "$(printf 'b o Z u R\na\né %%s')" "$(messages "$work/win")"
grep -q '"event":"connected","name":"LinMouth","host":"127.0.0.1"' "$work/win" ||
  fail "busprobe.exe saw the Linux peer connect: $(cat "$work/win" "$work/win.err")"

# Linux listens, Windows sends. Its texts are ASCII: a Windows program's command line comes in
# the ANSI code page, not UTF-8 (the bytes on the bus are the program's own either way).
"$linux" -b "$(bus 2)" -n LinEar --json --expect '^Ombra Visemes=(.*)' --count 3 --timeout 30 \
  >"$work/lin2" 2>&1 &
pids+=($!)
listener=$!
"$wine" "$windows" -b "$(bus 2)" -n WinMouth --wait-for LinEar --send 'Ombra Visemes=b o Z u R' \
  --send 'Ombra Visemes=a' --send 'Ombra Visemes=e %s' --timeout 30 >"$work/win2" 2>&1
check "busprobe.exe sender's exit code" 0 $?
wait "$listener"
check "Linux listener's exit code" 0 $?
check "what the Linux busprobe got" "$(printf 'b o Z u R\na\ne %%s')" "$(messages "$work/lin2")"

# A Die from Linux ends busprobe.exe with 0, after it said so.
"$wine" "$windows" -b "$(bus 3)" -n WinVictim --timeout 30 </dev/null >"$work/win3" 2>&1 &
pids+=($!)
victim=$!
"$linux" -b "$(bus 3)" -n LinKiller --die WinVictim --timeout 30 >"$work/lin3" 2>&1
check "Linux killer's exit code" 0 $?
wait "$victim"
check "busprobe.exe's exit code after a Die" 0 $?

[[ $failures -eq 0 ]] && echo "busprobe.exe and the Linux busprobe: all checks passed"
exit $((failures > 0))
