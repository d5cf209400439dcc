#!/usr/bin/env python3
"""LegacyVideo unloaded and reloaded, and soaked in connect/disconnect cycles, on a real
video BIOS in OVMF under QEMU.

Cases (--case):
  unload-rounds  rounds of release, UnloadImage, load and take on the std VGA: after the
          first unload no copy is left and the boot-services code pages are fewer; at the
          end one copy in the shell's `drivers`, the handle count and the boot-services
          code pages as after the first take, and the pixel pattern exact in the 24- and
          32-bit modes the adapter offers;
  soak-vbe  AdapterControl's soak on the VBE path (--device picks the adapter): cycles
          of disconnect and connect, each with graphics output mode sets and a fill after
          each; LegacyVideo's live allocations (pool buffers and bytes, page runs and
          pages, counted by routing the boot services' allocate and free calls through
          the tool) and the handle count never change after the first cycle; then the
          pixel pattern exact in the 24- and 32-bit modes the adapter offers;
  soak-planar  the same with VBE unanswered: the planar child, the pattern in 16 colours;
  soak-text  ConsoleControl's soak on the text console path (VBE and mode 12h
          unanswered): cycles of disconnect and connect with 80x50 and 80x25 switches;
          then the console's drawing checked as in the text console test.

Every case prints its per-cycle figures, which the closing report quotes.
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
import test_real_video_bios as video  # noqa: E402
import test_text_console as text  # noqa: E402

END = "QEMU-TEST-END"
START = "fs0:\nload fs0:\\LegacyBiosStandIn.efi\nload fs0:\\LegacyVideo.efi\n"
UNLOAD_ROUNDS = 10
# Cycles and mode sets per cycle: enough that a leak of one allocation a cycle shows many
# times over, few enough for about a minute of software emulation.
SOAK = {"soak-vbe": (30, 6), "soak-planar": (300, 2), "soak-text": (400, 0)}

# The pixel pattern in the 24- and 32-bit modes, each where the adapter has one.
PATTERNS = "".join(f"AdapterControl.efi pattern {depth}\n" + video.shot(f"pattern-{depth}")
                   for depth in (24, 32))

_CENSUS = re.compile(r"AdapterControl: census handles=(\d+) bs-code-pages=(\d+) "
                     r"legacyvideo-copies=(\d+)")
_CYCLE = re.compile(r"(AdapterControl|ConsoleControl): soak cycle (\d+) disconnect=(\w+) "
                    r"connect=(\w+) (?:mode-sets=(\d+)|draw=(\w+)) live pool=(\d+)/(\d+) "
                    r"pages=(\d+)/(\d+)( overflowed)? handles=(\d+)")


def script(case):
    if case == "unload-rounds":
        rounds = "".join("AdapterControl.efi release\nAdapterControl.efi unload\n"
                         + ("AdapterControl.efi census\n" if n == 0 else "")
                         + "load fs0:\\LegacyVideo.efi\nAdapterControl.efi take\n"
                         for n in range(UNLOAD_ROUNDS))
        return (START + "AdapterControl.efi take\nAdapterControl.efi census\n" + rounds
                + "AdapterControl.efi census\ndrivers\n" + PATTERNS + f"echo {END}\n")
    cycles, mode_sets = SOAK[case]
    if case == "soak-text":
        return ("fs0:\n" + text.SWITCHES + START[4:] + "ConsoleControl.efi take\n"
                + f"ConsoleControl.efi soak {cycles}\nConsoleControl.efi draw\n" + f"echo {END}\n")
    planar = case == "soak-planar"
    return (("fs0:\n" + video.NO_VBE + "\n" + START[4:] if planar else START)
            + f"AdapterControl.efi take\nAdapterControl.efi soak {cycles} {mode_sets}\n"
            + ("AdapterControl.efi pattern 4\n" + video.shot("pattern-4") if planar else PATTERNS)
            + f"echo {END}\n")


def censuses(output):
    return [tuple(int(g) for g in m.groups()) for m in _CENSUS.finditer(output)]


def check_patterns(checks, result):
    """The pattern in each direct-colour depth the adapter offers (the table computed from
    the BIOS's answers during the first take), exact on the screen."""
    take = video.lines_of(result, "AdapterControl.efi take")
    expected = video.expected_vbe(take)
    if not checks.check(expected is not None and expected["table"],
                        "the BIOS answered 4F00 and offers modes the driver keeps"):
        return
    drawn = 0
    for depth in (24, 32):
        index = video.mode_of_depth(expected["table"], depth)
        if index is None:
            continue
        mode = expected["table"][index]
        video.check_pattern(checks, result, depth, index, (mode["width"], mode["height"]), False, {})
        drawn += 1
    checks.check(drawn > 0, "the pattern drawn in at least one depth")


def check_unload_rounds(checks, result):
    output = result.output
    counts = censuses(output)
    if not checks.check(len(counts) == 3, "three censuses reported", f"{counts}"):
        return
    start, after_unload, end = counts
    checks.check(start[2] == 1, "one copy of LegacyVideo after the first load", f"{start}")
    checks.check(after_unload[2] == 0 and after_unload[1] < start[1],
                 "after UnloadImage no copy is left and its code pages are free",
                 f"start {start}, after unload {after_unload}")
    unloads = firmware_checks.outputs_of(result, "AdapterControl.efi unload")
    checks.check(len(unloads) == UNLOAD_ROUNDS
                 and all("AdapterControl: unload LegacyVideo: 0x0 (Success)" in "\n".join(run)
                         for run in unloads),
                 f"all {UNLOAD_ROUNDS} unloads succeed", f"{unloads}")
    takes = ["\n".join(run) for run in firmware_checks.outputs_of(result, "AdapterControl.efi take")]
    checks.check(len(takes) == UNLOAD_ROUNDS + 1
                 and all("AdapterControl: connect to LegacyVideo: 0x0 (Success)" in run
                         and "AdapterControl: graphics children=1" in run for run in takes),
                 "every reloaded copy starts on the adapter with one graphics child")
    checks.check(end == start, "handle count, boot-services code pages and copies back to where "
                 "they started", f"start {start}, end {end}")
    runs = firmware_checks.outputs_of(result, "drivers")
    rows = firmware_checks.parse_drivers(runs[0]) if runs else []
    copies = [r for r in rows if r["name"] == "BIOS[INT10] Video Driver"]
    checks.check(len(copies) == 1, "the shell's drivers lists one LegacyVideo",
                 "\n".join(runs[0]) if runs else "no drivers output")
    check_patterns(checks, result)
    print(f"[unload-rounds] {UNLOAD_ROUNDS} rounds: census (handles, bs-code-pages, copies) "
          f"start {start}, after the first unload {after_unload}, end {end}")


def check_soak(checks, result, case):
    cycles, mode_sets = SOAK[case]
    rows = [m.groups() for m in _CYCLE.finditer(result.output)]
    if not checks.check(len(rows) == cycles, f"{cycles} soak cycles reported", f"{len(rows)} seen"):
        return
    statuses_ok = all(int(r[2], 16) == 0 and int(r[3], 16) == 0 for r in rows)
    checks.check(statuses_ok, "every disconnect and connect succeeds")
    if case == "soak-text":
        checks.check(all(int(r[5], 16) == 0 for r in rows), "every cycle's mode switches and lines draw")
    else:
        checks.check(all(int(r[4]) == mode_sets for r in rows),
                     f"every cycle's {mode_sets} mode sets and fills succeed")
    checks.check(not any(r[10] for r in rows), "the counter had room for every allocation")
    live = [tuple(int(v) for v in r[6:10]) for r in rows]
    handles = [int(r[11]) for r in rows]
    checks.check(live[0][0] >= 1, "the counter credits LegacyVideo's allocations to it "
                 "(its device record at least)", f"{live[0]}")
    checks.check(all(v == live[0] for v in live),
                 "LegacyVideo's live allocations never change after the first cycle",
                 f"per cycle (pool buffers, bytes, page runs, pages): {live}")
    checks.check(all(h == handles[0] for h in handles), "the handle count never changes",
                 f"{handles}")
    if case == "soak-text":
        text.check_draw(checks, result)
    elif case == "soak-planar":
        video.check_pattern(checks, result, 4, 0, (640, 480), True, {})
    else:
        check_patterns(checks, result)
    print(f"[{case}] {cycles} cycles, {mode_sets} mode sets each: LegacyVideo live after each "
          f"cycle (pool buffers, bytes, page runs, pages) {live[0]}"
          f"{'' if all(v == live[0] for v in live) else f' then {live[1:]}'}; handles {handles[0]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", required=True, help="directory holding the built .efi files")
    parser.add_argument("--case", choices=["unload-rounds", *SOAK], required=True)
    parser.add_argument("--device", help="QEMU display device for soak-vbe (default: the std VGA)")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--verbose", action="store_true", help="copy the console to stdout live")
    args = parser.parse_args()

    tool = "ConsoleControl.efi" if args.case == "soak-text" else "AdapterControl.efi"
    images = [os.path.join(args.images, name)
              for name in ("LegacyBiosStandIn.efi", "LegacyVideo.efi", tool)]
    shots = tempfile.mkdtemp(prefix=f"qemu-{args.case}-")
    result = firmware_checks.run_or_skip(images, script(args.case), end_marker=END,
                                         timeout=args.timeout, screendump_dir=shots,
                                         display_device=args.device,
                                         echo=sys.stdout if args.verbose else None)
    name = "qemu_unload_rounds" if args.case == "unload-rounds" else f"qemu_{args.case.replace('-', '_', 1)}"
    checks = firmware_checks.Checks(name + (f" ({args.device})" if args.device else ""))
    checks.check(result.finished, "end marker printed",
                 "the shell did not reach the end of startup.nsh in time")
    if args.case == "unload-rounds":
        check_unload_rounds(checks, result)
    else:
        check_soak(checks, result, args.case)
    code = checks.finish(result)
    shutil.rmtree(shots, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
