#!/usr/bin/env bash
# tests/package/check_package.sh DEB: installs the package into a fresh root
# with dpkg and checks it the way a desktop, man and Debian's tools see it:
# every program is stripped, has a manual page and runs from its desktop
# entry; icons, AppStream metadata, changelog and copyright are where they are
# looked for; the exporter's service and modules are sound and inactive;
# Depends names the package of every shared library the programs load;
# lintian reports no error or warning; removal leaves nothing behind.
# Needs: dpkg-dev, file, man-db, desktop-file-utils, appstream, lintian, xvfb, xdotool.
set -uo pipefail
[[ $# -eq 1 && -f "$1" ]] || { echo "usage: $0 velkor_<version>_<arch>.deb" >&2; exit 2; }
deb=$(realpath "$1")

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports its outcome
  local what=$1; shift
  local out
  if out=$("$@" 2>&1); then
    passed=$((passed + 1)); echo "ok    $what"
  else
    failed=$((failed + 1)); echo "FAIL  $what"; [[ -z "$out" ]] || sed 's/^/      /' <<<"$out"
  fi
}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)

named_by_version() { [[ "$(basename "$deb")" == "${package}_${version}_${arch}.deb" && "$arch" == "$(dpkg --print-architecture)" ]]; }
check "file name is ${package}_<version>_<arch>.deb for this machine" named_by_version

# A fresh root holds only dpkg's own database. The programs' libraries come from
# this machine, so dependencies are not looked for in the root.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends "$@"; }
check "dpkg installs it into a fresh root" dpkg_root --install "$deb"
usr=$root/usr

programs=()
for program in "$usr"/bin/*; do [[ -f "$program" ]] && programs+=("$program"); done
has_programs() { [[ ${#programs[@]} -gt 0 ]]; }
check "the package installs programs into /usr/bin" has_programs

for program in "${programs[@]}"; do
  name=$(basename "$program")
  stripped_elf() { [[ -x "$1" ]] && file -b "$1" | grep -q '^ELF .*, stripped'; }
  check "$name is an executable, stripped ELF file" stripped_elf "$program"
  man_finds() { [[ "$(MANPATH="$usr/share/man" man -w "$1")" == "$usr/share/man/man1/$1.1.gz" ]]; }
  check "man finds the manual page of $name" man_finds "$name"
  man_renders() { [[ -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)" ]]; }
  check "the manual page of $name renders without warnings" man_renders "$usr/share/man/man1/$name.1.gz"
done

for completion in "$usr"/share/bash-completion/completions/*; do
  [[ -e "$completion" ]] || continue
  completes_a_program() { [[ -x "$usr/bin/$(basename "$1")" ]]; }
  check "bash completion $(basename "$completion") belongs to an installed program" completes_a_program "$completion"
done

# The desktop entry: valid, its Exec names an installed program, its icon is
# in the hicolor theme at the sizes its directories claim, and it starts.
desktop=$usr/share/applications/velkor.desktop
entry_value() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
silent_validation() { [[ -z "$(desktop-file-validate "$1" 2>&1)" ]]; }
check "desktop-file-validate has nothing to say about velkor.desktop" silent_validation "$desktop"
exec_program=$(entry_value Exec | cut -d' ' -f1)
installed_program() { [[ "$1" != */* && -x "$usr/bin/$1" ]]; }
check "the desktop entry's Exec ($exec_program) is an installed program" installed_program "$exec_program"

