#!/usr/bin/env python3
"""LegacyVideo's VGA text console on a real video BIOS, in OVMF under QEMU.

The stand-in leaves both VBE and the mode-12h switch unanswered, so LegacyVideo
publishes its VGA mini port and the text console binds to it. ConsoleControl adds the
controller to ConOut and hands it to LegacyVideo, so that the shell draws through the
console, then drives the console itself and reports every status, cells read back from
video memory and the CRT controller's cursor registers on the serial port.

The checks read those reports and QEMU screendumps: 80x25 text in colours with code
page 437 box drawing; scrolling; ClearScreen in a background colour; SetMode(1) giving
80x50 with the 8x8 font and no stale rows; the cursor at its cell, hidden after
EnableCursor(FALSE), also across SetMode and Reset; the shell clearing and scrolling
through the console; SetMode(1) on a BIOS without the 8x8 font (the stand-in's
LegacyBiosStandInNo8x8Font switch) refused, the console going on at 80x25; 80x25 text
after the stop.

--device picks the display adapter: std (the std VGA, the full sequence), or cirrus,
vmware, qxl or virtio (a short sequence). --png-dir writes the screendumps as PNG.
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
import screens  # noqa: E402
import serial_lines  # noqa: E402
import stand_in  # noqa: E402

END = stand_in.END
SWITCHES = (stand_in.switch_on(stand_in.NO_VBE) + "\n"
            + stand_in.switch_on(stand_in.NO_MODE12) + "\n")
# Turned on late: the stand-in looks it up at each 8x8 font request.
NO_8X8_FONT = stand_in.switch_on(stand_in.NO_8X8_FONT) + "\n"
STALL = stand_in.STALL
DEVICES = {"std": (), "cirrus": ("-vga", "none", "-device", "cirrus-vga"),
           "vmware": ("-vga", "none", "-device", "vmware-svga"),
           "qxl": ("-vga", "none", "-device", "qxl-vga"),
           "virtio": ("-vga", "none", "-device", "virtio-vga")}
# Vendor and device ID of each adapter.
DEVICE_IDS = {"std": "1234:1111", "cirrus": "1013:00B8", "vmware": "15AD:0405",
              "qxl": "1B36:0100", "virtio": "1AF4:1050"}

# QEMU draws VGA text with 9-pixel cells: 720x400 in both 80x25 (8x16) and 80x50 (8x8).
SCREEN = (720, 400)
CELL_WIDTH = 9


def shot(name):
    return f"echo SCREENSHOT {name}\n{STALL}\n"


def script(device):
    start = ("fs0:\n" + SWITCHES + "load fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
             "ConsoleControl.efi take\n" + shot("shell-80x25"))
    if device != "std":
        return (start + "ConsoleControl.efi draw\nConsoleControl.efi mode1\n" + NO_8X8_FONT
                + "ConsoleControl.efi no8x8\nConsoleControl.efi release\n" + f"echo {END}\n")
    lines = "".join(f"echo shell line {n} drawn through the text console\n" for n in range(30))
    return (start + "ConsoleControl.efi draw\nConsoleControl.efi scroll\n"
            "ConsoleControl.efi clear\nConsoleControl.efi mode1\nConsoleControl.efi cursor\n"
            "cls 1\n" + shot("shell-cls") + lines + shot("shell-scrolled") + NO_8X8_FONT
            + "ConsoleControl.efi no8x8\nConsoleControl.efi release\n" + f"echo {END}\n")


# The sixteen text colours as the VGA BIOS loads the palette (6-bit levels 0, 15h, 2Ah, 3Fh).
PALETTE = [(0, 0, 0), (0, 0, 168), (0, 168, 0), (0, 168, 168), (168, 0, 0), (168, 0, 168),
           (168, 84, 0), (168, 168, 168), (84, 84, 84), (84, 84, 252), (84, 252, 84),
           (84, 252, 252), (252, 84, 84), (252, 84, 252), (252, 252, 84), (252, 252, 252)]
BLACK, BLUE, GREEN, RED, LIGHT_GREEN, YELLOW, WHITE = 0, 1, 2, 4, 10, 14, 15


def nearest(rgb):
    return min(range(16), key=lambda i: sum((a - b) ** 2 for a, b in zip(rgb, PALETTE[i])))


class Screen:
    """A screendump as colour indices."""

    def __init__(self, path):
        self.width, self.height, pixels = screens.read_ppm(path)
        cache = {}
        self.index = []
        for offset in range(0, len(pixels), 3):
            rgb = pixels[offset:offset + 3]
            if rgb not in cache:
                cache[rgb] = nearest(tuple(rgb))
            self.index.append(cache[rgb])

    def at(self, x, y):
        return self.index[y * self.width + x]

    def region(self, x0, y0, x1, y1):
        """Colour indices of [x0, x1) x [y0, y1), row by row."""
        return [[self.at(x, y) for x in range(x0, x1)] for y in range(y0, y1)]

    def colours(self, x0, y0, x1, y1):
        return {c for row in self.region(x0, y0, x1, y1) for c in row}

    def cell(self, column, row, height):
        x, y = column * CELL_WIDTH, row * height
        return self.region(x, y, x + CELL_WIDTH, y + height)


def load(result, name):
    path = result.screendumps.get(name)
    return Screen(path) if path and os.path.exists(path) else None


def lines_of(result, command):
    runs = firmware_checks.outputs_of(result, command)
    return "\n".join(runs[0]) if runs else ""


def cells(report, row):
    match = re.search(rf"ConsoleControl: cells row {row}:((?: [0-9A-F]{{4}})+)", report)
    return [int(v, 16) for v in match.group(1).split()] if match else []


def cursor_state(report, which=0):
    found = serial_lines.CONSOLE_STATE.findall(report)
    if len(found) <= which:
        return None
    mode, attribute, column, row, visible, start, end, location, scan = found[which]
    return {"mode": int(mode), "attribute": int(attribute, 16), "column": int(column),
            "row": int(row), "visible": int(visible), "start": int(start, 16),
            "end": int(end, 16), "location": int(location), "font": int(scan, 16) + 1}


def mismatches(report, first, last, cell):
    match = re.search(rf"ConsoleControl: cells from row {first} to {last} not {cell:04X}: (\d+)",
                      report)
    return int(match.group(1)) if match else None


def check_statuses(checks, report, step):
    failed = [line for line in report.split("\n")
              if line.startswith("ConsoleControl:") and "0x" in line and "(Success)" not in line
              and ": 0x" in line]
    checks.check("ConsoleControl: done: 0x0 (Success)" in report and not failed,
                 f"{step}: every console call returns EFI_SUCCESS", "\n".join(failed) or report)


def cursor_shown(screen, column, row, height, start, end):
    """True when the cursor's scan lines of the cell are drawn in one colour other than
    the blank cell's background (its top scan line)."""
    cell = screen.cell(column, row, height)
    background = cell[0][0]
    lines = {c for y in range(start, end + 1) for c in cell[y]}
    return len(lines) == 1 and background not in lines


