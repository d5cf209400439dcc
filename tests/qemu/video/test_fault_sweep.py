#!/usr/bin/env python3
"""Every single failure a start of LegacyVideo can meet from the legacy BIOS or its PCI
I/O, in real firmware: one boot per path, FaultSweep.efi starting LegacyVideo again and
again with the stand-in failing the Nth INT 10h request (in both forms, answers nothing
and answers failure) and then the Nth InstallPciRom (or, on the pciio paths, the filter
failing the Nth PCI I/O call), until a start makes fewer than N calls.

Paths (--path):
  vbe-std     VBE on the std VGA;
  vbe-cirrus  VBE on cirrus;
  planar      the std VGA with VBE unanswered (the planar mode 12h);
  text        the std VGA with VBE and mode 12h unanswered (mini port and text console);
  firmware-image  VBE on the std VGA with the stand-in and LegacyVideo dispatched from
              OVMF's DXE volume (test_firmware_image.py's "video" image): LegacyVideo has
              the adapter at boot, the tool finds the firmware's own driver by its
              Supported, and gives the adapter back to LegacyVideo at the end.
  pciio-vbe-std, pciio-planar, pciio-text, pciio-firmware-image
              the Nth PCI I/O call LegacyVideo makes in a start failed instead (any member),
              on the VBE, planar and text paths of the std VGA and in the firmware image: PciIoFaultFilter.efi stands
              in front of the controller's PCI I/O for the sweep (`FaultSweep.efi pciio`),
              its failure lines name the member each row failed, and the bus's own
              interface must be back on the controller at the end. Every start finds the
              legacy VGA ranges off, so that a failed start must turn them off again.

Each start must end in exactly one of two ways, decided by the tool from the firmware's
records (OpenProtocolInformation on every protocol of the controller, the protocols on
it, its attributes), never from LegacyVideo's status:
  picture   LegacyVideo manages the controller and published a device that draws: the
            pixel pattern read back exactly and the screendump equal, pixel for pixel, to
            the picture pattern_model.py computes (on the text path a line written through
            the text output, read back from the text buffer, and the screendump's row 0
            showing it: the 80x25 text screen, the line's cells yellow on blue);
  released  no open of LegacyVideo's on the controller, no child, the protocols and the
            attributes as at boot; then the firmware's own driver takes the controller
            (connected as `connect -r` does) and its graphics child draws.
After every start LegacyVideo's live allocations and the handle count are those after the
reference start's stop. A start that makes fewer than N calls ends a sweep (its row is a
start without a fault); a sweep without rows, or that never ends, fails. After the sweeps
the firmware's driver has the adapter and the shell draws on it at the boot size.
--step K samples long sweeps: every call among the first 4 and the last 8 of a start, every
Kth call between them (the output says so).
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
import pattern_model  # noqa: E402
import screens  # noqa: E402
import test_text_console as text  # noqa: E402

END = "QEMU-TEST-END"
VENDOR = "5C4A8B0E-2F1D-4E7B-9A63-0D8E1F2A3B4C"
NO_VBE = f'setvar LegacyBiosStandInNoVbe -guid {VENDOR} -bs ="on"\n'
NO_MODE12 = f'setvar LegacyBiosStandInNoMode12 -guid {VENDOR} -bs ="on"\n'
PATHS = {
    # path: (QEMU display device, stand-in switches, sampling step)
    "vbe-std": (None, "", 8),
    "vbe-cirrus": ("cirrus-vga", "", 1),
    "planar": (None, NO_VBE, 1),
    "text": (None, NO_VBE + NO_MODE12, 1),
    "firmware-image": (None, "", 8),
    # PCI I/O: the Nth PCI I/O call of LegacyVideo's start failed by the filter driver.
    "pciio-vbe-std": (None, "", 1),
    "pciio-planar": (None, NO_VBE, 1),
    "pciio-text": (None, NO_VBE + NO_MODE12, 1),
    "pciio-firmware-image": (None, "", 1),
}
IMAGES = ("LegacyBiosStandIn.efi", "LegacyVideo.efi", "FaultSweep.efi")
PCIIO_FILTER = "PciIoFaultFilter.efi"
# The sweeps each path runs, in order.
SWEEP_KINDS = {path: ("pciio",) if path.startswith("pciio-") else ("request", "install")
               for path in PATHS}
# Sweeps whose calls fail one way each: a row per N.
ONE_FORM = {"install": "refused", "pciio": "fails"}

_ROW = re.compile(r"FaultSweep: row n=(\d+) form=(\w+) fired=(\w+) start=(\S+)")
_END = re.compile(r"FaultSweep: .*outcome=(\w+) n=(\d+) live pool=(\d+)/(\d+) pages=(\d+)/(\d+)"
                  r" handles=(\d+) (ok|BAD)")
_DRAWN = re.compile(r"draws=gop mode=\d+ (\d+)x(\d+) format=(\d+) differing=(\d+)/(\d+)")
_DRAWN_TEXT = re.compile(r"draws=text status=.*? differing-cells=(\d+)")
# The line FaultSweep.efi writes through a published text output: yellow on blue at the
# top left, row 0 of the 80x25 screen (cells of 9x16 pixels).
TEXT_LINE = "fault sweep"
TEXT_CELL_HEIGHT = 16
_FAILED = re.compile(r"LegacyBiosStandIn: (?:INT \w\w AX=(\w{4}) BX=(\w{4}) CX=(\w{4})[^>]*-> failed on purpose"
                     r" \(answers (\w+)\)|InstallPciRom (\S+) failed on purpose)")
_SHOT = re.compile(r"^SCREENSHOT (sweep-\S+)")
_PCIIO_FAILED = re.compile(r"PciIoFaultFilter: (\S+)(.*?) -> failed on purpose 0x(\w+)")
_PCIIO_FILTER = re.compile(r"FaultSweep: pciio filter (insert|remove)=(\S+) .*interface=(\w+)")
_SWEEP = re.compile(r"FaultSweep: sweep (\w+) calls=(\d+) step=(\d+) rows=(\d+) bad=(\d+) (\w+)")
_REFERENCE = re.compile(r"FaultSweep: reference start=(\S+) calls=(\d+) .* (ok|BAD)$")
_SAMPLED = re.compile(r"FaultSweep: sampled: .*")
_EXCEPTION = re.compile(r"X64 Exception|!!!! .*Exception|processor exception", re.IGNORECASE)
PLANAR_FORMAT = "3"  # PixelBltOnly


def script(path):
    device, switches, step = PATHS[path]
    del device
    loads = ("" if path.endswith("firmware-image")
             else "load fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n")
    if path.startswith("pciio-"):
        loads += f"load fs0:\\{PCIIO_FILTER}\n"
    runs = "".join(f"FaultSweep.efi {kind}{f' {step}' if kind != 'install' else ''}\n"
                   for kind in SWEEP_KINDS[path])
    return ("fs0:\necho SCREENSHOT boot-screen\nstall 1000000\n" + switches + loads + runs +
            f"echo fault sweeps over\necho SCREENSHOT after-sweeps\nstall 1000000\necho {END}\n")


def sweeps(output):
    """[(kind, reference match, sampled line, rows, sweep match)] in order; a row is
    {n, form, fired, start, call, outcome, ok, drawn, shot}."""
    found = []
    current = None
    row = None
    call = None
    for line in output.split("\n"):
        line = line.strip()
        command = re.search(r"> FaultSweep\.efi (\w+)", line)
        if command:
            current = {"kind": command.group(1), "reference": None, "sampled": None, "rows": [], "sweep": None}
            found.append(current)
            continue
        if current is None:
            continue
        failed = _FAILED.search(line)
        if failed:
            call = (f"{failed.group(1)} BX={failed.group(2)} CX={failed.group(3)}" if failed.group(1)
                    else "InstallPciRom")
        failed = _PCIIO_FAILED.search(line)
        if failed:
            call = f"{failed.group(1)}{failed.group(2)} -> {failed.group(3)}"
        if _PCIIO_FILTER.search(line):
            current.setdefault("filter", []).append(_PCIIO_FILTER.search(line).groups())
        if _REFERENCE.search(line):
            current["reference"] = _REFERENCE.search(line)
            call = None
        elif _SAMPLED.search(line):
            current["sampled"] = line
        elif _ROW.search(line):
            match = _ROW.search(line)
            row = {"n": int(match.group(1)),
                   "form": ONE_FORM.get(current["kind"], match.group(2)),
                   "fired": match.group(3) == "yes",
                   "start": match.group(4), "call": call if match.group(3) == "yes" else "-",
                   "drawn": None, "text": None, "shot": None, "outcome": None, "ok": False,
                   "live": None}
            current["rows"].append(row)
            call = None
        elif row is not None and _DRAWN.search(line):
            row["drawn"] = _DRAWN.search(line).groups()
        elif row is not None and _DRAWN_TEXT.search(line):
            row["text"] = int(_DRAWN_TEXT.search(line).group(1))
        elif row is not None and _SHOT.search(line):
            row["shot"] = _SHOT.search(line).group(1)
        if row is not None and _END.search(line):
            match = _END.search(line)
            row["outcome"], row["ok"] = match.group(1), match.group(8) == "ok"
            row["live"] = match.groups()[2:7]
            row = None
        if _SWEEP.search(line):
            current["sweep"] = _SWEEP.search(line)
    return found


def text_screen_problems(path):
    """What the screendump of a published text console shows against the line the tool
    wrote: the 80x25 text screen; on row 0 each cell of the line with a blue background,
    yellow in every cell of a visible character and nowhere else, the two e's drawn
    alike; the rest of the row without the line's colours."""
    screen = text.Screen(path)
    if (screen.width, screen.height) != text.SCREEN:
        return [f"screendump {screen.width}x{screen.height}, not the 80x25 text screen "
                f"{text.SCREEN[0]}x{text.SCREEN[1]}"]
    problems = []
    for column, char in enumerate(TEXT_LINE):
        colours = {c for line in screen.cell(column, 0, TEXT_CELL_HEIGHT) for c in line}
        wanted = {text.BLUE} if char == " " else {text.BLUE, text.YELLOW}
        if colours != wanted:
            problems.append(f"cell {column} ('{char}') shows colours {sorted(colours)}, "
                            f"not {sorted(wanted)}")
    first_e = TEXT_LINE.index("e")
    if screen.cell(first_e, 0, TEXT_CELL_HEIGHT) != screen.cell(first_e + 1, 0, TEXT_CELL_HEIGHT):
        problems.append("the two e's are drawn differently")
    rest = screen.colours(len(TEXT_LINE) * text.CELL_WIDTH, 0, screen.width, TEXT_CELL_HEIGHT)
    if rest & {text.BLUE, text.YELLOW}:
        problems.append(f"row 0 after the line shows colours {sorted(rest)}")
    return problems


