#!/usr/bin/env python3
"""LegacyVideo against the std VGA's real video BIOS, in OVMF under QEMU.

OVMF has no legacy BIOS compatibility layer; the test-only LegacyBiosStandIn supplies
EFI_LEGACY_BIOS_PROTOCOL and runs the adapter's own option ROM in real mode. The
AdapterControl tool takes the adapter from the firmware's video driver and connects it
to LegacyVideo, reports the graphics child, and later disconnects it again.

Cases (--case):
  probe   the stand-in alone: ROM initialisation and a few INT 10h requests;
  vbe     the VBE path: the firmware's console drawn through LegacyVideo's graphics
          output in 800x600, then 80x25 text mode after the disconnect;
  planar  the stand-in leaves VBE unanswered: the same through the VGA planar
          fallback in 640x480, then text mode;
  planar-scroll  the console scrolls the planar screen;
  adapter the display device given by --device (any PCI display adapter QEMU ships):
          its mode table, first mode, frame buffer and device path as the driver's
          rules make them of the BIOS's own answers, the pixel pattern in every direct-
          colour depth it offers, release to text mode in the BIOS's own font;
  adapter-planar  the same adapter with VBE unanswered: the pattern in the planar mode;
  noddc   the stand-in leaves 4F15 unanswered: the no-EDID sizes, empty EDID protocols;
  foreign-child  an adapter without an option ROM (secondary-vga): LegacyVideo's Start
          fails, the firmware's own video driver takes the controller, and its child is
          not reported as LegacyVideo's.
  beside-vga  bochs-display (not VGA compatible, a video BIOS of its own) in the lower
          slot beside the std VGA: after reconnect -r the stand-in has refused
          bochs-display's ROM and run the std VGA's; LegacyVideo drives the std VGA alone.
  novbe-no-text  the adapter given by --device, without VGA text (bochs-display), with VBE
          unanswered: LegacyVideo's Start, called alone, fails with EFI_DEVICE_ERROR and
          leaves nothing (its text mode is never shown); connect -r hands the adapter back to
          the firmware's own driver.
  silent  the adapter given by --device with a video BIOS that answers nothing (the
          stand-in's LegacyBiosStandInNoAnswer: every INT 10h request after the ROM's
          initialisation comes back as sent): LegacyVideo's Start, called alone, fails
          with EFI_DEVICE_ERROR and leaves nothing behind, the attributes and the screen as
          they were; a connect then hands the adapter back to the firmware's own driver.

The checks read the stand-in's report of every INT 10h answer, the tool's report of the
child, and QEMU screendumps. --png-dir also writes the screendumps as PNG files.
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
import qemu_harness  # noqa: E402
import pattern_model  # noqa: E402
import screens  # noqa: E402
import serial_lines  # noqa: E402
import stand_in  # noqa: E402

END = stand_in.END
NO_VBE = stand_in.switch_on(stand_in.NO_VBE)
NO_ANSWER = stand_in.switch_on(stand_in.NO_ANSWER)
NO_DDC = stand_in.switch_on(stand_in.NO_DDC)
STALL = stand_in.STALL
# Index of the 800x600 32-bit mode in the driver's table for this adapter and monitor
# (measured: 640x480, 800x600, 1024x768 at 24, then at 32 bits per pixel).
BGR32_800X600 = 4

# More lines than either screen holds (19-pixel glyph rows: 31 at 600 lines, 25 at
# 480), so that the console scrolls through the driver's screen-to-screen Blt.
SCROLL = "AdapterControl.efi report\n" * 4


def shot(name):
    return f"echo SCREENSHOT {name}\n{STALL}\n"


def tool_shot(name):
    """A screendump taken once the console has drawn everything before it: the tool
    prints "screendump <name>" through the console, then SCREENSHOT on the serial port
    alone, and waits."""
    return f"AdapterControl.efi shot {name}\n"


# Between two tool shots on a full screen: a few short lines, each scrolling by one row.
SCROLL_LINES = "".join(f"echo scrolled line {n}\n" for n in range(1, 5))


SCRIPTS = {
    "probe": ("fs0:\nload fs0:\\LegacyBiosStandIn.efi\nAdapterControl.efi probe\n"
              + shot("probe-text") + f"echo {END}\n"),
    "vbe": ("fs0:\n" + shot("firmware-console")
            + "load fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
            "AdapterControl.efi take\n" + shot("vbe-graphics")
            + f"AdapterControl.efi setmode {BGR32_800X600}\n" + shot("vbe-graphics-32bpp")
            + SCROLL + tool_shot("vbe-before-scroll") + SCROLL_LINES + tool_shot("vbe-scrolled")
            + "AdapterControl.efi release\n" + shot("vbe-text")
            # A second start on the same adapter, then its stop.
            + "AdapterControl.efi take\nAdapterControl.efi release\n" + f"echo {END}\n"),
    "planar": ("fs0:\n" + NO_VBE + "\n"
               "load fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
               "AdapterControl.efi take\n" + shot("planar-graphics")
               + "AdapterControl.efi release\n" + shot("planar-text") + f"echo {END}\n"),
    "planar-scroll": ("fs0:\n" + NO_VBE + "\n"
                      "load fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
                      "AdapterControl.efi take\n" + shot("planar-graphics")
                      + SCROLL + tool_shot("planar-before-scroll") + SCROLL_LINES
                      + tool_shot("planar-scrolled") + f"echo {END}\n"),
}
SCRIPTS["adapter"] = (
    "fs0:\nload fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
    "AdapterControl.efi take\nAdapterControl.efi adapters\n"
    + "".join(f"AdapterControl.efi pattern {depth}\n" + shot(f"pattern-{depth}") for depth in (24, 32))
    + "AdapterControl.efi release\n" + shot("released-text")
    + "AdapterControl.efi biostext\n" + shot("bios-text") + f"echo {END}\n")
SCRIPTS["adapter-planar"] = (
    "fs0:\n" + NO_VBE + "\nload fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
    "AdapterControl.efi take\nAdapterControl.efi pattern 4\n" + shot("pattern-4")
    + "AdapterControl.efi release\n" + shot("released-text") + f"echo {END}\n")
SCRIPTS["noddc"] = (
    "fs0:\n" + NO_DDC + "\nload fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
    "AdapterControl.efi take\nAdapterControl.efi release\n" + f"echo {END}\n")
SCRIPTS["foreign-child"] = (
    "fs0:\nload fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
    "AdapterControl.efi take\n" + f"echo {END}\n")
SCRIPTS["silent"] = (
    "fs0:\n" + NO_ANSWER + "\nload fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
    "AdapterControl.efi adapters\nAdapterControl.efi start\nAdapterControl.efi adapters\n"
    "drivers\nconnect -r\nAdapterControl.efi adapters\n" + tool_shot("silent-reconnected")
    + f"echo {END}\n")
# VBE left unanswered on an adapter whose BIOS has no text mode it can reach: LegacyVideo's
# Start, called alone, must fail and leave nothing; connect -r then gives the adapter to
# the firmware's own driver.
SCRIPTS["novbe-no-text"] = (
    "fs0:\n" + NO_VBE + "\nload fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
    "AdapterControl.efi adapters\nAdapterControl.efi start\nAdapterControl.efi adapters\n"
    "connect -r\nAdapterControl.efi adapters\n" + tool_shot("novbe-reconnected")
    + f"echo {END}\n")
# A non-VGA display controller with a video BIOS beside a VGA one: bochs-display in the
# lower slot, the std VGA in the higher; the shell's reconnect -r offers both to
# LegacyVideo, the lower first.
BESIDE_VGA_DEVICES = ("bochs-display,addr=0x2", "VGA,addr=0x3")
SCRIPTS["beside-vga"] = (
    "fs0:\nload fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
    "reconnect -r\nAdapterControl.efi adapters\ndrivers\n" + f"echo {END}\n")
IMAGES = {
    "probe": ("LegacyBiosStandIn.efi", "AdapterControl.efi"),
    "vbe": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "planar": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "planar-scroll": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "adapter": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "adapter-planar": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "noddc": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "foreign-child": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "silent": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "beside-vga": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
    "novbe-no-text": ("LegacyBiosStandIn.efi", "AdapterControl.efi", "LegacyVideo.efi"),
}

# QEMU draws the VGA text modes with 9-pixel character cells: 80x25 cells of 9x16.
TEXT_MODE_SCREEN = (720, 400)
# Established-timing bits of the EDID base block that can match a mode at 60 Hz (the
# driver keys every VBE mode at 60 Hz): (byte offset, bit) -> resolution.
ESTABLISHED_60HZ = {(0x23, 0): (800, 600), (0x23, 5): (640, 480), (0x24, 3): (1024, 768)}

_INT10 = serial_lines.INT10
_MODE_INFO = serial_lines.MODE_INFO
_GOP_MODE = serial_lines.GOP_MODE
_GOP_SUMMARY = serial_lines.GOP_SUMMARY


def int10_requests(output):
    """[{ax, bx, cx, out_ax or None when left unanswered}] in call order."""
    requests = []
    for match in _INT10.finditer(output):
        requests.append({"ax": int(match.group(1), 16), "bx": int(match.group(2), 16),
                         "cx": int(match.group(3), 16),
                         "out_ax": int(match.group(4), 16) if match.group(4) else None})
    return requests


def mode_infos(output):
    """{mode number: info} of every 4F01 answer, in list order. The colour fields
    (size, position) of red, green, blue and reserved: "masks" from the linear-mode
    fields, "direct_masks" from the direct-colour fields."""
    infos = {}
    for match in _MODE_INFO.finditer(output):
        masks = [tuple(int(v) for v in field.split(":")) for field in match.group(9, 10, 11, 12)]
        direct = [tuple(int(v) for v in field.split(":")) for field in match.group(13, 14, 15, 16)
                  if field is not None]
        infos[int(match.group(1), 16)] = {
            "attributes": int(match.group(2), 16), "width": int(match.group(3)),
            "height": int(match.group(4)), "bpp": int(match.group(5)),
            "phys": int(match.group(6), 16), "bytes_per_line": int(match.group(7)),
            "linear_bytes_per_line": int(match.group(8)), "masks": masks,
            "direct_masks": direct}
    return infos


def screen_of(result, name):
    path = result.screendumps.get(name)
    if not path or not os.path.exists(path):
        return None
    width, height, pixels = screens.read_ppm(path)
    return width, height, screens.colour_count(pixels)


def check_screen(checks, result, name, size, what):
    screen = screen_of(result, name)
    if not checks.check(screen is not None, f"{name}: screendump taken"):
        return
    width, height, colours = screen
    checks.check((width, height) == tuple(size), f"{name}: screen is {size[0]}x{size[1]} ({what})",
                 f"screendump is {width}x{height}")
    checks.check(colours >= 2, f"{name}: screen shows text, not one colour",
                 f"{colours} colour(s)")


def glyph_row(result, name, row):
    """Pixels of one text row of the firmware's graphics console in a screendump, or
    None. The console centres its rows of 19-pixel glyphs on the screen: on 480 lines
    they start at line 2, on 600 at line 5."""
    path = result.screendumps.get(name)
    if not path or not os.path.exists(path):
        return None
    width, height, pixels = screens.read_ppm(path)
    stride = width * 3
    top = (height - height // 19 * 19) // 2 + row * 19
    return pixels[top * stride:(top + 19) * stride]


def console_rows_between(result, first, second, columns):
    """Console rows printed between the tool's screendumps `first` and `second` (a line
    longer than the screen takes several rows); the stand-in's report and the
    SCREENSHOT lines go to the serial port alone."""
    lines = result.output.split("\n")
    try:
        start = lines.index(f"SCREENSHOT {first}")
        end = lines.index(f"SCREENSHOT {second}", start)
    except ValueError:
        return None
    return sum(max(1, -(-len(line) // columns)) for line in lines[start + 1:end]
               if not line.startswith(("LegacyBiosStandIn:", "SCREENSHOT ")))


def check_scrolled(checks, result, before, name, size):
    """Between two screendumps of a full console, N more rows went through it: the
    screen moved up by exactly N glyph rows, so glyph row i now equals glyph row N + i
    of before, for every row that was on the screen then (the last one holds the
    cursor)."""
    check_screen(checks, result, name, size, "after scrolling")
    rows, columns = size[1] // 19, size[0] // 8
    moved = console_rows_between(result, before, name, columns)
    if not checks.check(moved is not None and 0 < moved < rows - 1,
                        f"{name}: a few console rows printed since {before}", f"{moved}"):
        return
    pairs = [(glyph_row(result, name, row), glyph_row(result, before, moved + row))
             for row in range(rows - 1 - moved)]
    if any(after is None or earlier is None for after, earlier in pairs):
        checks.check(False, f"{name}: screendumps of {before} and {name} taken")
        return
    same = [after == earlier for after, earlier in pairs]
    checks.check(all(same) and screens.colour_count(pairs[0][0]) >= 2,
                 f"{name}: after {moved} rows, glyph row i equals glyph row {moved} + i of {before}",
                 f"rows that differ: {[i for i, ok in enumerate(same) if not ok]}; measured on "
                 "OVMF 2022.11: PCI I/O Mem.Read, Mem.Write and CopyMem through the pass-through "
                 "BAR at 0xA0000 answer EFI_INVALID_PARAMETER, so a copy made with them moves nothing")


def lines_of(result, command):
    runs = firmware_checks.outputs_of(result, command)
    return "\n".join(runs[0]) if runs else ""


def check_stand_in(checks, output, vbe_answered, expected_faults=()):
    checks.check("LegacyBiosStandIn: real-mode round trip ok" in output,
                 "stand-in: a real-mode round trip returns every register")
    expected = "go to the video BIOS" if vbe_answered else "left unanswered (novbe)"
    checks.check(f"LegacyBiosStandIn: installed; VBE requests {expected}" in output,
                 f"stand-in installed, VBE requests {expected}")
    faults = serial_lines.REAL_MODE_EXCEPTION.findall(output)
    checks.check(faults == list(expected_faults), "processor exceptions in real mode",
                 f"seen {faults}, expected {list(expected_faults)}")
    init = next((run for run in _ROM_INIT.finditer(output) if run.group(1) == "0008"), None)
    checks.check(init is not None and init.group(2) == "C000",
                 "the ROM's initialisation at C000:0003 (AX = 00:01.0) hooks INT 10h into C000",
                 init.group(0) if init else "no InstallPciRom report")


def check_child_protocols(checks, take):
    path = serial_lines.CHILD_PATH.search(take)
    checks.check(path is not None and path.group(1) == "/PciRoot(0x0)/Pci(0x1,0x0)/AcpiAdr(0x80010100)",
                 "child device path: the adapter's path and the default display node",
                 path.group(1) if path else "no child reported")
    protocols = serial_lines.CHILD_PROTOCOLS.search(take)
    present = set(protocols.group(1).split()) if protocols else set()
    for name in ("DevicePath", "GraphicsOutput", "EdidDiscovered", "EdidActive"):
        checks.check(name in present, f"child carries {name}", f"protocols: {sorted(present)}")
    # The firmware's graphics console bound the child and joined the console splitter.
    for name in ("SimpleTextOut", "ConsoleOutDevice"):
        checks.check(name in present, f"the firmware's console bound the child ({name})",
                     f"protocols: {sorted(present)}")
    checks.check("AdapterControl: graphics children=1" in take, "exactly one graphics child")


def check_release(checks, result, release_name, text_shot, text_screen=True):
    release = lines_of(result, "AdapterControl.efi release")
    checks.check("AdapterControl: disconnect from LegacyVideo: 0x0 (Success)" in release,
                 f"{release_name}: disconnect succeeds", release)
    checks.check("AdapterControl: graphics children=0" in release,
                 f"{release_name}: the graphics child is gone", release)
    requests = int10_requests(release)
    checks.check([(r["ax"] & 0xFF00, r["ax"] & 0xFF, r["bx"] & 0xFF) for r in requests]
                 == [(0x0000, 0x03, 0x00), (0x1100, 0x14, 0x00)],
                 f"{release_name}: INT 10h set mode 3, then load the 8x16 font into block 0",
                 f"requests {requests}")
    if text_screen:
        check_screen(checks, result, text_shot, TEXT_MODE_SCREEN, "80x25 text mode")


def check_probe(checks, result):
    output = result.output
    # The deliberate invalid instruction of INT F0h: #UD, vector 06.
    check_stand_in(checks, output, vbe_answered=True, expected_faults=("06",))
    probe = lines_of(result, "AdapterControl.efi probe")
    checks.check("AdapterControl: INT F0 (invalid instruction) reported as failed" in probe,
                 "probe: an exception in real mode comes back as a failed Int86", probe)
    teletype = re.search(r"INT 10 AX=0E41 .*\n.*INT 15 AH=87 block moves during the call: (\d+)",
                         probe)
    checks.check(teletype is not None and int(teletype.group(1)) > 0,
                 "probe: teletype output in a VBE mode moves glyphs through INT 15h AH=87h",
                 teletype.group(0) if teletype else "no block moves reported")
    for step in ("disconnect from the firmware's drivers", "CheckPciRom", "InstallPciRom"):
        checks.check(f"AdapterControl: {step}: 0x0 (Success)" in probe, f"probe: {step} succeeds",
                     probe)
    answers = {r["ax"]: r["out_ax"] for r in int10_requests(probe)}
    for function in (0x4F00, 0x4F15, 0x4F01, 0x4F02):
        checks.check(answers.get(function) == 0x004F,
                     f"probe: the video BIOS answers {function:04X} with 004F",
                     f"answer {answers.get(function)}")
    check_screen(checks, result, "probe-text", TEXT_MODE_SCREEN, "text mode 3 after the probe")


def check_vbe(checks, result):
    output = result.output
    check_stand_in(checks, output, vbe_answered=True)
    take = lines_of(result, "AdapterControl.efi take")
    check_taken_by_legacy_video(checks, take)
    requests_by_function = requests_by_ax(take)
    info, edid = check_vbe_controller_and_edid(checks, take)
    infos = check_vbe_mode_information(checks, take, info, requests_by_function)
    gop_modes = check_vbe_mode_table(checks, take, infos, edid)
    check_vbe_first_mode_set(checks, infos, requests_by_function)
    check_vbe_child(checks, result, take)
    check_vbe_32bit_mode(checks, result, gop_modes)
    check_scrolled(checks, result, "vbe-before-scroll", "vbe-scrolled", (800, 600))
    check_release(checks, result, "vbe release", "vbe-text")
    check_vbe_second_start(checks, result, gop_modes)


def check_taken_by_legacy_video(checks, take):
    """The tool's take: the firmware's video driver lets go, LegacyVideo starts."""
    checks.check("AdapterControl: disconnect from the firmware's drivers: 0x0 (Success)" in take,
                 "the firmware's video driver lets the adapter go", take)
    checks.check("AdapterControl: connect to LegacyVideo: 0x0 (Success)" in take,
                 "LegacyVideo starts on the adapter", take)


def requests_by_ax(take):
    """{AX: [requests]} of the INT 10h requests in take, in order."""
    by_function = {}
    for request in int10_requests(take):
        by_function.setdefault(request["ax"], []).append(request)
    return by_function


def check_vbe_controller_and_edid(checks, take):
    """4F00 and 4F15 answered as the VBE path needs; returns their reports (or None)."""
    info = _CONTROLLER_INFO.search(take)
    checks.check(info is not None and info.group(1) == "VESA" and int(info.group(2), 16) >= 0x200,
                 "4F00: VESA signature, VBE 2.0 or later", info.group(0) if info else "no 4F00 answer")
    edid = next((report for report in _EDID_REPORT.finditer(take)
                 if report.group(1) == "valid" and report.group(2) == "valid"), None)
    checks.check(edid is not None, "4F15 answers with a valid EDID block")
    return info, edid


def check_vbe_mode_information(checks, take, info, by_function):
    """Every VBE-numbered list entry gets one mode-information request, all answered;
    returns the BIOS's mode information by mode number."""
    infos = mode_infos(take)
    mode_requests = by_function.get(0x4F01, [])
    if info is not None:
        checks.check(len(mode_requests) == int(info.group(5)),
                     "one 4F01 request per VBE-numbered mode of the list",
                     f"{len(mode_requests)} requests, {info.group(5)} VBE-numbered modes")
    checks.check(all(r["out_ax"] == 0x004F for r in mode_requests) and len(infos) == len(mode_requests),
                 "every 4F01 request answered with 004F")
    return infos


