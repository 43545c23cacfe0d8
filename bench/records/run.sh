#!/usr/bin/env bash
# bench/records/run.sh [BUILD_DIR]
# Runs the records benchmarks once and prints each measurement beside its
# floor from the same run, with the bars they must meet.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
. "$root/bench/common/run_lib.sh"
require_built "$dir/bin" "cmake --build $dir --target records_bench" records_bench
bin="$dir/bin/records_bench"
json=$(mktemp)
memjson=$(mktemp)
trap 'rm -f "$json" "$memjson"' EXIT
"$bin" --benchmark_filter='^BM_(Writer|Formatter|Decrypt|BuildEntry)' --benchmark_format=json --benchmark_repetitions=3 \
       --benchmark_report_aggregates_only=true --benchmark_min_time=0.5 >"$json"
# In a process of its own: memory freed by earlier benchmarks would be reused
# without showing in the resident size.
"$bin" --benchmark_filter='^BM_OpenSessionMemory' --benchmark_format=json >"$memjson"
python3 - "$json" "$memjson" <<'PY'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"] + json.load(open(sys.argv[2]))["benchmarks"]:
    name = b.get("run_name", b["name"]).split("/")[0]
    if b.get("aggregate_name", "median") != "median":
        continue
    runs[name] = b
def ns(name):
    b = runs[name]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale
failed = False
def ratio(label, measured, floor, bar=None):
    global failed
    r = ns(measured) / ns(floor)
    verdict = "(for information)"
    if bar is not None:
        ok = r <= bar
        failed |= not ok
        verdict = f"(bar {bar})  {'ok' if ok else 'FAIL'}"
    print(f"{label:<34} {ns(measured)/1e3:10.2f} us  floor {ns(floor)/1e3:10.2f} us  ratio {r:5.2f}  {verdict}")
ratio("LogFileWriter::write, 250 B entry", "BM_WriterWrite", "BM_WriterWriteFloor", 1.5)
ratio("writeSession (entry built too)", "BM_FormatterWriteSession", "BM_WriterWriteFloor")
ratio("decryptFile, 1000 entries", "BM_DecryptFile", "BM_DecryptFileFloor", 1.5)
print(f"{'building one entry alone':<34} {ns('BM_BuildEntry')/1e3:10.2f} us")
mem = runs["BM_OpenSessionMemory"]
per = mem["bytes_per_session"]
ok = per <= 512
failed |= not ok
print(f"{'open session, 1e6 sessions':<34} {per:10.1f} bytes resident per session  (bar 512)  {'ok' if ok else 'FAIL'}")
sys.exit(1 if failed else 0)
PY
