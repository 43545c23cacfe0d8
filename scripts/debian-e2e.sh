#!/usr/bin/env bash
# scripts/debian-e2e.sh [NATIVE_BUILD_DIR] [PACKAGE_BUILD_DIR]
# The receiver's Debian package on this machine: builds it (scripts/debian-package.sh), has
# lintian find no error in it, installs it with dpkg -i, lets systemd-analyze verify its unit, adds
# an account as the package's user, runs the installed program as that user with the unit's own
# command line, capabilities and no-new-privileges (under strace, to see what of the unit's
# sandbox it needs), has qvhost deliver a busy day to it, reloads its certificate with SIGHUP,
# stops it with SIGTERM, upgrades the package over itself with a higher version, then removes
# and purges it and checks what stays and what goes.
#
# CI has no running systemd: the unit is verified, not started; its command line, user and
# capabilities are applied with setpriv, and its sandbox is checked against what strace saw.
# Refuses to run where qvreceiver is installed or its user exists: it purges both at the end,
# also when it fails. About two minutes. Exit 0 when all holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-build}
packages=${2:-build-deb}
case "$native" in /*) ;; *) native="$root/$native" ;; esac
case "$packages" in /*) ;; *) packages="$root/$packages" ;; esac
here="$root/tests/debian"

if dpkg -s qvreceiver >/dev/null 2>&1 || getent passwd qvreceiver >/dev/null; then
  echo "debian-e2e: qvreceiver is installed here, or its user exists; this test installs and purges it" >&2
  exit 1
fi
for p in lintian strace systemd; do
  dpkg -s "$p" >/dev/null 2>&1 || { export DEBIAN_FRONTEND=noninteractive; apt-get update -qq;
                                    apt-get install -y -qq --no-install-recommends lintian strace systemd >/dev/null; break; }
done
package=$("$root/scripts/debian-package.sh" "$packages" | tail -n 1)
[[ -f "$native/CMakeCache.txt" ]] || cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$native" -j 2 --target qvhost qvregsvr qvlog wmt_qvaudit.dll >/dev/null

work=$(mktemp -d /tmp/qv-debian-e2e.XXXXXX)
chmod 0755 "$work"
receiver_pid=
finish() {
  local status=$?
  # The receiver first: strace, stopped alone, would leave it running.
  if [[ -n "$receiver_pid" ]]; then
    kill "$(pgrep -P "$receiver_pid" -x qvreceiver)" "$receiver_pid" 2>/dev/null
    wait "$receiver_pid" 2>/dev/null
  fi
  # The machine is left as it was: package purged, user and data gone.
  dpkg -s qvreceiver >/dev/null 2>&1 && dpkg -P qvreceiver >>"$work/dpkg.log" 2>&1
  getent passwd qvreceiver >/dev/null && deluser --quiet --system qvreceiver >/dev/null 2>&1
  rm -rf /var/lib/qvreceiver
  if ((status == 0)); then
    rm -rf "$work"
  else
    echo "debian-e2e: FAILED; everything is kept in $work" >&2
  fi
}
trap finish EXIT

e2e_name=debian-e2e
. "$root/scripts/e2e_checks.sh"
absent() { [[ ! -e "$1" ]] || { echo "  $1 is still there" >&2; return 1; }; }
present() { [[ -e "$1" ]] || { echo "  $1 is missing" >&2; return 1; }; }
no_errors() { ! grep -q '^E:' "$1" || { grep '^E:' "$1" >&2; return 1; }; }
as_receiver() { runuser -u qvreceiver -- "$@"; }
unit=/lib/systemd/system/qvreceiver.service
conf=/etc/qvreceiver/qvreceiver.conf

echo "debian-e2e: $(basename "$package"), $(stat -c %s "$package") bytes"
lintian --display-info "$package" >"$work/lintian.txt" 2>&1 || true
sed 's/^/debian-e2e: lintian: /' "$work/lintian.txt"
check "lintian reports no error" no_errors "$work/lintian.txt"
check "no copy of OpenSSL, SQLite or libpq inside" bash -c \
  '! dpkg-deb -c "$1" | grep -Eq "lib(ssl|crypto|sqlite3|pq)[.]"' _ "$package"
check "it depends on Debian's libraries by name" bash -c \
  'dpkg-deb -f "$1" Depends | grep -q libssl3 && dpkg-deb -f "$1" Depends | grep -q libsqlite3-0 && dpkg-deb -f "$1" Depends | grep -q libpq5' _ "$package"

check "dpkg -i installs it" dpkg -i "$package"
check "the unit is enabled for the next boot" test -L /etc/systemd/system/multi-user.target.wants/qvreceiver.service
check "systemd-analyze verify accepts the unit" systemd-analyze verify "$unit"
check "the settings file is a configuration file" bash -c \
  'dpkg-query -W -f="\${Conffiles}" qvreceiver | grep -q "^ $1 "' _ "$conf"
check "the manual page is installed" bash -c 'man -w qvreceiver | grep -q qvreceiver.8'
check "--help says where the settings live" bash -c '/usr/sbin/qvreceiver serve --help | grep -q "$1"' _ "$conf"
check "the package's user is a system user without a login" bash -c \
  'entry=$(getent passwd qvreceiver) && uid=$(cut -d: -f3 <<<"$entry") && ((uid < 1000)) && [[ $(cut -d: -f7 <<<"$entry") == */nologin ]]'