def check_cursor_shots(checks, result, prefix, column, row, height, start, end, visible):
    shown = []
    for n in range(4):
        screen = load(result, f"{prefix}-{n}")
        if screen is not None:
            shown.append(cursor_shown(screen, column, row, height, start, end))
    if not checks.check(len(shown) == 4, f"{prefix}: four screendumps taken"):
        return
    if visible:
        checks.check(any(shown), f"{prefix}: the cursor shows at cell ({column}, {row})",
                     f"shown in {shown}")
    else:
        checks.check(not any(shown), f"{prefix}: no cursor at cell ({column}, {row})",
                     f"shown in {shown}")


def runs(flags):
    """Number of runs of consecutive true values."""
    return sum(1 for i, flag in enumerate(flags) if flag and (i == 0 or not flags[i - 1]))


def full_line(cell_row, height, colour):
    """Predicate: every pixel of a glyph row is colour."""
    return lambda screen: screen.colours(0, cell_row * height, SCREEN[0],
                                         (cell_row + 1) * height) == {colour}


def check_take(checks, result, device):
    output = result.output
    take = lines_of(result, "ConsoleControl.efi take")
    checks.check(f"ConsoleControl: controller {DEVICE_IDS[device]}" in take,
                 f"the display controller is the {device} adapter ({DEVICE_IDS[device]})", take)
    checks.check("LegacyBiosStandIn: installed; VBE requests left unanswered (novbe); "
                 "mode 12h left unanswered (nomode12)" in output,
                 "stand-in installed with both switches")
    checks.check("INT 10 AX=0012" in take and "left unanswered (mode 12h switched off)" in take,
                 "the planar fallback asked for mode 12h, left unanswered", take)
    answer = re.search(r"INT 10 AX=0F00 .*-> AX=(\w{4})", take)
    checks.check(answer is not None and int(answer.group(1), 16) & 0x7F != 0x12,
                 "the driver asked for the current mode (AH=0Fh): not 12h, so no planar mode",
                 answer.group(0) if answer else "no AH=0Fh request")
    for step in ("add the controller to ConOut", "connect to LegacyVideo"):
        checks.check(f"ConsoleControl: {step}: 0x0 (Success)" in take, f"take: {step}", take)
    protocols = serial_lines.CONTROLLER_PROTOCOLS.search(take)
    present = set(protocols.group(1).split()) if protocols else set()
    for name in ("VgaMiniPort", "SimpleTextOut", "ConsoleOutDevice"):
        checks.check(name in present, f"the controller carries {name}", f"{sorted(present)}")
    screen = load(result, "shell-80x25")
    if checks.check(screen is not None, "shell-80x25: screendump taken"):
        checks.check((screen.width, screen.height) == SCREEN, "shell-80x25: 720x400 text mode")
        checks.check(len(screen.colours(0, 0, *SCREEN)) >= 2,
                     "shell-80x25: the shell's own output drawn through the text console")


