#!/usr/bin/env bash
# The Debian package of upgrade-pack, as a user gets it: packs it from a built tree, installs it
# with dpkg into a throwaway root, and runs the installed tool and manual page.
#
# usage: package_test.sh BUILD-DIR     (CPACK: the cpack to run, default cpack from PATH)
#
# The throwaway root has a dpkg database of its own (dpkg --root), seeded with the host's records
# of the packages the package depends on, so that dpkg checks the computed dependencies against
# the system the tool runs on. dpkg's log goes there too: nothing of the host's dpkg database,
# log or /usr is written. The installed program runs with the host's libraries, which are the
# ones those records describe.
set -euo pipefail
build=${1:?usage: package_test.sh BUILD-DIR}
cpack=${CPACK:-cpack}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "package_test: $*" >&2
  exit 1
}

host_status=/var/lib/dpkg/status
host_status_before=$(md5sum <"$host_status")

# --- pack
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/cpack/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "cpack made no single .deb: ${debs[*]}"; fi
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = upgrade-pack ] || fail "the package is not named upgrade-pack"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "no Depends field: the tool links the C++ runtime dynamically"
# Only the tool and its page; never the upgrader or a test.
contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
expected=$'./usr/bin/upgrade-pack\n./usr/share/man/man1/upgrade-pack.1.gz'
[ "$contents" = "$expected" ] || fail "the package holds:"$'\n'"$contents"

# --- install into the throwaway root
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates"
mapfile -t needed < <(tr ',|' '\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g' |
  grep -v '^$' | sort -u)
dpkg-query -s "${needed[@]}" >"$admin/status" ||
  fail "the host lacks a package the tool depends on: $depends"
# Their (empty) file lists: the root holds none of their files, and dpkg need not warn so.
while read -r name; do
  : >"$admin/info/$name.list"
done < <(dpkg-query -W -f='${binary:Package}\n' "${needed[@]}")
# Minimal images tell dpkg to leave manual pages out; the page is part of what is tested.
dpkg_root=(dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless --force-not-root
  --path-include=/usr/share/man/man1 --path-include=/usr/share/man/man1/upgrade-pack.1.gz)
"${dpkg_root[@]}" -i "$deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -i failed"; }
if grep -q 'warning' "$work/dpkg.out"; then
  cat "$work/dpkg.out" >&2
  fail "dpkg -i warned"
fi
[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' upgrade-pack)" = 'install ok installed' ] ||
  fail "upgrade-pack is not installed in the throwaway root"
tool=$root/usr/bin/upgrade-pack
page=$root/usr/share/man/man1/upgrade-pack.1.gz
[ -x "$tool" ] || fail "no installed $tool"
[ -f "$page" ] || fail "no installed $page"

# --- the installed tool: its version, then create, verify, extract
[ "$("$tool" --version)" = "upgrade-pack $version" ] ||
  fail "the installed tool's --version is not the package's $version"
in=$work/in
mkdir "$in"
head -c 1000 /dev/urandom >"$in/boot.bin"
head -c 77 /dev/urandom >"$in/config.bin"
printf '#!/bin/sh\nexit 0\n' >"$in/fs-validator"
head -c 300001 /dev/urandom >"$in/kernel_image"
head -c 4096 /dev/urandom >"$in/filesystem.db"
components=(boot.bin config.bin fs-validator kernel_image filesystem.db)
container=$work/ud.bin
(cd "$in" && "$tool" create --text8 "release $version" "$container" "${components[@]}") ||
  fail "installed create failed"
"$tool" verify --strict "$container" || fail "installed verify --strict rejected the container"
"$tool" info "$container" >"$work/info.out" || fail "installed info found the container faulty"
grep -q "release $version" "$work/info.out" || fail "info does not show the header's text"
for i in "${!components[@]}"; do
  "$tool" extract "$container" "$i" "$work/out.$i" || fail "installed extract $i failed"
  cmp "$in/${components[$i]}" "$work/out.$i" || fail "component $i extracted differs from its input"
done

# --- the installed page, read directly and found through MANPATH
MANWIDTH=80 man -l --warnings "$page" >"$work/page.txt" 2>"$work/page.err" ||
  { cat "$work/page.err" >&2; fail "man -l failed"; }
[ ! -s "$work/page.err" ] || { cat "$work/page.err" >&2; fail "man -l warned"; }
grep -q '^NAME' "$work/page.txt" || fail "the page has no NAME section"
grep -q "upgrade-pack $version" "$work/page.txt" || fail "the page is not stamped with $version"
for command in create info verify extract; do
  grep -q "^   $command " "$work/page.txt" || fail "the page does not describe $command"
done
found=$(MANPATH=$root/usr/share/man man -w upgrade-pack) || fail "man -w finds no page via MANPATH"
[ "$found" = "$page" ] || fail "man -w found $found, not the installed page"

# --- removal leaves nothing of it behind
"${dpkg_root[@]}" -r upgrade-pack >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg -r failed"; }
if [ -e "$tool" ] || [ -e "$page" ]; then fail "dpkg -r left the tool or its page"; fi

[ "$(md5sum <"$host_status")" = "$host_status_before" ] || fail "the host's dpkg database changed"
echo "package_test: upgrade-pack $version packed, installed, ran, and removed in a throwaway root"
