#!/usr/bin/env bash
# Installs what is missing, builds what the example needs (the command and the
# block libraries) and runs examples/three_subsystems.yaml. Standard output
# carries only the example's CSV, so `bash scripts/quickstart.sh > out.csv`
# gives a valid CSV; installation and build output go to a log file.
set -euo pipefail
cd "$(dirname "$0")/.."
# The presets leave the job count to this: the machine's cores unless set.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
mkdir -p build
log=build/quickstart.log
: > "$log"
step() {
  if ! "$@" >>"$log" 2>&1; then
    echo "blocksim quickstart: '$*' failed; the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
echo "blocksim quickstart: installing and building (output in $log)" >&2
step bash scripts/install-deps.sh
step cmake --preset release
step cmake --build --preset release --target blocksim stateblock
build/release/bin/blocksim run examples/three_subsystems.yaml
