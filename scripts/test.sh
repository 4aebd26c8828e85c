#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in the release
# preset (also with OpenBLAS first on the library path) and in the debug preset
# (AddressSanitizer and UndefinedBehaviorSanitizer), then the threaded tests
# under ThreadSanitizer (tsan preset), then the fuzz harnesses for a short fixed
# number of inputs each (fuzz preset, with clang).
set -euo pipefail
cd "$(dirname "$0")/.."
# The presets leave the job count to these: the machine's cores unless set.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
bash scripts/install-deps.sh
cmake --workflow --preset release
# The release tests again as on a machine whose BLAS is OpenBLAS: its folder
# first on the library path, the machine's alternatives left as they are.
openblas=/usr/lib/$(gcc -print-multiarch)/openblas-pthread
if [ ! -e "$openblas/libblas.so.3" ]; then
  echo "test.sh: $openblas/libblas.so.3 is missing (libopenblas0-pthread)" >&2
  exit 1
fi
LD_LIBRARY_PATH="$openblas${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" ctest --preset release
cmake --workflow --preset debug
cmake --workflow --preset tsan
# Every fuzz harness for a short fixed number of inputs (tests/fuzz), where clang
# can link libFuzzer; a crash fails the run.
if command -v clang++ >/dev/null && echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer - -o /tmp/blocksim-libfuzzer-check.$$ 2>/dev/null; then
  rm -f /tmp/blocksim-libfuzzer-check.$$
  cmake --workflow --preset fuzz
else
  echo "test.sh: no clang++ with libFuzzer; the fuzz harnesses ran over their seeds only"
fi