def check_draw(checks, result):
    report = lines_of(result, "ConsoleControl.efi draw")
    check_statuses(checks, report, "draw")
    checks.check([c & 0xFF for c in cells(report, 0)[:11]] == [ord(c) for c in "LegacyVideo"]
                 and all(c >> 8 == 0x0F for c in cells(report, 0)[:11]),
                 "draw: the title in white on black", f"{[hex(c) for c in cells(report, 0)]}")
    checks.check(cells(report, 2)[2:16] == [0x1EC9] + [0x1ECD] * 12 + [0x1EBB],
                 "draw: video memory holds the box's top row (C9 CD.. BB, yellow on blue)",
                 f"{[hex(c) for c in cells(report, 2)]}")
    row3 = cells(report, 3)
    checks.check(row3[2:4] == [0x1EBA, 0x4F20] and row3[15:16] == [0x1EBA]
                 and all(c >> 8 == 0x4F for c in row3[3:15]),
                 "draw: the box's sides (BA) around white-on-red text", f"{[hex(c) for c in row3]}")
    checks.check([c & 0xFF for c in cells(report, 6)[2:9]] == [0xDA, 0xC4, 0xC4, 0xC2, 0xC4, 0xC4, 0xBF]
                 and [c & 0xFF for c in cells(report, 6)[10:12]] == [0xB0, 0xDB],
                 "draw: single box drawing and blocks as code page 437 glyphs",
                 f"{[hex(c) for c in cells(report, 6)]}")
    state = cursor_state(report)
    checks.check(state is not None and state["location"] == 12 * 80 + 10 and state["visible"] == 1
                 and (state["start"], state["end"], state["font"]) == (0x0E, 0x0F, 16),
                 "draw: hardware cursor at (10, 12), scan lines 14-15 of the 8x16 cell", f"{state}")

    screen = load(result, "console-80x25-0")
    if not checks.check(screen is not None, "console-80x25: screendump taken"):
        return
    checks.check((screen.width, screen.height) == SCREEN, "console-80x25: 720x400 text mode")
    checks.check(screen.colours(0, 0, 9, 16) == {BLACK, WHITE}, "console-80x25: white title on black")
    checks.check(screen.colours(2 * 9, 32, 16 * 9, 48) == {BLUE, YELLOW},
                 "console-80x25: the box's top row yellow on blue")
    checks.check(screen.colours(4 * 9, 48, 14 * 9, 64) == {RED, WHITE},
                 "console-80x25: white on red inside the box")
    # Code page 437 line graphics run through the ninth pixel column of a cell: the double
    # line of the box's top row is unbroken from one cell to the next.
    top = screen.region(3 * 9, 32, 15 * 9, 48)
    checks.check(runs([set(line) == {YELLOW} for line in top]) == 2,
                 "console-80x25: '═' draws two unbroken lines across the box's top row")
    side = screen.region(2 * 9, 48, 3 * 9, 64)
    columns = [{side[y][x] for y in range(16)} == {YELLOW} for x in range(9)]
    checks.check(runs(columns) == 2, "console-80x25: '║' draws two unbroken vertical lines",
                 f"{columns}")
    checks.check(screen.colours(2 * 9, 96, 9 * 9, 112) == {BLACK, LIGHT_GREEN},
                 "console-80x25: single box drawing in light green")
    check_cursor_shots(checks, result, "console-80x25", 10, 12, 16, 14, 15, visible=True)


