#!/usr/bin/env bash
# The main job: builds everything, installs and registers the plug-in in
# demo/, starts the data receiver, drives the plug-in through a busy day on
# the simulated clock with qvhost, and reconciles what arrived.
#
#   scripts/demo.sh                      the receiver keeps its store in SQLite (demo/receiver)
#   scripts/demo.sh --store postgresql   ... in a PostgreSQL server of its own (scripts/postgresql.sh,
#                                        default settings, state in demo/postgresql), stopped at the end
#   scripts/demo.sh --keep-serving       at the end, keeps the receiver (and its dashboard) running
#                                        until Ctrl-C, for a look in a browser
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
store=sqlite
keep=
while (($#)); do
  case "$1" in
    --store) [ "${2:-}" = sqlite ] || [ "${2:-}" = postgresql ] || { echo "usage: scripts/demo.sh [--store sqlite|postgresql] [--keep-serving]" >&2; exit 2; }
             store=$2; shift 2 ;;
    --keep-serving) keep=1; shift ;;
    *) echo "usage: scripts/demo.sh [--store sqlite|postgresql] [--keep-serving]" >&2; exit 2 ;;
  esac
done
"$root/scripts/setup.sh"
echo "demo: building into build/ ..."
"$root/scripts/build.sh" build >/dev/null
bin="$root/build/bin"
demo="$root/demo"
# A server that an interrupted run left behind goes with its folder.
"$root/scripts/postgresql.sh" stop "$demo/postgresql" >/dev/null 2>&1 || true
rm -rf "$demo"
mkdir -p "$demo/install" "$demo/server" "$demo/logs"
export QV_REGISTRY="$demo/registry.reg" TZ=UTC QV_BIN="$bin"

receiver_pid=
postgresql=
stop_receiver() { [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null && wait "$receiver_pid" 2>/dev/null; true; }
cleanup() {
  stop_receiver
  [ -z "$postgresql" ] || "$root/scripts/postgresql.sh" stop "$demo/postgresql" || true
}
trap cleanup EXIT

if [ "$store" = postgresql ]; then
  postgresql=$("$root/scripts/postgresql.sh" start "$demo/postgresql")
  store_args=(--store "$postgresql")
  store_text="in PostgreSQL, $postgresql"
else
  store_args=(--data "$demo/receiver")
  store_text="data in demo/receiver"
fi

# The receiver takes uploads only from broadcasters it has an account for:
# one for the demo broadcaster, its password handed over on standard input.
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$bin/qvreceiver" broadcasters add demo-broadcaster "${store_args[@]}" <<<"$password" >/dev/null

# The receiver closes its first connections without an answer: it is briefly
# unavailable, and the auditor keeps its files until it is back.
"$bin/qvreceiver" serve --data "$demo/receiver" ${postgresql:+--store "$postgresql"} --port 0 --port-file "$demo/receiver.port" \
    --fault close --fault-first 5 --quiet > "$demo/receiver.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do [ -s "$demo/receiver.port" ] && break; sleep 0.1; done
port=$(cat "$demo/receiver.port")
echo "demo: qvreceiver listening on 127.0.0.1:$port ($store_text)"

cp "$bin/wmt_qvaudit.dll" "$demo/install/"
cat > "$demo/install/qvaudit.cfg" <<CFG
# Broadcaster identity at the data receiver
BroadcasterId=demo-broadcaster
Password=$password
LogServerName=127.0.0.1
LogServerPort=$port
LogDir=$demo/logs
MaxRecords=200
ServerUpdateInterval=15
CFG
cat > "$demo/install/qvblock.cfg" <<'BLOCK'
# Presentations that are never audited
rehearsal/
BLOCK
"$bin/qvregsvr" "$demo/install/wmt_qvaudit.dll"

python3 "$root/scripts/demo_day.py" scenario "$demo/day.txt"
echo "demo: qvhost plays one day ($(grep -c '^event 4' "$demo/day.txt") visits on 8 server threads) on the simulated clock ..."
start=$(date +%s)
"$bin/qvhost" --registry "$QV_REGISTRY" --server-dir "$demo/server" --clock 1800000000 \
    --truth "$demo/truth.tsv" --progress play "$demo/day.txt"
echo "demo: the day took $(( $(date +%s) - start )) s of real time"
stop_receiver; receiver_pid=

status=0
python3 "$root/scripts/demo_day.py" report "$demo" ${postgresql:+--store "$postgresql"} || status=$?
echo "demo: the plug-in's error log, demo/logs/QuorvelLog.error (the receiver's outage at the start):"
sed -n '1,12s/^/    /p' "$demo/logs/QuorvelLog.error" 2>/dev/null || echo "    (empty)"
"$bin/qvreceiver" check "${store_args[@]}" | sed 's/^/demo: /' || status=1

# The audience as the receiver reports it, and its dashboard on the admin
# listener (loopback only; user admin, the password in a file, never printed).
echo "demo: what was heard, by presentation (build/bin/qvreceiver report --by presentation|hour|day|broadcaster|server ...):"
"$bin/qvreceiver" report --by presentation --daypart "Whole day" "${store_args[@]}" | sed -n '1,6s/^/    /p'
"$bin/qvreceiver" report --by day "${store_args[@]}" | sed 's/^/    /'
( umask 077; head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$demo/admin-password" )
"$bin/qvreceiver" admin-password "${store_args[@]}" --password-file "$demo/admin-password" >/dev/null
"$bin/qvreceiver" serve --data "$demo/receiver" ${postgresql:+--store "$postgresql"} --port 0 --port-file "$demo/receiver.port" \
    --admin-port 0 --admin-port-file "$demo/admin.port" --quiet > "$demo/receiver.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do [ -s "$demo/admin.port" ] && break; sleep 0.1; done
dashboard="http://127.0.0.1:$(cat "$demo/admin.port")/"
page=$(curl -sf --max-time 30 -u "admin:$(cat "$demo/admin-password")" "$dashboard") || { echo "demo: the dashboard did not answer" >&2; status=1; }
echo "demo: the dashboard:  $dashboard  (user admin, password in demo/admin-password; /metrics and /healthz beside it)"
echo "demo:   it shows $(grep -o 'data-figure="fleet.auditors">[0-9]*' <<<"$page" | grep -o '[0-9]*$') auditor(s)," \
     "$(grep -o 'data-figure="audience.sessions">[0-9]*' <<<"$page" | grep -o '[0-9]*$') sessions in its audience window"
if [ -n "$postgresql" ]; then
  echo "demo: the receiver's database:  $postgresql"
else
  echo "demo: the receiver's database:  demo/receiver/receiver.db (build/bin/qvreceiver sessions --data demo/receiver)"
fi
if [ -n "$keep" ] && [ "$status" = 0 ]; then
  echo "demo: the receiver keeps serving (pid $receiver_pid) until Ctrl-C"
  trap 'exit 0' INT TERM
  wait "$receiver_pid" || true
else
  echo "demo: the receiver stops now (scripts/demo.sh --keep-serving keeps it, and the dashboard, running)"
fi
exit $status
