#!/usr/bin/env bash
# `cmake --install` of this build into a temporary DESTDIR: the layout, the man pages, RUNPATH,
# and kavel-run speaking the greeting from the installed tree, started in a folder without Pho/.
# Then `cmake --install --prefix DIR`: every file lands under DIR. Bus port 24700 on the
# loopback bus.
source "$(dirname "$0")/lib.sh"

build=$(dirname "$BIN")
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
DESTDIR=$TMP/root cmake --install "$build" >"$TMP/install.out" 2>&1 || fail "cmake --install failed"

check_tree "$TMP/root" "$prefix" "$libdir"
[[ -f $TMP/root$prefix/etc/kavel/kavel.env ]] || fail "the service's settings are missing"
grep -qx "EnvironmentFile=-$prefix/etc/kavel/kavel.env" "$TMP/root$prefix/lib/systemd/user/kavel.service" ||
  fail "the user service does not name the settings at $prefix/etc/kavel/kavel.env"

greet "$TMP/root$prefix/bin" 127.255.255.255:24700

# Installed under another prefix than the configured one, nothing is written outside it: each
# file that cmake reports (installed or found up to date) lies under DIR.
dir=$TMP/prefix
cmake --install "$build" --prefix "$dir" >"$TMP/prefix-install.out" 2>&1 ||
  fail "cmake --install --prefix failed"
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$TMP/prefix-install.out" | grep -v "^$dir/" || true)
[[ -z $outside ]] || fail "cmake --install --prefix $dir wrote outside it: $outside"
check_tree "$dir" "" "$libdir"
[[ -f $dir/etc/kavel/kavel.env ]] || fail "the settings are not under the prefix"
