#!/usr/bin/env bash
# The wine set-up of one test run, under the folder above WINEPREFIX:
#   setup    starts an Xvfb of the run's own (its display number in ./display, its PID in
#            ./xvfb.pid), then makes the prefix anew with one wine server that stays for the
#            whole run, so that each program starts in a fraction of a cold start and wine's
#            desktop process belongs to that display from the start;
#   cleanup  ends that wine server and that Xvfb, by their prefix and PID only.
# Tests start Windows programs through wine.sh beside this script, which sets DISPLAY.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX is not set}"
dir=$(dirname "$WINEPREFIX")

stop() {
  wineserver -k 2>/dev/null || true
  if [[ -s $dir/xvfb.pid ]]; then
    kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true
    rm -f "$dir/xvfb.pid"
  fi
}

case ${1:-} in
  setup)
    start=$(date +%s%N)
    mkdir -p "$dir"
    stop
    rm -rf "$WINEPREFIX" "$dir/display"
    Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset 5>"$dir/display" \
      </dev/null >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    for ((i = 0; i < 500; i++)); do
      [[ -s $dir/display ]] && break
      sleep 0.02
    done
    [[ -s $dir/display ]] || { echo "Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
    export DISPLAY=:$(head -n1 "$dir/display")
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >"$dir/wineboot.log" 2>&1 || { cat "$dir/wineboot.log" >&2; exit 1; }
    echo "wine prefix $WINEPREFIX and display $DISPLAY ready in" \
      "$((($(date +%s%N) - start) / 1000000)) ms"
    ;;
  cleanup)
    stop
    ;;
  *)
    echo "usage: $0 setup|cleanup" >&2
    exit 2
    ;;
esac
