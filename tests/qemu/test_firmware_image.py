#!/usr/bin/env python3
"""Both images inside a firmware image, dispatched by the firmware as a platform ships
them: OVMF's code image with the driver files put into its DXE volume by the
firmware-image tool (tests/firmware-image/), booted in place of the OVMF code image. No
shell script loads a driver: the DXE core dispatches them by file type and dependency
expression, and the boot manager connects the consoles.

Images (built once per configuration, kept in --cache-dir under a name that hashes the
inputs, and read back before every use by the tool's reader and by Debian's UEFIExtract,
which must read it without a message and find the files the tool wrote with the GUIDs,
types and sizes the tool reads; without UEFIExtract that check is skipped, and in CI
(CI=true) it fails):
  video-smm   LegacyBiosStandIn, LegacyVideo, EcEventSmm, SmmBaseStandIn, in that file
              order: EcEventSmm's file comes before the SMM Base stand-in's, so only
              its dependency expression can hold it back.
  video       LegacyBiosStandIn, LegacyVideo, EcEventSmm: no SMM Base protocol ever.
  no-legacy-bios  LegacyVideo alone: no Legacy BIOS protocol ever.

Cases:
  video    --device D   (video-smm image) the stand-in and LegacyVideo dispatched,
                        LegacyVideo's requests reach the adapter's video BIOS during boot,
                        `drivers` shows it managing the adapter, its child carries the
                        console, and the boot screen and the shell are on screen at the
                        mode it set.
  smm                   (video-smm image) EcEventSmm dispatched after the SMM Base
                        stand-in, both copies load, the callback is registered, SMIs
                        played by the trigger return EFI_SUCCESS.
  smm-absent            (video image) EcEventSmm never dispatched, the boot goes on.
  firmware-driver       (no-legacy-bios image) LegacyVideo dispatched but refusing the
                        adapter: the firmware's own video driver takes it. With the
                        protocol present, LegacyVideo gets the adapter by its binding
                        version alone (0x24 against 0x10): the firmware's driver is
                        dispatched first, and neither stand-in connects anything.
  damaged               (video-smm image, no boot) one checksum byte flipped: refused.

The Legacy BIOS stand-in, dispatched from the volume, logs the images the DXE core loads
("LegacyBiosStandIn: image loaded FvFile(<file GUID>) at <base>"): its first
notification hands back every image loaded so far, from the DXE core's own on, so the
log is the whole load order of the boot, the stand-in's own load in its place.
"""

import argparse
import hashlib
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
TOOL_DIR = os.path.join(HERE, "..", "firmware-image")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "video"))
sys.path.insert(0, TOOL_DIR)
import firmware_checks  # noqa: E402
import firmware_files  # noqa: E402
import firmware_image  # noqa: E402
import qemu_harness  # noqa: E402
import screens  # noqa: E402
import uefiextract  # noqa: E402
from test_real_video_bios import int10_requests, mode_infos, screen_size  # noqa: E402
from test_smm_stand_in import EXPECTED_LOAD_SEQUENCE, check_trigger  # noqa: E402

END = "QEMU-TEST-END"
CONFIGS = {
    "video-smm": ("LegacyBiosStandIn", "LegacyVideo", "EcEventSmm", "SmmBaseStandIn"),
    "video": ("LegacyBiosStandIn", "LegacyVideo", "EcEventSmm"),
    "no-legacy-bios": ("LegacyVideo",),
}
SHELL_IMAGES = ("AdapterControl.efi", "SmmCallbackTriggerApp.efi")
VIDEO_DRIVER_VERSION = 0x24
VIDEO_DRIVER_NAME = "BIOS[INT10] Video Driver"

VIDEO_SCRIPT = f"""\
fs0:
AdapterControl.efi shotread shell
drivers
AdapterControl.efi report
echo {END}
"""
DRIVERS_SCRIPT = f"""\
fs0:
drivers
echo {END}
"""
SMM_SCRIPT = f"""\
fs0:
SmmCallbackTriggerApp.efi
drivers
echo {END}
"""

_LOADED = re.compile(r"LegacyBiosStandIn: image loaded (?:FvFile\(([0-9A-F-]+)\)|\(not from a firmware "
                     r"volume\)) at 0x([0-9A-F]+)")
