#!/usr/bin/env bash
# The wine prefix of one test run (WINEPREFIX): `setup` makes it anew, `cleanup` ends the wine
# server that the run's programs shared. Only this prefix's server is touched.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX is not set}"
case ${1:-} in
  setup)
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    start=$(date +%s%N)
    mkdir -p "$WINEPREFIX"
    # One server for the whole run, kept until cleanup: each program then starts in a fraction
    # of the time a cold start takes.
    wineserver -p </dev/null >/dev/null 2>&1
    log=$(dirname "$WINEPREFIX")/wineboot.log
    wineboot -i >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    echo "wine prefix $WINEPREFIX made in $((($(date +%s%N) - start) / 1000000)) ms"
    ;;
  cleanup)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 setup|cleanup" >&2
    exit 2
    ;;
esac
