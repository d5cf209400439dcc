#!/usr/bin/env python3
"""LegacyVideo unloaded and reloaded, and soaked in connect/disconnect cycles, on a real
video BIOS in OVMF under QEMU.

Cases (--case):
  unload-rounds  rounds of release, UnloadImage, load and take on the std VGA: after the
          first unload no copy is left and the boot-services code pages are fewer; at the
          end one copy in the shell's `drivers`, the handle count and the boot-services
          code pages as after the first take, and the pixel pattern exact in the 24- and
          32-bit modes the adapter offers;
  unload-refused-vbe, unload-refused-text  RefusingConsumer holds LegacyVideo's graphics
          output (VBE path) or its console's text output (text path, VBE and mode 12h
          unanswered) and refuses its Stop: a disconnect of LegacyVideo and UnloadImage
          fail; the shell's `drivers` still lists LegacyVideo managing the adapter; the
          screen still draws through LegacyVideo (the pixel pattern exact in the 24- and
          32-bit modes, or the text console's drawing as in the text console test); once
          the consumer lets go the same UnloadImage succeeds and the line written into
          the text buffer looks exactly as after the BIOS's own mode 3 set;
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
import serial_lines  # noqa: E402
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

_CENSUS = serial_lines.CENSUS
_CYCLE = serial_lines.SOAK_CYCLE


CONSUMER_VENDOR = "7D1E4C2A-5B3F-4E8D-9C6A-1F2B3D4E5F60"


def refuse(answer):
    return f"setvar RefusingConsumerRefuse -guid {CONSUMER_VENDOR} -bs =\"{answer}\"\n"


def refused_script(case):
    text_path = case == "unload-refused-text"
    loads = START[4:] + "load fs0:\\RefusingConsumer.efi\n"
    take = "ConsoleControl.efi take\n" if text_path else "AdapterControl.efi take\n"
    draw = "ConsoleControl.efi draw\n" if text_path else PATTERNS
    return ("fs0:\n" + (text.SWITCHES if text_path else "") + refuse("yes") + loads + take
            + "AdapterControl.efi disconnect\nAdapterControl.efi unload\ndrivers\n" + draw
            + refuse("no") + "AdapterControl.efi unload\n"
            + "AdapterControl.efi line\n" + video.shot("released-text")
            + "AdapterControl.efi biostext\n" + video.shot("bios-text") + f"echo {END}\n")


def script(case):
    if case.startswith("unload-refused-"):
        return refused_script(case)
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


_STATUS = serial_lines.UNLOAD_STATUS


def statuses(result, command, what):
    return [(int(m.group(2), 16), m.group(3)) for run in firmware_checks.outputs_of(result, command)
            for m in _STATUS.finditer("\n".join(run)) if m.group(1) == what]


def check_refused(checks, result, case):
    path = case.rsplit("-", 1)[1]
    output = result.output
    output_name = "text output" if path == "text" else "graphics output"
    checks.check(f"RefusingConsumer: start on the {output_name} 0x0000000000000000" in output,
                 f"the consumer holds LegacyVideo's {output_name}")
    disconnects = statuses(result, "AdapterControl.efi disconnect", "disconnect from LegacyVideo")
    checks.check(len(disconnects) == 1 and disconnects[0][0] != 0,
                 "the firmware's disconnect of LegacyVideo fails while the consumer refuses",
                 f"{disconnects}")
    unloads = statuses(result, "AdapterControl.efi unload", "unload LegacyVideo")
    checks.check(len(unloads) == 2 and unloads[0][0] != 0, "UnloadImage fails while the consumer "
                 "refuses", f"{unloads}")
    checks.check(len(unloads) == 2 and unloads[1][0] == 0,
                 "the same UnloadImage succeeds once the consumer lets go", f"{unloads}")
    checks.check("RefusingConsumer: stop refused" in output and
                 f"RefusingConsumer: stop released the {output_name}" in output,
                 "the consumer refused, then let go")
    runs = firmware_checks.outputs_of(result, "drivers")
    rows = firmware_checks.parse_drivers(runs[0]) if runs else []
    copies = [r for r in rows if r["name"] == "BIOS[INT10] Video Driver"]
    checks.check(len(copies) == 1 and copies[0]["devices"].strip().isdigit()
                 and int(copies[0]["devices"]) >= 1,
                 "after the refused Unload the shell's drivers lists LegacyVideo managing a device",
                 "\n".join(runs[0]) if runs else "no drivers output")
    if path == "text":
        text.check_draw(checks, result)
    else:
        check_patterns(checks, result)
    video.check_text_like_bios(checks, result)
    refusals = output.count("RefusingConsumer: stop refused")
    print(f"[{case}] OVMF's DisconnectController of LegacyVideo with the consumer refusing: "
          f"{disconnects}; UnloadImage: {unloads}; the consumer's Stop refused {refusals} times")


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
    parser.add_argument("--case", choices=["unload-rounds", "unload-refused-vbe",
                                           "unload-refused-text", *SOAK], required=True)
    parser.add_argument("--device", help="QEMU display device for soak-vbe (default: the std VGA)")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--verbose", action="store_true", help="copy the console to stdout live")
    args = parser.parse_args()

    tools = {"soak-text": ("ConsoleControl.efi",),
             "unload-refused-vbe": ("AdapterControl.efi", "RefusingConsumer.efi"),
             "unload-refused-text": ("AdapterControl.efi", "ConsoleControl.efi",
                                     "RefusingConsumer.efi")}.get(args.case, ("AdapterControl.efi",))
    images = [os.path.join(args.images, name)
              for name in ("LegacyBiosStandIn.efi", "LegacyVideo.efi", *tools)]
    shots = tempfile.mkdtemp(prefix=f"qemu-{args.case}-")
    result = firmware_checks.run_or_skip(images, script(args.case), end_marker=END,
                                         timeout=args.timeout, screendump_dir=shots,
                                         display_device=args.device,
                                         echo=sys.stdout if args.verbose else None)
    name = "qemu_" + args.case.replace("-", "_", 2 if args.case.startswith("unload-refused") else 1)
    checks = firmware_checks.Checks(name + (f" ({args.device})" if args.device else ""))
    checks.check(result.finished, "end marker printed",
                 "the shell did not reach the end of startup.nsh in time")
    if args.case == "unload-rounds":
        check_unload_rounds(checks, result)
    elif args.case.startswith("unload-refused-"):
        check_refused(checks, result, args.case)
    else:
        check_soak(checks, result, args.case)
    code = checks.finish(result)
    shutil.rmtree(shots, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