_DISPATCHED = re.compile(r"LegacyBiosStandIn: dispatched from FvFile\(([0-9A-F-]+)\) at 0x([0-9A-F]+)")
_SCREEN = re.compile(r"AdapterControl: screen (\d+)x(\d+) fnv1a=([0-9A-F]{16})")
_GOP_CURRENT = re.compile(r"AdapterControl: child gop current (\d+): (\d+)x(\d+) format=(\d+)")


def guid_of(name):
    return firmware_files.by_name(name).file_guid


class Disagreement(Exception):
    """The independent reader does not read a built image as the tool does."""


# ---- the images ---------------------------------------------------------------------

def image_key(ovmf_code, image_dir, names):
    digest = hashlib.sha256()
    for path in [ovmf_code, os.path.join(TOOL_DIR, "firmware_image.py"),
                 os.path.join(TOOL_DIR, "firmware_files.py")] + \
            [os.path.join(image_dir, firmware_files.by_name(n).image) for n in names]:
        with open(path, "rb") as stream:
            digest.update(hashlib.sha256(stream.read()).digest())
    digest.update(" ".join(names).encode())
    return digest.hexdigest()[:16]


def firmware_image_for(config, ovmf_code, image_dir, cache_dir, names=None):
    """The built image of a configuration (its names given, or those of CONFIGS): from
    the cache when its inputs are unchanged, otherwise built by the tool from ovmf_code.
    Either way read back by the tool and by UEFIExtract before use."""
    names = names or CONFIGS[config]
    os.makedirs(cache_dir, exist_ok=True)
    path = os.path.join(cache_dir, f"ovmf-{config}-{image_key(ovmf_code, image_dir, names)}.fd")
    if not os.path.exists(path):
        started = time.monotonic()
        firmware_image.build_image(ovmf_code, path, image_dir, names,
                                   log=lambda line: print(f"[firmware_image] {line}"))
        print(f"[firmware_image] built {os.path.basename(path)} in {time.monotonic() - started:.1f} s")
        # Images of the same configuration from older inputs are of no further use.
        for name in os.listdir(cache_dir):
            if re.fullmatch(rf"ovmf-{config}-[0-9a-f]{{16}}\.fd", name) and name != os.path.basename(path):
                os.unlink(os.path.join(cache_dir, name))
    with open(path, "rb") as stream:
        data = stream.read()
    where = firmware_image.locate_dxe_volume(firmware_image.parse_image(data))
    print(f"[firmware_image] {os.path.basename(path)}: {len(data)} bytes "
          f"(OVMF code image {os.path.getsize(ovmf_code)}), compressed volume-image file "
          f"{where.outer_file.size:#x} bytes, DXE volume free {where.dxe.length - where.dxe.free_start:#x}")
    cross_check(path, where, names)
    return path, where


def cross_check(path, where, names):
    """UEFIExtract reads the image as the tool does; raises Disagreement when not."""
    try:
        executable = uefiextract.find()
    except uefiextract.Unavailable as error:
        if os.environ.get("CI", "").lower() == "true":
            raise Disagreement(f"{error}: the built image cannot be cross-checked in CI") from None
        print(f"[UEFIExtract] cross-check skipped: {error}")
        return
    found = uefiextract.cross_check(path, where, [guid_of(name) for name in names], executable)
    if found:
        raise Disagreement("; ".join(found))
    print(f"[UEFIExtract] {os.path.basename(path)}: read without a message; the files as the tool "
          f"reads them:")
    for ffs in where.dxe.files:
        if ffs.name in [guid_of(name) for name in names]:
            print(f"[UEFIExtract]   {ffs.name} {firmware_image.FILE_TYPES.get(ffs.type, hex(ffs.type))} "
                  f"{ffs.size:#x} bytes \"{firmware_image.ui_name(ffs)}\"")


# ---- checks -------------------------------------------------------------------------

