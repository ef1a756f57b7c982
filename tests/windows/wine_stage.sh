#!/usr/bin/env bash
# tests/windows/wine_stage.sh WINDOWS_BUILD LINUX_BUILD
# The Windows build (scripts/windows) under Wine, on a virtual X display of
# its own, in a fresh Wine prefix that is booted once for the whole stage:
#   1. the test programs built as .exe (ctest in the Windows build);
#   2. velkor-cli.exe against the same local servers as the Linux build's
#      velkor-cli (the ctest label "wine" of the Linux build);
#   3. the installer in silent mode, and what it installed;
#   4. the TLS library's folders compiled into both programs;
#   5. the installed velkor.exe: its window, a check of a local server typed
#      into it, a root added to the system's store while the window is open
#      and trusted by the next check, the certificate dialog of the first
#      chain row finding the chain's issuers (screenshots in
#      WINDOWS_BUILD/wine-test/), closing;
#   6. the uninstaller in silent mode.
# The prefix's user is named outside ASCII, as are the folders under it where
# the programs keep their files. Each step prints its time. Servers are on
# 127.0.0.1 and stopped at the end.
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
title="Velkor - SSL Certificate Checker"
version=$(sed -n 's/^project(velkor VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
shots=$win/wine-test
rm -rf "$shots"
mkdir -p "$shots"

work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-wine-XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# Wine names the prefix's user and the user's folders after USER.
export USER=Zoë LOGNAME=Zoë
user_folder=$WINEPREFIX/drive_c/users/$USER
# No .NET or browser engine: nothing here needs them, and Wine would offer
# to download them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
pids=()
cleanup() {
  local status=$?
  wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

step() {  # step NAME COMMAND...: runs a step and says how long it took
  local name=$1 start=$SECONDS
  shift
  echo "--- $name"
  "$@"
  echo "--- $name: $((SECONDS - start)) s"
}

# waits_for SECONDS COMMAND...: polls COMMAND until it succeeds
waits_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

start_display() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  waits_for 30 test -s "$work/display"
  export DISPLAY=:$(cat "$work/display")
}

start_wine() {
  # One server for the whole stage: every program after this starts at once.
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wineboot --init
  # No window manager runs here: Wine places and frames its windows itself,
  # so that the screen positions it reports are where the X server draws.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
}

test_programs() {
  (cd "$win" && ctest --no-tests=error --output-on-failure -L windows)
}

cli_against_linux() {
  (cd "$linux" && ctest --no-tests=error --output-on-failure -L wine)
}

program_files=$WINEPREFIX/drive_c/Program\ Files/Velkor
start_menu=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Velkor
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velkor'
installer() {
  wine "$win/velkor-setup-$version.exe" /S
  local file
  for file in velkor.exe velkor-cli.exe uninstall.exe; do
    [[ -f $program_files/$file ]] || { echo "the installer left no $file" >&2; return 1; }
  done
  [[ -f $start_menu/Velkor.lnk ]] || { echo "the installer made no Start-menu entry" >&2; return 1; }
  wine reg query "$uninstall_key" /v DisplayVersion |
    tr -d '\r' | grep -q "REG_SZ *$version\$" || { echo "no uninstall entry for $version" >&2; return 1; }
  local said
  said=$(wine "C:\\Program Files\\Velkor\\velkor-cli.exe" --version | tr -d '\r')
  [[ $said == "velkor-cli $version "* ]] || { echo "installed velkor-cli says: $said" >&2; return 1; }
}

# The TLS library's own folders (configuration, default CA file, engines,
# providers) are its Windows defaults, never the build machine's.
library_folders() {
  local program text
  for program in velkor.exe velkor-cli.exe; do
    text=$(strings -a "$win/$program")
    # The default CA file, named after the configuration folder.
    grep -qxF 'C:\Program Files\Common Files\SSL/cert.pem' <<<"$text" ||
      { echo "$program does not name the library's Windows folder" >&2; return 1; }
    if grep -E '/(ssl/cert\.pem|engines-3|ossl-modules)' <<<"$text"; then
      echo "$program names folders of the build machine" >&2
      return 1
    fi
  done
}

probe() { wine "$win/velkor-window-probe.exe" "$@" | tr -d '\r'; }
shot() {
  import -window root "$shots/$1.png"
  echo "screenshot: $shots/$1.png"
}
# click X Y [COUNT]: the X server's own mouse, as a user's
click() { xdotool mousemove "$1" "$2" click --repeat "${3:-1}" --delay 100 1; }

# show_page INDEX: clicks along the notebook's tabs until that page shows
show_page() {
  local x y w h px
  read -r x y w h < <(probe rect "$title" tabs)
  for ((px = x + 10; px < x + w; px += 15)); do
    [[ $(probe page "$title") == "$1" ]] && return 0
    click "$px" $((y + 10))
  done
  [[ $(probe page "$title") == "$1" ]]
}

# make_chain DIR: a root, an intermediate and a server certificate for
# 127.0.0.1, as a company's internal authority issues them.
make_chain() {
  local dir=$1
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  mkdir -p "$dir"
  openssl req -x509 "${ec[@]}" -days 30 -subj "/O=Velkor Wine/CN=Velkor Wine Root" -keyout "$dir/root.key" \
    -out "$dir/root.pem" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req "${ec[@]}" -subj "/O=Velkor Wine/CN=Velkor Wine Intermediate" -keyout "$dir/int.key" -out "$dir/int.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$dir/int.ext"
  openssl x509 -req -in "$dir/int.csr" -CA "$dir/root.pem" -CAkey "$dir/root.key" -days 30 \
    -extfile "$dir/int.ext" -out "$dir/int.pem" 2>/dev/null
  openssl req "${ec[@]}" -subj "/CN=localhost" -keyout "$dir/leaf.key" -out "$dir/leaf.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n' \
    >"$dir/leaf.ext"
  openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/int.pem" -CAkey "$dir/int.key" -days 30 \
    -extfile "$dir/leaf.ext" -out "$dir/leaf.pem" 2>/dev/null
  openssl x509 -in "$dir/root.pem" -outform DER -out "$dir/root.der"
}

# row_drawn NAME: the input row right of the Host field shows on the screen
# what its controls draw when asked to draw again: nothing stale is left of
# a control that moved, hid or changed (the Host field, where the caret
# blinks, is left out). Both pictures go into the screenshots when not.
row_drawn() {
  local fx fy fw fh hx hy hw hh geometry differing
  read -r fx fy fw fh < <(probe wait-window "$title" 1)
  read -r hx hy hw hh < <(probe rect "$title" host)
  geometry=$((fx + fw - hx - hw - 10))x$((hh + 8))+$((hx + hw + 2))+$((hy - 4))
  import -window root -crop "$geometry" +repage "$work/$1-seen.png"
  probe redraw "$title"
  sleep 0.5
  import -window root -crop "$geometry" +repage "$work/$1-redrawn.png"
  differing=$(compare -metric AE "$work/$1-seen.png" "$work/$1-redrawn.png" null: 2>&1) || true
  if [[ $differing != 0 ]]; then
    cp "$work/$1-seen.png" "$work/$1-redrawn.png" "$shots/"
    echo "$1: the input row showed stale pixels ($differing differ once redrawn); see $shots/$1-*.png" >&2
    return 1
  fi
}

# A path on the Linux side as Windows programs see it (drive Z: is the root).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

window() {
  # A server that sends its certificate and the intermediate, under a root
  # the system's store does not hold yet.
  make_chain "$work/pki"
  openssl s_server -accept 127.0.0.1:0 -cert "$work/pki/leaf.pem" -key "$work/pki/leaf.key" \
    -cert_chain "$work/pki/int.pem" -www >"$work/server.log" 2>&1 &
  pids+=($!)
  waits_for 15 grep -q '^ACCEPT' "$work/server.log"
  local port x y w h shown
  port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$work/server.log" | head -n1)

  # A server that accepts and then says nothing, for a check to cancel.
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); peer = s.accept(); time.sleep(120)' >"$work/silent.port" &
  pids+=($!)
  waits_for 15 test -s "$work/silent.port"

  wine "C:\\Program Files\\Velkor\\velkor.exe" &
  local program=$!
  pids+=("$program")
  probe wait-window "$title" 60 >/dev/null
  shot window
  read -r x y w h < <(probe rect "$title" host)
  click $((x + w / 2)) $((y + h / 2))
  # Cancel shows while the check waits, and leaves nothing behind when it hides.
  probe type "$title" "127.0.0.1:$(cat "$work/silent.port")"
  waits_for 15 probe rect "$title" cancel >/dev/null
  shot checking
  read -r x y w h < <(probe rect "$title" cancel)
  click $((x + w / 2)) $((y + h / 2))
  waits_for 15 bash -c "! wine '$win/velkor-window-probe.exe' rect '$title' cancel >/dev/null"
  row_drawn cancelled

  probe set-text "$title" host ""
  read -r x y w h < <(probe rect "$title" host)
  click $((x + w / 2)) $((y + h / 2))
  probe type "$title" "127.0.0.1:$port"
  probe wait-status "$title" "Certificate check completed" 60
  probe wait-text "$title" "127.0.0.1:$port: Not trusted" 10
  # The port typed with the host shows in the Port field, in sight.
  shown=$(probe value "$title" port) || { echo "the Port field shows \"$shown\" out of sight" >&2; return 1; }
  [[ $shown == "$port" ]] || { echo "the Port field reads \"$shown\", not $port" >&2; return 1; }
  row_drawn checked
  shot details
  # What the Host field completes lives in the user's own folder.
  grep -q "127.0.0.1:$port" "$user_folder/AppData/Roaming/velkor/recent-hosts" ||
    { echo "no recent-hosts in $user_folder/AppData/Roaming/velkor" >&2; return 1; }

  # The root, added to the system's store while the window is open, is
  # trusted by the next check.
  probe trust-root "$(windows_path "$work/pki/root.der")"
  read -r x y w h < <(probe rect "$title" check)
  click $((x + w / 2)) $((y + h / 2))
  probe wait-text "$title" "127.0.0.1:$port: Trusted" 60
  shot trusted
  show_page 1
  shot chain
  # The server's certificate's dialog finds its issuers: the intermediate the
  # server sent, and the root in the system's store.
  read -r x y w h < <(probe rect "$title" cells)
  click $((x + 20)) $((y + 8)) 2
  probe wait-window "Certificate" 30 >/dev/null
  sleep 1
  shot certificate-dialog
  local dialog
  dialog=$(probe texts "Certificate")
  if ! grep -q "This certificate is intended for the following purposes" <<<"$dialog" ||
     grep -q "could not be" <<<"$dialog"; then
    echo "the certificate dialog says:" >&2
    echo "$dialog" >&2
    return 1
  fi
  probe close "Certificate"
  probe wait-gone "Certificate" 30
  probe close "$title"
  probe wait-gone "$title" 30
  # The program ends when its window is closed.
  waits_for 30 bash -c "! kill -0 $program 2>/dev/null"
}

uninstaller() {
  wine "C:\\Program Files\\Velkor\\uninstall.exe" /S
  # The uninstaller runs on from a copy of itself.
  waits_for 60 test ! -e "$program_files"
  [[ ! -e $start_menu ]] || { echo "the uninstaller left the Start-menu entry" >&2; return 1; }
  if wine reg query "$uninstall_key" >/dev/null 2>&1; then
    echo "the uninstaller left its entry in the installed programs" >&2
    return 1
  fi
}

step "virtual display" start_display
step "Wine prefix" start_wine
step "test programs (.exe)" test_programs
step "velkor-cli.exe against the Linux build" cli_against_linux
step "installer (/S)" installer
step "the TLS library's folders" library_folders
step "installed window" window
step "uninstaller (/S)" uninstaller
