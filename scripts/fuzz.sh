#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# SECONDS (default 20) over its seed corpus. A crash fails the run; its input
# is left in build-fuzz/crashes/ and belongs in the target's corpus once fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
"$root/scripts/setup.sh"
dir="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DQV_FUZZ=ON -DQV_BENCH=OFF >/dev/null
targets=(settings_fuzz blocklist_fuzz decrypt_fuzz reply_fuzz request_fuzz document_fuzz)
[ -f "$root/fuzz/targets/scenario_fuzz.cc" ] && targets+=(scenario_fuzz)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
mkdir -p "$dir/crashes"
for t in "${targets[@]}"; do
  seeds="$root/fuzz/targets/corpus/${t%_fuzz}"
  work="$dir/corpus/${t%_fuzz}"
  mkdir -p "$work"
  echo "fuzz: $t for ${seconds}s"
  "$dir/bin/$t" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/crashes/$t-" -print_final_stats=0 2> "$dir/$t.log" \
    || { tail -n 40 "$dir/$t.log"; echo "fuzz: $t failed"; exit 1; }
done
echo "fuzz: all targets ran clean"
