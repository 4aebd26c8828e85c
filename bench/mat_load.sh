#!/usr/bin/env bash
# Loading a large plant from a MAT file: wall time and peak resident memory of
# `blocksim check` (load, size, connect) and of a one-hit `blocksim run` on a model of
# NSUB stateblocks that all read A, B, P, R, Q2ui from one MAT file, next to the
# matrices' own size and to the same commands on a small model (the process's base).
#
#   bench/mat_load.sh [NSUB] [5|7.3]        (default 128 subsystems, level 5)
#
# Needs the release build (blocksim, blocksim_mat_plant) and /usr/bin/time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/release/bin"
nsub="${1:-128}"
level="${2:-5}"
for tool in "$bin/blocksim" "$bin/blocksim_mat_plant" /usr/bin/time; do
  [[ -x "$tool" ]] || { echo "mat_load.sh: missing $tool (build the release preset)" >&2; exit 2; }
done
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

"$bin/blocksim_mat_plant" "$dir" "$nsub" "$level"
ls -l "$dir/plant.mat" | awk '{printf "file: %.1f MiB\n", $5 / 1048576}'

# Prints "SECONDS KIB" of one command.
measure() {
  local report
  report="$(mktemp)"
  /usr/bin/time -f "%e %M" -o "$report" "$@" >/dev/null
  cat "$report"
  rm -f "$report"
}

small="$root/examples/three_subsystems.yaml"
printf '%-34s %8s %12s\n' "command" "seconds" "peak MiB"
for cmd in check run; do
  extra=()
  [[ $cmd == run ]] && extra=(--stop-time 0 -o /dev/null)
  read -r s_small k_small < <(measure "$bin/blocksim" "$cmd" "$small" "${extra[@]}")
  read -r s_big k_big < <(measure "$bin/blocksim" "$cmd" "$dir/plant.yaml" "${extra[@]}")
  printf '%-34s %8s %12.1f\n' "$cmd three_subsystems.yaml" "$s_small" "$(echo "$k_small / 1024" | bc -l)"
  printf '%-34s %8s %12.1f\n' "$cmd plant.yaml ($nsub blocks)" "$s_big" "$(echo "$k_big / 1024" | bc -l)"
  printf '%-34s %8s %12.1f\n' "  difference" "" "$(echo "($k_big - $k_small) / 1024" | bc -l)"
done
