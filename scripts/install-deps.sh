#!/usr/bin/env bash
# Installs what the build, the tests and the tools need from Debian's packages.
# (python3-matplotlib, for the Python example's figure, is optional.)
set -euo pipefail
packages=(cmake g++ make binutils libgtest-dev libgmock-dev libbenchmark-dev libyaml-cpp-dev libyaml-dev
          libslicot-dev liblapack-dev libblas-dev gnuplot-nox time libmatio-dev zlib1g-dev pkg-config
          clang libclang-rt-14-dev libopenblas0-pthread
          pybind11-dev python3-pybind11 python3-dev python3-numpy python3-pytest python3-scipy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
