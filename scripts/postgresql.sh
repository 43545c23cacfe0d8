#!/usr/bin/env bash
# scripts/postgresql.sh start STATE_DIR [--fast] | stop STATE_DIR | url STATE_DIR
#
# A throw-away PostgreSQL server for tests and the demo, in a fresh data folder
# under /tmp, listening on 127.0.0.1 only, on a free port, trusting every local
# connection. STATE_DIR remembers it: STATE_DIR/url holds
# postgresql://postgres@127.0.0.1:PORT/postgres, STATE_DIR/datadir its data folder.
#
# start  stops the server STATE_DIR still records (a crashed run's), and any
#        server of ours whose STATE_DIR is gone or names another one, then
#        starts a new one and prints its url. --fast turns off fsync,
#        synchronous_commit and full_page_writes: for tests, never for figures.
# stop   stops the server and removes its data folder and the state files;
#        nothing running is fine.
# url    prints the url.
# A failure prints the tail of the server's log and exits non-zero.
set -euo pipefail

die() { echo "postgresql.sh: $*" >&2; exit 1; }
usage() { die "usage: postgresql.sh start STATE_DIR [--fast] | stop STATE_DIR | url STATE_DIR"; }

bindir=/usr/lib/postgresql/15/bin
if [ ! -x "$bindir/pg_ctl" ]; then
  if command -v pg_config >/dev/null && [ -x "$(pg_config --bindir)/pg_ctl" ]; then
    bindir=$(pg_config --bindir)
  elif command -v pg_ctl >/dev/null; then
    bindir=$(dirname "$(command -v pg_ctl)")
  else
    bindir=
  fi
fi

# The server refuses to run as root: then it belongs to the postgres user.
as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Only folders that start made are ever removed.
is_ours() { case "$1" in /tmp/qvpg.??????) [ -d "$1" ] ;; *) false ;; esac; }

log_tail() {
  [ -f "$1/server.log" ] && { echo "--- $1/server.log (tail)" >&2; tail -n 30 "$1/server.log" >&2; }
  true
}

# Stops the server in data folder $1 (if it runs) and removes the folder.
# Bounded: a fast shutdown, then an immediate one, then SIGKILL.
discard() {
  local data=$1 pid
  is_ours "$data" || return 0
  if [ -f "$data/postmaster.pid" ] && [ -n "$bindir" ]; then
    as_owner "$bindir/pg_ctl" stop -D "$data" -m fast -w -t 20 >/dev/null 2>&1 ||
      as_owner "$bindir/pg_ctl" stop -D "$data" -m immediate -w -t 10 >/dev/null 2>&1 || true
  fi
  if [ -f "$data/postmaster.pid" ]; then
    pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)
    case "$pid" in
      ''|*[!0-9]*) ;;
      *) if [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$data" ]; then kill -KILL "$pid" 2>/dev/null || true; fi ;;
    esac
  fi
  rm -rf "$data"
}

# Servers whose state folder no longer records them: their run was cut short
# and the folder was removed or reused. Each data folder names its state
# folder in qv-state, written only after the state folder names the data folder.
sweep_orphans() {
  local data owner
  for data in /tmp/qvpg.??????; do
    [ -r "$data/qv-state" ] || continue
    owner=$(cat "$data/qv-state" 2>/dev/null || true)
    [ -n "$owner" ] || continue
    if [ "$(cat "$owner/datadir" 2>/dev/null || true)" != "$data" ]; then
      echo "postgresql.sh: stopping the abandoned server in $data (was $owner)" >&2
      discard "$data"
    fi
  done
}

stop() {
  local state=$1
  [ -f "$state/datadir" ] && discard "$(cat "$state/datadir")"
  rm -f "$state/datadir" "$state/url"
}

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

start() {
  local state=$1 fast=$2 data port attempt
  [ -n "$bindir" ] || die "no PostgreSQL server programs (install Debian's postgresql: scripts/setup.sh)"
  if [ "$(id -u)" = 0 ] && ! id postgres >/dev/null 2>&1; then
    die "running as root needs the postgres user (Debian's postgresql package makes it)"
  fi
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  stop "$state"
  sweep_orphans

  data=$(mktemp -d /tmp/qvpg.XXXXXX)
  echo "$data" > "$state/datadir"
  [ "$(id -u)" = 0 ] && chown postgres: "$data"
  # The data folder is thrown away after the run: initdb need not sync it.
  if ! as_owner "$bindir/initdb" -D "$data" --auth=trust -U postgres --encoding=UTF8 --locale=C \
        --no-sync > "$state/initdb.log" 2>&1; then
    tail -n 30 "$state/initdb.log" >&2
    discard "$data"; rm -f "$state/datadir"
    die "initdb failed"
  fi
  rm -f "$state/initdb.log"
  echo "$state" > "$data/qv-state"
  # A file beside the server's own settings holds ours; each attempt rewrites the port.
  echo "include 'qv.conf'" >> "$data/postgresql.conf"

  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    {
      echo "listen_addresses = '127.0.0.1'"
      echo "port = $port"
      echo "unix_socket_directories = '$data'"
      if [ "$fast" = 1 ]; then
        echo "fsync = off"
        echo "synchronous_commit = off"
        echo "full_page_writes = off"
      fi
    } > "$data/qv.conf"
    [ "$(id -u)" = 0 ] && chown postgres: "$data/qv.conf"
    rm -f "$data/server.log"
    if as_owner "$bindir/pg_ctl" start -D "$data" -l "$data/server.log" -w -t 60 >/dev/null 2>&1; then
      echo "postgresql://postgres@127.0.0.1:$port/postgres" > "$state/url"
      cat "$state/url"
      return 0
    fi
    # Another program took the port between the probe and the server's bind:
    # try another. Anything else is a real failure.
    grep -q "could not bind\|could not create any TCP/IP sockets" "$data/server.log" 2>/dev/null || break
    as_owner "$bindir/pg_ctl" stop -D "$data" -m immediate -w -t 10 >/dev/null 2>&1 || true
  done
  log_tail "$data"
  discard "$data"; rm -f "$state/datadir"
  die "the server did not start"
}

[ $# -ge 2 ] || usage
command=$1 state=$2
shift 2
case "$command" in
  start)
    fast=0
    for arg; do
      case "$arg" in --fast) fast=1 ;; *) usage ;; esac
    done
    start "$state" "$fast"
    ;;
  stop)
    [ $# = 0 ] || usage
    stop "$state"
    ;;
  url)
    [ $# = 0 ] || usage
    [ -s "$state/url" ] || die "no server recorded in $state (postgresql.sh start $state)"
    cat "$state/url"
    ;;
  *) usage ;;
esac
