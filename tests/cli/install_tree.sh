#!/usr/bin/env bash
# cmake --install into a fresh prefix, move the tree, and run an example with
# the installed command: it must find its blocks in its own lib/ and give the
# build's CSV.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/first" > "$work/install.log"
mv "$work/first" "$work/moved"
bin=$work/moved/bin/blocksim
for lib in libblocksim_runtime.so adjblock.so adjblockTv.so stateblock.so stateblockTv.so; do
  test -f "$work/moved/lib/$lib" || { echo "lib/$lib not installed" >&2; exit 1; }
done
"$bin" run "$source/examples/three_subsystems.yaml" > "$work/installed.csv"
"$build/bin/blocksim" run "$source/examples/three_subsystems.yaml" > "$work/built.csv"
cmp "$work/installed.csv" "$work/built.csv"
printf 'stop_time: 1\nblocks:\n  - {name: s, sfunction: nosuch, parameters: []}\n' > "$work/m.yaml"
if "$bin" check "$work/m.yaml" 2> "$work/err"; then echo "a missing S-function was accepted" >&2; exit 1; fi
grep -q "(tried $work/moved/lib/nosuch.so)" "$work/err" || { cat "$work/err" >&2; exit 1; }
