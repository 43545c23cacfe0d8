#!/usr/bin/env bash
# The main job: builds everything and runs the plug-in end to end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build
echo "demo: built into build/bin. The end-to-end run (receiver, registration, qvhost) follows once the module exists."
