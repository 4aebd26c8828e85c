#!/usr/bin/env bash
# Runs the four worked examples in examples/ (the two-pass ones in order),
# writing their CSVs into examples/output/, and draws one plot per example into
# docs/img/ when this build of blocksim has the plot command. Builds the
# release preset first if the command is not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/release/bin/blocksim
if [ ! -x "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release
fi

mkdir -p examples/output
run() {
  echo "blocksim run examples/$1.yaml -o examples/output/$1.csv"
  "$bin" run "examples/$1.yaml" -o "examples/output/$1.csv"
}

run three_subsystems
run finite_horizon
run disturbance_adjoint       # pass 1: the adjoint, backward on the reversed disturbance
run disturbance_state         # pass 2: reads pass 1's output
run disturbance_tv_adjoint
run disturbance_tv_state

# An unknown command answers "unknown command 'plot'".
if "$bin" plot --help >/dev/null 2>&1; then
  mkdir -p docs/img
  plot() {
    local csv=$1 svg=$2
    shift 2
    echo "blocksim plot examples/output/$csv.csv -o docs/img/$svg.svg --signals $*"
    "$bin" plot "examples/output/$csv.csv" -o "docs/img/$svg.svg" --signals "$@"
  }
  plot three_subsystems three_subsystems x
  plot finite_horizon finite_horizon cart cart:1
  plot disturbance_state disturbance plant plant:1 v "z[1]"
  plot disturbance_tv_state disturbance_tv plant plant:1 v "z[1]"
else
  echo "this blocksim has no plot command: no plots drawn" >&2
fi
