#!/usr/bin/env python3
"""What consumes LegacyVideo's graphics output: Debian's Linux kernel and GRUB, on the
std VGA in OVMF under QEMU, with LegacyVideo running the adapter's own video BIOS
through the test-only LegacyBiosStandIn (AdapterControl takes the adapter from the
firmware's video driver, as in the per-adapter tests).

Cases (--case):
  linux-24bpp  the kernel started from the shell through its EFI stub in the mode the
               firmware's console left (the first 800x600 mode of LegacyVideo's table);
  linux-32bpp  the same with the 800x600 32-bit mode asked for on the kernel's command
               line (video=efifb:800x600-32);
  grub-gfxterm a standalone GRUB with its own std-VGA and cirrus drivers removed, so that
               it draws through the graphics output: videoinfo, gfxterm at 1024x768 in
               32 and 24 bits per pixel, then the kernel booted in the mode GRUB left.

Every expectation about the mode (frame-buffer base, line length, depth, colour field
sizes and positions, the mode list) is computed from the BIOS's own 4F00/4F01/4F15
answers, which the stand-in reports, through the driver's rules (test_real_video_bios).
Pictures are compared pixel by pixel with a reference boot of the same client that
draws without LegacyVideo: the kernel on the firmware's own video driver at the same
size, GRUB with its own std-VGA driver loaded (and the firmware's video driver on the
adapter) at the same modes.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import firmware_checks  # noqa: E402
import os_clients  # noqa: E402
import qemu_harness  # noqa: E402
import screens  # noqa: E402
from test_real_video_bios import expected_vbe, lines_of  # noqa: E402

END = "CLIENT-TEST-END"
INIT_MARKER = "CLIENT-INIT: reached init"
KERNEL = "vmlinuz.efi"
# Few messages and no waiting: the serial console alone (the frame buffer's console then
# shows only what init writes), no boot logo, power off at once on a panic.
KERNEL_ARGS = "initrd=\\initrd.img console=ttyS0 quiet logo.nologo panic=-1"
TAKE = ("load fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
        "AdapterControl.efi take\n")
LEGACY_VIDEO_IMAGES = ("LegacyBiosStandIn.efi", "LegacyVideo.efi", "AdapterControl.efi")
# The firmware's console sets the first 800x600 mode of the table; 32 bits are asked for.
LINUX_SIZE = (800, 600)
GRUB_SIZE = (1024, 768)

# What init writes on the frame buffer's console (tty0): cursor off, screen cleared,
# then lines in the console's colours, foreground and background, normal and bright.
SCREEN_TEXT = ("\\033[?25l\\033[2J\\033[H"
               "\\033[1;33;44m LegacyVideo through efifb \\033[0m\\n"
               "\\033[31mred \\033[32mgreen \\033[34mblue \\033[35mmagenta \\033[36mcyan "
               "\\033[1;31mRED \\033[1;32mGREEN \\033[1;34mBLUE\\033[0m\\n"
               "\\033[37;41m white on red \\033[30;42m black on green \\033[30;47m black on white "
               "\\033[1;37;45m bright on magenta \\033[0m\\n"
               "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz !#$%%&()*+,-./\\n")
TEXT_ROWS = 4
GLYPH_HEIGHT = 16  # the kernel's 8x16 console font below 1280 pixels of width

INIT = f"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "{INIT_MARKER}"
dmesg | grep -E 'efifb|Console: switching|Freeing EFI boot services'
printf '{SCREEN_TEXT}' > /dev/tty0
sleep 1
echo SCREENSHOT linux-text
sleep 1
echo {END}
poweroff -f
"""

_EFIFB_BASE = re.compile(r"efifb: framebuffer at (0x[0-9a-f]+), using (\d+)k, total (\d+)k")
_EFIFB_MODE = re.compile(r"efifb: mode is (\d+)x(\d+)x(\d+), linelength=(\d+)")
_EFIFB_COLOUR = re.compile(r"efifb: Truecolor: size=(\d+):(\d+):(\d+):(\d+), "
                           r"shift=(\d+):(\d+):(\d+):(\d+)")
