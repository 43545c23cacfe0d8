#!/usr/bin/env bash
# bench/load/run.sh [BUILD_DIR] [CLIENTS] [RUNS]
# Drives the real module through qvhost's load command on the simulated clock
# (4 server threads) and prints open-and-close pairs per second beside the
# floor: the records benchmark's cost of writing one entry (Blowfish-CFB over
# the entry with a prepared key schedule, one fwrite and one fflush), for the
# same number of entries, measured in the same run.
# The load runs RUNS times (default 3), each in a fresh directory; the median
# run is compared, so that one run slowed by other work on the machine does
# not decide the result.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
clients=${2:-200000}
runs=${3:-3}
. "$root/bench/common/run_lib.sh"
bin="$dir/bin"
require_built "$bin" "cmake --build $dir --target load_bench records_bench" qvhost qvregsvr wmt_qvaudit.dll records_bench
work=$(mktemp -d /tmp/qvload.XXXXXX)
trap 'rm -rf "$work"' EXIT

seconds=$(( clients / 2000 > 0 ? clients / 2000 : 1 ))
outs=()
for run in $(seq "$runs"); do
  here="$work/run$run"
  install_module "$bin" "$here" load-bench
  out=$(QV_REGISTRY="$here/registry.reg" "$bin/qvhost" --server-dir "$here/server" --clock 1000000000 \
        load --clients "$clients" --threads 4 --seconds "$seconds" --hold 30)
  echo "$out"
  outs+=("$out")
  rm -rf "$here"
done
floor_json=$("$bin/records_bench" --benchmark_filter='^BM_WriterWriteFloor$' \
             --benchmark_format=json --benchmark_repetitions=3 \
             --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 2>/dev/null)
python3 - "$floor_json" "$clients" "${outs[@]}" <<'PY'
import json, statistics, sys
floor_json, clients, outs = json.loads(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
elapsed_runs = []
for out in outs:
    fields = {}
    for line in out.splitlines():
        words = line.split()
        for key, value in zip(words[0::2], words[1::2]):
            fields[key] = value
    elapsed_runs.append(float(fields["elapsed_s"]))
elapsed = statistics.median(elapsed_runs)
pairs = clients / elapsed
floor = [b for b in floor_json["benchmarks"] if b.get("aggregate_name") == "median"][0]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[floor["time_unit"]]
floor_s = floor["real_time"] * scale * clients
bar = 100000
runs = ", ".join(f"{clients / e:,.0f}" for e in elapsed_runs)
print(f"pairs per second by run: {runs}")
print(f"pairs per second {pairs:,.0f} (median of {len(elapsed_runs)}; bar {bar:,}) {'ok' if pairs >= bar else 'FAIL'}")
print(f"{clients} pairs in {elapsed:.3f} s; floor: {clients} entry writes in {floor_s:.3f} s; "
      f"ratio {elapsed / floor_s:.2f}")
sys.exit(0 if pairs >= bar else 1)
PY
