#!/usr/bin/env bash
# Every program and shared object of a build: none needs a shared BLAS, LAPACK or
# SLICOT, and none exports a Fortran routine (a lowercase name ending in _), so a
# process that loads another BLAS beside them still runs their own copy.
set -uo pipefail
build=$1
bad=0
checked=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q $'\x7fELF' || continue
  checked=$((checked + 1))
  needed=$(readelf -d "$f" 2>/dev/null | grep NEEDED | grep -Eo '\[(libblas|liblapack|libopenblas|libslicot|libcblas)[^]]*\]')
  if [ -n "$needed" ]; then
    echo "$f needs $needed"
    bad=1
  fi
  exported=$(nm -D --defined-only "$f" 2>/dev/null | awk '{print $NF}' | grep -E '^[a-z][a-z0-9]*_$' | head -5 | tr '\n' ' ')
  if [ -n "$exported" ]; then
    echo "$f exports $exported"
    bad=1
  fi
done < <(find "$build" \( -name CMakeFiles -prune \) -o -type f \( -name '*.so' -o -name '*.so.*' -o -perm -u+x \) -print0)
if [ "$checked" -eq 0 ]; then
  echo "no programs or shared objects under $build"
  exit 1
fi
exit $bad
