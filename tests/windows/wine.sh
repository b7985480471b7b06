#!/bin/sh
# wine.sh PROGRAM.exe ARGS...: runs a Windows program under wine in the test run's prefix
# (WINEPREFIX) and on its display (wine_prefix.sh setup wrote the number beside the prefix).
display_file=$(dirname "${WINEPREFIX:?WINEPREFIX is not set}")/display
if [ -s "$display_file" ]; then
  DISPLAY=:$(head -n1 "$display_file")
  export DISPLAY
fi
exec wine "$@"