data=$(sed -n 's/^data *= *//p' "$conf")
check "the settings' data directory is the unit's state directory" equals "$data" \
  "/var/lib/$(sed -n 's/^StateDirectory=//p' "$unit")"
check "the data directory belongs to the user and no one else" equals "$(stat -c '%U %a' "$data")" "qvreceiver 750"

# An account, as the package's user, in the installed data directory.
password="deb-$RANDOM$RANDOM-secret"
check "an account is added as the package's user" \
  as_receiver /usr/sbin/qvreceiver broadcasters add deb-e2e --data "$data" <<<"$password"

# The unit's own command line, user, capabilities and no-new-privileges; only the address is
# kept to loopback (the command line wins over the settings file). The port stays the settings
# file's 443: an unprivileged user binds it with the unit's capability alone.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
caps=$(sed -n 's/^AmbientCapabilities=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ /,+/g')
mkdir "$work/run"
chown qvreceiver: "$work/run"
read -r -a command <<<"$exec_start"
serve_receiver() {  # serve_receiver TAG: starts the receiver as the unit would; its output in TAG.out/.err
  setpriv --reuid=qvreceiver --regid=qvreceiver --init-groups --no-new-privs \
    --inh-caps="+$caps" --ambient-caps="+$caps" --bounding-set="-all,+$caps" -- \
    strace -f -qq -o "$work/run/$1.strace" -e trace=all -e signal=none \
    "${command[@]}" --host 127.0.0.1 --port-file "$work/run/port" >"$work/$1.out" 2>"$work/$1.err" &
  receiver_pid=$!
  for _ in $(seq 100); do [[ -s "$work/run/port" ]] && break; sleep 0.1; done
  [[ -s "$work/run/port" ]] || { cat "$work/$1.err" >&2; return 1; }
}
stop_receiver() {  # SIGTERM, as systemd stops it; true when it exits 0
  local status=0
  kill -TERM "$(pgrep -P "$receiver_pid" -x qvreceiver)"
  wait "$receiver_pid" || status=$?
  receiver_pid=
  rm -f "$work/run/port"
  return $status
}
check "the receiver starts as the package's user with the unit's command line" serve_receiver day
check "it listens on the settings file's port 443" equals "$(cat "$work/run/port" 2>/dev/null)" 443
check "it runs as the package's user" equals "$(ps -o user= -p "$(pgrep -P "$receiver_pid" -x qvreceiver)")" qvreceiver

# A busy day from qvhost on the simulated clock, through the installed receiver.
day="$work/day"
mkdir -p "$day/install" "$day/server" "$day/logs"
ln -s "$data" "$day/receiver"
export QV_REGISTRY="$day/registry.reg" TZ=UTC
cp "$native/bin/wmt_qvaudit.dll" "$day/install/"
cat >"$day/install/qvaudit.cfg" <<CFG
BroadcasterId=deb-e2e
Password=$password
LogServerName=127.0.0.1
LogServerPort=$(cat "$work/run/port" 2>/dev/null)
LogDir=$day/logs
MaxRecords=200
ServerUpdateInterval=15
CFG
printf 'rehearsal/\n' >"$day/install/qvblock.cfg"
"$native/bin/qvregsvr" "$day/install/wmt_qvaudit.dll" >/dev/null
python3 "$root/scripts/demo_day.py" scenario "$day/day.txt"
echo "debian-e2e: qvhost delivers a day ($(grep -c '^event 4' "$day/day.txt") visits) to the installed receiver"
check "qvhost played the day" "$native/bin/qvhost" --registry "$QV_REGISTRY" --server-dir "$day/server" \
  --clock 1800000000 --truth "$day/truth.tsv" play "$day/day.txt"

# The operator's own certificate, named in the settings file (an edit an upgrade must keep),
# loaded by SIGHUP as `systemctl reload` sends it (the unit's ExecReload).
mkdir "$work/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=receiver.deb-e2e.test \
  -keyout "$work/tls/own.key" -out "$work/tls/own.crt" 2>/dev/null
chgrp qvreceiver "$work/tls/own.key"
chmod 0640 "$work/tls/own.key"
printf 'certificate = %s\nkey = %s\n' "$work/tls/own.crt" "$work/tls/own.key" >>"$conf"
presented() { openssl s_client -connect "127.0.0.1:$(cat "$work/run/port")" </dev/null 2>/dev/null |
                openssl x509 -noout -subject 2>/dev/null | sed 's/.*CN *= *//'; }
