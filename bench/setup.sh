#!/usr/bin/env bash
# Setup cost of large stateblock networks: the time `blocksim run` takes for a
# model of one hit, and its peak resident memory, against the bytes of the
# model's whole-system matrices (A, P: n x n; B: n x m; R, Q2ui: m x m) and
# of the blocks' tables (each block holds its rows of A and B cut per
# subsystem: n (n + m) doubles over all blocks).
#
#   bench/setup.sh [NSUB...]          default: 16 64 128 256 512
#
# Needs the release build (blocksim, blocksim_scale) and /usr/bin/time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${BLOCKSIM_BIN_DIR:-$root/build/release/bin}"
sizes=("$@")
((${#sizes[@]})) || sizes=(16 64 128 256 512)

for tool in "$bin/blocksim" "$bin/blocksim_scale" /usr/bin/time; do
  if [[ ! -x "$tool" ]]; then
    echo "setup.sh: missing $tool (build the release preset; /usr/bin/time is Debian package 'time')" >&2
    exit 2
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One row per network and form: "mat" keeps the five matrices in a MAT file
# the model names (workspace: {from: ...}), "yaml" writes them into the model
# as matrix literals, "json" the same model as JSON (both read through the
# YAML parser; only up to YAML_MAX).
yaml_max="${YAML_MAX:-128}"
printf '%6s %6s %6s %5s %12s %10s %10s %9s %10s %10s\n' nsub n m form matrices_MB tables_MB files_MB setup_s peak_MB peak/bound
for nsub in "${sizes[@]}"; do
  n=$((8 * nsub))
  m=$((4 * nsub))
  matrices=$((8 * (2 * n * n + n * m + 2 * m * m)))
  tables=$((8 * n * (n + m)))
  for form in mat yaml json; do
    model="$work/net$nsub.yaml"
    [[ $form == json ]] && model="$work/net$nsub.json"
    if [[ $form == mat ]]; then
      "$bin/blocksim_scale" write "$nsub" "$model" "$work/net$nsub.mat"
    else
      ((nsub <= yaml_max)) || continue
      "$bin/blocksim_scale" write "$nsub" "$model"
    fi
    files=$(stat -c %s "$model")
    [[ $form == mat ]] && files=$((files + $(stat -c %s "$work/net$nsub.mat")))
    report="$work/time$nsub"
    /usr/bin/time -f '%e %M' -o "$report" "$bin/blocksim" run "$model" -o /dev/null
    read -r seconds peak_kib <"$report"
    awk -v nsub="$nsub" -v n="$n" -v m="$m" -v form="$form" -v a="$matrices" -v t="$tables" -v f="$files" \
        -v s="$seconds" -v p="$peak_kib" 'BEGIN {
          mb = 1048576; bound = 2 * a + t
          printf "%6d %6d %6d %5s %12.1f %10.1f %10.1f %9.2f %10.1f %10.2f\n", nsub, n, m, form, a / mb, t / mb, f / mb, s, p * 1024 / mb, p * 1024 / bound
        }'
    rm -f "$model" "$work/net$nsub.mat"
  done
done
echo "bound = 2 x matrices + tables; the peak includes the process itself (its libraries: about 15 MB)"
