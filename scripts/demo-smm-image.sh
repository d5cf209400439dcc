#!/usr/bin/env bash
# Puts EcEventSmm, the test-only Framework SMM Base on PI SMM (its SMM and DXE parts),
# the test-only legacy BIOS stand-in and LegacyVideo into the DXE volume of OVMF's SMM
# build (OVMF_CODE_4M.secboot.fd, with tests/firmware-image/firmware_image.py), boots it
# on q35 with SMM on, and shows what COM1 printed of EcEventSmm's copy in SMRAM and the
# bytes that events serviced with the Setup option on sent to the EC's ports (QEMU
# debug-console devices). The checks of qemu_smm_real_load and
# qemu_smm_real_event-option-on run on the way (guide, section 3.5). Then Debian's Linux
# boots from the same image (with the planted-callout probe added) and raises SMIs from
# its init: the serviced events' port bytes, the hostile Setup variables' table and the
# callout's fault at OS run time (qemu_smm_runtime_linux, guide section 2.3.1). The image is kept
# in <build-dir>/firmware-image/, each boot's QEMU command line and port logs in
# <build-dir>/firmware-image/smm-real/<case>/.
# usage: scripts/demo-smm-image.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-demo}
scripts/install-deps.sh tests
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" --target LegacyVideo EcEventSmm LegacyBiosStandIn SmmBaseShim SmmBaseShimSmm \
  AdapterControl SmiBurst SmmCalloutProbe
for case in load event-option-on; do
  python3 tests/qemu/test_smm_real.py --images "$build/images" --case "$case" \
    --cache-dir "$build/firmware-image"
done
python3 tests/qemu/test_smm_runtime.py --images "$build/images" --case linux \
  --cache-dir "$build/firmware-image" | grep -E '^\[(linux|hostile|qemu)'
cat "$build/firmware-image/smm-real/load/qemu-command.txt"
ls -l "$build"/firmware-image/ovmf-smm-real-*.fd