check "the self-signed certificate is presented before the reload" equals "$(presented)" localhost
reload=$(sed -n 's/^ExecReload=//p' "$unit" | sed "s/\$MAINPID/$(pgrep -P "$receiver_pid" -x qvreceiver)/")
$reload
for _ in $(seq 50); do grep -q reloaded "$work/day.err" && break; sleep 0.1; done
check "SIGHUP loads the operator's certificate from the settings file" equals "$(presented)" receiver.deb-e2e.test
check "a SIGTERM drains and exits 0" stop_receiver
check "the receiver said it stopped" grep -q "qvreceiver: stopped after" "$work/day.out"
# Every heartbeat is answered 200; the store keeps at most one per auditor
# each ten minutes of the receiver's clock, and the day ran faster than that.
check "the access log answers every heartbeat 200" equals "$(grep -c '"POST /auditor/ping.html HTTP/1.0" 200 ' "$work/day.out")" \
  "$(grep -c '"POST /auditor/ping.html HTTP/1.0" ' "$work/day.out")"
check "the heartbeats were kept" bash -c '(($1 > 0))' _ "$(as_receiver /usr/sbin/qvreceiver heartbeats --data "$data" | wc -l)"
check "the password reached no output" bash -c '! grep -rqF -- "$1" "$2/day.out" "$2/day.err"' _ "$password" "$work"

# The package's user may not read the checkout (a clone in a private
# directory): it runs a copy of the reconciliation in the test's own directory.
mkdir -p "$work/tools/scripts" "$work/tools/tests/e2e"
cp "$root/scripts/demo_day.py" "$work/tools/scripts/"
cp "$root/tests/e2e/qvtest.py" "$work/tools/tests/e2e/"
chmod -R a+rX "$work/tools"
check "every session of the day arrived once (read as the package's user)" \
  as_receiver env QV_BIN=/usr/sbin python3 "$work/tools/scripts/demo_day.py" report "$day"
echo "debian-e2e: what of the unit's sandbox the receiver needs (from strace; no systemd here):"
check "the receiver keeps within the unit's sandbox" python3 "$here/check_sandbox.py" "$unit" \
  "$work/run/day.strace" --writable "$work/run"
check "the admin password is set as the package's user" bash -c \
  'printf "%s\n" admin-secret | runuser -u qvreceiver -- /usr/sbin/qvreceiver admin-password --data "$1"' _ "$data"

# An upgrade to a higher version keeps the settings' edits, the data and the accounts.
sessions_before=$(as_receiver /usr/sbin/qvreceiver sessions --data "$data" | wc -l)
dpkg-deb -R "$package" "$work/newer"
sed -i 's/^Version: .*/&+e2e1/' "$work/newer/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$work/newer" "$work/qvreceiver_newer_amd64.deb" >/dev/null
check "a higher version installs over it" dpkg -i "$work/qvreceiver_newer_amd64.deb"
check "the upgrade is the higher version" equals "$(dpkg-query -W -f='${Version}' qvreceiver)" \
  "$(dpkg-deb -f "$package" Version)+e2e1"
check "the upgrade keeps the operator's edits of the settings file" grep -q "^certificate = $work/tls/own.crt" "$conf"
check "the upgrade keeps the accounts" bash -c \
  'runuser -u qvreceiver -- /usr/sbin/qvreceiver broadcasters list --data "$1" | grep -q deb-e2e' _ "$data"
check "the upgrade keeps the sessions" equals "$(as_receiver /usr/sbin/qvreceiver sessions --data "$data" | wc -l)" \
  "$sessions_before"
check "the upgraded receiver serves the kept data" serve_receiver upgraded
check "... and stops cleanly" stop_receiver

# Remove keeps the data, the accounts, the settings and the user; purge takes them all.
check "dpkg -r removes it" dpkg -r qvreceiver
check "the program is gone" absent /usr/sbin/qvreceiver
check "the unit is gone" absent "$unit"
check "the settings file stays" present "$conf"
check "the store stays" present "$data/receiver.db"
check "the user stays" getent passwd qvreceiver
check "dpkg -P purges it" dpkg -P qvreceiver
check "the settings are gone" absent /etc/qvreceiver
check "the data and accounts are gone" absent "$data"
check "the user is gone" bash -c '! getent passwd qvreceiver'
check "the group is gone" bash -c '! getent group qvreceiver'
check "no link enables the unit any more" bash -c \
  '! find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled -name "qvreceiver.service*" 2>/dev/null | grep -q .'
check "no installed receiver is left running" bash -c '! pgrep -f "^/usr/sbin/qvreceiver" >/dev/null'

tally
