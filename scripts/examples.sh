#!/usr/bin/env bash
# Runs the worked examples in examples/ (the two-pass ones in order),
# writing their CSVs into examples/output/, and draws one plot per example into
# examples/output/img/ (with --update-figures: docs/img/, the README's figures).
# Builds the release preset first if the command is not there yet.
set -euo pipefail
cd "$(dirname "$0")/.."
# The presets leave the job count to this: the machine's cores unless set.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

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

# Pass 2 again with v = 0, for the figures: the same plant on feedback alone. The
# copy lives in examples/output/, so its disturbance file is one folder up.
feedback_alone() {
  local stem=$1
  sed -e 's|^    signal: {file: output/.*_adjoint.csv.*|    constant: 0|' \
      -e 's|file: disturbance.csv|file: ../disturbance.csv|' \
      -e 's|^log: .*|log: [{ref: plant, name: x_feedback}, {ref: "plant:1", name: u_feedback}]|' \
      "examples/$stem.yaml" > "examples/output/${stem}_feedback.yaml"
  echo "blocksim run examples/output/${stem}_feedback.yaml -o examples/output/${stem}_feedback.csv"
  "$bin" run "examples/output/${stem}_feedback.yaml" -o "examples/output/${stem}_feedback.csv"
  # One CSV with both runs' columns for one figure, plant and plant:1 shown as x and u.
  paste -d, "examples/output/$stem.csv" <(cut -d, -f2- "examples/output/${stem}_feedback.csv") |
    sed -e '1s/plant:1\[/u[/g' -e '1s/plant\[/x[/g' > "examples/output/${stem}_compared.csv"
}
feedback_alone disturbance_state
feedback_alone disturbance_tv_state

echo "blocksim coordinate examples/coordination.yaml -o examples/output/coordination.csv ..."
"$bin" coordinate examples/coordination.yaml -o examples/output/coordination.csv \
  --history examples/output/coordination_history.csv \
  --centralised examples/output/coordination_centralised.csv
"$bin" coordinate examples/coordination.yaml --method passes -o examples/output/coordination_passes.csv \
  --history examples/output/coordination_history_passes.csv

# The figures go to examples/output/img/ (not tracked); --update-figures draws the
# README's into docs/img/ instead. Both are blocksim plot alone, so the same
# build and gnuplot give the same bytes each run.
img=examples/output/img
if [ "${1:-}" = "--update-figures" ]; then
  img=docs/img
fi
mkdir -p "$img"
plot() {
  local csv=$1 svg=$2
  shift 2
  echo "blocksim plot examples/output/$csv.csv -o $img/$svg.svg $*"
  "$bin" plot "examples/output/$csv.csv" -o "$img/$svg.svg" "$@"
}
plot three_subsystems three_subsystems --title "Three coupled subsystems under decentralized feedback" \
  --panel x --ylabel "states x" --panel u --ylabel "controls u"
plot finite_horizon finite_horizon --title "Double integrator brought to rest in 25 samples" \
  --panel cart --ylabel "position, velocity" --panel cart:1 --ylabel "control u"
plot disturbance_state_compared disturbance \
  --title "Known push on x[1] for k = 10..19: optimal feedforward against feedback alone" \
  --panel x x_feedback --ylabel "states" \
  --panel u u_feedback v --ylabel "control u, feedforward v" \
  --panel "z[1]" --ylabel "disturbance z[1]"
plot disturbance_tv_state_compared disturbance_tv \
  --title "The same over a finite horizon, time-varying blocks" \
  --panel x x_feedback --ylabel "states" \
  --panel u u_feedback v --ylabel "control u, feedforward v" \
  --panel "z[1]" --ylabel "disturbance z[1]"
plot coordination_history_passes coordination_change --lines --logy --size 760,420 \
  --title "blocksim coordinate examples/coordination.yaml --method passes: change per pass" \
  --panel change_x change_u change_lambda --ylabel "largest change from the pass before"
# Residual per pass of both methods in one CSV: pass, then each history's residual
# (NaN past its last pass).
awk -F, 'FNR == 1 { next } FNR == NR { p[$1] = $7; if ($1 > n) n = $1; next }
         { g[$1] = $7; if ($1 > n) n = $1 }
         END { print "pass,plain_passes,gmres"
               for (k = 0; k <= n; ++k) print k "," (k in p ? p[k] : "NaN") "," (k in g ? g[k] : "NaN") }' \
  examples/output/coordination_history_passes.csv examples/output/coordination_history.csv \
  > examples/output/coordination_residual.csv
plot coordination_residual coordination_residual --lines --logy --size 760,420 \
  --title "blocksim coordinate examples/coordination.yaml: residual per pass (GMRES's Krylov steps estimated)" \
  --panel plain_passes gmres --ylabel "largest change relative to the record's size"
# The last pass beside the centralised optimum (dashed, same colours), one CSV for one figure.
paste -d, examples/output/coordination.csv <(cut -d, -f2- examples/output/coordination_centralised.csv |
  sed -e '1s/x\[/x_centralised[/g' -e '1s/u\[/u_centralised[/g' -e '1s/J/J_centralised/') \
  > examples/output/coordination_compared.csv
plot coordination_compared coordination_trajectories --lines --size 760,640 --xlabel k \
  --title "last pass (solid) and the centralised optimum (dashed)" \
  --panel x x_centralised --ylabel "x" --panel u u_centralised --ylabel "u"
