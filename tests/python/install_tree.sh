#!/usr/bin/env bash
# cmake --install into a fresh prefix, move the tree, and import the installed
# package with only its site-packages on PYTHONPATH: it must find its runtime
# and blocks inside the moved tree and give the build's bits.
set -euo pipefail
build=$1 source=$2 python=$3 site=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/first" > "$work/install.log"
mv "$work/first" "$work/moved"
test -f "$work/moved/$site/blocksim/__init__.pyi" || { echo "$site/blocksim/__init__.pyi not installed" >&2; exit 1; }
cd "$work"
PYTHONPATH="$work/moved/$site" "$python" - "$source" "$work/moved" <<'PY'
import sys, os
import numpy as np
import blocksim
source, prefix = sys.argv[1], sys.argv[2]
assert blocksim.__file__.startswith(prefix), blocksim.__file__
report = blocksim.check(os.path.join(source, "examples", "three_subsystems.yaml"))
assert report["sub1"]["library"].startswith(prefix), report["sub1"]["library"]
r = blocksim.run(os.path.join(source, "examples", "three_subsystems.yaml"))
np.save("installed.npy", np.hstack([r["time"].reshape(-1, 1), r["x"], r["u"]]))
PY
PYTHONPATH="$build/python" "$python" - "$source" <<'PY'
import sys, os
import numpy as np
import blocksim
r = blocksim.run(os.path.join(sys.argv[1], "examples", "three_subsystems.yaml"))
built = np.hstack([r["time"].reshape(-1, 1), r["x"], r["u"]])
assert np.array_equal(built.view(np.uint64), np.load("installed.npy").view(np.uint64))
PY