def check_vbe_mode_table(checks, take, infos, edid):
    """The graphics output modes against the table the driver should build; returns the
    reported modes."""
    # The table the driver should build: linear direct-colour 24/32-bit modes whose
    # resolution the monitor's established 60 Hz timings list, in list order.
    established = set()
    if edid is not None:
        timing_bytes = {0x23: int(edid.group(3), 16), 0x24: int(edid.group(4), 16)}
        established = {size for (offset, bit), size in ESTABLISHED_60HZ.items()
                       if timing_bytes[offset] >> bit & 1}
    expected = []
    for number, mode in infos.items():
        if (mode["attributes"] & 0x98) == 0x98 and mode["bpp"] in (24, 32) and mode["phys"] != 0 \
                and (mode["width"], mode["height"]) in established:
            bgr = mode["bpp"] == 32 and mode["masks"][:3] == [(8, 16), (8, 8), (8, 0)]
            expected.append((number, mode["width"], mode["height"], 1 if bgr else 2))
    gop_modes = [(int(m.group(3)), int(m.group(4)), int(m.group(5)))
                 for m in _GOP_MODE.finditer(take) if m.group(1) == "mode"]
    checks.check(gop_modes == [row[1:] for row in expected] and expected,
                 "graphics output modes: the BIOS's linear 24/32-bit modes at the EDID's resolutions",
                 f"reported {gop_modes}, expected {[row[1:] for row in expected]}")
    return gop_modes