# GRUB's videoinfo: "  0x000 1024 x  768 x 32 (4096)  Direct color, mask: 8/8/8/8  pos: 16/8/0/24"
_GRUB_MODE = re.compile(r"0x[0-9a-f]+\s+(\d+) x\s+(\d+) x\s+(\d+) \((\d+)\)\s+Direct color, "
                        r"mask: (\d+)/(\d+)/(\d+)/(\d+)\s+pos: (\d+)/(\d+)/(\d+)/(\d+)")


def mode_with(table, size, depth):
    fits = [m for m in table if (m["width"], m["height"]) == tuple(size) and m["bpp"] == depth]
    return fits[0] if fits else None


def first_mode(table):
    """The mode the firmware's console leaves: the first of the table with the size of
    LegacyVideo's own first mode set (the last 800x600 of the table)."""
    sizes = [(m["width"], m["height"]) for m in table]
    return table[sizes.index(LINUX_SIZE)] if LINUX_SIZE in sizes else None


def check_take(checks, result):
    """The stand-in's report of the BIOS's answers during `take`: what LegacyVideo's modes
    must be."""
    take = lines_of(result, "AdapterControl.efi take")
    checks.check("AdapterControl: connect to LegacyVideo: 0x0 (Success)" in take
                 and "AdapterControl: controller managed by LegacyVideo: yes" in take,
                 "LegacyVideo manages the std VGA", take)
    expected = expected_vbe(take)
    checks.check(expected is not None and expected["table"], "the BIOS's modes are reported")
    return expected["table"] if expected else []


def check_efifb(checks, output, mode, what):
    """efifb's lines against LegacyVideo's mode as the BIOS described it."""
    if not checks.check(mode is not None, f"{what}: the mode is in LegacyVideo's table"):
        return
    fields = mode["masks"]  # (size, position) of red, green, blue, reserved
    depth = sum(size for size, _ in fields)
    line = mode["bytes_per_line"]
    # The frame's size as the loader passed it: the stub gives the bytes, GRUB rounds
    # them up to whole pages; efifb prints KiB rounded down.
    frame = line * mode["height"]
    base = _EFIFB_BASE.search(output)
    checks.check(base is not None and int(base.group(1), 16) == mode["phys"]
                 and frame // 1024 <= int(base.group(3)) <= -(-frame // 4096) * 4,
                 f"{what}: efifb's frame buffer at the mode's PhysBasePtr {mode['phys']:#x}, "
                 f"{line} x {mode['height']} bytes", base.group(0) if base else "no efifb line")
    want = (mode["width"], mode["height"], depth, line)
    got = _EFIFB_MODE.search(output)
    checks.check(got is not None and tuple(int(v) for v in got.groups()) == want,
                 f"{what}: efifb mode {want[0]}x{want[1]}x{want[2]}, linelength={want[3]}",
                 got.group(0) if got else "no efifb mode line")
    red, green, blue, reserved = fields
    want = tuple(f[0] for f in (reserved, red, green, blue)) + tuple(f[1] for f in (reserved, red, green, blue))
    got = _EFIFB_COLOUR.search(output)
    checks.check(got is not None and tuple(int(v) for v in got.groups()) == want,
                 f"{what}: efifb colour fields size={':'.join(map(str, want[:4]))} "
                 f"shift={':'.join(map(str, want[4:]))}", got.group(0) if got else "no efifb colour line")
    print(f"[{what}] " + " | ".join(m.group(0) for m in (base, _EFIFB_MODE.search(output), got) if m))


def check_reached_init(checks, output, what):
    """The stub exited the boot services and the kernel ran init: the kernel frees the
    boot services' memory only once they are gone."""
    checks.check(INIT_MARKER in output, f"{what}: the kernel reached init")
    checks.check("efi: Freeing EFI boot services memory" in output,
                 f"{what}: the kernel freed the boot services' memory (after ExitBootServices)")


def screendump(result, name):
    path = result.screendumps.get(name)
    if not path or not os.path.exists(path):
        return None
    return screens.read_ppm(path)