def check_scroll(checks, result):
    report = lines_of(result, "ConsoleControl.efi scroll")
    check_statuses(checks, report, "scroll")
    checks.check(cells(report, 0)[2:4] == [0x1EC9, 0x1ECD],
                 "scroll: the top row now holds what row 2 held", f"{cells(report, 0)}")
    checks.check([c & 0xFF for c in cells(report, 22)[:4]] == [ord(c) for c in "last"],
                 "scroll: the last line moved up two rows")
    checks.check(mismatches(report, 23, 24, 0x2F20) == 0,
                 "scroll: the two new rows blank in white on green")
    before, after = load(result, "console-80x25-0"), load(result, "console-scrolled")
    if checks.check(before is not None and after is not None, "console-scrolled: screendump taken"):
        checks.check(before.region(0, 0, 720, 16) != after.region(0, 0, 720, 16),
                     "console-scrolled: the top glyph row changed")
        # The cursor sits on the last row and may be caught in the "on" half of its blink:
        # its cell is left out.
        state = cursor_state(report)
        column = state["column"] if state is not None and state["row"] == 24 else 80
        last_row = (after.colours(0, 24 * 16, column * CELL_WIDTH, 25 * 16)
                    | after.colours((column + 1) * CELL_WIDTH, 24 * 16, SCREEN[0], 25 * 16))
        checks.check(full_line(23, 16, GREEN)(after) and last_row == {GREEN},
                     "console-scrolled: the bottom two rows blank in green (the cursor's cell "
                     "aside)", f"cursor {state}")


def check_clear(checks, result):
    report = lines_of(result, "ConsoleControl.efi clear")
    check_statuses(checks, report, "clear")
    checks.check(mismatches(report, 0, 24, 0x4F20) == 0, "clear: every cell blank in white on red")
    screen = load(result, "console-cleared")
    if checks.check(screen is not None, "console-cleared: screendump taken"):
        # The cursor, homed by the clear, may blink in the first cell.
        checks.check(screen.colours(9, 0, 720, 16) | screen.colours(0, 16, *SCREEN) == {RED},
                     "console-cleared: the whole screen red")


def check_mode1(checks, result):
    report = lines_of(result, "ConsoleControl.efi mode1")
    check_statuses(checks, report, "mode1")
    checks.check(mismatches(report, 0, 49, 0x1F20) == 0,
                 "mode1: SetMode(1) leaves all 50 rows blank, none stale")
    checks.check(mismatches(report, 1, 48, 0x1F20) == 0, "mode1: rows 1-48 still blank")
    checks.check([c & 0xFF for c in cells(report, 49)[:2]] == [0xC8, 0xCD], "mode1: row 49 written")
    state = cursor_state(report)
    checks.check(state is not None and state["mode"] == 1 and state["font"] == 8
                 and state["location"] == 20 * 80 + 10
                 and (state["start"], state["end"]) == (0x06, 0x07),
                 "mode1: 8x8 font, cursor at (10, 20) on scan lines 6-7", f"{state}")
    screen = load(result, "console-80x50-0")
    if not checks.check(screen is not None, "console-80x50: screendump taken"):
        return
    checks.check((screen.width, screen.height) == SCREEN, "console-80x50: 720x400 (50 rows of 8)")
    checks.check(screen.colours(0, 0, 9, 8) == {BLUE, WHITE}, "console-80x50: title in row 0")
    checks.check(screen.colours(0, 392, 9 * 12, 400) == {BLUE, YELLOW},
                 "console-80x50: text in row 49, the last of 50")
    # Rows 1 to 48 blank, but for the cursor's cell.
    stale = [row for row in range(1, 49)
             if screen.colours(0, row * 8, 720, row * 8 + 8) - {BLUE} and row != 20]
    checks.check(not stale, "console-80x50: no stale rows", f"rows with content: {stale}")
    check_cursor_shots(checks, result, "console-80x50", 10, 20, 8, 6, 7, visible=True)


