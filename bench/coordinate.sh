#!/usr/bin/env bash
# Whole coordinate runs of the chain problem against a dense finite-horizon Riccati
# solve of the whole system in scipy, one thread each, measured in one go; and a
# pass against its 2K + 1 block hits alone. Usage: bench/coordinate.sh [BUILD_DIR] [NSUB...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
shift || true
sizes=("${@:-8 16 32}")
export OPENBLAS_NUM_THREADS=1
filter="/($(echo ${sizes[*]} | tr ' ' '|'))\$"
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
# Medians of five repetitions: the machine is shared, single runs move by tens of percent.
"$build/bin/blocksim_coord_bench" --benchmark_filter="$filter" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$json"
# numpy reaches the system BLAS through libblas.so.3: OpenBLAS's, single-threaded.
dense="$(LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread /usr/bin/python3 "$here/coordinate_dense.py" ${sizes[*]})"
/usr/bin/python3 - "$json" "$dense" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
dense = dict(line.split() for line in sys.argv[2].splitlines())
print(f"{'nsub':>5} {'hits ms':>9} {'pass ms':>9} {'pass/hits':>9} {'run ms':>9} {'passes':>6} {'scipy ms':>9} {'run/scipy':>9} {'problem ms':>10}")
for nsub, seconds in dense.items():
    h = runs[f"BM_BlockHits/{nsub}"]["real_time"]
    p = runs[f"BM_Pass/{nsub}"]["real_time"]
    c = runs[f"BM_Coordinate/{nsub}"]
    q = runs[f"BM_Problem/{nsub}"]["real_time"]
    s = float(seconds) * 1e3
    print(f"{nsub:>5} {h:9.2f} {p:9.2f} {p / h:9.2f} {c['real_time']:9.1f} {int(c['passes']):>6} {s:9.1f} {c['real_time'] / s:9.2f} {q:10.1f}")
PY
