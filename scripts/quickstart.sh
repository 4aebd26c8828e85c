#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs the example model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
build/release/bin/blocksim run examples/three_subsystems.yaml