def check_no8x8(checks, result):
    report = lines_of(result, "ConsoleControl.efi no8x8")
    checks.check("INT 10 AX=1112" in report and "left unanswered (8x8 font switched off)" in report,
                 "no8x8: the 8x8 font request (AX=1112h) left unanswered", report)
    # What the BIOS says the screen has after it: DL of AX=1130h is the rows minus one.
    answer = re.search(r"INT 10 AX=1130 .*-> AX=\w{4} BX=\w{4} CX=\w{4} DX=(\w{4})", report)
    rows = (int(answer.group(1), 16) & 0xFF) + 1 if answer else None
    checks.check(rows is not None and rows != 50,
                 "no8x8: the driver asked the BIOS for the rows (AX=1130h), not 50",
                 answer.group(0) if answer else report)
    status = serial_lines.SETMODE_WITHOUT_8X8_FONT.search(report)
    expected = "Success" if rows == 50 else "Device Error"
    checks.check(status is not None and status.group(1) == expected,
                 f"no8x8: SetMode(1) returns {expected} for a screen of {rows} rows",
                 status.group(0) if status else report)
    restore = re.findall(r"INT 10 AX=(\w{4})", report.split("INT 10 AX=1130", 1)[-1])
    checks.check(restore[:1] == ["1114"], "no8x8: the driver puts the 8x16 font back",
                 f"requests after AX=1130h: {restore}")
    others = report.replace(status.group(0), "") if status else report
    check_statuses(checks, others, "no8x8")
    state = cursor_state(report, 0)
    checks.check(state is not None and state["mode"] == 0 and state["font"] == 16,
                 "no8x8: the console stays in mode 0 with the 8x16 font", f"{state}")
    checks.check([c & 0xFF for c in cells(report, 24)[:8]] == [ord(c) for c in "still 80"]
                 and all(c >> 8 == 0x1F for c in cells(report, 24)[:8]),
                 "no8x8: a line drawn on row 24, the last of 25", f"{cells(report, 24)}")
    checks.check(mismatches(report, 0, 23, 0x1F20) == 0, "no8x8: rows 0-23 blank in white on blue")
    state = cursor_state(report, 1)
    checks.check(state is not None and state["location"] == 12 * 80 + 10
                 and (state["start"], state["end"], state["font"]) == (0x0E, 0x0F, 16),
                 "no8x8: hardware cursor at (10, 12), scan lines 14-15 of the 8x16 cell", f"{state}")
    screen = load(result, "console-no-8x8-0")
    if checks.check(screen is not None, "console-no-8x8: screendump taken"):
        checks.check((screen.width, screen.height) == SCREEN, "console-no-8x8: 720x400 text mode")
        checks.check(screen.colours(0, 24 * 16, 9 * 8, 25 * 16) == {BLUE, WHITE},
                     "console-no-8x8: the line on the last of 25 rows of 16 scan lines")
        checks.check(screen.colours(0, 0, 720, 11 * 16) == {BLUE},
                     "console-no-8x8: the rows above it blank in blue")
    check_cursor_shots(checks, result, "console-no-8x8", 10, 12, 16, 14, 15, visible=True)


