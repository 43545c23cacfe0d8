#!/usr/bin/env bash
# scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
# Installs what is missing, builds into BUILD_DIR (default build/) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=${1:-build}; shift || true
"$root/scripts/build.sh" "$dir" "$@"
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
cd "$dir"
# The tests that need PostgreSQL start and stop its server themselves (a ctest
# fixture); an interrupted run must not leave it behind.
trap '"$root/scripts/postgresql.sh" stop "$dir/postgresql" >/dev/null 2>&1 || true' EXIT
ctest --output-on-failure -j "$(nproc)"
