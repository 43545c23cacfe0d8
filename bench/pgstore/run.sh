#!/usr/bin/env bash
# bench/pgstore/run.sh [BUILD_DIR] [ROUNDS]
# Sessions stored per second on PostgreSQL: uploads of 1000 entries over TLS
# from 8 clients at once, to one qvreceiver process, and to two sharing the
# database (the clients split between them), against the same rows loaded
# with COPY by a minimal libpq program, one transaction per upload; in
# alternating rounds, each round on a fresh database. Prints the medians, the
# ratios one/floor (bar 2.0) and two/floor, the bytes of an upload on the
# wire and stored per session, and the CPU the receivers, the server and the
# clients spent. Starts its own PostgreSQL (durable settings) and stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
rounds=${2:-7}
. "$root/bench/common/run_lib.sh"
require_built "$dir/bin" "cmake --build $dir --target pgstore_bench qvreceiver" pgstore_bench qvreceiver
state=$(mktemp -d /tmp/qvpgbench-state.XXXXXX)
trap '"$root/scripts/postgresql.sh" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
url=$("$root/scripts/postgresql.sh" start "$state")
"$dir/bin/pgstore_bench" --store "$url" --qvreceiver "$dir/bin/qvreceiver" \
  --clients 8 --uploads 8 --entries 1000 --rounds "$rounds"
