#!/usr/bin/env bash
# Puts the test-only legacy BIOS stand-in, LegacyVideo, EcEventSmm and the test-only SMM
# Base stand-in into the DXE volume of OVMF's code image (tests/firmware-image/
# firmware_image.py), boots that image on the std VGA with nothing loaded from the shell,
# and writes PNG screenshots of the firmware's boot screen (the shell's startup prompt)
# and of the shell, both drawn through LegacyVideo. The checks of the real-firmware test
# qemu_firmware_image_stdvga run on the way; the image is kept in
# <build-dir>/firmware-image/ (`firmware_image.py list` shows what is in it).
# usage: scripts/demo-firmware-image.sh [output-dir] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-demo-screenshots}
build=${2:-build-demo}
scripts/install-deps.sh tests
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" --target LegacyVideo EcEventSmm LegacyBiosStandIn SmmBaseStandIn \
  AdapterControl SmmCallbackTriggerApp
python3 tests/qemu/test_firmware_image.py --images "$build/images" --case video \
  --cache-dir "$build/firmware-image" --png-dir "$out/firmware-image"
ls -l "$out"/firmware-image/*.png "$build"/firmware-image/*.fd