def check_vbe_first_mode_set(checks, infos, by_function):
    """The first set-mode request goes to an 800x600 mode, with the linear frame buffer."""
    sets = by_function.get(0x4F02, [])
    first = sets[0] if sets else None
    first_mode = infos.get(first["bx"] & 0x1FF) if first else None
    checks.check(first is not None and first["bx"] & 0x4000 and first_mode is not None
                 and (first_mode["width"], first_mode["height"]) == (800, 600)
                 and first["out_ax"] == 0x004F,
                 "the driver sets an 800x600 linear mode first, answered 004F",
                 f"first 4F02 {first}")
    checks.check(all(r["out_ax"] == 0x004F for r in sets), "every 4F02 answered with 004F",
                 f"{sets}")


def check_vbe_child(checks, result, take):
    """The graphics child: its protocols, EDID, current mode, frame buffer and picture."""
    check_child_protocols(checks, take)
    checks.check("AdapterControl: child edid-discovered size=128" in take
                 and "AdapterControl: child edid-active size=128" in take,
                 "both EDID protocols carry the 128-byte block")
    summary = _GOP_SUMMARY.search(take)
    current = [m for m in _GOP_MODE.finditer(take) if m.group(1) == "current"]
    size = (int(current[0].group(3)), int(current[0].group(4))) if current else None
    checks.check(size == (800, 600), "the current graphics mode is 800x600", f"current {size}")
    checks.check(summary is not None and int(summary.group(3), 16) != 0
                 and int(summary.group(4), 16) == 0x1000000,
                 "frame buffer at the BIOS's PhysBasePtr, 16 MiB of video memory",
                 summary.group(0) if summary else "no summary")
    check_screen(checks, result, "vbe-graphics", size or (800, 600),
                 "the current graphics output mode")