def compare_screens(checks, result, reference, name, what, rows=None):
    """The screendump `name` of the run against the reference run's, whole or its top
    `rows` lines; prints the count of differing pixels."""
    got, want = screendump(result, name), screendump(reference, name)
    if not checks.check(got is not None and want is not None, f"{what}: screendumps taken"):
        return
    (width, height, pixels), (ref_width, ref_height, ref_pixels) = got, want
    if not checks.check((width, height) == (ref_width, ref_height),
                        f"{what}: screen {ref_width}x{ref_height} as in the reference",
                        f"{width}x{height}"):
        return
    lines = height if rows is None else rows
    region, ref_region = pixels[:lines * width * 3], ref_pixels[:lines * width * 3]
    differing = sum(region[i:i + 3] != ref_region[i:i + 3] for i in range(0, len(region), 3))
    print(f"[{what}] {width}x{lines} pixels compared, {differing} differ")
    checks.check(screens.colour_count(ref_region) >= 3, f"{what}: the reference shows coloured text")
    checks.check(differing == 0, f"{what}: the picture equals the reference pixel for pixel",
                 f"{differing} pixels differ")


# ---- Linux from the shell --------------------------------------------------------------

def linux_run(images, kernel, initrd, extra_args, legacy_video, timeout, shots, echo):
    efi = [os.path.join(images, name) for name in LEGACY_VIDEO_IMAGES] if legacy_video else []
    script = ("fs0:\n" + (TAKE if legacy_video else "")
              + f"{KERNEL} {KERNEL_ARGS}{' ' + extra_args if extra_args else ''}\n")
    return firmware_checks.run_or_skip(efi + [kernel], script, end_marker=END, timeout=timeout,
                                       extra_files={"initrd.img": initrd}, screendump_dir=shots,
                                       echo=echo, extra_args=("-cpu", "max"))


def check_linux(checks, args, kernel, initrd, depth, shots, echo):
    # The firmware's console leaves the 24-bit mode; 32 bits are asked for by size and depth.
    extra = "" if depth == 24 else f"video=efifb:{LINUX_SIZE[0]}x{LINUX_SIZE[1]}-32"
    result = linux_run(args.images, kernel, initrd, extra, True, args.timeout,
                       os.path.join(shots, "legacy-video"), echo)
    checks.check(result.finished, "LegacyVideo run: init ended the run", "no end marker")
    table = check_take(checks, result)
    mode = first_mode(table) if depth == 24 else mode_with(table, LINUX_SIZE, depth)
    checks.check(mode is not None and mode["bpp"] == depth,
                 f"the kernel's mode is {depth} bits per pixel", f"{mode}")
    kernel_output = "\n".join(line for cmd, lines in qemu_harness.command_outputs(result.output)
                              if cmd.startswith(KERNEL) for line in lines)
    check_efifb(checks, kernel_output, mode, f"linux {depth} bpp")
    check_reached_init(checks, kernel_output, "LegacyVideo run")
    # The reference: the same kernel and init on the firmware's own video driver, whose
    # modes are 32-bit only; the console's colours are the same pixels at 24 bits.
    reference = linux_run(args.images, kernel, initrd, f"video=efifb:{LINUX_SIZE[0]}x{LINUX_SIZE[1]}-32",
                          False, args.timeout, os.path.join(shots, "reference"), echo)
    checks.check(reference.finished, "reference run on the firmware's video driver: init ended the run")
    compare_screens(checks, result, reference, "linux-text", f"linux {depth} bpp text rows",
                    TEXT_ROWS * GLYPH_HEIGHT)
    compare_screens(checks, result, reference, "linux-text", f"linux {depth} bpp whole screen")
    return result


# ---- GRUB --------------------------------------------------------------------------------

# GRUB 2.06 reads the whole kernel and initramfs into its heap, which it sizes by the
# machine's memory: 256 MiB is too little ("out of memory"), 512 enough.
GRUB_MEMORY_MB = 512
GRUB_COLOURS = "yellow/blue"
GRUB_TEXT = ["GRUB gfxterm through the graphics output",
             "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz",
             "()*+,-./:;<=>?@[]^_|~"]


