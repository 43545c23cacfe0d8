#!/usr/bin/env bash
# bench/stall/run.sh [BUILD_DIR] [SESSIONS] [RUNS]
# The periodic pass against the event path, on the real clock: SESSIONS
# (default 100,000) open sessions older than an hour, 4 server threads
# closing and reopening sessions of other clients through the loaded module
# as fast as they can, and the heartbeat's pass run meanwhile. Prints OnEvent's
# latency during the pass beside a run without it, and the pass alone (no
# traffic) beside the floor of writing as many entries on one thread (the
# records benchmark's BM_WriterWriteFloor, measured right after each pass).
# Each configuration runs RUNS times (default 3) in a fresh directory; the
# medians of the figures and of each run's ratios are compared.
# Bars: during the pass, max <= 10 ms and p99.9 <= 2x the run without it; the
# pass alone <= 1.5x the floor.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
sessions=${2:-100000}
runs=${3:-3}
. "$root/bench/common/run_lib.sh"
bin="$dir/bin"
require_built "$bin" "cmake --build $dir --target stall_bench" stall_bench qvregsvr wmt_qvaudit.dll records_bench
work=$(mktemp -d /tmp/qvstall.XXXXXX)
trap 'rm -rf "$work"' EXIT

one_run() {  # one_run NAME THREADS
  local here="$work/$1"
  install_module "$bin" "$here" stall-bench serverupdateinterval=15
  QV_REGISTRY="$here/registry.reg" "$bin/stall_bench" --server-dir "$here/server" \
    --sessions "$sessions" --threads "$2"
  rm -rf "$here"
}

# The floor is measured right after each pass alone, so that both see the
# same load on the machine; each run's ratio counts.
floor_us() {
  "$bin/records_bench" --benchmark_filter='^BM_WriterWriteFloor$' --benchmark_format=json \
    --benchmark_min_time=0.3 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["real_time"]*{"ns":1e-3,"us":1,"ms":1e3,"s":1e6}[b["time_unit"]])'
}
loaded=() alone=()
for run in $(seq "$runs"); do
  out=$(one_run "loaded$run" 4); echo "$out"; loaded+=("$(echo "$out" | tr '\n' ' ')")
  out=$(one_run "alone$run" 0); floor=$(floor_us)
  echo "$out floor_entry_us $floor"; alone+=("$(echo "$out floor_entry_us $floor" | tr '\n' ' ')")
done
python3 - "$sessions" "$runs" "${loaded[@]}" "${alone[@]}" <<'PY'
import statistics, sys
sessions, runs = int(sys.argv[1]), int(sys.argv[2])
def fields(out):
    words = out.split()
    return {k: float(v) for k, v in zip(words[0::2], words[1::2])}
loaded = [fields(o) for o in sys.argv[3:3 + runs]]
alone = [fields(o) for o in sys.argv[3 + runs:3 + 2 * runs]]
med = lambda rows, key: statistics.median(r[key] for r in rows)
for r in alone:
    r["floor_s"] = r["floor_entry_us"] * 1e-6 * sessions
    r["ratio"] = r["pass_s"] / r["floor_s"]
for r in loaded:
    r["p999_ratio"] = r["pass_p999_us"] / r["nopass_p999_us"]
failed = False
print(f"medians of {runs} runs; OnEvent latency in microseconds ({sessions:,} sessions cut by the pass)")
print(f"{'':10} {'during pass':>12} {'outside':>10} {'no pass':>10} {'ratio':>7}")
for stat in ("p50", "p99", "p999", "max"):
    d, o, n = (med(loaded, f"{run}_{stat}_us") for run in ("pass", "outside", "nopass"))
    print(f"{stat:10} {d:12.1f} {o:10.1f} {n:10.1f} {d / n if n else float('inf'):7.2f}")
events = med(loaded, "pass_events")
print(f"events overlapping the pass: {events:,.0f}; sessions wrapped: {med(loaded, 'wrapped'):,.0f}")
for limit in ("1ms", "10ms"):
    print(f"events over {limit}: " + ", ".join(
        f"{label} {med(loaded, f'{run}_over{limit}'):,.0f} of {med(loaded, f'{run}_events'):,.0f}"
        for label, run in (("during", "pass"), ("outside", "outside"), ("no pass", "nopass"))))
maxd = med(loaded, "pass_max_us")
ok = maxd <= 10000
failed |= not ok
print(f"during the pass, max {maxd / 1000:.2f} ms (bar 10 ms)  {'ok' if ok else 'FAIL'}")
r = med(loaded, "p999_ratio")
ok = r <= 2.0
failed |= not ok
runs_text = ", ".join(f"{x['p999_ratio']:.2f}" for x in loaded)
print(f"during the pass, p99.9 ratio to no pass {r:.2f} (runs {runs_text}; bar 2)  {'ok' if ok else 'FAIL'}")
print(f"pass under traffic {med(loaded, 'pass_s'):.3f} s (for information: it shares the cores with the server threads)")
r = med(alone, "ratio")
ok = r <= 1.5
failed |= not ok
runs_text = ", ".join(f"{x['ratio']:.2f}" for x in alone)
print(f"pass alone {med(alone, 'pass_s'):.3f} s; floor: {sessions:,} entry writes on one thread "
      f"{med(alone, 'floor_s'):.3f} s; ratio {r:.2f} (runs {runs_text}; bar 1.5)  {'ok' if ok else 'FAIL'}")
sys.exit(1 if failed else 0)
PY
