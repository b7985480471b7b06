#!/usr/bin/env bash
# The Debian package: built by scripts/package, then installed and removed with dpkg inside a
# private mount namespace whose /usr, /etc and /var are overlays on the real ones, so the machine
# itself is left as it was. Installed, kavel-run speaks the greeting and the user service passes
# systemd-analyze verify. Bus port 24701 on the loopback bus of a private network namespace.
#   deb_test.sh [PACKAGE.deb]     without one, scripts/package builds it into the build tree
source "$(dirname "$0")/lib.sh"

if [[ $# -ge 1 ]]; then
  deb=$(readlink -f "$1")
else
  deb=$("$SRC/scripts/package" "$(dirname "$BIN")/deb" 2>"$TMP/package.err" | tail -n 1) ||
    fail "scripts/package failed"
fi
[[ -f $deb ]] || fail "no package: $deb"

# What the package says it needs: derived from the programs' libraries, plus libsoxr (dlopen).
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libfltk1.3 libpcre2-8-0 libasound2 libsoxr0; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
contents=$(dpkg-deb -c "$deb")
[[ $contents == *' ./usr/lib/systemd/user/kavel.service'* ]] || fail "the user service is not in the package"

# What the machine holds of kavel's, before and after: a test may not depend on it being nothing.
kavel_paths() { find /usr /etc -path '*kavel*' 2>/dev/null | sort; }
kavel_status() { dpkg-query -W -f='${Status}' kavel 2>/dev/null || true; }

if [[ ${KAVEL_IN_OVERLAY:-} != 1 ]]; then
  # Run this script again inside its own mount and network namespaces.
  for dir in usr etc var; do mkdir -p "$TMP/upper/$dir" "$TMP/work/$dir"; done
  kavel_paths >"$TMP/machine-before.txt"
  status_before=$(kavel_status)
  KAVEL_IN_OVERLAY=1 KAVEL_OVERLAY_TMP=$TMP unshare -m -n bash ${KAVEL_TRACE:+-x} "$0" "$deb" ||
    fail "inside the namespace (above)"
  # Nothing reached the machine itself.
  kavel_paths | diff "$TMP/machine-before.txt" - >"$TMP/leak.out" ||
    fail "the install leaked to the machine: $(cat "$TMP/leak.out")"
  [[ $(kavel_status) == "$status_before" ]] || fail "the machine's dpkg database changed for kavel"
  exit 0
fi

# Inside: overlays whose upper layers live in the outer run's temporary folder.
outer=${KAVEL_OVERLAY_TMP:?}
mount --make-rprivate /
for dir in usr etc var; do
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$outer/upper/$dir,workdir=$outer/work/$dir" "/$dir"
done
ip link set lo up

export DEBIAN_FRONTEND=noninteractive
# Inside the overlay, from a state without the package, whatever the machine held: an installed
# kavel is purged, settings that no package owns are removed.
dpkg -P kavel >"$TMP/dpkg-purge-before.out" 2>&1 || fail "dpkg -P before the test failed"
rm -rf /etc/kavel
kavel_paths >"$TMP/before.txt"
dpkg -i "$deb" >"$TMP/dpkg-install.out" 2>&1 </dev/null || fail "dpkg -i failed"
check_tree "" /usr "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
[[ -f /etc/kavel/kavel.env ]] || fail "/etc/kavel/kavel.env is missing"
systemd-analyze verify /usr/lib/systemd/user/kavel.service >"$TMP/verify.out" 2>&1 ||
  fail "systemd-analyze verify rejects kavel.service"
[[ ! -s $TMP/verify.out ]] || fail "systemd-analyze verify: $(cat "$TMP/verify.out")"

greet /usr/bin 127.255.255.255:24701

dpkg -r kavel >"$TMP/dpkg-remove.out" 2>&1 || fail "dpkg -r failed"
# Removed but not purged, only the settings stay (a conffile); purging takes them.
kavel_paths | comm -13 "$TMP/before.txt" - >"$TMP/left.out"
[[ $(cat "$TMP/left.out") == /etc/kavel$'\n'/etc/kavel/kavel.env ]] ||
  fail "dpkg -r left other than the settings: $(cat "$TMP/left.out")"
dpkg -P kavel >"$TMP/dpkg-purge.out" 2>&1 || fail "dpkg -P failed"
kavel_paths | diff "$TMP/before.txt" - >"$TMP/left.out" ||
  fail "dpkg -P left the machine otherwise than before dpkg -i: $(cat "$TMP/left.out")"
