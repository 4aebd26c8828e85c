#!/usr/bin/env bash
# Peak resident memory of `blocksim run` as a whole process: a model run for
# 10^5 hits against the same model run for 10^3 hits. They must agree to
# within 1 MiB, or the run keeps something per hit.
#
#   bench/memory.sh [BLOCKSIM_BINARY] [MODEL]
#
# Defaults: build/release/bin/blocksim and examples/three_subsystems.yaml.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
blocksim="${1:-$root/build/release/bin/blocksim}"
model="${2:-$root/examples/three_subsystems.yaml}"
limit_kib=1024

if [[ ! -x /usr/bin/time ]]; then
  echo "memory.sh: /usr/bin/time is missing (Debian package 'time')" >&2
  exit 2
fi
if [[ ! -x "$blocksim" ]]; then
  echo "memory.sh: no blocksim binary at $blocksim (build the release preset first)" >&2
  exit 2
fi

# Peak RSS in KiB of one run with hits 0 .. hits-1.
peak_kib() {
  local hits=$1 report
  report="$(mktemp)"
  if ! /usr/bin/time -v -o "$report" "$blocksim" run "$model" --start-time 0 --stop-time $((hits - 1)) -o /dev/null; then
    echo "memory.sh: blocksim run failed for $hits hits" >&2
    rm -f "$report"
    exit 2
  fi
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$report"
  rm -f "$report"
}

short=$(peak_kib 1000)
long=$(peak_kib 100000)
diff=$((long - short))

printf 'model: %s\n' "$model"
printf '%-12s %14s\n' hits 'peak RSS (KiB)'
printf '%-12s %14s\n' 1000 "$short" 100000 "$long"
printf 'difference: %d KiB (limit %d KiB)\n' "$diff" "$limit_kib"

if ((diff > limit_kib || diff < -limit_kib)); then
  echo "memory.sh: FAIL: peak memory grows with the number of hits" >&2
  exit 1
fi
echo "memory.sh: ok: flat"