icon=$(entry_value Icon)
icons_fit() {
  local found=0 png size
  for png in "$usr"/share/icons/hicolor/*/apps/"$1".png; do
    [[ -f "$png" ]] || continue
    size=$(basename "$(dirname "$(dirname "$png")")")          # e.g. 48x48
    file -b "$png" | grep -q "^PNG image data, ${size/x/ x }," || { echo "$png is not $size"; return 1; }
    found=$((found + 1))
  done
  [[ $found -gt 0 && -f "$usr/share/icons/hicolor/48x48/apps/$1.png" ]]
}
check "the icon $icon is in the hicolor theme (48x48 among its sizes) at its stated sizes" icons_fit "$icon"

starts_from_entry() {
  PATH="$usr/bin:$PATH" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$1" >/dev/null 2>&1 & pid=$!
    trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
    timeout 20 xdotool search --sync --onlyvisible --name "^Velkor - SSL Certificate Checker$" >/dev/null
  ' _ "$exec_program"
}
check "the program started from the desktop entry opens its window" starts_from_entry

# AppStream metadata: valid, pointing at the desktop entry and the programs.
metainfo=$usr/share/metainfo/dev.velkor.velkor.metainfo.xml
check "appstreamcli validates the metainfo file" appstreamcli validate --no-net "$metainfo"
metainfo_consistent() {
  grep -q "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" "$metainfo" || { echo "launchable"; return 1; }
  grep -q "<release version=\"$version\"" "$metainfo" || { echo "no release $version"; return 1; }
  grep -q "<screenshot type=\"default\">" "$metainfo" || { echo "no default screenshot"; return 1; }
  local binary
  for binary in $(sed -n 's:.*<binary>\(.*\)</binary>.*:\1:p' "$metainfo"); do
    [[ -x "$usr/bin/$binary" ]] || { echo "provides $binary, which is not installed"; return 1; }
  done
  for binary in "${programs[@]}"; do
    grep -q "<binary>$(basename "$binary")</binary>" "$metainfo" || { echo "does not provide $binary"; return 1; }
  done
}
check "the metainfo names the desktop entry, the programs, release $version and a screenshot" metainfo_consistent

doc=$usr/share/doc/$package
changelog_matches() { [[ "$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version)" == "$version" ]]; }
check "changelog.gz is a Debian changelog whose newest entry is $version" changelog_matches
check "the copyright file is in place" test -s "$doc/copyright"

# The exporter's service: a unit systemd accepts, neither enabled nor started
# by the package, reading modules from a conffile with which the installed
# program serves.
unit=$root/lib/systemd/system/velkor-exporter.service
unit_accepted() {
  # Checked against this machine's units, with the program where the root has it.
  local copy out
  copy=$(mktemp -d)/velkor-exporter.service
  sed "s|/usr/bin/velkor-cli|$usr/bin/velkor-cli|" "$unit" >"$copy"
  out=$(systemd-analyze verify --man=no "$copy" 2>&1)
  local status=$?
  rm -rf "$(dirname "$copy")"
  [[ $status -eq 0 && -z "$out" ]] || { echo "$out"; return 1; }
}
check "systemd-analyze verifies velkor-exporter.service without a remark" unit_accepted
not_enabled() {
  [[ -z "$(find "$root/etc" -path '*systemd*' -name 'velkor-exporter.service' 2>/dev/null)" ]] &&
    ! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qE '(postinst|prerm|postrm|preinst)$'
}
check "the package enables and starts no service" not_enabled
conffile_listed() { dpkg-deb --info "$deb" conffiles | grep -qx /etc/velkor/exporter.yml; }
check "/etc/velkor/exporter.yml is a conffile" conffile_listed
serves_with_example() {
  local log pid i
  log=$(mktemp)
  "$usr/bin/velkor-cli" --serve 127.0.0.1:0 --config "$root/etc/velkor/exporter.yml" 2>"$log" &
  pid=$!
  for i in $(seq 100); do grep -q 'serving on' "$log" && break; sleep 0.1; done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  grep -q '^velkor-cli: serving on http://127.0.0.1:[0-9]*/ (modules: every_address, smtp_starttls, tls)$' "$log" ||
    { cat "$log"; rm -f "$log"; return 1; }
  rm -f "$log"
}
check "the installed velkor-cli serves with the example modules" serves_with_example

# Depends must name the package that ships each shared library the programs
# load directly; shlibdeps works that out, this checks it did.
depends_cover_libraries() {
  local depends program soname path owner missing=0
  depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  for program in "${programs[@]}"; do
    for soname in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
      path=$(ldconfig -p | awk -v lib="$soname" '$1 == lib { print $NF; exit }')
      # dpkg knows a library by the path its package ships, before or after usrmerge's links.
      owner=$( (dpkg -S "$path" || dpkg -S "$(realpath "$path")") 2>/dev/null | head -n 1 | cut -d: -f1)
      if [[ -z "$owner" ]] || ! grep -qx "$owner" <<<"$depends"; then
        echo "$(basename "$program") needs $soname (package ${owner:-unknown}), not in Depends"; missing=1
      fi
    done
  done
  grep -- '-dev$' <<<"$depends" && { echo "Depends names development packages"; missing=1; }
  return $missing
}
check "Depends names the package of every shared library the programs load" depends_cover_libraries

# Infos are not shown: hardening-no-fortify-functions is reported although the
# programs are built with _FORTIFY_SOURCE (they call nothing it would replace).
check "lintian reports no error or warning" lintian --fail-on error,warning "$deb"

removes_cleanly() {
  dpkg_root --purge "$package" >/dev/null || return 1
  local left
  left=$(find "$usr" "$root/etc/velkor" "$root/lib/systemd" -type f 2>/dev/null)
  [[ -z "$left" ]] || { echo "left behind: $left"; return 1; }
}
check "dpkg removes it without leaving files" removes_cleanly

echo "package: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