def expected_ns(calls, step, install):
    """The N values a sweep must visit given the reference start's call count."""
    if install or step == 1:
        return list(range(1, calls + 2))
    head, tail = 4, 8
    return [n for n in range(1, calls + 2)
            if n <= head or n + tail > calls or (n - head - 1) % step == 0]


def check_sweep(checks, result, sweep, kind, step, figures, expected_cache, last_asked):
    label = f"sweep {kind}"
    reference = sweep["reference"]
    if not checks.check(reference is not None and reference.group(3) == "ok",
                        f"{label}: the reference start without a fault draws and stops cleanly",
                        reference.group(0) if reference else "no reference line"):
        return
    calls = int(reference.group(2))
    checks.check(calls > 0, f"{label}: the reference start made calls", reference.group(0))
    rows = sweep["rows"]
    ns = [r["n"] for r in rows]
    expected = expected_ns(calls, step, kind == "install")
    forms = [ONE_FORM[kind]] if kind in ONE_FORM else ["nothing", "failure"]
    wanted = [n for n in expected for _ in forms][:len(rows)]
    # The last N makes no fault: one row only.
    checks.check(len(rows) > 1 and ns == wanted and len(set(ns)) == len(expected),
                 f"{label}: every N swept (1 to {calls + 1}"
                 f"{f', sampled every {step}th in the middle' if step > 1 and kind != 'install' else ''})",
                 f"visited {sorted(set(ns))}, expected {expected}")
    checks.check(rows and not rows[-1]["fired"] and all(r["fired"] for r in rows[:-1]),
                 f"{label}: every start but the last met its fault; the last made fewer than N calls",
                 f"{[(r['n'], r['form'], r['fired']) for r in rows]}")
    if step > 1 and kind != "install":
        checks.check(sweep["sampled"] is not None, f"{label}: the output says the sweep is sampled")
    summary = sweep["sweep"]
    checks.check(summary is not None and summary.group(5) == "0" and summary.group(6) == "ended"
                 and int(summary.group(4)) == len(rows),
                 f"{label}: the tool's summary: every row good, the sweep ended",
                 summary.group(0) if summary else "no summary")

    print(f"[{checks.test_name}] {label}: {calls} calls in a start, {len(rows)} rows"
          + (f" ({sweep['sampled'].split('sampled: ')[1]})" if sweep["sampled"] else ""))
    print(f"  {'N':>4}  {'call':<26} {'form':<8} {'start':<20} {'outcome':<9} result")
    counts = {}
    for row in rows:
        problems = []
        if not row["ok"]:
            problems.append("the tool found it bad")
        if row["outcome"] not in ("picture", "released"):
            problems.append(f"outcome {row['outcome']}")
        if row["outcome"] == "picture" and row["drawn"] is None and row["text"] is None:
            problems.append("the tool reported no drawing")
        # Each row names its own screendump (sweep, N and form): a name asked for again
        # would leave this row's file holding another row's screen.
        retaken = row["shot"] is not None and last_asked.get(row["shot"]) is not row
        if retaken:
            problems.append(f"screendump {row['shot']} asked for again by a later row")
        if row["outcome"] == "picture" and row["text"] is not None:
            path = result.screendumps.get(row["shot"]) if row["shot"] else None
            if row["text"] != 0:
                problems.append(f"{row['text']} cells read back differ")
            if path is None or not os.path.exists(path):
                problems.append("no screendump")
            elif not retaken:
                problems += text_screen_problems(path)
        if row["outcome"] == "picture" and row["drawn"] is not None:
            width, height, pixel_format, differing, pixels = row["drawn"]
            path = result.screendumps.get(row["shot"]) if row["shot"] else None
            if path is None or not os.path.exists(path):
                problems.append("no screendump")
            elif not retaken:
                dump_width, dump_height, data = screens.read_ppm(path)
                planar = pixel_format == PLANAR_FORMAT
                key = (int(width), int(height), planar)
                if key not in expected_cache:
                    expected_cache[key] = pattern_model.expected_screen(key[0], key[1], planar)
                if (dump_width, dump_height) != key[:2]:
                    problems.append(f"screendump {dump_width}x{dump_height}, mode {width}x{height}")
                else:
                    bad, first = pattern_model.differing_pixels(expected_cache[key], key[0], key[1],
                                                                data)
                    if bad:
                        problems.append(f"{bad} pixels on screen differ, first {first}")
        verdict = "ok" if not problems else "FAILED " + "; ".join(problems)
        counts[row["outcome"]] = counts.get(row["outcome"], 0) + 1
        print(f"  {row['n']:>4}  {row['call'] or '?':<26} {row['form']:<8} {row['start']:<20} "
              f"{str(row['outcome']):<9} {verdict}")
        checks.check(not problems, f"{label}: N={row['n']} {row['form']} ({row['call']})",
                     verdict)
    figures[kind] = {"calls": calls, "rows": len(rows), "outcomes": counts}
    print(f"[{checks.test_name}] {label}: outcomes {counts}")


