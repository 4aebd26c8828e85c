#!/usr/bin/env bash
# Setup cost of large stateblock networks: the time `blocksim run` takes for a
# model of one hit, and its peak resident memory, against the bytes of the
# model's whole-system matrices (A, P: n x n; B: n x m; R, Q2ui: m x m) and
# of the blocks' tables (each block holds its rows of A and B cut per
# subsystem: n (n + m) doubles over all blocks).
#
#   bench/setup.sh [NSUB...]          default: 16 64 128 256
#
# Needs the release build (blocksim, blocksim_scale) and /usr/bin/time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${BLOCKSIM_BIN_DIR:-$root/build/release/bin}"
sizes=("$@")
((${#sizes[@]})) || sizes=(16 64 128 256)

for tool in "$bin/blocksim" "$bin/blocksim_scale" /usr/bin/time; do
  if [[ ! -x "$tool" ]]; then
    echo "setup.sh: missing $tool (build the release preset; /usr/bin/time is Debian package 'time')" >&2
    exit 2
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf '%6s %6s %6s %12s %12s %12s %10s %12s %10s\n' nsub n m matrices_MB tables_MB file_MB setup_s peak_MB peak/bound
for nsub in "${sizes[@]}"; do
  model="$work/net$nsub.yaml"
  "$bin/blocksim_scale" write "$nsub" "$model"
  n=$((8 * nsub))
  m=$((4 * nsub))
  matrices=$((8 * (2 * n * n + n * m + 2 * m * m)))
  tables=$((8 * n * (n + m)))
  report="$work/time$nsub"
  /usr/bin/time -f '%e %M' -o "$report" "$bin/blocksim" run "$model" -o /dev/null
  read -r seconds peak_kib <"$report"
  awk -v nsub="$nsub" -v n="$n" -v m="$m" -v a="$matrices" -v t="$tables" -v f="$(stat -c %s "$model")" \
      -v s="$seconds" -v p="$peak_kib" 'BEGIN {
        mb = 1048576; bound = 2 * a + t
        printf "%6d %6d %6d %12.1f %12.1f %12.1f %10.2f %12.1f %10.2f\n", nsub, n, m, a / mb, t / mb, f / mb, s, p * 1024 / mb, p * 1024 / bound
      }'
  rm -f "$model"
done
echo "bound = 2 x matrices + tables; peak includes the process itself (libraries, about 10 MB)"
