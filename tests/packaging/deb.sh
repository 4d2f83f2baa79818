#!/usr/bin/env bash
# The Debian package end to end: "cpack -G DEB" makes radar-acq_VERSION_ARCH.deb, lintian
# finds no error in it, dpkg installs it (radar-acq --version from /usr/bin, the station
# account and directories, the units verified where they were installed), and removal
# leaves no file of the package behind but its conffile, which the purge takes too.
# Needs root (skipped otherwise) and leaves the machine as it found it: an account or a
# directory the package created is removed again at the end.
# Usage: deb.sh BUILD_DIR. Result 77: skipped.
set -euo pipefail
build=$(cd "$1" && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the package test installs into the system and needs root"
  exit 77
fi
for tool in cpack dpkg dpkg-deb lintian; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
if dpkg-query -W -f='${Status}' radar-acq 2>/dev/null | grep -q installed; then
  echo "SKIP: a radar-acq package is installed on this machine; the test leaves it alone"
  exit 77
fi

# One run of this test at a time on a machine: a lock on dpkg's directory (a lock file
# would be left behind).
exec 9</var/lib/dpkg
flock --timeout 600 9

work=$(mktemp -d)
had_user=no; getent passwd radar >/dev/null && had_user=yes
had_group=no; getent group radar >/dev/null && had_group=yes
had_state=no; [ -e /var/lib/radar-acq ] && had_state=yes
installed=no

# dpkg waits for nobody: another package tool holding the lock is waited for here.
dpkg_retry() {
  local i
  for i in $(seq 1 120); do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -qi "lock" "$work/dpkg.log" || { cat "$work/dpkg.log"; return 1; }
    sleep 1
  done
  cat "$work/dpkg.log"
  return 1
}

cleanup() {
  if [ "$installed" = yes ]; then dpkg_retry --purge radar-acq || true; fi
  if [ "$had_user" = no ] && getent passwd radar >/dev/null; then userdel radar || true; fi
  if [ "$had_group" = no ] && getent group radar >/dev/null; then groupdel radar || true; fi
  if [ "$had_state" = no ] && [ -d /var/lib/radar-acq ]; then
    rmdir /var/lib/radar-acq/www /var/lib/radar-acq 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail=0
problem() { echo "FAIL: $*"; fail=1; }

# The package, made in a directory of its own (the build directory stays as it was).
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
deb="$work/radar-acq_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work"; cat "$work/cpack.log"; echo "FAIL: no $(basename "$deb")"; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Depends

# What it holds.
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\.||')
for f in /usr/bin/radar-acq /usr/bin/radar-check /usr/bin/radar-quicklook /usr/bin/radar-watch \
         /usr/bin/radar-export /usr/share/man/man1/radar-watch.1.gz \
         /usr/bin/radar-status /usr/share/radar-acq/tools/radarfiles/__init__.py \
         /usr/lib/systemd/system/radar-acq.service /usr/lib/systemd/system/radar-acq-page.service \
         /usr/lib/sysusers.d/radar-acq.conf /usr/lib/tmpfiles.d/radar-acq.conf \
         /etc/default/radar-acq /usr/share/radar-acq/examples/raw.racp \
         /usr/share/doc/radar-acq/experiment-file.md /usr/share/doc/radar-acq/README.md \
         /usr/share/radar-acq/radar-acq-dashboard.json /usr/share/man/man1/radar-acq.1.gz \
         /usr/share/man/man1/radar-status.1.gz /usr/share/bash-completion/completions/radar-acq; do
  grep -qx "$f" <<<"$contents" || problem "the package lacks $f"
done
if grep -q "__pycache__\|/tests/" <<<"$contents"; then problem "the package holds caches or tests"; fi

# Lintian: no error (warnings are printed for the reader).
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then problem "lintian reports errors"; fi

# Installed.
dpkg_retry -i "$deb" || { problem "dpkg -i failed"; exit 1; }
installed=yes
out=$(cd / && /usr/bin/radar-acq --version)
echo "$out"
grep -q "^radar-acq $version" <<<"$out" || problem "radar-acq --version says \"$out\""
(cd / && /usr/bin/radar-status --help >/dev/null) || problem "radar-status --help fails from /usr/bin"
(cd / && /usr/bin/radar-watch --help >/dev/null) || problem "radar-watch --help fails from /usr/bin"
getent passwd radar >/dev/null || problem "no account radar after the install"
[ "$(stat -c %U /var/lib/radar-acq 2>/dev/null)" = radar ] || problem "/var/lib/radar-acq is not radar's"
verify=$(systemd-analyze verify --man=no /usr/lib/systemd/system/radar-acq.service \
           /usr/lib/systemd/system/radar-acq-page.service 2>&1 || true)
ours=$(grep -E 'radar-acq(-page)?\.service' <<<"$verify" | grep -v 'Unit [^ ]* not found' || true)
if [ -n "$ours" ]; then echo "$verify"; problem "systemd-analyze verify: findings in the installed units"; fi

# Removed: nothing of the package left but its conffile; purged: not that either.
files=$(dpkg-query -L radar-acq)
conffiles=$(dpkg-query -W -f='${Conffiles}\n' radar-acq | awk 'NF { print $1 }')
dpkg_retry -r radar-acq || problem "dpkg -r failed"
left=()
while IFS= read -r f; do
  [ -n "$f" ] || continue
  if [ -L "$f" ] || [ -f "$f" ]; then
    grep -qx "$f" <<<"$conffiles" || left+=("$f")
  elif [ -d "$f" ] && ! dpkg-query -S "$f" >/dev/null 2>&1; then
    left+=("$f/")
  fi
done <<<"$files"
[ ${#left[@]} -eq 0 ] || problem "left after dpkg -r: ${left[*]}"
dpkg_retry --purge radar-acq || problem "dpkg --purge failed"
installed=no
while IFS= read -r f; do
  [ -z "$f" ] || [ ! -e "$f" ] || problem "conffile $f left after the purge"
done <<<"$conffiles"
[ ! -e /etc/radar-acq ] || problem "/etc/radar-acq left after the purge"

exit $fail
