#!/usr/bin/env bash
# bench/run.sh [BUILD_DIR]
# Builds the benchmarks and runs them all; each prints its measurement beside
# its floor from the same run, as a ratio, with the bar it must meet.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
cmake -S "$root" -B "$dir" -DQV_BENCH=ON >/dev/null &&
  cmake --build "$dir" -j "$(nproc)" --target records_bench upload_bench load_bench stall_bench receiver_bench pgstore_bench report_bench audience_bench qvhost qvregsvr wmt_qvaudit.dll qvreceiver >/dev/null ||
  { echo "bench: build failed" >&2; exit 2; }
status=0
for piece in records upload load stall receiver pgstore report audience; do
  echo "== $piece"
  "$root/bench/$piece/run.sh" "$dir" || status=1
done
exit $status
