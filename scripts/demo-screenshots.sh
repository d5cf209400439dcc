#!/usr/bin/env bash
# Boots OVMF in QEMU with LegacyVideo driving the std VGA through the adapter's own video
# BIOS (run by the test-only legacy BIOS stand-in) and writes a PNG screenshot of each
# state: the firmware's own console, the shell drawn through LegacyVideo's VBE mode,
# text mode after LegacyVideo lets go, and the same with VBE switched off (VGA planar
# fallback), and LegacyVideo's text console on the mini port (VBE and mode 12h switched
# off) in 80x25 and 80x50 with the shell drawn through it. The checks of the
# real-firmware tests run on the way.
# usage: scripts/demo-screenshots.sh [output-dir] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-demo-screenshots}
build=${2:-build-demo}
scripts/install-deps.sh tests
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" --target LegacyVideo LegacyBiosStandIn AdapterControl ConsoleControl
for case in vbe planar; do
  python3 tests/qemu/video/test_real_video_bios.py --images "$build/images" \
    --case "$case" --png-dir "$out"
done
python3 tests/qemu/video/test_text_console.py --images "$build/images" \
  --device std --png-dir "$out"
# The first of each series of cursor screendumps stands for the text console's screens.
cp "$out/console-80x25-0.png" "$out/console-80x25.png"
cp "$out/console-80x50-0.png" "$out/console-80x50.png"
ls -l "$out"/*.png
