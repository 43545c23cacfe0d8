#!/usr/bin/env bash
# bench/upload/run.sh [BUILD_DIR] [ROUNDS]
# Uploads 100 finished log files of 200 entries each to an in-process
# qvreceiver on loopback with the LogSender, and posts the same 100 requests
# with curl (one connection each) to a fresh receiver of the same kind, in
# alternating rounds; prints both medians and their ratio (bar 1.1).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
rounds=${2:-5}
. "$root/bench/common/run_lib.sh"
require_built "$dir/bin" "cmake --build $dir --target upload_bench" upload_bench
bin="$dir/bin/upload_bench"
command -v curl >/dev/null || { echo "run.sh: curl is needed for the floor" >&2; exit 2; }
"$bin" --files 100 --entries 200 --rounds "$rounds" --benchmark_min_time=1