def check_vbe_32bit_mode(checks, result, gop_modes):
    """The console goes on drawing through the 32-bit mode of the same resolution."""
    checks.check(BGR32_800X600 < len(gop_modes) and gop_modes[BGR32_800X600] == (800, 600, 1),
                 f"mode {BGR32_800X600} is 800x600 with 32-bit blue-green-red pixels",
                 f"modes {gop_modes}")
    setmode = lines_of(result, f"AdapterControl.efi setmode {BGR32_800X600}")
    checks.check("AdapterControl: SetMode: 0x0 (Success)" in setmode, "SetMode of the 32-bit mode",
                 setmode)
    set_requests = int10_requests(setmode)
    checks.check([(r["ax"], r["bx"], r["out_ax"]) for r in set_requests] == [(0x4F02, 0x4143, 0x004F)],
                 "that SetMode is one 4F02 with BX 4143, answered 004F", f"{set_requests}")
    checks.check(f"AdapterControl: child gop current {BGR32_800X600}: 800x600 format=1" in setmode,
                 "the 32-bit mode is current afterwards", setmode)
    check_screen(checks, result, "vbe-graphics-32bpp", (800, 600), "the 32-bit mode")


def check_vbe_second_start(checks, result, gop_modes):
    """Start again on the same adapter: the ROM stays installed, the same table comes back."""
    takes = firmware_checks.outputs_of(result, "AdapterControl.efi take")
    releases = firmware_checks.outputs_of(result, "AdapterControl.efi release")
    again = "\n".join(takes[1]) if len(takes) > 1 else ""
    checks.check("AdapterControl: connect to LegacyVideo: 0x0 (Success)" in again,
                 "second start on the adapter succeeds", again)
    checks.check("InstallPciRom 0000:00:01.0: already installed" in again,
                 "second start finds the option ROM installed", again)
    modes_again = [(int(m.group(3)), int(m.group(4)), int(m.group(5)))
                   for m in _GOP_MODE.finditer(again) if m.group(1) == "mode"]
    checks.check(modes_again == gop_modes, "second start builds the same mode table",
                 f"{modes_again} against {gop_modes}")
    checks.check(len(releases) > 1 and any("disconnect from LegacyVideo: 0x0 (Success)" in line
                                           for line in releases[1]),
                 "second stop succeeds", f"{releases[1:]}")


def check_planar(checks, result):
    output = result.output
    check_stand_in(checks, output, vbe_answered=False)
    take = lines_of(result, "AdapterControl.efi take")
    checks.check("AdapterControl: connect to LegacyVideo: 0x0 (Success)" in take,
                 "LegacyVideo starts on the adapter", take)
    requests = int10_requests(take)
    vbe = [r for r in requests if r["ax"] >> 8 == 0x4F]
    checks.check(vbe and all(r["out_ax"] is None for r in vbe),
                 "every VBE request was left unanswered", f"{vbe}")
    checks.check(any(r["ax"] == 0x0012 for r in requests),
                 "the fallback sets VGA mode 12h", f"{requests}")
    check_child_protocols(checks, take)
    checks.check("AdapterControl: child edid-discovered size=0" in take
                 and "AdapterControl: child edid-active size=0" in take,
                 "without VBE both EDID protocols are empty")
    summary = _GOP_SUMMARY.search(take)
    checks.check(summary is not None and summary.groups() == ("1", "0", "0xA0000", "0x0"),
                 "one planar mode, frame buffer 0xA0000, size 0",
                 summary.group(0) if summary else "no summary")
    current = [m.groups()[2:] for m in _GOP_MODE.finditer(take) if m.group(1) == "current"]
    checks.check(current == [("640", "480", "3", "1280")],
                 "current mode 640x480, PixelBltOnly, 1280 pixels per line", f"{current}")
    check_screen(checks, result, "planar-graphics", (640, 480), "VGA mode 12h")
    check_release(checks, result, "planar release", "planar-text")


def check_planar_scroll(checks, result):
    """The console scrolls the planar screen through an aligned screen-to-screen Blt."""
    check_stand_in(checks, result.output, vbe_answered=False)
    check_screen(checks, result, "planar-graphics", (640, 480), "VGA mode 12h")
    check_scrolled(checks, result, "planar-before-scroll", "planar-scrolled", (640, 480))


# ---- Expectations from the BIOS's own answers, through the driver's rules -------------

# Established timings, bit 0 of byte 0x23 first, then byte 0x24, then bit 7 of 0x25.
ESTABLISHED_TIMINGS = [
    (800, 600, 60), (800, 600, 56), (640, 480, 75), (640, 480, 72), (640, 480, 67),
    (640, 480, 60), (720, 400, 88), (720, 400, 70), (1280, 1024, 75), (1024, 768, 75),
    (1024, 768, 70), (1024, 768, 60), (1024, 768, 87), (832, 624, 75), (800, 600, 75),
    (800, 600, 72), (1152, 870, 75)]
# What a monitor without EDID is taken to show; every VBE mode counts as 60 Hz.
NO_EDID_SIZES = {(1024, 768), (800, 600), (640, 480)}
VBE_REFRESH = 60
_CONTROLLER_INFO = serial_lines.CONTROLLER_INFO
_EDID_REPORT = serial_lines.EDID_REPORT
_ROM_INIT = serial_lines.ROM_INIT
_PATTERN = serial_lines.PATTERN
# The processor the pattern tests expect (--expect-ssse3): the driver's 24-bit rows take
# its byte shuffle on a processor with SSSE3, the field-by-field path on one without.
EXPECTED_SSSE3 = None
# An adapter whose BIOS shows every mode at the top left of one display that a mode set
# does not resize (--fixed-display; measured on bochs-display's VBE-only BIOS: all its
# modes share one line length, that of the EDID's preferred width): the screen is the
# EDID's preferred size, the mode's picture its top left, the rest whatever was there.
FIXED_DISPLAY = False


def screen_size(output, mode_size, fixed_display):
    """The size of the screen on which a mode of mode_size is shown: the mode's own; on a
    fixed display the EDID's preferred size as the BIOS reports it (None if it does not)."""
    if not fixed_display:
        return tuple(mode_size)
    preferred = next((report for report in _EDID_REPORT.finditer(output)
                      if report.group(1) == "valid"), None)
    return (int(preferred.group(7)), int(preferred.group(8))) if preferred else None