def check_filter(checks, sweep):
    """The filter went in front of the controller's PCI I/O before the sweep and the
    bus's own interface was back after it; every row that met its fault names the PCI I/O
    member that failed."""
    steps = sweep.get("filter", [])
    checks.check([(what, status, interface) for what, status, interface in steps]
                 == [("insert", "0x0", "filter"), ("remove", "0x0", "bus")],
                 "pciio: the filter stood in front of the PCI I/O (reinstall accepted) and the "
                 "bus's interface went back after the sweep", f"{steps}")
    unnamed = [row["n"] for row in sweep["rows"] if row["fired"] and not row["call"]]
    checks.check(sweep["rows"] and not unnamed,
                 "pciio: every row that met its fault names the failed PCI I/O member",
                 f"rows without a failure line: {unnamed}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", required=True, help="directory holding the built .efi files")
    parser.add_argument("--path", choices=sorted(PATHS), required=True)
    parser.add_argument("--step", type=int, help="sampling step (default: the path's own)")
    parser.add_argument("--timeout", type=float, default=150.0)
    parser.add_argument("--verbose", action="store_true", help="copy the console to stdout live")
    args = parser.parse_args()
    device, switches, step = PATHS[args.path]
    if args.step:
        step = args.step
        PATHS[args.path] = (device, switches, step)
    images = [os.path.join(args.images, name) for name in IMAGES]
    if args.path.startswith("pciio-"):
        images.append(os.path.join(args.images, PCIIO_FILTER))
    firmware = {}
    if args.path.endswith("firmware-image"):
        import qemu_harness
        import test_firmware_image
        try:
            _, ovmf_code, _ = qemu_harness.find_tools()
        except qemu_harness.HarnessUnavailable as error:
            return qemu_harness.skip_exit_code(error)
        cache_dir = os.path.abspath(os.path.join(args.images, "..", "firmware-image"))
        firmware["ovmf_code"], _ = test_firmware_image.firmware_image_for(
            "video", ovmf_code, args.images, cache_dir)
        images = [image for image in images if not image.endswith(("LegacyBiosStandIn.efi",
                                                                    "LegacyVideo.efi"))]
    shots = tempfile.mkdtemp(prefix=f"qemu-fault-sweep-{args.path}-")
    result = firmware_checks.run_or_skip(images, script(args.path), end_marker=END,
                                         timeout=args.timeout, screendump_dir=shots,
                                         echo=sys.stdout if args.verbose else None,
                                         display_device=device, **firmware)
    checks = firmware_checks.Checks(f"qemu_fault_sweep_{args.path}")
    checks.check(result.finished, "end marker printed",
                 "the shell did not reach the end of startup.nsh in time (a hang?)")
    exceptions = [line for line in result.output.split("\n") if _EXCEPTION.search(line)]
    checks.check(not exceptions, "no processor exception", "\n".join(exceptions[:5]))
    found = sweeps(result.output)
    kinds = SWEEP_KINDS[args.path]
    checks.check([sweep["kind"] for sweep in found] == list(kinds),
                 "every sweep ran" + (" (requests, then InstallPciRom)" if len(kinds) == 2 else
                                      " (PCI I/O calls)"),
                 f"{[sweep['kind'] for sweep in found]}")
    figures = {}
    cache = {}
    # The row that asked last for each screendump name: the one whose screen the file holds.
    last_asked = {row["shot"]: row for sweep in found for row in sweep["rows"] if row["shot"]}
    for sweep, kind in zip(found, kinds):
        check_sweep(checks, result, sweep, kind, step if kind != "install" else 1, figures, cache,
                    last_asked)
        if kind == "pciio":
            check_filter(checks, sweep)
    after = result.screendumps.get("after-sweeps")
    first = result.screendumps.get("boot-screen")
    boot = screens.read_ppm(first) if first and os.path.exists(first) else None
    last = screens.read_ppm(after) if after and os.path.exists(after) else None
    checks.check(boot is not None and last is not None and last[:2] == boot[:2]
                 and screens.colour_count(last[2]) > 1,
                 "after the sweeps the shell draws through the firmware's driver at the boot size",
                 f"boot {boot[:2] if boot else None}, after {last[:2] if last else None}")
    print(f"[{checks.test_name}] figures {figures}")
    code = checks.finish(result)
    shutil.rmtree(shots, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
