#!/usr/bin/env bash
# `cmake --install` of this build into a temporary DESTDIR: the layout, the man pages, RUNPATH,
# and kavel-run speaking the greeting from the installed tree, started in a folder without Pho/.
# Bus port 24700 on the loopback bus.
source "$(dirname "$0")/lib.sh"

build=$(dirname "$BIN")
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
DESTDIR=$TMP/root cmake --install "$build" >"$TMP/install.out" 2>&1 || fail "cmake --install failed"

check_tree "$TMP/root" "$prefix" "$libdir"
sysconf=$prefix/etc
[[ $prefix == /usr ]] && sysconf=/etc
[[ -f $TMP/root$sysconf/kavel/kavel.env ]] || fail "the service's settings are missing"

greet "$TMP/root$prefix/bin" 127.255.255.255:24700

# A state folder that is a link to elsewhere is refused, and nothing is written there.
mkdir -p "$TMP/linked/elsewhere" "$TMP/linkstate"
ln -s "$TMP/linked/elsewhere" "$TMP/linkstate/kavel"
status=0
XDG_STATE_HOME=$TMP/linkstate "$TMP/root$prefix/bin/kavel-run" -h >"$TMP/refused.out" 2>&1 ||
  status=$?
((status == 2)) || fail "kavel-run accepted a linked state folder (status $status)"
[[ -z $(ls "$TMP/linked/elsewhere") ]] || fail "kavel-run wrote into a linked state folder"

# kavel-run passes Kavel's exit status on: -h ends with 0, a refused value with 255.
XDG_STATE_HOME=$TMP/state "$TMP/root$prefix/bin/kavel-run" -h >"$TMP/help.out" 2>&1 ||
  fail "kavel-run -h did not end with 0"
status=0
XDG_STATE_HOME=$TMP/state "$TMP/root$prefix/bin/kavel-run" -l >"$TMP/refused.out" 2>&1 || status=$?
((status == 255)) || fail "kavel-run -l (no value) ended with $status, not 255"