def fnv1a(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def boot_part(output):
    """What the serial console carried before the shell started."""
    start = output.find("UEFI Interactive Shell")
    return output[:start] if start >= 0 else output


def loads(output):
    """(file GUID, image base) of each image load, in load order."""
    return [(match.group(1), match.group(2)) for match in _LOADED.finditer(output)]


def loaded_files(output):
    return [guid for guid, _ in loads(output)]


def check_dispatch(checks, result, where, config):
    boot = boot_part(result.output)
    dispatched = _DISPATCHED.findall(boot)
    checks.check([guid for guid, _ in dispatched] == [guid_of("LegacyBiosStandIn")],
                 "the DXE core dispatches the Legacy BIOS stand-in from its file",
                 f"dispatched lines {dispatched}")
    checks.check(loads(boot).count(dispatched[0] if dispatched else None) == 1,
                 "the log names the stand-in's load once, with the base it runs at",
                 f"loads {loads(boot)}")
    checks.check("LegacyBiosStandIn: installed; VBE requests go to the video BIOS" in boot,
                 "the stand-in installs the Legacy BIOS protocol during dispatch")
    loaded = loaded_files(boot)
    video = guid_of("LegacyVideo")
    stand_in = guid_of("LegacyBiosStandIn")
    checks.check(loaded.count(video) == 1 and stand_in in loaded and
                 loaded.index(stand_in) < loaded.index(video),
                 "the DXE core dispatches LegacyVideo once, after the stand-in", f"loaded {loaded}")
    # File order in the volume, as the tool wrote it.
    names = [f.name for f in where.dxe.files]
    expected = [guid_of(name) for name in CONFIGS[config]]
    checks.check(names[-len(expected):] == expected, "the files sit at the end of the DXE volume "
                 "in the order given", f"last files {names[-len(expected):]}")
    own_video = [f for f in where.dxe.files if firmware_image.ui_name(f) == "QemuVideoDxe"]
    checks.check(bool(own_video) and names.index(own_video[0].name) < names.index(video),
                 "the firmware's own video driver's file comes before LegacyVideo's")
    if own_video and own_video[0].name in loaded and video in loaded:
        print(f"[dispatch] load {loaded.index(own_video[0].name) + 1}: the firmware's video driver "
              f"({own_video[0].name}); load {loaded.index(stand_in) + 1}: the stand-in; load "
              f"{loaded.index(video) + 1}: LegacyVideo")
        checks.check(loaded.index(own_video[0].name) < loaded.index(video),
                     "the firmware's own video driver is dispatched before LegacyVideo")
    return loaded


def check_video(checks, result, device, fixed_display=False):
    boot = boot_part(result.output)
    requests = int10_requests(boot)
    functions = {r["ax"] for r in requests}
    for function in (0x4F00, 0x4F01, 0x4F02):
        checks.check(function in functions and all(r["out_ax"] == 0x004F for r in requests
                                                   if r["ax"] == function),
                     f"{device}: LegacyVideo's {function:04X} reaches the video BIOS during boot "
                     f"and is answered 004F", f"requests {[hex(r['ax']) for r in requests[:10]]}")
    checks.check(not any(r["ax"] == 0x0003 for r in requests),
                 f"{device}: no switch back to text mode 3 (no failed Start during boot)")
    sets = [r["bx"] for r in requests if r["ax"] == 0x4F02]
    last_set = mode_infos(boot).get(sets[-1] & 0x1FF) if sets else None
    bios_size = (last_set["width"], last_set["height"]) if last_set else None
    # The screen: the mode's size, or on a fixed display the EDID's preferred size with the
    # mode at its top left.
    screen = screen_size(boot, bios_size, fixed_display) if bios_size else None

    tables = firmware_checks.outputs_of(result, "drivers")
    rows = firmware_checks.parse_drivers(tables[0]) if tables else []
    legacy = [r for r in rows if r["version"] == VIDEO_DRIVER_VERSION and r["name"] == VIDEO_DRIVER_NAME]
    checks.check(len(legacy) == 1 and legacy[0]["devices"] == "1" and legacy[0]["children"] == "1",
                 f"{device}: drivers shows LegacyVideo (0x24) managing one device with one child",
                 f"rows {legacy}")
    for row in rows:
        if row["name"] in ("QEMU Video Driver", "Virtio GPU Driver"):
            print(f"[{device}] firmware's video driver: {row}")
            checks.check(row["devices"] == "-", f"{device}: the firmware's {row['name']} "
                         f"(version {row['version']:#x}) manages nothing", f"row {row}")

    report = firmware_checks.outputs_of(result, "AdapterControl.efi report")
    report = "\n".join(report[0]) if report else ""
    checks.check("AdapterControl: controller managed by LegacyVideo: yes" in report,
                 f"{device}: LegacyVideo's binding manages the adapter", report)
    protocols = re.search(r"AdapterControl: child protocols:(.*)", report)
    present = set(protocols.group(1).split()) if protocols else set()
    for name in ("GraphicsOutput", "SimpleTextOut", "ConsoleOutDevice", "EdidDiscovered", "EdidActive"):
        checks.check(name in present, f"{device}: LegacyVideo's child carries {name}",
                     f"protocols {sorted(present)}")
    current = _GOP_CURRENT.search(report)
    size = (int(current.group(2)), int(current.group(3))) if current else None
    checks.check(size is not None and size == bios_size,
                 f"{device}: the child's mode is the one LegacyVideo last set through the BIOS",
                 f"current {size}, last 4F02 {[hex(s) for s in sets[-1:]]} gives {bios_size}")
    for shot in ("boot-screen", "shell"):
        path = result.screendumps.get(shot)
        if checks.check(path is not None and os.path.exists(path), f"{device}: {shot} screendump taken"):
            width, height, pixels = screens.read_ppm(path)
            checks.check((width, height) == screen,
                         f"{device}: the {shot} is on screen at LegacyVideo's mode",
                         f"screendump {width}x{height}, mode {bios_size}, screen {screen}")
            checks.check(screens.colour_count(pixels) >= 2, f"{device}: the {shot} shows text")
    # The shell's screen as LegacyVideo's child holds it (read back through its Blt right
    # after the screendump): pixel for pixel the picture on the adapter.
    # On a fixed display the mode's part of the screendump, its top left.
    read_back = _SCREEN.search(result.output)
    path = result.screendumps.get("shell")
    if checks.check(read_back is not None, f"{device}: the tool read the screen back through the child",
                    "no 'AdapterControl: screen' line") and path and os.path.exists(path):
        width, height, pixels = screens.read_ppm(path)
        child = (int(read_back.group(1)), int(read_back.group(2)))
        shown = (screens.top_left(width, pixels, child) if child[0] <= width and child[1] <= height
                 else pixels)
        print(f"[{device}] {read_back.group(0)}; screendump {width}x{height}, its top left "
              f"{child[0]}x{child[1]} fnv1a={fnv1a(shown):016X}")
        checks.check(child == bios_size and screen == (width, height) and
                     int(read_back.group(3), 16) == fnv1a(shown),
                     f"{device}: the shell's screendump equals the child's picture pixel for pixel",
                     f"child {read_back.group(0)}, screendump {width}x{height} fnv1a={fnv1a(shown):016X}")


def smm_sequence():
    """The stand-in's lines while EcEventSmm's dispatched copy runs: as from the shell,
    except that Register gets the path of its file in the firmware volume."""
    sequence = list(EXPECTED_LOAD_SEQUENCE)
    sequence[1] = ("Register receives the path of EcEventSmm's file and no buffer",
                   r"SMMBASE Register: path=\S*FvFile\(" + guid_of("EcEventSmm") +
                   r"\) source-buffer=null source-size=0 legacy-ia32=0 in-smm=0")
    return sequence


def check_smm(checks, result):
    boot = boot_part(result.output)
    lines = [line.strip() for line in boot.split("\n") if line.strip()]
    smm = guid_of("EcEventSmm")
    stand_in = guid_of("SmmBaseStandIn")
    loaded = loaded_files(boot)
    checks.check(loaded.count(smm) == 2, "both copies of EcEventSmm load (the dispatched one "
                 "and the SMM copy Register loads)", f"loaded {loaded}")
    checks.check(stand_in in loaded and smm in loaded and loaded.index(stand_in) < loaded.index(smm),
                 "EcEventSmm is loaded after the SMM Base stand-in, although its file comes first",
                 f"loaded {loaded}")
    installed = [i for i, line in enumerate(lines) if line == "SMMBASE stand-in installed: 0x0 (Success)"]
    first_smm = [i for i, line in enumerate(lines) if _LOADED.fullmatch(line) and smm in line]
    checks.check(len(installed) == 1 and first_smm and installed[0] < first_smm[0],
                 "the SMM Base protocol is installed before EcEventSmm is dispatched",
                 f"installed at {installed}, EcEventSmm loaded at {first_smm}")
    calls = [line for line in lines if line.startswith("SMMBASE") and "stand-in installed" not in line]
    sequence = smm_sequence()
    checks.check(len(calls) == len(sequence), "stand-in calls during EcEventSmm's dispatch",
                 f"printed {calls}")
    for (case, pattern), line in zip(sequence, calls):
        checks.check(re.fullmatch(pattern, line), case, f"printed {line!r}")
    trigger = firmware_checks.outputs_of(result, "SmmCallbackTriggerApp.efi")
    durations = check_trigger(checks, trigger[0] if trigger else [])
    print(f"callback durations (option off / on): {durations.get(0)} / {durations.get(1)} ms")
    for line in lines:
        if line.startswith("SMMBASE") or ((_LOADED.fullmatch(line) or "dispatched from" in line)
                                          and any(f.file_guid in line for f in firmware_files.FILES)):
            print("[boot log]", line)


def check_smm_absent(checks, result):
    boot = boot_part(result.output)
    loaded = loaded_files(boot)
    checks.check(guid_of("EcEventSmm") not in loaded,
                 "without the SMM Base protocol EcEventSmm is never dispatched", f"loaded {loaded}")
    checks.check("SMMBASE" not in result.output, "no SMM Base stand-in in this image")
    checks.check("UEFI Interactive Shell" in result.output, "the boot goes on to the shell")
    tables = firmware_checks.outputs_of(result, "drivers")
    rows = firmware_checks.parse_drivers(tables[0]) if tables else []
    legacy = [r for r in rows if r["version"] == VIDEO_DRIVER_VERSION and r["name"] == VIDEO_DRIVER_NAME]
    checks.check(len(legacy) == 1 and legacy[0]["devices"] == "1",
                 "LegacyVideo still drives the adapter", f"rows {legacy}")
    for line in boot.split("\n"):
        if (_LOADED.fullmatch(line.strip()) or "dispatched from" in line) and \
                any(f.file_guid in line for f in firmware_files.FILES):
            print("[boot log]", line.strip())


def check_firmware_driver(checks, result):
    """Without a Legacy BIOS protocol LegacyVideo's Supported refuses the adapter at the
    boot manager's connect, and the next driver by version, the firmware's, takes it."""
    tables = firmware_checks.outputs_of(result, "drivers")
    rows = firmware_checks.parse_drivers(tables[0]) if tables else []
    legacy = [r for r in rows if r["version"] == VIDEO_DRIVER_VERSION and r["name"] == VIDEO_DRIVER_NAME]
    checks.check(len(legacy) == 1 and legacy[0]["devices"] == "-",
                 "LegacyVideo is dispatched and manages nothing", f"rows {legacy}")
    own = [r for r in rows if r["name"] == "QEMU Video Driver"]
    checks.check(len(own) == 1 and own[0]["devices"] == "1" and own[0]["children"] == "1",
                 "the firmware's QEMU Video Driver manages the std VGA", f"rows {own}")
    for row in legacy + own:
        print(f"[drivers] {row}")
    checks.check("LegacyBiosStandIn" not in result.output, "no Legacy BIOS stand-in in this image")


def check_damaged(path):
    """One checksum byte of the built image flipped at a time: the reader refuses each."""
    with open(path, "rb") as stream:
        data = stream.read()
    volumes = firmware_image.parse_image(data)
    where = firmware_image.locate_dxe_volume(volumes)
    outer_file = where.outer.offset + where.outer_file.offset
    targets = {"volume header checksum": (where.outer.offset + 0x32, "volume header checksum"),
               "volume-image file's header checksum": (outer_file + 16, "header checksum"),
               "LZMA header's uncompressed size": (outer_file + where.outer_file.header_size +
                                                   where.guided.data_offset + 5, "declares|decompress")}
    failures = []
    for case, (offset, words) in targets.items():
        damaged = bytearray(data)
        damaged[offset] ^= 0x01
        try:
            firmware_image.parse_image(bytes(damaged))
            failures.append(f"{case}: read without complaint")
        except firmware_image.ImageError as error:
            print(f"[damaged] {case} at {offset:#x}: refused: {error}")
            if not re.search(words, str(error)):
                failures.append(f"{case}: refused for another reason: {error}")
    # A flipped checksum byte inside the compressed volume: the inserted file's.
    raw = bytearray(firmware_image.lzma.decompress(where.guided.body, format=firmware_image.lzma.FORMAT_ALONE))
    inserted = where.dxe.files[-1]
    start = where.fv_section.offset + where.fv_section.header_size + inserted.offset
    raw[start + 17] ^= 0x01
    try:
        firmware_image.parse_sections(bytes(raw), 0, "damaged")
        failures.append("inserted file's data checksum: read without complaint")
    except firmware_image.ImageError as error:
        print(f"[damaged] {firmware_image.ui_name(inserted)}'s data checksum: refused: {error}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    parser.add_argument("--case", required=True, choices=("video", "smm", "smm-absent", "firmware-driver", "damaged"))
    parser.add_argument("--device", help="QEMU display device (default: the std VGA)")
    parser.add_argument("--fixed-display", action="store_true",
                        help="video: the BIOS shows every mode at the top left of one display of "
                        "the EDID's preferred size (bochs-display)")
    parser.add_argument("--cache-dir", help="where built firmware images are kept")
    parser.add_argument("--png-dir", help="also write the screendumps as PNG files here")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    name = f"qemu_firmware_image_{args.case}" + (f" ({args.device})" if args.device else "")
    cache_dir = os.path.abspath(args.cache_dir or os.path.join(args.images, "..", "firmware-image"))
    try:
        _, ovmf_code, _ = qemu_harness.find_tools()
    except qemu_harness.HarnessUnavailable as error:
        return qemu_harness.skip_exit_code(error)
    config = {"smm-absent": "video", "firmware-driver": "no-legacy-bios"}.get(args.case, "video-smm")
    try:
        path, where = firmware_image_for(config, ovmf_code, args.images, cache_dir)
    except firmware_image.ImageError as error:
        print(f"[{name}] FAILED: the tool refused: {error}")
        return 1
    except Disagreement as error:
        print(f"[{name}] FAILED: UEFIExtract and the tool disagree: {error}")
        return 1

    if args.case == "damaged":
        failures = check_damaged(path)
        for failure in failures:
            print("  FAILED", failure)
        print(f"[{name}] " + ("all checks passed" if not failures else f"{len(failures)} check(s) failed"))
        return 1 if failures else 0

    script = {"video": VIDEO_SCRIPT, "smm": SMM_SCRIPT, "smm-absent": SMM_SCRIPT,
              "firmware-driver": DRIVERS_SCRIPT}[args.case]
    workdir_shots = os.path.join(cache_dir, "screens", args.case + (f"-{args.device}" if args.device else ""))
    result = firmware_checks.run_or_skip(
        [os.path.join(args.images, image) for image in SHELL_IMAGES], script, end_marker=END,
        timeout=args.timeout, ovmf_code=path, display_device=args.device,
        screendump_dir=workdir_shots, startup_screendump="boot-screen",
        echo=sys.stdout if args.verbose else None)
    checks = firmware_checks.Checks(name)
    checks.check(result.finished, "end marker printed", "the shell did not reach the end of startup.nsh")
    if args.case == "firmware-driver":
        check_firmware_driver(checks, result)
        return checks.finish(result)
    check_dispatch(checks, result, where, config)
    if args.case == "video":
        check_video(checks, result, args.device or "VGA", args.fixed_display)
    elif args.case == "smm":
        check_smm(checks, result)
    else:
        check_smm_absent(checks, result)
    shell_at = result.time_of(lambda line: "UEFI Interactive Shell" in line)
    print(f"[{name}] shell banner after {shell_at:.1f} s" if shell_at else f"[{name}] no shell banner")
    if args.png_dir:
        screens.screendumps_to_png(result.screendumps, args.png_dir, name)
    return checks.finish(result)


if __name__ == "__main__":
    sys.exit(main())
