#!/usr/bin/env bash
# Per-hit cost of `blocksim run` as a whole process against the floor
# (blocksim_floor, the same laws without allocation), as a user would time it.
#
#   bench/whole_process.sh [KIND:NSUB ...]      default: all four kinds at nsub 4, 16, 64
#
# For each network: blocksim_floor writes it as a model file (log: []); both
# programs first run it with the outputs logged and must agree bit for bit
# on every row; then each runs it for two hit counts, REPEATS times,
# interleaved (engine H1, floor H1, engine H2, floor H2, ...). The per-hit
# time is (time(H2) - time(H1)) / (H2 - H1), so that reading the model, loading
# and starting cancel; the median over the repeats is reported. Times are CPU
# times (user + system) of the processes.
#
# Environment: BLOCKSIM (default build/release/bin/blocksim), FLOOR (default
# build/release/bin/blocksim_floor), REPEATS (default 5), SCALE (multiplies
# the hit counts below; default 4: at 1 the time-varying networks' H2 - H1
# runs are a few milliseconds, below what CPU times resolve).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
blocksim="${BLOCKSIM:-$root/build/release/bin/blocksim}"
floor="${FLOOR:-$root/build/release/bin/blocksim_floor}"
repeats="${REPEATS:-5}"
scale="${SCALE:-4}"
for exe in "$blocksim" "$floor"; do
  if [[ ! -x "$exe" ]]; then
    echo "whole_process.sh: no binary at $exe (build the release preset first)" >&2
    exit 2
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# H2 per network: about half a second of the engine before tuning; H1 = H2 / 5.
hits_for() {
  case "$1" in
    stateblock:4) echo 200000 ;; stateblock:16) echo 20000 ;; stateblock:64) echo 1500 ;;
    adjblock:4) echo 50000 ;; adjblock:16) echo 5000 ;; adjblock:64) echo 400 ;;
    stateblockTv:4) echo 20000 ;; stateblockTv:16) echo 5000 ;; stateblockTv:64) echo 500 ;;
    adjblockTv:4) echo 10000 ;; adjblockTv:16) echo 2000 ;; adjblockTv:64) echo 250 ;;
    *) echo "whole_process.sh: unknown network $1 (KIND:NSUB, NSUB 4, 16 or 64)" >&2; exit 2 ;;
  esac
}

# CPU seconds (user + system) one command takes, its output discarded: on a
# shared machine the time a process waits for a core says nothing about it.
seconds() {
  local TIMEFORMAT='%3U %3S' t
  t=$({ time "$@" > /dev/null; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, p, " "); printf "%.3f\n", p[1] + p[2] }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cases=("$@")
if ((${#cases[@]} == 0)); then
  for kind in stateblock adjblock stateblockTv adjblockTv; do
    for nsub in 4 16 64; do cases+=("$kind:$nsub"); done
  done
fi

printf '%-14s %5s %8s %8s %12s %12s %7s  %s\n' network nsub H1 H2 'engine us' 'floor us' ratio bits
status=0
for c in "${cases[@]}"; do
  kind="${c%%:*}"
  nsub="${c##*:}"
  h2=$(( $(hits_for "$c") * scale ))
  h1=$(( h2 / 5 ))
  model="$work/$kind-$nsub.yaml"
  "$floor" model "$kind" "$nsub" "$h2" > "$model"

  # Bits: every output of every block at every hit of the shorter run.
  logs=""
  for ((i = 1; i <= nsub; ++i)); do logs+="b$i, "; done
  for ((i = 1; i <= nsub; ++i)); do logs+="\"b$i:1\", "; done
  sed "s/^log: \[\]$/log: [${logs%, }]/" "$model" > "$work/logged.yaml"
  "$blocksim" run "$work/logged.yaml" --stop-time $((h1 - 1)) | tail -n +2 > "$work/engine.csv"
  "$floor" run "$kind" "$nsub" "$h1" "$h2" --csv > "$work/floor.csv"
  if cmp -s "$work/engine.csv" "$work/floor.csv"; then
    bits="identical ($h1 rows)"
  else
    bits="DIFFER: $(cmp "$work/engine.csv" "$work/floor.csv" | head -1)"
    status=1
  fi

  : > "$work/engine.times"
  : > "$work/floor.times"
  for ((r = 0; r < repeats; ++r)); do
    e1=$(seconds "$blocksim" run "$model" --stop-time $((h1 - 1)))
    f1=$(seconds "$floor" run "$kind" "$nsub" "$h1" "$h2")
    e2=$(seconds "$blocksim" run "$model" --stop-time $((h2 - 1)))
    f2=$(seconds "$floor" run "$kind" "$nsub" "$h2" "$h2")
    awk -v a="$e1" -v b="$e2" -v n=$((h2 - h1)) 'BEGIN { printf "%.9f\n", (b - a) / n }' >> "$work/engine.times"
    awk -v a="$f1" -v b="$f2" -v n=$((h2 - h1)) 'BEGIN { printf "%.9f\n", (b - a) / n }' >> "$work/floor.times"
  done
  engine=$(median < "$work/engine.times")
  floorhit=$(median < "$work/floor.times")
  awk -v k="$kind" -v n="$nsub" -v a="$h1" -v b="$h2" -v e="$engine" -v f="$floorhit" -v bits="$bits" \
    'BEGIN { printf "%-14s %5d %8d %8d %12.3f %12.3f %7.2f  %s\n", k, n, a, b, e * 1e6, f * 1e6, (f > 0 ? e / f : 0), bits }'
done
exit $status
