#!/usr/bin/env bash
# Builds everything and runs every test: the host tests, once plain and once under
# AddressSanitizer and UndefinedBehaviorSanitizer, the image check, the real-firmware
# tests in QEMU with OVMF and short fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tests
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DFIRMWARE_HOST=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DFIRMWARE_IMAGES=OFF \
  -DFIRMWARE_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")

if [ -x scripts/run-fuzzers.sh ]; then
  scripts/run-fuzzers.sh --short
fi
