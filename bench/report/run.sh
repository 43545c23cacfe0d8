#!/usr/bin/env bash
# bench/report/run.sh [BUILD_DIR] [ROUNDS]
# A report by hour over a week of stored visits (100,000 visits, their long
# ones as hourly pieces) against the same rows merely read from the store, in
# alternating rounds; prints both medians and their ratio (bar 2.5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
rounds=${2:-5}
. "$root/bench/common/run_lib.sh"
require_built "$dir/bin" "cmake --build $dir --target report_bench" report_bench
"$dir/bin/report_bench" --rounds "$rounds"
