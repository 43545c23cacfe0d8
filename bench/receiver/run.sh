#!/usr/bin/env bash
# bench/receiver/run.sh [BUILD_DIR] [ROUNDS]
# Sessions stored per second: uploads of 1000 entries over TLS from 8 clients
# at once to an in-process qvreceiver, against the same rows inserted into the
# same store by a minimal program, one transaction per upload, in alternating
# rounds; prints both medians and their ratio (bar 1.5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
rounds=${2:-5}
. "$root/bench/common/run_lib.sh"
require_built "$dir/bin" "cmake --build $dir --target receiver_bench" receiver_bench
bin="$dir/bin/receiver_bench"
"$bin" --clients 8 --uploads 8 --entries 1000 --rounds "$rounds"
