#!/usr/bin/env bash
# busprobe across processes on 127.255.255.255, ports 23300-23399: its options, output and exit
# codes, against other busprobe processes.
set -uo pipefail
probe="${KAVEL_BIN_DIR:?}/busprobe"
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
# check NAME EXPECTED ACTUAL
check() { [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"; }
bus() { echo "127.255.255.255:$((23300 + $1))"; }

# Command line and start-up errors.
"$probe" --help >"$work/help" 2>&1
check "--help exit code" 0 $?
grep -q -- "--wait-for NAME" "$work/help" || fail "--help lists --wait-for"
"$probe" --frobnicate 2>"$work/err"
check "unknown option exit code" 2 $?
check "unknown option message" "busprobe: unknown option '--frobnicate' (busprobe --help lists the options)" "$(cat "$work/err")"
"$probe" --count 0 --expect x 2>"$work/err"
check "bad count exit code" 2 $?
"$probe" --send 2>"$work/err"
check "missing value exit code" 2 $?
check "missing value message" "busprobe: --send needs a value (busprobe --help lists the options)" "$(cat "$work/err")"
"$probe" -b 127:99999 --timeout 0 </dev/null 2>"$work/err"
check "bad bus exit code" 3 $?
check "bad bus message" "busprobe: bad bus address '127:99999': the port must be a number from 1 to 65535 (expected a.b.c.d:port, a shortened network such as 127:2010, or :port)" "$(cat "$work/err")"
"$probe" -b "$(bus 1)" 'ab(c' --timeout 0 </dev/null 2>"$work/err"
check "bad expression exit code" 2 $?
check "bad expression message" "busprobe: Error compiling 'ab(c', missing closing parenthesis (at offset 4)" "$(cat "$work/err")"

# --expect with --count and JSON output; the sender waits for the listener, then sends twice.
"$probe" -b "$(bus 2)" -n Listener --json --expect '^Tevra Phonemes=(.*)' --count 2 --timeout 10 \
  >"$work/listener" 2>"$work/listener.err" &
listener=$!
pids+=($listener)
"$probe" -b "$(bus 2)" -n Sender --wait-for Listener --send 'Tevra Phonemes=b o Z u R' \
  --send 'Tevra Phonemes=é "q"' --timeout 10 >"$work/sender" 2>&1
check "sender exit code" 0 $?
wait $listener
check "listener exit code" 0 $?
grep -q "^Listener connected (127.0.0.1:[0-9]*)$" "$work/sender" || fail "sender prints the connection: $(cat "$work/sender")"
grep -q "^sent 'Tevra Phonemes=b o Z u R' to 1 expression(s)$" "$work/sender" || fail "sender prints what it sent"
messages=$(grep '"event":"message"' "$work/listener" | sed 's/"port":[0-9]*/"port":P/')
check "listener JSON" '{"event":"message","name":"Sender","host":"127.0.0.1","port":P,"regexp":"^Tevra Phonemes=(.*)","args":["b o Z u R"]}
{"event":"message","name":"Sender","host":"127.0.0.1","port":P,"regexp":"^Tevra Phonemes=(.*)","args":["é \"q\""]}' "$messages"
grep -q '^{"event":"connected","name":"Sender","host":"127.0.0.1","port":[0-9]*}$' "$work/listener" \
  || fail "listener JSON connected line: $(cat "$work/listener")"

# --expect that never comes: exit 1 when the time is up.
"$probe" -b "$(bus 3)" --expect '^never$' --timeout 0.3 >/dev/null 2>"$work/err"
check "expect timeout exit code" 1 $?
check "expect timeout message" "busprobe: time is up waiting for the expected messages" "$(cat "$work/err")"
"$probe" -b "$(bus 3)" --wait-for Nobody --timeout 0.2 >/dev/null 2>&1
check "wait-for timeout exit code" 1 $?

# --ping and --die reach a named peer.
"$probe" -b "$(bus 4)" -n Target --timeout 10 </dev/null >"$work/target" 2>&1 &
target=$!
pids+=($target)
"$probe" -b "$(bus 4)" -n Pinger --ping Target --timeout 5 >"$work/ping" 2>&1
check "ping exit code" 0 $?
grep -q "^ping Target: [0-9]* us$" "$work/ping" || fail "ping output: $(cat "$work/ping")"
"$probe" -b "$(bus 4)" -n Killer --die Target --timeout 5 >"$work/die" 2>&1
check "die exit code" 0 $?
check "die output" "Target connected (127.0.0.1:$(grep -o '[0-9]*)' "$work/die" | head -1)
asked 1 peer(s) named Target to die" "$(head -n 2 "$work/die")"  # then, maybe, its Bye
wait $target
check "target ended by die with" 0 $?
grep -q "^asked to die by a peer$" "$work/target" || fail "target reports the die: $(cat "$work/target")"

# Interactive mode: stdin lines are sent to the peers connected at that moment.
"$probe" -b "$(bus 5)" -n Hearer --json --expect '^line (.*)' --count 2 --timeout 10 \
  >"$work/hearer" 2>&1 &
hearer=$!
pids+=($hearer)
{
  # Wait until the hearer is there, then type.
  "$probe" -b "$(bus 5)" -n Waiter --wait-for Hearer --timeout 10 >/dev/null 2>&1
  sleep 0.2
  printf 'line 1\nline 2\n'
  sleep 0.3
} | "$probe" -b "$(bus 5)" -n Typist >/dev/null 2>&1
wait $hearer
check "hearer exit code" 0 $?
check "hearer args" '["1"] ["2"]' "$(grep -o '"args":\[[^]]*\]' "$work/hearer" | sed 's/"args"://' | tr '\n' ' ' | sed 's/ $//')"

# Typed dot commands, whole messages for a subscription without a group, timestamps (-t).
strip_time() { sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} //' "$1"; }
wait_line() {  # FILE TEXT: until FILE (timestamps removed) holds a line containing TEXT, 10 s
  for _ in $(seq 200); do
    strip_time "$1" | grep -qF -- "$2" && return 0
    sleep 0.05
  done
  fail "no line with [$2] in $1: $(cat "$1")"
}
mkfifo "$work/typed"
"$probe" -b "$(bus 6)" -n Echo --timeout 20 '^(\..*)' 'Hello' </dev/null >"$work/echo" 2>&1 &
pids+=($!)
"$probe" -b "$(bus 6)" -n Typist -t --timeout 20 <"$work/typed" >"$work/typist" \
  2>"$work/typist.err" &
typist=$!
pids+=($typist)
exec 7>"$work/typed"
type_line() { printf '%s\n' "$1" >&7; }
wait_line "$work/typist" "Echo connected ("
type_line ".who"
wait_line "$work/typist" "  '^(.*(?:Hello).*)\$'"
check ".who" "1 peer(s)
Echo: 2 subscription(s)
  '^(\..*)'
  '^(.*(?:Hello).*)\$'" "$(strip_time "$work/typist" | grep -A3 '^1 peer(s)$')"
type_line "..dot"
wait_line "$work/echo" "Typist sent '^(\..*)': [.dot]"
type_line "Hello world"
wait_line "$work/echo" "Typist sent 'Hello': [Hello world]"
type_line ".bind ^back (.*)"
wait_line "$work/typist" "bound 0: '^back (.*)'"
type_line ".direct Echo 7 psst now"
wait_line "$work/typist" "sent direct message 7 to 1 peer(s) named Echo"
wait_line "$work/echo" "direct message from Typist (7): psst now"
type_line ".unbind 0"
wait_line "$work/typist" "unbound 0"
type_line ".unbind 0"
type_line ".frob"
type_line ".direct Echo x"
type_line ".help"
wait_line "$work/typist" ".quit                   leave the bus and end"
type_line ".quit"
wait $typist
check ".quit exit code (its input still open)" 0 $?
exec 7>&-
check "command errors" "busprobe: no subscription of this probe has the id '0'
busprobe: unknown command '.frob' (.help lists the commands)
busprobe: usage: .direct NAME ID TEXT" "$(cat "$work/typist.err")"
grep -Eq '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} Echo connected \(127\.0\.0\.1:[0-9]+\)$' \
  "$work/typist" || fail "-t timestamps: $(head -n 1 "$work/typist")"
check "--version" "busprobe (Kavel) 1.2" "$("$probe" --version)"
"$probe" -t --json -b "$(bus 7)" -n Stamped --wait-for Nobody --timeout 0 >"$work/stamped" 2>/dev/null
grep -Eq '^\{"time":[0-9]+\.[0-9]{3},"event":"timeout",' "$work/stamped" ||
  fail "-t with --json: $(cat "$work/stamped")"

# In --json mode the commands answer with JSON objects.
"$probe" -b "$(bus 8)" -n Peer --timeout 20 '^a (.*)' </dev/null >/dev/null 2>&1 &
pids+=($!)
mkfifo "$work/typed-json"
"$probe" -b "$(bus 8)" -n JsonTypist --json --timeout 20 <"$work/typed-json" >"$work/json-typist" \
  2>&1 &
json_typist=$!
pids+=($json_typist)
exec 8>"$work/typed-json"
wait_line "$work/json-typist" '"event":"connected","name":"Peer"'
printf '.who\n.bind ^b$\n.quit\n' >&8
wait $json_typist
exec 8>&-
check "--json .who and .bind" '{"event":"who","peers":[{"name":"Peer","subscriptions":["^a (.*)"]}]}
{"event":"bound","id":0,"regexp":"^b$"}' "$(grep -E '"event":"(who|bound)"' "$work/json-typist")"

# --wait-for then --send, against a peer that subscribes only after it is connected (as Kavel
# does): the text is sent again until the subscription arrives, and arrives once.
mkfifo "$work/late-typed"
"$probe" -b "$(bus 9)" -n Late --timeout 20 <"$work/late-typed" >"$work/late" 2>&1 &
late=$!
pids+=($late)
exec 9>"$work/late-typed"
"$probe" -b "$(bus 9)" -n Early --wait-for Late --send 'late one' --timeout 10 >"$work/early" 2>&1 &
early=$!
pids+=($early)
wait_line "$work/late" "Early connected ("
sleep 0.3
printf '.bind ^late (.*)\n' >&9
wait $early
check "late subscriber: sender exit code" 0 $?
grep -q "^sent 'late one' to 1 expression(s)$" "$work/early" || fail "sent to the late subscription: $(cat "$work/early")"
wait_line "$work/late" "Early sent '^late (.*)': [one]"
printf '.quit\n' >&9
wait $late
exec 9>&-
check "late subscriber: messages received" 1 "$(grep -c "Early sent" "$work/late")"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "busprobe: all checks passed"
