#!/usr/bin/env bash
# Builds both UEFI images into build/images/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh images
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DFIRMWARE_HOST=OFF >/dev/null
cmake --build build --target images
ls -l build/images/*.efi
