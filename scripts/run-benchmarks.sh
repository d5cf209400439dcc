#!/usr/bin/env bash
# Builds the host code optimised and runs the benchmarks (not part of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tests
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIRMWARE_IMAGES=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build build-bench --target linear_blt_bench
build-bench/bench/linear_blt_bench "$@"
