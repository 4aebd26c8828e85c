#!/usr/bin/env bash
# Chain-coupled networks from a sparse MAT workspace (blocksim_chain write):
# setup time and peak memory of `blocksim run` on a one-hit model, for every
# block kind at each size; then, at CHECK_NSUB (default 64), the CSV of a
# 20-hit run with the zero terms left out against the one with every product
# formed (BLOCKSIM_DENSE_SUMS=1), also with a NaN in subsystem 1's initial
# (terminal) conditions.
#
#   bench/chain.sh [NSUB...]          default: 128 256 512 1024
#
# Needs the release build (blocksim, blocksim_chain) and /usr/bin/time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${BLOCKSIM_BIN_DIR:-$root/build/release/bin}"
sizes=("$@")
((${#sizes[@]})) || sizes=(128 256 512 1024)
kinds=(${KINDS:-stateblock adjblock stateblockTv adjblockTv})
check="${CHECK_NSUB:-64}"

for tool in "$bin/blocksim" "$bin/blocksim_chain" /usr/bin/time; do
  if [[ ! -x "$tool" ]]; then
    echo "chain.sh: missing $tool (build the release preset; /usr/bin/time is Debian package 'time')" >&2
    exit 2
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
budget=$((1 << 31))

printf '%-13s %6s %10s %10s %9s %9s\n' kind nsub dense_MB mat_MB setup_s peak_MB
for kind in "${kinds[@]}"; do
  for nsub in "${sizes[@]}"; do
    n=$((8 * nsub))
    m=$((4 * nsub))
    case $kind in
      adjblock) dense=$((8 * (4 * n * n + n * m + 2 * m * m))) ;;
      adjblockTv) dense=$((8 * (3 * n * n + n * m + 2 * m * m))) ;;
      stateblock) dense=$((8 * (2 * n * n + n * m + 2 * m * m))) ;;
      stateblockTv) dense=$((8 * (n * n + n * m + 2 * m * m))) ;;
    esac
    "$bin/blocksim_chain" write "$kind" "$nsub" "$work/chain.yaml" "$work/chain.mat"
    /usr/bin/time -f '%e %M' -o "$work/time" "$bin/blocksim" run "$work/chain.yaml" --max-elements "$budget" -o /dev/null
    read -r seconds peak_kib <"$work/time"
    awk -v k="$kind" -v nsub="$nsub" -v d="$dense" -v f="$(stat -c %s "$work/chain.mat")" -v s="$seconds" -v p="$peak_kib" \
      'BEGIN { mb = 1048576; printf "%-13s %6d %10.1f %10.1f %9.2f %9.1f\n", k, nsub, d / mb, f / mb, s, p * 1024 / mb }'
  done
done

echo
echo "CSV of $check subsystems, 20 hits: zero terms left out against every product formed"
for kind in "${kinds[@]}"; do
  for nan in "" --nan; do
    "$bin/blocksim_chain" write "$kind" "$check" "$work/chain.yaml" "$work/chain.mat" --hits 20 $nan
    "$bin/blocksim" run "$work/chain.yaml" -o "$work/skip.csv"
    BLOCKSIM_DENSE_SUMS=1 "$bin/blocksim" run "$work/chain.yaml" -o "$work/dense.csv"
    nans=$( (grep -o -i nan "$work/skip.csv" || true) | wc -l)
    if cmp -s "$work/skip.csv" "$work/dense.csv"; then verdict=identical; else verdict=DIFFERENT; fi
    printf '%-13s %-6s %s (%d NaN cells)\n' "$kind" "${nan:-finite}" "$verdict" "$nans"
  done
done
