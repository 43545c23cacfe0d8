#!/usr/bin/env bash
# scripts/windows-e2e.sh [NATIVE_BUILD_DIR] [WINDOWS_BUILD_DIR]
# The Windows module end to end under Wine: builds it and its installer (scripts/windows-build.sh);
# in a fresh prefix registers the built module with Wine's regsvr32 and unregisters it (twice);
# installs qvaudit-VERSION.msi silently (after a silent install without its required properties
# has failed and changed nothing), checks that the package registered the installed module as
# regsvr32 did and wrote qvaudit.cfg from its properties, and that a repair restores a damaged
# registration; lets qvhost.exe play
# tests/windows/scenario.txt with the installed module on the real clock against the native
# qvreceiver on loopback, and checks what arrived, what is left in the log directory and that the
# native qvlog and qvlog.exe read the module's files alike; upgrades to a package of a higher
# version with files waiting, plays tests/windows/upgrade.txt and checks that they arrived;
# uninstalls and checks that module, folder and keys are gone and the waiting files stay; no
# installer log holds the password. About two and a half minutes. Exit 0 when all holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-build}
windows=${2:-build-windows}
case "$native" in /*) ;; *) native="$root/$native" ;; esac
case "$windows" in /*) ;; *) windows="$root/$windows" ;; esac
here="$root/tests/windows"

"$root/scripts/windows-build.sh" "$windows"
if [[ ! -x "$native/bin/qvreceiver" || ! -x "$native/bin/qvlog" ]]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$native" -j 2 --target qvreceiver qvlog >/dev/null

work=$(mktemp -d /tmp/qv-windows-e2e.XXXXXX)
receiver_pid=
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
finish() {
  local status=$?
  [[ -n "$receiver_pid" ]] && kill "$receiver_pid" 2>/dev/null && wait "$receiver_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  if ((status == 0)); then
    rm -rf "$work"
  else
    echo "windows-e2e: FAILED; everything is kept in $work" >&2
  fi
}
trap finish EXIT

e2e_name=windows-e2e
. "$root/scripts/e2e_checks.sh"
# Console output of Wine programs ends lines with CR LF; this undoes exactly that.
from_console() { perl -0777 -pe 's/\r\n/\n/g'; }
win() { wine "$@" 2>>"$work/wine.log"; }
winpath() { winepath -w "$1" 2>>"$work/wine.log"; }
# reg_value KEY NAME: the data of one value as `reg query` shows it ("" for the default value).
reg_value() {
  local out
  if [[ -z "$2" ]]; then out=$(win reg query "$1" /ve) || return 1
  else out=$(win reg query "$1" /v "$2") || return 1; fi
  printf '%s\n' "$out" | from_console | awk -F'    ' 'NF >= 4 { print $4; exit }'
}
key_absent() { ! win reg query "$1" >/dev/null; }

echo "windows-e2e: fresh Wine prefix in $WINEPREFIX"
win wineboot --init >/dev/null
mkdir -p "$work/module" "$work/server" "$work/logs" "$work/receiver"
cp "$windows/bin/wmt_qvaudit.dll" "$work/module/"

# The static OpenSSL inside the Windows programs: Blowfish-CFB from the legacy provider in a
# library context of its own gives the same bytes as the native command line tool.
key=00112233445566778899aabbccddeeff
iv=0102030405060708
text="The same bytes on both sides"
check "Blowfish-CFB under Wine matches the native OpenSSL" equals \
  "$(win "$windows/bin/openssl_smoke.exe" "$key" "$iv" "$text" | from_console)" \
  "$(printf '%s' "$text" | openssl enc -bf-cfb -provider legacy -provider default -K "$key" -iv "$iv" | od -An -v -tx1 | tr -d ' \n')"

exports=$(x86_64-w64-mingw32-objdump -p "$work/module/wmt_qvaudit.dll" |
  awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && NF == 0 { table = 0 } table { print $NF }' |
  sort | tr '\n' ' ')
check "the module exports the four COM entry points and nothing else" equals "$exports" \
  "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer "

# Registration through Wine's own regsvr32 and registry.
module_path=$(winpath "$work/module/wmt_qvaudit.dll")
check "regsvr32 registers the module" win regsvr32 /s "$module_path"
progid=Quorvel.WindowsMediaServerPlugin.1
events='HKLM\Software\Microsoft\NetShow\Servers\Default\Event Notification\QVWimpPlugin'
clsid=$(reg_value "HKCR\\$progid\\CLSID" "" || true)
check "the ProgID names a class" bash -c '[[ "$1" =~ ^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$ ]]' _ "$clsid"
check "InprocServer32 is the module's path" equals "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" "")" "$module_path"
check "ThreadingModel is Free" equals "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" ThreadingModel)" Free
check "the class names its ProgID" equals "$(reg_value "HKCR\\CLSID\\$clsid\\ProgID" "")" "$progid"
check "the event-notification key names the class" equals "$(reg_value "$events" CLSID)" "$clsid"
check "the plug-in is enabled" equals "$(reg_value "$events" Enabled)" 0x1
# registration PATH: every value of the registration as "KEY | NAME TYPE DATA", sorted, with the
# module's path PATH written as MODULE.
registration() {
  local key
  for key in "HKCR\\CLSID\\$clsid" "HKCR\\$progid" "$events"; do
    win reg query "$key" /s | from_console |
      MODULE="$1" awk '/^HKEY_/ { key = $0; next }
                       /^    / { line = $0; sub(/^ +/, "", line); module = ENVIRON["MODULE"]; i = index(line, module);
                                 if (i) line = substr(line, 1, i - 1) "MODULE" substr(line, i + length(module));
                                 print key " | " line }'
  done | sort
}
registration "$module_path" >"$work/registration-regsvr32.txt"
check "the registration holds twelve values" equals "$(grep -c '    REG_' "$work/registration-regsvr32.txt")" 12

# Unregistration, twice, leaves nothing behind.
check "regsvr32 /u unregisters the module" win regsvr32 /s /u "$module_path"
check "a second regsvr32 /u succeeds too" win regsvr32 /s /u "$module_path"
check "no class key is left" key_absent "HKCR\\CLSID\\$clsid"
check "no ProgID key is left" key_absent "HKCR\\$progid"
check "no event-notification key is left" key_absent "$events"

# The receiver, on a port of its own choosing, with an account for the
# broadcaster.
password="e2e-$RANDOM$RANDOM-secret"
"$native/bin/qvreceiver" broadcasters add wine-e2e --data "$work/receiver" <<<"$password" >/dev/null
"$native/bin/qvreceiver" serve --data "$work/receiver" --port 0 --port-file "$work/port" --quiet \
  >"$work/receiver.log" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
[[ -s "$work/port" ]] || { echo "windows-e2e: the receiver did not start" >&2; cat "$work/receiver.log" >&2; exit 1; }
sed -e "s|@PORT@|$(cat "$work/port")|" -e "s|@PASSWORD@|$password|" \
    -e "s|@LOGDIR@|$(winpath "$work/logs" | sed 's/\\/\\\\/g')|" \
    "$here/qvaudit.cfg.in" >"$work/settings.cfg"
# settings FILE: the settings of a qvaudit.cfg, one "key=value" line each, keys in upper case.
settings() { sed -n 's/^\([A-Za-z]*\) *= *\([^\r]*\)\r*$/\1=\2/p' "$1" | awk -F= '{ $1 = toupper($1) } 1' OFS== | sort; }
mapfile -t properties < <(settings "$work/settings.cfg")

# The installer, silent as an administrator deploys it; each run logs everything (/l*v).
package="$windows/qvaudit-$(head -n 1 "$root/VERSION").msi"
program_files=$(win cmd /c echo %ProgramW6432% | from_console | tr -d '\r')
installed=$(winepath -u "$program_files\\Quorvel audit plug-in" 2>>"$work/wine.log")
# msi_property PACKAGE NAME: a property of the package's Property table.
msi_property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v name="$2" '$1 == name { print $2 }'; }
msiexec() {  # msiexec LOG ARGUMENTS...: the installer's exit code (Wine passes on its low byte)
  local log=$1 status=0
  shift
  win msiexec "$@" /qn /l*v "$(winpath "$work/$log")" >/dev/null || status=$?
  echo "$status"
}
mapfile -t incomplete < <(printf '%s\n' "${properties[@]}" | grep -v '^LOGSERVERPORT=')
required_missing=$(msiexec install-refused.log /i "$(winpath "$package")" "${incomplete[@]}")
check "a silent install without a required property fails (1603)" equals "$required_missing" $((1603 % 256))
check "... saying which is missing" grep -aq "qvaudit.cfg needs the properties .*(missing: LOGSERVERPORT)" \
  "$work/install-refused.log"
check "... and installs nothing" key_absent "$events"
check "... not even the folder" bash -c '[[ ! -e "$1" ]]' _ "$installed"
check "the silent install succeeds" equals "$(msiexec install.log /i "$(winpath "$package")" "${properties[@]}")" 0
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
known() { win reg query "$uninstall_key\\$(msi_property "$1" ProductCode)" >/dev/null; }
check "Windows knows the product as installed" known "$package"
check "it installs the module under Program Files" test -f "$installed/wmt_qvaudit.dll"
installed_module=$(winpath "$installed/wmt_qvaudit.dll")
# The module carries OpenSSL and the compiler's runtime inside: every library it imports is
# one of the system's own, so nothing else needs installing beside it.
system_libraries() {
  local name
  for name in $(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ { print $3 }'); do
    [[ -n "$(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$name")" ]] ||
      { echo "  $name is not a system library" >&2; return 1; }
  done
}
check "the installed module needs no library beside it" system_libraries "$installed/wmt_qvaudit.dll"
check "it registers the installed module as regsvr32 does" cmp "$work/registration-regsvr32.txt" \
  <(registration "$installed_module")
check "it writes qvaudit.cfg from its properties" cmp <(settings "$work/settings.cfg") <(settings "$installed/qvaudit.cfg")
# A repair restores a registration that was damaged, and keeps the settings. (Wine's msiexec has
# no working /f: the repair is asked for through its properties.)
cp "$installed/qvaudit.cfg" "$work/qvaudit.cfg.installed"
win reg delete "$events" /f >/dev/null
check "a repair succeeds" equals "$(msiexec repair.log /i "$(winpath "$package")" REINSTALL=ALL REINSTALLMODE=omus)" 0
check "the repair restores the registration" cmp "$work/registration-regsvr32.txt" <(registration "$installed_module")
check "the repair keeps qvaudit.cfg" cmp "$work/qvaudit.cfg.installed" "$installed/qvaudit.cfg"
check "the package's version is the product's version" equals \
  "$(msi_property "$package" ProductVersion)" "$(head -n 1 "$root/VERSION")"
check "the version resource of the module is the product's version" equals \
  "$(python3 "$here/check_e2e.py" file-version "$installed/wmt_qvaudit.dll")" "$(head -n 1 "$root/VERSION")"

echo "windows-e2e: qvhost.exe plays the scenario with the installed module (78 seconds on the real clock)"
cp "$here/scenario.txt" "$work/scenario.txt"
host_status=0
(cd "$work" && timeout 180 wine "$windows/bin/qvhost.exe" --server-dir "$(winpath "$work/server")" \
   --truth truth.txt play scenario.txt) >"$work/qvhost.out" 2>>"$work/wine.log" || host_status=$?
check "qvhost.exe played the scenario to its end" equals "$host_status" 0

# What arrived and what is left: the receiver's sessions, and those of the
# files still in the log directory (whose names it leaves in working and finished).
arrived_and_left() {
  "$native/bin/qvreceiver" sessions --data "$work/receiver" >"$work/received.txt"
  shopt -s nullglob
  working=("$work"/logs/QuorvelLog.*.new)
  finished=("$work"/logs/Quorvel[0-9]*.log)
  shopt -u nullglob
  : >"$work/working.txt"
  : >"$work/finished.txt"
  ((${#working[@]} == 0)) || "$native/bin/qvlog" sessions "${working[@]}" >"$work/working.txt"
  ((${#finished[@]} == 0)) || "$native/bin/qvlog" sessions "${finished[@]}" >"$work/finished.txt"
}
arrived_and_left
"$native/bin/qvreceiver" heartbeats --data "$work/receiver" >"$work/heartbeats.txt"
check "every session is where it belongs, exactly once" python3 "$here/check_e2e.py" sessions \
  --expected "$here/expected.txt" --truth "$work/truth.txt" --broadcaster wine-e2e \
  --received "$work/received.txt" --finished "$work/finished.txt" --working "$work/working.txt"

os_key='HKLM\Software\Microsoft\Windows NT\CurrentVersion'
os_text="WinNT $(reg_value "$os_key" CurrentVersion).$(reg_value "$os_key" CurrentBuildNumber) $(reg_value "$os_key" CSDVersion || true)"
# Wine answers gethostname with the machine's own name, up to its first dot.
check "a heartbeat came from the Windows host" python3 "$here/check_e2e.py" heartbeat \
  --heartbeats "$work/heartbeats.txt" --broadcaster wine-e2e \
  --host "$(uname -n | cut -d. -f1)" --os "$os_text"
check "the module reported no problem" bash -c '[[ ! -s "$1/logs/QuorvelLog.error" ]] || { cat "$1/logs/QuorvelLog.error" >&2; false; }' _ "$work"
check "the password reached no log and no output" bash -c '! grep -rqF -- "$1" "$2/logs" "$2/qvhost.out" "$2/receiver.log"' _ "$password" "$work"

# The file format is the same on both platforms: both readers print the same text.
files=("${working[@]}" "${finished[@]}")
check "log files are left to compare" bash -c '(($1 > 0))' _ "${#files[@]}"
if ((${#files[@]} > 0)); then
  "$native/bin/qvlog" dump "${files[@]}" >"$work/dump-native.txt"
  windows_files=()
  for f in "${files[@]}"; do windows_files+=("$(winpath "$f")"); done
  win "$windows/bin/qvlog.exe" dump "${windows_files[@]}" >"$work/dump-windows.txt"
  check "qvlog and qvlog.exe print the same text" cmp "$work/dump-native.txt" "$work/dump-windows.txt"
fi

# An upgrade to a higher version while files wait for upload: the settings, the block list and
# the waiting files stay, and the newer module delivers them.
IFS=. read -r major minor patch <<<"$(head -n 1 "$root/VERSION")"
newer=$("$root/scripts/windows-package.sh" "$windows" "$major.$minor.$((patch + 1))" | tail -n 1)
printf '/never/blocked/\r\n' >"$installed/qvblock.cfg"
cp "$installed/qvaudit.cfg" "$work/qvaudit.cfg.before"
cp "$installed/qvblock.cfg" "$work/qvblock.cfg.before"
shopt -s nullglob
waiting=("$work"/logs/QuorvelLog.*.new "$work"/logs/Quorvel[0-9]*.log)
shopt -u nullglob
check "files wait for upload before the upgrade" bash -c '(($# > 0))' _ "${waiting[@]}"
check "the upgrade installs silently without properties" equals "$(msiexec upgrade.log /i "$(winpath "$newer")")" 0
check "the newer version is installed" known "$newer"
check "the older one is gone" key_absent "$uninstall_key\\$(msi_property "$package" ProductCode)"
check "the upgrade keeps qvaudit.cfg" cmp "$work/qvaudit.cfg.before" "$installed/qvaudit.cfg"
check "the upgrade keeps qvblock.cfg" cmp "$work/qvblock.cfg.before" "$installed/qvblock.cfg"
check "the upgrade keeps the waiting files" ls "${waiting[@]}" >/dev/null
check "the newer package registers the module as before" cmp "$work/registration-regsvr32.txt" \
  <(registration "$installed_module")

echo "windows-e2e: qvhost.exe plays with the upgraded module (24 seconds on the real clock)"
cp "$here/upgrade.txt" "$work/upgrade.txt"
host_status=0
(cd "$work" && timeout 120 wine "$windows/bin/qvhost.exe" --server-dir "$(winpath "$work/server")" \
   --truth truth-upgrade.txt play upgrade.txt) >"$work/qvhost-upgrade.out" 2>>"$work/wine.log" || host_status=$?
check "qvhost.exe played after the upgrade" equals "$host_status" 0
arrived_and_left
cat "$work/truth.txt" "$work/truth-upgrade.txt" >"$work/truth-all.txt"
check "the waiting files were delivered after the upgrade, each session once" python3 "$here/check_e2e.py" sessions \
  --expected "$here/expected-upgrade.txt" --truth "$work/truth-all.txt" --broadcaster wine-e2e \
  --received "$work/received.txt" --finished "$work/finished.txt" --working "$work/working.txt"

# The uninstall removes the module, its registration and the folder; the log directory with its
# waiting files stays, and the installer says so.
check "the uninstall succeeds" equals "$(msiexec uninstall.log /x "$(winpath "$newer")")" 0
check "the module is gone" bash -c '[[ ! -e "$1" ]]' _ "$installed/wmt_qvaudit.dll"
check "the program folder is gone" bash -c '[[ ! -e "$1" ]]' _ "$installed"
check "no class key is left after the uninstall" key_absent "HKCR\\CLSID\\$clsid"
check "no ProgID key is left after the uninstall" key_absent "HKCR\\$progid"
check "no event-notification key is left after the uninstall" key_absent "$events"
check "the waiting files stay" bash -c '(($# > 0)) && ls "$@" >/dev/null' _ "${working[@]}" "${finished[@]}"
check "the uninstall says the log directory stays" grep -aq "log directory .* is kept" "$work/uninstall.log"
check "no installer log holds the password" bash -c '! grep -aqF -- "$1" "$2"/*.log' _ "$password" "$work"
check "the password reached no Wine output" bash -c '! grep -qF -- "$1" "$2/wine.log"' _ "$password" "$work"

tally
