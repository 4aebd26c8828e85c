#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in the release
# preset and in the debug preset (AddressSanitizer and UndefinedBehaviorSanitizer),
# then the threaded tests under ThreadSanitizer (tsan preset).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --workflow --preset release
cmake --workflow --preset debug
cmake --workflow --preset tsan