def check_cursor(checks, result):
    report = lines_of(result, "ConsoleControl.efi cursor")
    check_statuses(checks, report, "cursor")
    steps = [("EnableCursor(FALSE)", 1, 10, 20, False), ("then SetMode(0)", 0, 10, 12, False),
             ("then Reset", 0, 10, 12, False), ("EnableCursor(TRUE), SetMode(1)", 1, 10, 20, True),
             ("then Reset", 0, 10, 12, True)]
    for which, (name, mode, column, row, visible) in enumerate(steps):
        state = cursor_state(report, which)
        shape = (0x06, 0x07) if mode == 1 else (0x0E, 0x0F)
        ok = state is not None and state["mode"] == mode and state["visible"] == int(visible) \
            and state["location"] == row * 80 + column
        if visible:
            ok = ok and (state["start"], state["end"]) == shape
        else:
            ok = ok and state["start"] & 0x20 != 0
        checks.check(ok, f"cursor: {name}: registers agree with CursorVisible", f"{state}")
    check_cursor_shots(checks, result, "cursor-hidden", 10, 20, 8, 6, 7, visible=False)
    check_cursor_shots(checks, result, "cursor-hidden-setmode", 10, 12, 16, 14, 15, visible=False)
    check_cursor_shots(checks, result, "cursor-hidden-reset", 10, 12, 16, 14, 15, visible=False)
    check_cursor_shots(checks, result, "cursor-shown-setmode", 10, 20, 8, 6, 7, visible=True)


def check_shell(checks, result):
    cleared, scrolled = load(result, "shell-cls"), load(result, "shell-scrolled")
    if not checks.check(cleared is not None and scrolled is not None, "shell screendumps taken"):
        return
    blue = sum(1 for c in cleared.index if c == BLUE) / len(cleared.index)
    checks.check(blue > 0.9, "shell: `cls 1` clears the screen in blue through the console",
                 f"{blue:.0%} blue")
    checks.check(cleared.region(0, 0, 720, 16) != scrolled.region(0, 0, 720, 16),
                 "shell: 30 more lines scroll the screen (the top glyph row changed)")
    checks.check(len(scrolled.colours(0, 23 * 16, 720, 25 * 16)) >= 2,
                 "shell: text in the bottom rows after scrolling")
    checks.check(BLUE in scrolled.colours(0, 0, 720, 400),
                 "shell: scrolled rows keep the blue background")


def check_release(checks, result):
    release = lines_of(result, "ConsoleControl.efi release")
    checks.check("ConsoleControl: disconnect every driver: 0x0 (Success)" in release,
                 "release: the controller is let go", release)
    protocols = serial_lines.CONTROLLER_PROTOCOLS.search(release)
    checks.check(protocols is not None and protocols.group(1).split() == [],
                 "release: no mini port or text output left", protocols.group(0) if protocols else "")
    checks.check("ConsoleControl: crtc max-scan-line=0F" in release, "release: 8x16 font (25 rows)")
    sets = re.findall(r"INT 10 AX=(\w{4})", release)
    checks.check(sets[-2:] == ["0003", "1114"],
                 "release: the mini port's stop sets mode 3 and the 8x16 font", f"{sets}")
    screen = load(result, "console-stopped")
    if checks.check(screen is not None, "console-stopped: screendump taken"):
        checks.check((screen.width, screen.height) == SCREEN
                     and len(screen.colours(0, 0, 720, 16)) >= 2,
                     "console-stopped: 80x25 text mode with the line written after the stop")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", required=True, help="directory holding the built .efi files")
    parser.add_argument("--device", choices=sorted(DEVICES), default="std")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--png-dir", help="also write each screendump here as <name>.png")
    parser.add_argument("--verbose", action="store_true", help="copy the console to stdout live")
    args = parser.parse_args()

    images = [os.path.join(args.images, name)
              for name in ("LegacyBiosStandIn.efi", "LegacyVideo.efi", "ConsoleControl.efi")]
    shots = tempfile.mkdtemp(prefix=f"qemu-text-console-{args.device}-")
    result = firmware_checks.run_or_skip(images, script(args.device), end_marker=END,
                                         timeout=args.timeout, screendump_dir=shots,
                                         extra_args=DEVICES[args.device],
                                         echo=sys.stdout if args.verbose else None)
    checks = firmware_checks.Checks(f"qemu_text_console_{args.device}")
    checks.check(result.finished, "end marker printed",
                 "the shell did not reach the end of startup.nsh in time")
    check_take(checks, result, args.device)
    check_draw(checks, result)
    check_mode1(checks, result)
    if args.device == "std":
        check_scroll(checks, result)
        check_clear(checks, result)
        check_cursor(checks, result)
        check_shell(checks, result)
    check_no8x8(checks, result)
    check_release(checks, result)
    if args.png_dir:
        screens.screendumps_to_png(result.screendumps, args.png_dir, checks.test_name)
    code = checks.finish(result)
    shutil.rmtree(shots, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