def edid_timings(take):
    """The (width, height, refresh) timings of the BIOS's EDID answer, or None when the
    driver has no EDID: 4F15 failed or unanswered, the block lacks the header, fails its
    checksum or names no timing."""
    ddc = [r for r in int10_requests(take) if r["ax"] == 0x4F15]
    if not ddc or ddc[0]["out_ax"] != 0x004F:
        return None
    report = _EDID_REPORT.search(take)
    if report is None or report.group(1) != "valid" or report.group(2) != "valid":
        return None
    established = (int(report.group(3), 16) | int(report.group(4), 16) << 8
                   | (int(report.group(5), 16) >> 7) << 16)
    timings = {row for bit, row in enumerate(ESTABLISHED_TIMINGS) if established >> bit & 1}
    if not established:
        for word in report.group(6).split():
            first, second = int(word, 16) & 0xFF, int(word, 16) >> 8
            if first == 1 or second == 1:
                continue
            width = (first + 31) * 8
            height = [width // 16 * 10, width // 4 * 3, width // 5 * 4, width // 16 * 9][second >> 6]
            timings.add((width, height, (second & 0x3F) + 60))
    return timings or None


def pixel_format(mode, masks):
    red, green, blue = masks[:3]
    if mode["bpp"] == 32 and red[0] == green[0] == blue[0] == 8:
        if red[1] == 0 and green[1] == 8:
            return 0
        if blue[1] == 0 and green[1] == 8:
            return 1
    return 2


def expected_vbe(take):
    """What the driver should build of the BIOS's answers during `take`."""
    info = _CONTROLLER_INFO.search(take)
    if info is None:
        return None
    # The linear-mode fields (line length, colour fields) exist from VBE 3.0; before it
    # the BIOS's BytesPerScanLine and direct-colour fields describe the linear modes.
    version = int(info.group(2), 16)
    linear_fields = version >= 0x300
    timings = edid_timings(take)
    table = []
    for number, mode in mode_infos(take).items():
        line = mode["linear_bytes_per_line"] if linear_fields else mode["bytes_per_line"]
        masks = mode["masks"] if linear_fields else mode["direct_masks"]
        if (mode["attributes"] & 0x98) != 0x98 or mode["bpp"] not in (24, 32) or not mode["phys"] \
                or line < mode["width"] * mode["bpp"] // 8:
            continue
        size = (mode["width"], mode["height"])
        if (size not in NO_EDID_SIZES) if timings is None else ((*size, VBE_REFRESH) not in timings):
            continue
        table.append({"number": number, "width": mode["width"], "height": mode["height"],
                      "bpp": mode["bpp"], "format": pixel_format(mode, masks), "phys": mode["phys"],
                      "pixels_per_line": line * 8 // mode["bpp"], "bytes_per_line": line,
                      "masks": masks})
    preferred = [i for i, m in enumerate(table) if (m["width"], m["height"]) == (800, 600)]
    return {"version": version, "total_memory": int(info.group(3), 16) * 65536,
            "vbe_numbered": int(info.group(5)), "edid": timings is not None, "table": table,
            "first": preferred[-1] if preferred else 0}


def expected_child_path(output):
    init = _ROM_INIT.search(output)
    if init is None:
        return None
    bdf = int(init.group(1), 16)
    return f"/PciRoot(0x0)/Pci({(bdf >> 3) & 0x1F:#x},{bdf & 7:#x})/AcpiAdr(0x80010100)"


def mode_of_depth(table, depth):
    """Index of the mode the pattern subcommand should pick: 800x600 of that depth, else
    the first of that depth; None when the adapter offers none."""
    fits = [i for i, m in enumerate(table) if m["bpp"] == depth]
    exact = [i for i in fits if (table[i]["width"], table[i]["height"]) == (800, 600)]
    return exact[0] if exact else (fits[0] if fits else None)


def check_pattern(checks, result, depth, expected_mode, size, planar, figures):
    runs = firmware_checks.outputs_of(result, f"AdapterControl.efi pattern {depth}")
    output = "\n".join(runs[0]) if runs else ""
    report = _PATTERN.search(output)
    if not checks.check(report is not None, f"pattern {depth}: drawn and read back", output):
        return
    mode, width, height = int(report.group(1)), int(report.group(2)), int(report.group(3))
    checks.check(mode == expected_mode and (width, height) == tuple(size),
                 f"pattern {depth}: drawn in mode {expected_mode} ({size[0]}x{size[1]})",
                 f"mode {mode} {width}x{height}")
    checks.check(report.group(7) == "0x0" and int(report.group(5)) == 0
                 and int(report.group(6)) == width * height,
                 f"pattern {depth}: every pixel read back as written", report.group(0))
    if EXPECTED_SSSE3 is not None:
        checks.check(report.group(8) == EXPECTED_SSSE3,
                     f"pattern {depth}: drawn on a processor {'with' if EXPECTED_SSSE3 == '1' else 'without'}"
                     " SSSE3", report.group(0))
    path = result.screendumps.get(f"pattern-{depth}")
    if not checks.check(path is not None and os.path.exists(path), f"pattern {depth}: screendump taken"):
        return
    dump_width, dump_height, pixels = screens.read_ppm(path)
    screen = screen_size(result.output, (width, height), FIXED_DISPLAY)
    if not checks.check(screen is not None and (dump_width, dump_height) == screen,
                        f"pattern {depth}: screendump is {screen}, the mode {width}x{height} at its top left",
                        f"{dump_width}x{dump_height}"):
        return
    differing, first = pattern_model.differing_pixels(
        pattern_model.expected_screen(width, height, planar), width, height,
        screens.top_left(dump_width, pixels, (width, height)))
    figures[f"pattern-{depth}"] = differing
    print(f"[pattern] {depth} bpp mode {mode} {width}x{height}: {differing} differing pixels on screen, "
          f"read-back {report.group(5)}")
    checks.check(differing == 0, f"pattern {depth}: the screen shows exactly the computed picture",
                 f"{differing} pixels differ, first (position, screen, expected): {first}")


def glyph_cells(result, name, row):
    """Pixels of text row `row` (16 lines of 720) of a text-mode screendump, or None."""
    path = result.screendumps.get(name)
    if not path or not os.path.exists(path):
        return None
    width, height, pixels = screens.read_ppm(path)
    if (width, height) != TEXT_MODE_SCREEN:
        return None
    stride = width * 3
    return pixels[row * 16 * stride:(row + 1) * 16 * stride]


def check_adapter(checks, result):
    output = result.output
    check_stand_in(checks, output, vbe_answered=True)
    take = lines_of(result, "AdapterControl.efi take")
    check_adapter_taken(checks, take)
    expected = expected_vbe(take)
    if not checks.check(expected is not None, "4F00 answered with the controller information"):
        return
    table = check_adapter_mode_table(checks, take, expected)
    first = check_adapter_first_mode(checks, take, expected, table)
    check_adapter_child(checks, output, take, expected)
    figures = check_adapter_patterns(checks, result, table)
    if FIXED_DISPLAY:
        check_release(checks, result, "release", "released-text", text_screen=False)
        check_release_without_text(checks, result)
    else:
        check_release(checks, result, "release", "released-text")
        check_text_like_bios(checks, result)
    state = check_adapter_nothing_else(checks, result)
    print(f"[adapter] attributes with LegacyVideo started: {state and state[1]}")
    print(f"[adapter] VBE {expected['version'] >> 8}.{expected['version'] & 0xFF:x} "
          f"({'linear' if expected['version'] >= 0x300 else 'direct-colour'} fields) modes {[(hex(m['number']), m['width'], m['height'], m['bpp']) for m in table]} "
          f"first {first and hex(first['number'])} frame-buffer {first and hex(first['phys'])} "
          f"size {expected['total_memory']:#x} "
          f"edid {expected['edid']} pattern {figures}")


def check_adapter_taken(checks, take):
    """LegacyVideo starts on the adapter, manages it and has one graphics child."""
    checks.check("AdapterControl: connect to LegacyVideo: 0x0 (Success)" in take,
                 "LegacyVideo starts on the adapter", take)
    checks.check("AdapterControl: controller managed by LegacyVideo: yes" in take
                 and "AdapterControl: graphics children=1" in take,
                 "LegacyVideo manages the controller and has one graphics child", take)


def check_adapter_mode_table(checks, take, expected):
    """The VBE version, one 4F01 per VBE-numbered mode, and the graphics output modes as
    the driver's rules make them of the BIOS's answers; returns the expected table."""
    checks.check(expected["version"] >= 0x200, "VBE 2.0 or later (the linear frame buffer)",
                 f"version {expected['version']:#06x}")
    table = expected["table"]
    checks.check(table, "the BIOS offers modes the driver keeps")
    mode_requests = [r for r in int10_requests(take) if r["ax"] == 0x4F01]
    checks.check(len(mode_requests) == expected["vbe_numbered"],
                 "one 4F01 request per VBE-numbered mode of the list",
                 f"{len(mode_requests)} requests, {expected['vbe_numbered']} VBE-numbered modes")
    gop_modes = [(int(m.group(3)), int(m.group(4)), int(m.group(5)), int(m.group(6)))
                 for m in _GOP_MODE.finditer(take) if m.group(1) == "mode"]
    want = [(m["width"], m["height"], m["format"], m["pixels_per_line"]) for m in table]
    checks.check(gop_modes == want, "graphics output modes: the BIOS's usable modes through the "
                 "EDID rule (or the no-EDID sizes)", f"reported {gop_modes}, expected {want}")
    return table


def check_adapter_first_mode(checks, take, expected, table):
    """The first mode set, the current mode and the frame buffer; returns the first mode."""
    sets = [r for r in int10_requests(take) if r["ax"] == 0x4F02]
    first = table[expected["first"]] if table else None
    checks.check(first is not None and sets and sets[0]["bx"] == 0x4000 | first["number"]
                 and sets[0]["out_ax"] == 0x004F,
                 "the first mode set is the last 800x600 of the table (else the first), linear",
                 f"first 4F02 {sets[:1]}, expected mode {first and hex(first['number'])}")
    # The firmware's console may switch to a mode of the same size of its own choosing.
    current = [(int(m.group(3)), int(m.group(4))) for m in _GOP_MODE.finditer(take)
               if m.group(1) == "current"]
    checks.check(first is not None and current == [(first["width"], first["height"])],
                 "the current mode has the first mode's size", f"current {current}")
    summary = _GOP_SUMMARY.search(take)
    checks.check(summary is not None and first is not None
                 and int(summary.group(1)) == len(table)
                 and int(summary.group(3), 16) == first["phys"]
                 and int(summary.group(4), 16) == expected["total_memory"],
                 f"frame buffer at the mode's PhysBasePtr, size the whole video memory "
                 f"({expected['total_memory']:#x})", summary.group(0) if summary else "no summary")
    return first


def check_adapter_child(checks, output, take, expected):
    """The child's device path and its EDID protocols."""
    path = serial_lines.CHILD_PATH.search(take)
    want_path = expected_child_path(output)
    checks.check(path is not None and path.group(1) == want_path,
                 "child device path: the ROM's bus/device/function and the display node",
                 f"{path and path.group(1)} against {want_path}")
    edid_size = 128 if expected["edid"] else 0
    checks.check(f"AdapterControl: child edid-discovered size={edid_size}" in take
                 and f"AdapterControl: child edid-active size={edid_size}" in take,
                 f"both EDID protocols carry {edid_size} bytes")


def check_adapter_patterns(checks, result, table):
    """The pixel pattern in each direct-colour depth the adapter offers (or no pattern
    where it offers none); returns the pattern figures."""
    figures = {}
    for depth in (24, 32):
        index = mode_of_depth(table, depth)
        if index is None:
            runs = firmware_checks.outputs_of(result, f"AdapterControl.efi pattern {depth}")
            checks.check(runs and any(f"no mode of depth {depth}" in line for line in runs[0]),
                         f"pattern {depth}: the adapter offers no such mode and none is drawn")
            continue
        check_pattern(checks, result, depth, index, (table[index]["width"], table[index]["height"]),
                      False, figures)
    return figures


def check_adapter_nothing_else(checks, result):
    """With VBE working the class rules leave nothing else to try: no planar mode (mode
    12h never asked for), no mini port (a graphics child instead, checked above); returns
    the adapter's state as the tool reports it."""
    checks.check(not any(r["ax"] in (0x0012, 0x0092) for r in int10_requests(result.output)),
                 "no planar mode: mode 12h never asked for")
    state = adapter_state(lines_of(result, "AdapterControl.efi adapters"))
    checks.check(state is not None and state[2:] == ("yes", "1", "0", "no", "no"),
                 "no mini port: LegacyVideo manages the adapter with one child, no mini port and "
                 "no text output on the controller", f"adapters: {state}")
    return state


def check_text_like_bios(checks, result):
    """The line release writes, in the text mode release left, against the same line
    after the BIOS's own mode 3 set with its own font."""
    released, bios = glyph_cells(result, "released-text", 0), glyph_cells(result, "bios-text", 0)
    checks.check(released is not None and bios is not None and released == bios
                 and screens.colour_count(released) >= 2,
                 "the line written after release looks exactly as with the BIOS's own mode 3 "
                 "and font")


def check_release_without_text(checks, result):
    """A fixed display has no text buffer: after release the screen is what the BIOS's
    own mode 3 leaves (its text mode drawn by the BIOS into the frame, here cleared), the
    line written to the text buffer nowhere, exactly as after the BIOS's own mode 3."""
    released, bios = screen_of(result, "released-text"), screen_of(result, "bios-text")
    screen = screen_size(result.output, (0, 0), FIXED_DISPLAY)
    checks.check(released is not None and bios is not None and released[:2] == screen == bios[:2],
                 f"release: the display stays {screen}", f"released {released}, BIOS's mode 3 {bios}")
    paths = [result.screendumps.get(name) for name in ("released-text", "bios-text")]
    if all(path and os.path.exists(path) for path in paths):
        (_, _, after_release), (_, _, after_bios) = (screens.read_ppm(path) for path in paths)
        checks.check(after_release == after_bios and screens.colour_count(after_release) == 1,
                     "release: the screen is exactly what the BIOS's own mode 3 leaves, one colour "
                     "(no text buffer shows the line)",
                     f"{screens.colour_count(after_release)} colour(s), same as the BIOS's: "
                     f"{after_release == after_bios}")
    mode3 = [r for r in int10_requests(lines_of(result, "AdapterControl.efi release")) if r["ax"] == 0x0003]
    print(f"[adapter] release on a fixed display: mode 3 answered AX={mode3[0]['out_ax']:04X}"
          if mode3 and mode3[0]["out_ax"] is not None
          else "[adapter] release on a fixed display: mode 3 unanswered")


def check_adapter_planar(checks, result):
    check_stand_in(checks, result.output, vbe_answered=False)
    take = lines_of(result, "AdapterControl.efi take")
    checks.check("AdapterControl: connect to LegacyVideo: 0x0 (Success)" in take,
                 "LegacyVideo starts on the adapter", take)
    summary = _GOP_SUMMARY.search(take)
    checks.check(summary is not None and summary.groups() == ("1", "0", "0xA0000", "0x0"),
                 "one planar mode, frame buffer 0xA0000, size 0",
                 summary.group(0) if summary else "no summary")
    checks.check("AdapterControl: child edid-discovered size=0" in take
                 and "AdapterControl: child edid-active size=0" in take,
                 "without VBE both EDID protocols are empty")
    figures = {}
    check_pattern(checks, result, 4, 0, (640, 480), True, figures)
    check_release(checks, result, "release", "released-text")
    print(f"[adapter-planar] pattern {figures}")


def check_noddc(checks, result):
    output = result.output
    check_stand_in(checks, output, vbe_answered=True)
    checks.check("LegacyBiosStandIn: 4F15 (VBE/DDC) left unanswered (noddc)" in output,
                 "the stand-in's DDC switch is on")
    take = lines_of(result, "AdapterControl.efi take")
    ddc = [r for r in int10_requests(take) if r["ax"] == 0x4F15]
    checks.check(len(ddc) == 1 and ddc[0]["out_ax"] is None, "4F15 asked once, left unanswered",
                 f"{ddc}")
    expected = expected_vbe(take)
    if not checks.check(expected is not None and not expected["edid"], "no EDID for the driver"):
        return
    gop_modes = [(int(m.group(3)), int(m.group(4)), int(m.group(5)))
                 for m in _GOP_MODE.finditer(take) if m.group(1) == "mode"]
    want = [(m["width"], m["height"], m["format"]) for m in expected["table"]]
    checks.check(gop_modes == want and {m[:2] for m in want} == NO_EDID_SIZES,
                 "the table holds the no-EDID sizes 640x480, 800x600 and 1024x768",
                 f"reported {gop_modes}, expected {want}")
    checks.check("AdapterControl: child edid-discovered size=0" in take
                 and "AdapterControl: child edid-active size=0" in take,
                 "both EDID protocols are empty")
    current = [m.groups()[2:4] for m in _GOP_MODE.finditer(take) if m.group(1) == "current"]
    checks.check(current == [("800", "600")], "800x600 is set first", f"{current}")


def check_foreign_child(checks, result):
    take = lines_of(result, "AdapterControl.efi take")
    checks.check("AdapterControl: controller managed by LegacyVideo: no" in take,
                 "LegacyVideo does not manage a controller without an option ROM", take)
    checks.check("AdapterControl: graphics children=0" in take
                 and "AdapterControl: other drivers' graphics children=1" in take,
                 "the firmware's own child is counted, not reported as LegacyVideo's", take)
    checks.check("AdapterControl: child path=" not in take, "no child reported as LegacyVideo's",
                 take)


_ADAPTER = serial_lines.ADAPTER
SILENT = "left unanswered (the BIOS answers nothing)"
EXPECT_SCREEN_KEPT = False


def adapter_state(text):
    match = _ADAPTER.search(text)
    return match.groups() if match else None


def check_unanswered_start(checks, text, step):
    """The requests of one Start on a BIOS answering nothing: VBE, mode 12h and the mode
    query, every one left unanswered."""
    requests = int10_requests(text)
    unanswered = [r["ax"] for r in requests if r["out_ax"] is None]
    checks.check(requests and len(unanswered) == len(requests)
                 and {0x4F00, 0x0012, 0x0F00} <= set(unanswered),
                 f"{step}: LegacyVideo asks for VBE (4F00), mode 12h (0012) and the current mode "
                 "(0F00), and every request comes back as sent",
                 " ".join(f"{r['ax']:04X}->{'-' if r['out_ax'] is None else format(r['out_ax'], '04X')}"
                          for r in requests))
    checks.check(text.count(SILENT) == len(requests), f"{step}: the stand-in logs each as unanswered",
                 text)


def check_silent(checks, result):
    check_silent_switch(checks, result.output)
    before = adapter_state(lines_of(result, "AdapterControl.efi adapters"))
    check_silent_start(checks, lines_of(result, "AdapterControl.efi start"))
    first = check_silent_screens(checks, result)
    states = check_silent_left_nothing(checks, result)
    check_silent_reconnect(checks, result, before, states, first)


def check_silent_switch(checks, output):
    """The stand-in's noanswer switch: reported at load, the ROM's initialisation still
    succeeds, the switch takes effect once."""
    checks.check("LegacyBiosStandIn: INT 10 left unanswered once a ROM's initialisation has "
                 "succeeded (noanswer)" in output, "the stand-in reports the switch at load")
    init = _ROM_INIT.search(output)
    checks.check(init is not None and init.group(2) == "C000",
                 "the ROM's initialisation hooks INT 10h into C000 (the install succeeds)",
                 init.group(0) if init else "no InstallPciRom report")
    took_effect = serial_lines.NOANSWER_TAKES_EFFECT.findall(output)
    checks.check(len(took_effect) == 1, "the switch taking effect is logged once", f"{took_effect}")


def check_silent_start(checks, start):
    """LegacyVideo's Start, called alone, fails with EFI_DEVICE_ERROR and leaves the
    controller as it found it."""
    checks.check("AdapterControl: disconnect from the firmware's drivers: 0x0 (Success)" in start
                 and "AdapterControl: LegacyVideo Supported: 0x0 (Success)" in start,
                 "the firmware's driver lets go and LegacyVideo's Supported accepts the adapter",
                 start)
    checks.check("AdapterControl: LegacyVideo Start: 0x8000000000000007 (Device Error)" in start,
                 "LegacyVideo's Start fails with EFI_DEVICE_ERROR", start)
    check_unanswered_start(checks, start, "Start")
    check_failed_start_left_nothing(checks, start)


def check_failed_start_left_nothing(checks, start):
    """After a failed Start (`AdapterControl.efi start`): the attributes as Start found
    them, and nothing of LegacyVideo's on the controller."""
    attributes = serial_lines.START_ATTRIBUTES.search(start)
    checks.check(attributes is not None and attributes.group(1) == attributes.group(2),
                 "the attributes after the failed Start are those it found",
                 attributes.group(0) if attributes else start)
    checks.check("AdapterControl: LegacyVideo opens on the controller: none, mini port no, "
                 "text output no" in start
                 and "AdapterControl: controller managed by LegacyVideo: no" in start
                 and "AdapterControl: graphics children=0" in start
                 and "other drivers' graphics children" not in start,
                 "nothing of LegacyVideo's is left on the controller: no open, no mini port, no "
                 "text output, no graphics output", start)


def check_silent_screens(checks, result):
    """The screen after the failed Start is the one the ROM's initialisation left;
    returns the screen before the Start."""
    first, initialised, second = (
        screens.read_ppm(result.screendumps[name]) if os.path.exists(result.screendumps.get(name, ""))
        else None for name in ("before-start", "rom-initialised", "after-start"))
    checks.check(first is not None and screens.colour_count(first[2]) > 1,
                 "before the Start the screen shows the shell's lines")
    checks.check(initialised is not None and initialised == second,
                 "the screen after the failed Start equals, pixel for pixel, the screen as the "
                 "ROM's initialisation left it (before LegacyVideo's first request)",
                 f"{initialised[:2] if initialised else None} / {second[:2] if second else None}")
    # Whether the ROM's initialisation itself changed the picture depends on the adapter's
    # video BIOS (measured: the std VGA's leaves it, cirrus's reprograms the display).
    print(f"[{checks.test_name}] the ROM's initialisation "
          f"{'left the screen as it was' if first == initialised else 'changed the screen'}")
    if EXPECT_SCREEN_KEPT:
        checks.check(first is not None and first == second,
                     "the screen after the failed Start equals, pixel for pixel, the screen "
                     "before it")
    return first


def check_silent_left_nothing(checks, result):
    """After the failed Start LegacyVideo manages nothing, in the tool's report and in the
    shell's drivers; returns the adapter's states from the tool's three reports."""
    runs = firmware_checks.outputs_of(result, "AdapterControl.efi adapters")
    states = [adapter_state("\n".join(run)) for run in runs]
    checks.check(len(states) == 3 and states[1] is not None
                 and states[1][2:] == ("no", "0", "0", "no", "no"),
                 "after the failed Start: LegacyVideo manages nothing, no graphics output, mini port "
                 "or text output on the adapter", f"{states}")
    drivers = "\n".join(firmware_checks.outputs_of(result, "drivers")[0]
                        if firmware_checks.outputs_of(result, "drivers") else [])
    own = [line for line in drivers.split("\n") if "LegacyVideo" in line]
    checks.check(len(own) == 2 and all(re.match(r"\w+ 0000\w{4} \? - - +- +- ", line) for line in own),
                 "the shell's drivers lists both of LegacyVideo's bindings managing nothing",
                 "\n".join(own) or drivers)
    return states


def check_silent_reconnect(checks, result, before, states, first):
    """connect -r: the ROM found installed, LegacyVideo's Start fails the same way, the
    firmware's own driver has the adapter again as at boot."""
    reconnect = lines_of(result, "connect -r")
    checks.check("InstallPciRom 0000:" in reconnect and ": already installed" in reconnect,
                 "connect -r: the stand-in finds the ROM installed", reconnect)
    check_unanswered_start(checks, reconnect, "connect -r")
    checks.check(len(states) == 3 and states[2] is not None and before is not None
                 and states[2][1:] == before[1:] and states[2][2:] == ("no", "0", "1", "no", "no"),
                 "after connect -r the firmware's own driver has the adapter again, with the "
                 "attributes and the one graphics child it had at boot",
                 f"boot {before}, after connect -r {states[2] if len(states) == 3 else None}")
    reconnected = screen_of(result, "silent-reconnected")
    checks.check(reconnected is not None and first is not None
                 and reconnected[:2] == first[:2] and reconnected[2] > 1,
                 "the shell draws on the adapter through the firmware's driver again, at the size "
                 "it had at boot", f"{reconnected} / {first[:2] if first else None}")


def check_novbe_no_text(checks, result):
    """VBE unanswered on an adapter without VGA text (bochs-display): LegacyVideo's
    Start asks for the mini port's text mode last and fails when the adapter does not
    show text, leaving nothing; connect -r the same, and the firmware's own driver has
    the adapter again, the shell drawn at the size it had before."""
    checks.check("VBE requests left unanswered (novbe)" in result.output,
                 "the stand-in reports the novbe switch at load")
    before = adapter_state(lines_of(result, "AdapterControl.efi adapters"))
    start = lines_of(result, "AdapterControl.efi start")
    checks.check("AdapterControl: LegacyVideo Supported: 0x0 (Success)" in start
                 and "AdapterControl: LegacyVideo Start: 0x8000000000000007 (Device Error)" in start,
                 "LegacyVideo's Supported accepts the adapter and its Start fails with "
                 "EFI_DEVICE_ERROR", start)
    reconnect = lines_of(result, "connect -r")
    for step, text in (("Start", start), ("connect -r", reconnect)):
        requests = int10_requests(text)
        checks.check(requests and requests[0]["ax"] == 0x4F00 and requests[0]["out_ax"] is None
                     and requests[-1]["ax"] == 0x0083,
                     f"{step}: VBE goes unanswered, and the last request is the text mode (0083) "
                     "that the adapter does not show", " ".join(f"{r['ax']:04X}" for r in requests))
    check_failed_start_left_nothing(checks, start)
    runs = firmware_checks.outputs_of(result, "AdapterControl.efi adapters")
    states = [adapter_state("\n".join(run)) for run in runs]
    checks.check(len(states) == 3 and before is not None and None not in states
                 and states[1][2:] == ("no", "0", "0", "no", "no")
                 and states[2][1:] == before[1:] and states[2][2:] == ("no", "0", "1", "no", "no"),
                 "after the failed Start nothing is on the adapter; after connect -r the "
                 "firmware's own driver has it again, with the attributes and the one graphics "
                 "child it had at boot", f"{states}")
    first = screen_of(result, "before-start")
    reconnected = screen_of(result, "novbe-reconnected")
    checks.check(first is not None and reconnected is not None
                 and reconnected[:2] == first[:2] and reconnected[2] > 1,
                 "the shell draws on the adapter through the firmware's driver again, at the size "
                 "it had at boot", f"{reconnected} / {first}")


def check_beside_vga(checks, result):
    """The video-device policy with two display controllers that each have a video BIOS,
    only one of them VGA compatible: the non-VGA one is refused (it is not the lone display
    controller with a video BIOS, or the VGA one holds the VGA attributes), the VGA one
    gets its ROM run, LegacyVideo drives it alone and the firmware's driver keeps the
    other."""
    output = result.output
    installs = serial_lines.INSTALL_PCI_ROM.findall(output)
    lower = [verdict for where, verdict in installs if where == "0000:00:02.0"]
    checks.check(lower and all(verdict.startswith(" refused: it does not hold the VGA memory and I/O "
                                                  "attributes") for verdict in lower),
                 "bochs-display's ROM refused: it does not hold the VGA attributes and is not the "
                 "only display controller with a video BIOS", f"{lower}")
    init = _ROM_INIT.search(output)
    checks.check(init is not None and init.group(1) == "0018",
                 "the std VGA's ROM runs (AX = 00:03.0)", init.group(0) if init else "no ROM run")
    adapters = lines_of(result, "AdapterControl.efi adapters")
    states = {match.group(1): match.groups() for match in _ADAPTER.finditer(adapters)}
    bochs, vga = states.get("00:02.0"), states.get("00:03.0")
    checks.check(vga is not None and vga[2:] == ("yes", "1", "0", "no", "no"),
                 "LegacyVideo drives the std VGA with one child", f"{vga}")
    checks.check(bochs is not None and bochs[2:] == ("no", "0", "1", "no", "no"),
                 "bochs-display stays with the firmware's driver (one child of another driver)",
                 f"{bochs}")
    for where, verdict in installs:
        print(f"[beside-vga] InstallPciRom {where}{verdict}")


CHECKS = {"probe": check_probe, "vbe": check_vbe, "planar": check_planar,
          "planar-scroll": check_planar_scroll, "adapter": check_adapter,
          "adapter-planar": check_adapter_planar, "noddc": check_noddc,
          "foreign-child": check_foreign_child, "silent": check_silent,
          "beside-vga": check_beside_vga, "novbe-no-text": check_novbe_no_text}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", required=True, help="directory holding the built .efi files")
    parser.add_argument("--case", choices=sorted(SCRIPTS), required=True)
    parser.add_argument("--device", help="QEMU display device, e.g. cirrus-vga or VGA,edid=off "
                        "(default: the std VGA)")
    parser.add_argument("--cpu", help="QEMU processor model (default: QEMU's own, qemu64, without "
                        "SSSE3)")
    parser.add_argument("--expect-ssse3", choices=("0", "1"),
                        help="the pattern must be drawn on a processor without (0) or with (1) SSSE3")
    parser.add_argument("--screen-kept", action="store_true",
                        help="silent: the adapter's ROM initialisation leaves the picture, so the "
                        "screen after the failed Start must equal the screen before it")
    parser.add_argument("--fixed-display", action="store_true",
                        help="adapter: the BIOS shows every mode at the top left of one display "
                        "of the EDID's preferred size and has no text buffer (bochs-display)")
    parser.add_argument("--timeout", type=float, default=90.0)
    parser.add_argument("--png-dir", help="also write each screendump here as <name>.png")
    parser.add_argument("--verbose", action="store_true", help="copy the console to stdout live")
    args = parser.parse_args()
    global EXPECTED_SSSE3
    EXPECTED_SSSE3 = args.expect_ssse3
    global EXPECT_SCREEN_KEPT
    EXPECT_SCREEN_KEPT = args.screen_kept
    global FIXED_DISPLAY
    FIXED_DISPLAY = args.fixed_display

    # A video BIOS other than the adapter's own comes from a package (romfile=PATH).
    rom = re.search(r"romfile=([^,]+)", args.device or "")
    if rom and not os.path.exists(rom.group(1)):
        return qemu_harness.skip_exit_code(f"missing video BIOS {rom.group(1)}")
    images = [os.path.join(args.images, name) for name in IMAGES[args.case]]
    shots = tempfile.mkdtemp(prefix=f"qemu-video-bios-{args.case}-")
    result = firmware_checks.run_or_skip(images, SCRIPTS[args.case], end_marker=END,
                                         timeout=args.timeout, screendump_dir=shots,
                                         echo=sys.stdout if args.verbose else None,
                                         display_device=BESIDE_VGA_DEVICES
                                         if args.case == "beside-vga" else args.device,
                                         extra_args=("-cpu", args.cpu) if args.cpu else ())
    checks = firmware_checks.Checks(f"qemu_video_bios_{args.case}"
                                    + (f" ({args.device})" if args.device else "")
                                    + (f" (cpu {args.cpu})" if args.cpu else ""))
    checks.check(result.finished, "end marker printed",
                 "the shell did not reach the end of startup.nsh in time")
    CHECKS[args.case](checks, result)
    if args.png_dir:
        screens.screendumps_to_png(result.screendumps, args.png_dir, checks.test_name)
    code = checks.finish(result)
    shutil.rmtree(shots, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
