#!/usr/bin/env bash
# kavel-run from an install of this build (cmake --install --prefix into a temporary folder):
# file names mean what they mean where it was started, Kavel never outlives it, its run folders
# go away, and its state folder is checked. Bus ports 24702 and 24703 on the loopback bus.
source "$(dirname "$0")/lib.sh"

build=$(dirname "$BIN")
root=$TMP/root
cmake --install "$build" --prefix "$root" >"$TMP/install.out" 2>&1 || fail "cmake --install failed"
bin=$root/bin
bus=127.255.255.255:24702

# A recording and a voice named relative to the folder kavel-run was started in: the greeting
# is spoken in the copied voice (so it was found), and the recording stays after the run.
mkdir -p "$TMP/elsewhere/mine"
cp "$root/share/kavel/voices/fr3/fr3.voice" "$TMP/elsewhere/mine/"
greet "$bin" "$bus" -record talk.wav -base mine/fr3.voice
grep -q 'Error' "$TMP/kavel.err" && fail "Kavel refused what it was given"
# The WAV header and at least the greeting's half second at 16 kHz.
[[ -f $TMP/elsewhere/talk.wav && $(stat -c %s "$TMP/elsewhere/talk.wav") -ge 16044 ]] ||
  fail "the recording talk.wav is not in the folder kavel-run was started in"
# A language's voice named the same way: French text is spoken with it, not refused.
start_run "$bin" "$bus" -audio null -base us1 -voice:fr mine/fr3.voice
"$bin/busprobe" -b "$bus" -n Sayer --wait-for Kavel --timeout 30 --send 'Kavel Say:fr=oui' \
  --expect '^Kavel End 1$' '^Ombra Visemes=(.*)' '^(Kavel Error .*)' >"$TMP/sayer.out" 2>&1 ||
  fail "no End came back for a French text"
grep -q 'Voice refused' "$TMP/sayer.out" && fail "the French voice, given by a path, was not found"
grep -q '\[w i\]' "$TMP/sayer.out" || fail "the French text was not spoken with fr3's symbols"
end_run TERM

# Each signal that ends a run, sent to kavel-run alone or to its process group as a terminal
# sends it: kavel-run ends with 0, Kavel has ended, the run folder is gone.
for signal in TERM:alone HUP:alone HUP:group INT:group QUIT:group QUIT:alone; do
  start_run "$bin" "$bus" -audio null
  end_run "${signal%:*}" "${signal#*:}"
done

# SIGKILL: Kavel ends with its launcher. The run folder that is left is not taken by another run
# while its kavel-run lives, and is removed by the next run once it has died.
start_run "$bin" "$bus" -audio null
killed=$RUN_PID
kavel=$(kavel_of "$killed")
left=$(run_folder)
XDG_STATE_HOME=$TMP/state "$bin/kavel-run" -h >"$TMP/help.out" 2>&1 || fail "kavel-run -h failed"
[[ -d $left ]] || fail "a second kavel-run removed the folder of one that runs"
kill -KILL "$killed"
wait "$killed" || true
RUN_PID=""
for ((i = 0; i < PATIENCE_TICKS; i++)); do
  alive "$kavel" || break
  sleep 0.02
done
! alive "$kavel" || fail "Kavel outlived its launcher's SIGKILL"
[[ -d $left ]] || fail "the killed launcher's folder is gone already (nothing should remove it)"
XDG_STATE_HOME=$TMP/state "$bin/kavel-run" -h >"$TMP/help.out" 2>&1 || fail "kavel-run -h failed"
[[ ! -e $left ]] || fail "the next run did not remove the folder that the SIGKILL left"

# Two at once get folders of their own; neither takes the other's.
start_run "$bin" "$bus" -audio null
first=$RUN_PID
first_folder=$(run_folder)
RUN_PID=""
(cd "$TMP/elsewhere" && exec setsid env -u DISPLAY XDG_STATE_HOME="$TMP/state" \
  "$bin/kavel-run" -b 127.255.255.255:24703 -audio null >"$TMP/second.out" 2>"$TMP/second.err") &
RUN_PID=$!
"$bin/busprobe" -b 127.255.255.255:24703 -n Waiter --wait-for Kavel --timeout 30 \
  >"$TMP/waiter.out" 2>&1 || fail "the second Kavel did not join the bus"
[[ -d $first_folder && $(ls "$TMP/state/kavel" | wc -l) == 2 ]] || fail "not two run folders"
kill -TERM "$RUN_PID"
wait "$RUN_PID" || fail "the second kavel-run did not end with 0"
RUN_PID=$first
end_run TERM

# The state folder: XDG_STATE_HOME counts only as an absolute path (a relative one is ignored
# for ~/.local/state); every refusal ends with 2 and writes nothing.
(cd "$TMP/elsewhere" && HOME=$TMP/home XDG_STATE_HOME=relative "$bin/kavel-run" -h) \
  >"$TMP/help.out" 2>&1 || fail "kavel-run -h with a relative XDG_STATE_HOME failed"
[[ ! -e $TMP/elsewhere/relative ]] || fail "a relative XDG_STATE_HOME was used"
[[ -d $TMP/home/.local/state/kavel && -z $(ls "$TMP/home/.local/state/kavel") ]] ||
  fail "~/.local/state/kavel was not used, or its run folder was left behind"
mkdir -p "$TMP/linked/elsewhere" "$TMP/linkstate" "$TMP/filestate"
ln -s "$TMP/linked/elsewhere" "$TMP/linkstate/kavel"
touch "$TMP/filestate/kavel"
refusals=("XDG_STATE_HOME=$TMP/linkstate" "XDG_STATE_HOME=$TMP/filestate"
  "XDG_STATE_HOME=$TMP/filestate/kavel" "XDG_STATE_HOME=relative HOME=relative")
for refusal in "${refusals[@]}"; do
  status=0
  (cd "$TMP/elsewhere" && env $refusal "$bin/kavel-run" -h) >"$TMP/refused.out" 2>&1 || status=$?
  ((status == 2)) || fail "kavel-run with $refusal ended with $status, not 2"
  grep -q '^kavel-run: .*; not starting$' "$TMP/refused.out" || fail "no reason given for $refusal"
done
[[ -z $(ls "$TMP/linked/elsewhere") ]] || fail "kavel-run wrote into a linked state folder"

# kavel-run passes Kavel's exit status on: -h ends with 0, a refused value with 255.
XDG_STATE_HOME=$TMP/state "$bin/kavel-run" -h >"$TMP/help.out" 2>&1 ||
  fail "kavel-run -h did not end with 0"
status=0
XDG_STATE_HOME=$TMP/state "$bin/kavel-run" -l >"$TMP/refused.out" 2>&1 || status=$?
((status == 255)) || fail "kavel-run -l (no value) ended with $status, not 255"