def grub_config(legacy_video):
    """The configuration embedded in the GRUB image. GRUB's console is its own serial
    terminal (the firmware's console would draw on the screen under test). Without
    LegacyVideo it keeps its std-VGA driver for the reference pictures."""
    lines = ["serial --unit=0 --speed=115200", "terminal_output serial", "insmod all_video"]
    if legacy_video:
        # all_video holds the drivers it loaded; GRUB's own drivers for the std VGA and
        # the cirrus program the hardware directly and would never call the graphics output.
        lines += ["rmmod all_video", "rmmod video_bochs", "rmmod video_cirrus"]
    lines += ["insmod gfxterm", "loadfont ascii", "echo GRUB-VIDEOINFO-START", "videoinfo",
              "echo GRUB-VIDEOINFO-END"]
    for depth in (32, 24):
        lines += [f"set gfxmode={GRUB_SIZE[0]}x{GRUB_SIZE[1]}x{depth}", "terminal_output gfxterm serial",
                  # Colours whose pixels change if red and blue trade places.
                  f"set color_normal={GRUB_COLOURS}"]
        lines += [f'echo "{text}"' for text in GRUB_TEXT]
        lines += [f"echo SCREENSHOT grub-gfxterm-{depth}", "sleep 2"]
        if depth != 24:
            # Leaving gfxterm sets the mode GRUB found again.
            lines.append("terminal_output serial")
    if legacy_video:
        # gfxterm stays on: the kernel's stub finds GRUB's last mode set.
        lines += ["set gfxpayload=keep", "insmod part_msdos", "insmod fat", f"search --no-floppy --file --set=root /{KERNEL}",
                  "echo GRUB-BOOTING-LINUX", f"linux /{KERNEL} {KERNEL_ARGS.split(' ', 1)[1]}",
                  "initrd /initrd.img", "boot"]
    else:
        lines.append(f"echo {END}")
    return "\n".join(lines) + "\n"


def grub_run(args, kernel, initrd, legacy_video, shots, echo):
    with tempfile.TemporaryDirectory(prefix="grub-image-") as scratch:
        image = os_clients.grub_image(grub_config(legacy_video), scratch)
        efi = [os.path.join(args.images, name) for name in LEGACY_VIDEO_IMAGES] if legacy_video else []
        efi += [kernel] if legacy_video else []
        script = "fs0:\n" + (TAKE if legacy_video else "") + "grubx64.efi\n"
        return firmware_checks.run_or_skip(efi + [image], script, end_marker=END, timeout=args.timeout,
                                           extra_files={"initrd.img": initrd} if legacy_video else None,
                                           screendump_dir=shots, echo=echo, extra_args=("-cpu", "max"),
                                           memory_mb=GRUB_MEMORY_MB)


def text_bands(screen):
    """[(first, last)] pixel rows of each band of rows holding anything but the
    background (the colour of the top left pixel)."""
    if screen is None:
        return []
    width, height, pixels = screen
    stride = width * 3
    background = pixels[:3] * width
    bands, start = [], None
    for row in range(height):
        inked = pixels[row * stride:(row + 1) * stride] != background
        if inked and start is None:
            start = row
        elif not inked and start is not None:
            bands.append((start, row - 1))
            start = None
    return bands


def grub_modes(output):
    start, end = output.find("GRUB-VIDEOINFO-START"), output.find("GRUB-VIDEOINFO-END")
    listing = output[start:end] if 0 <= start < end else ""
    return [tuple(int(v) for v in m.groups()) for m in _GRUB_MODE.finditer(listing)], listing


