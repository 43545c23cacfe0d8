#!/usr/bin/env bash
# bench/audience/run.sh [BUILD_DIR] [ROUNDS] [PIECES]
# The audience measures at fleet scale, on both stores: a synthetic fleet of
# 3 million pieces over 30 days loaded once through the store, then reports
# of every measure by stream and daypart over 1 day and over 30 days, from
# the rollups and from the pieces. Bars: the 30-day report from rollups at
# most 1.5x the 1-day one and under 1 s, its process under 64 MiB; ingest
# with rollups at most 1.3x ingest without. Starts its own PostgreSQL.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
rounds=${2:-3}
pieces=${3:-3000000}
. "$root/bench/common/run_lib.sh"
require_built "$dir/bin" "cmake --build $dir --target audience_bench qvreceiver" audience_bench qvreceiver
state=$(mktemp -d /tmp/qvaudbench.XXXXXX)
trap '"$root/scripts/postgresql.sh" stop "$state/pg" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
status=0
"$dir/bin/audience_bench" --data "$state/sqlite" --qvreceiver "$dir/bin/qvreceiver" --pieces "$pieces" \
  --rounds "$rounds" || status=1
mkdir -p "$state/pg"
url=$("$root/scripts/postgresql.sh" start "$state/pg")
"$dir/bin/audience_bench" --store "$url" --qvreceiver "$dir/bin/qvreceiver" --pieces "$pieces" \
  --rounds "$rounds" || status=1
exit $status
