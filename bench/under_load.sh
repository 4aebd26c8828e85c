#!/usr/bin/env bash
# Runs a command while K busy processes (default: one per core) take cores
# from it, then stops them: the thread benchmarks at a known load.
#   bench/under_load.sh [K] -- COMMAND [ARGS...]
#   bench/under_load.sh 15 -- build/release/bin/blocksim_scale threads 128
set -euo pipefail
load=$(nproc)
if [[ $# -gt 0 && $1 != -- ]]; then load=$1; shift; fi
[[ ${1:-} == -- ]] && shift
[[ $# -gt 0 ]] || { echo "usage: $0 [K] -- COMMAND [ARGS...]" >&2; exit 2; }
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop EXIT
for ((k = 0; k < load; ++k)); do
  ( while :; do :; done ) &
  pids+=($!)
done
echo "under_load: $load busy processes, load average $(cut -d' ' -f1 /proc/loadavg) at start" >&2
"$@"