def check_grub(checks, args, kernel, initrd, shots, echo):
    result = grub_run(args, kernel, initrd, True, os.path.join(shots, "legacy-video"), echo)
    checks.check(result.finished, "LegacyVideo run: GRUB booted the kernel and init ended the run",
                 "no end marker")
    table = check_take(checks, result)
    # videoinfo: exactly LegacyVideo's modes, in order. GRUB takes the first graphics
    # output it finds, the firmware's console splitter's on the console handle, which
    # offers its one child's modes Blt-only (no frame buffer); GRUB shows such a mode as
    # 32-bit and draws through Blt, which the splitter passes to LegacyVideo.
    modes, listing = grub_modes(result.output)
    want = [(m["width"], m["height"]) for m in table]
    checks.check("EFI GOP" in listing, "videoinfo lists the graphics output as GRUB's adapter", listing)
    checks.check([mode[:2] for mode in modes] == want and modes,
                 "videoinfo lists exactly LegacyVideo's modes, in its order",
                 f"listed {modes}, expected sizes {want}")
    print("[grub] videoinfo:\n" + "\n".join("  " + line.strip() for line in listing.split("\n")[1:]
                                              if line.strip()))
    reference = grub_run(args, kernel, initrd, False, os.path.join(shots, "reference"), echo)
    checks.check(reference.finished, "reference run on GRUB's own std-VGA driver finished")
    for depth in (32, 24):
        # The screendump follows the SCREENSHOT line on the serial terminal, which gfxterm
        # may not have drawn yet: the lines before it are compared. In the reference they
        # and the SCREENSHOT line make one band of coloured cells, the cursor another.
        name = f"grub-gfxterm-{depth}"
        bands = text_bands(screendump(reference, name))
        lines = len(GRUB_TEXT) + 1
        text = bands[0] if bands else (0, -1)
        height = (text[1] - text[0] + 1) // lines
        checks.check(height > 0 and height * lines == text[1] - text[0] + 1,
                     f"{name}: the reference shows {lines} lines of text", f"text rows at {bands}")
        compare_screens(checks, result, reference, name,
                        f"grub gfxterm {GRUB_SIZE[0]}x{GRUB_SIZE[1]}x{depth} text lines",
                        text[0] + len(GRUB_TEXT) * height)
    booted = result.output.split("GRUB-BOOTING-LINUX", 1)
    kernel_output = booted[1] if len(booted) > 1 else ""
    check_efifb(checks, kernel_output, mode_with(table, GRUB_SIZE, 24), "grub then linux")
    check_reached_init(checks, kernel_output, "GRUB then linux")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", required=True, help="directory holding the built .efi files")
    parser.add_argument("--case", choices=("linux-24bpp", "linux-32bpp", "grub-gfxterm"), required=True)
    parser.add_argument("--timeout", type=float, default=150.0, help="limit of each boot")
    parser.add_argument("--png-dir", help="also write each screendump here as <name>.png")
    parser.add_argument("--verbose", action="store_true", help="copy the console to stdout live")
    args = parser.parse_args()
    try:
        kernel_source = os_clients.kernel_image()
        initrd = os_clients.initramfs(INIT)
    except os_clients.InputsUnavailable as error:
        return qemu_harness.skip_exit_code(error)
    echo = sys.stdout if args.verbose else None
    shots = tempfile.mkdtemp(prefix=f"qemu-client-{args.case}-")
    # The shell runs only files whose names end in .efi.
    kernel = os.path.join(shots, KERNEL)
    shutil.copy(kernel_source, kernel)
    checks = firmware_checks.Checks(f"qemu_client_{args.case.replace('-', '_')}")
    print(f"[{args.case}] kernel {os.path.basename(kernel_source)}, initramfs {len(initrd)} bytes")
    try:
        if args.case == "grub-gfxterm":
            result = check_grub(checks, args, kernel, initrd, shots, echo)
        else:
            result = check_linux(checks, args, kernel, initrd, int(args.case[6:8]), shots, echo)
    except os_clients.InputsUnavailable as error:
        return qemu_harness.skip_exit_code(error)
    if args.png_dir:
        for run in ("legacy-video", "reference"):
            found = {name[:-4]: os.path.join(shots, run, name)
                     for name in os.listdir(os.path.join(shots, run))} \
                if os.path.isdir(os.path.join(shots, run)) else {}
            screens.screendumps_to_png(found, os.path.join(args.png_dir, run), checks.test_name)
    code = checks.finish(result)
    shutil.rmtree(shots, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
