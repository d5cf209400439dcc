#!/usr/bin/env python3
"""LegacyVideo inside the firmware image (test_firmware_image.py builds it) where a
platform is less simple than one adapter booted once.

Cases:
  two-adapters --pair P --low L --ports low|high
        Two display adapters with a video BIOS each: the std VGA and another (P is
        stdvga-cirrus or stdvga-ati), L the one in the lower PCI slot (00:02.0; the other
        sits at 00:03.0). The firmware gives the legacy VGA attributes to the adapter in
        the lower slot; QEMU routes the legacy VGA ports to the adapter created last on
        its command line: with --ports low that is the lower slot's adapter, with --ports
        high the other one. Each adapter's screen is dumped by its QEMU device id.
        - where the legacy ports reach the lower adapter: the stand-in installs its ROM,
          LegacyVideo drives it, and its screendump equals LegacyVideo's child's
          read-back pixel for pixel;
        - where they do not: the stand-in refuses the lower adapter's ROM (logged),
          LegacyVideo's Start fails and the firmware's own driver takes the adapter; the
          same pair is booted again without the compatibility layer (the no-legacy-bios
          image) and each adapter must show the same picture.
        With --ports high the pair is booted without the layer too, and at least as many
        screens must show the shell with the layer as without it. In no case does
        LegacyVideo leave a mini port or a text console on an adapter.
        One exception to QEMU's rule, measured: the ATI adapter in the lower slot and the
        std VGA created last. The std VGA's register window shows no port write, and the
        ATI adapter (which has no such window) gets its ROM run; its video BIOS sets its
        modes through the adapter's own registers, and LegacyVideo draws the shell on it
        pixel for pixel.
  reconnect --path vbe|text
        The std VGA alone, the shell's `reconnect -r` three times, then `disconnect` and
        `connect -r` of the display controller's root bridge. After each, `drivers` shows
        LegacyVideo managing the adapter with one child (VBE) or with the mini port and
        the text console beside it (text: the stand-in's switches that leave VBE and
        mode 12h unanswered, set as variables in a first boot, as the stand-in is
        dispatched before the shell), with the same modes as at boot, and the shell is
        drawn through it: for VBE, the screendump equals the child's read-back; for text,
        the screen shows the shell in the 720x400 text mode.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "video"))
import firmware_checks  # noqa: E402
import qemu_harness  # noqa: E402
import screens  # noqa: E402
import stand_in  # noqa: E402
from test_firmware_image import (SHELL_IMAGES, VIDEO_DRIVER_NAME, VIDEO_DRIVER_VERSION,  # noqa: E402
                                 firmware_image, firmware_image_for, fnv1a)

END = "QEMU-TEST-END"
DEVICES = {"stdvga": "VGA", "cirrus": "cirrus-vga", "ati": "ati-vga"}
PAIRS = {"stdvga-cirrus": ("stdvga", "cirrus"), "stdvga-ati": ("stdvga", "ati")}
SLOTS = {"low": 2, "high": 3}
FIRMWARE_VIDEO_DRIVERS = ("QEMU Video Driver",)
# Whether the stand-in finds the legacy ports reaching the lower slot's adapter: with
# --ports low, and as measured where QEMU departs from its rule (see above).
PORTS_REACH_LOWER = {("stdvga-ati", "ati", "high"): True}


def ports_reach_lower(pair, low, ports):
    return PORTS_REACH_LOWER.get((pair, low, ports), ports == "low")

TWO_ADAPTERS_SCRIPT = f"""\
fs0:
AdapterControl.efi adapters
AdapterControl.efi shotread shell
drivers
echo {END}
"""

_ADAPTER = re.compile(r"AdapterControl: adapter ([0-9A-F]{2}):([0-9A-F]{2})\.([0-9A-F]) id ([0-9A-F]{4}):"
                      r"([0-9A-F]{4}) attributes ([0-9A-F]+) legacyvideo (yes|no) children (\d+) "
                      r"other-children (\d+) miniport (yes|no) textout (yes|no)")
_SCREEN = re.compile(r"AdapterControl: screen (\d+)x(\d+) fnv1a=([0-9A-F]{16})")
_STAND_IN_INSTALL = re.compile(r"LegacyBiosStandIn: InstallPciRom .*")
_RAN = re.compile(r"LegacyBiosStandIn: InstallPciRom ran C000:0003 with AX=([0-9A-F]{4})")
_ROOT = re.compile(r"AdapterControl: display root bridge is shell handle ([0-9A-F]+)")
_GOP_MODE = re.compile(r"AdapterControl: child gop (?:mode|current) .*")


def adapters_of(lines):
    """{device number: fields} from the tool's `adapters` lines."""
    found = {}
    for line in lines:
        match = _ADAPTER.search(line)
        if match:
            found[int(match.group(2), 16)] = {
                "vendor": match.group(4), "device": match.group(5),
                "attributes": int(match.group(6), 16), "legacyvideo": match.group(7) == "yes",
                "children": int(match.group(8)), "other_children": int(match.group(9)),
                "miniport": match.group(10) == "yes", "textout": match.group(11) == "yes",
                "line": match.group(0)}
    return found


def drivers_rows(result, index=0):
    tables = firmware_checks.outputs_of(result, "drivers")
    return firmware_checks.parse_drivers(tables[index]) if len(tables) > index else []


def legacy_video_rows(rows):
    return [r for r in rows if r["version"] == VIDEO_DRIVER_VERSION and r["name"] == VIDEO_DRIVER_NAME]


def picture(result, name):
    path = result.screendumps.get(name)
    if path is None or not os.path.exists(path):
        return None
    return screens.read_ppm(path)


def shows_shell(shot):
    """The shell's screens carry at least three colours (its yellow prompt, white text,
    black background); QEMU's own screen for an adapter nobody set up ("Guest has not
    initialized the display") has two, and a blank one one."""
    return shot is not None and screens.colour_count(shot[2]) >= 3


def describe(shot):
    if shot is None:
        return "no screendump"
    width, height, pixels = shot
    colours = screens.colour_count(pixels)
    return f"{width}x{height}, {colours} colour{'s' if colours != 1 else ''}" + \
        ("" if shows_shell(shot) else " (no shell)")


# ---- two adapters ---------------------------------------------------------------------

def two_adapter_devices(pair, low, ports):
    """QEMU -device arguments in creation order, and {name: slot}."""
    names = PAIRS[pair]
    high = names[1] if low == names[0] else names[0]
    slots = {low: SLOTS["low"], high: SLOTS["high"]}
    # QEMU routes the legacy ports to the adapter it creates last.
    order = [high, low] if ports == "low" else [low, high]
    return [f"{DEVICES[name]},id={name},addr={slots[name]:#x}" for name in order], slots


def boot_two_adapters(args, config, names, devices, tag):
    image, _ = firmware_image_for(config, args.ovmf_code, args.images, args.cache_dir)
    shots = os.path.join(args.cache_dir, "screens", f"two-adapters-{args.pair}-{args.low}-low-"
                         f"ports-{args.ports}-{tag}")
    return firmware_checks.run_or_skip(
        [os.path.join(args.images, image_name) for image_name in SHELL_IMAGES], TWO_ADAPTERS_SCRIPT,
        end_marker=END, timeout=args.timeout, ovmf_code=image, display_device=devices,
        screendump_dir=shots, screendump_devices=names,
        echo=sys.stdout if args.verbose else None)


def report_boot(label, result, names, slots):
    print(f"[{label}] stand-in lines:")
    for line in _STAND_IN_INSTALL.findall(result.output):
        print(f"    {line.strip()}")
    adapters = adapters_of(result.lines())
    for name in names:
        entry = adapters.get(slots[name])
        print(f"[{label}] {name} at 00:{slots[name]:02X}.0: {describe(picture(result, 'shell-' + name))}; "
              f"{entry['line'] if entry else 'no adapters line'}")
    for row in drivers_rows(result):
        if row in legacy_video_rows([row]) or row["name"] in FIRMWARE_VIDEO_DRIVERS:
            print(f"[{label}] drivers: {row['handle']} {row['version']:08X} devices {row['devices']} "
                  f"children {row['children']} {row['name']}")


def check_no_console_nowhere(checks, adapters, names, slots):
    for name in names:
        entry = adapters.get(slots[name], {})
        checks.check(not entry.get("miniport") and not entry.get("textout"),
                     f"{name}: LegacyVideo leaves no mini port and no text console on it",
                     entry.get("line", "no adapters line"))


def check_two_adapters(args):
    names = PAIRS[args.pair]
    if args.low not in names:
        print(f"--low must be one of {names}")
        return 2
    high = names[1] if args.low == names[0] else names[0]
    devices, slots = two_adapter_devices(args.pair, args.low, args.ports)
    name = f"qemu_two_adapters_{args.pair}_{args.low}-low_ports-{args.ports}"
    print(f"[{name}] devices in creation order: {' '.join(devices)}")
    result = boot_two_adapters(args, "video-smm", names, devices, "layer")
    checks = firmware_checks.Checks(name)
    checks.check(result.finished, "end marker printed", "the shell did not reach the end of startup.nsh")
    report_boot(f"{name} with the layer", result, names, slots)
    adapters = adapters_of(result.lines())
    checks.check(set(adapters) == set(slots.values()), "the tool lists both adapters",
                 f"listed {sorted(adapters)}")
    holder = adapters.get(slots[args.low], {})
    other = adapters.get(slots[high], {})
    location = f"0000:00:{slots[args.low]:02X}.0"
    installs = _STAND_IN_INSTALL.findall(result.output)
    legacy = legacy_video_rows(drivers_rows(result))
    check_no_console_nowhere(checks, adapters, names, slots)
    checks.check(not any(f"00:{slots[high]:02X}.0" in line for line in installs),
                 f"{high} in the higher slot never reaches the stand-in (LegacyVideo's Start stops "
                 "at the VGA attributes, which the firmware refuses it)", f"lines {installs}")
    checks.check(not other.get("legacyvideo"), f"LegacyVideo does not manage {high}",
                 other.get("line", ""))

    driven = ports_reach_lower(args.pair, args.low, args.ports)
    if driven:
        ran = _RAN.findall(result.output)
        checks.check(ran == [f"{slots[args.low] << 3:04X}"],
                     f"the stand-in runs {args.low}'s ROM once, with AX its bus/device/function",
                     f"ran {ran}")
        checks.check(not any("refused" in line or "failed" in line for line in installs),
                     "no refusal", f"lines {installs}")
        checks.check(holder.get("legacyvideo") and holder.get("children") == 1,
                     f"LegacyVideo manages {args.low} with one child", holder.get("line", ""))
        checks.check(len(legacy) == 1 and legacy[0]["devices"] == "1" and legacy[0]["children"] == "1",
                     "drivers: LegacyVideo with one device and one child", f"rows {legacy}")
        screen = _SCREEN.search(result.output)
        shot = picture(result, f"shell-{args.low}")
        if checks.check(screen is not None and shot is not None,
                        f"{args.low}: screendump and the child's read-back both there"):
            width, height, pixels = shot
            checks.check((int(screen.group(1)), int(screen.group(2))) == (width, height) and
                         int(screen.group(3), 16) == fnv1a(pixels),
                         f"{args.low}: its screendump equals LegacyVideo's child pixel for pixel",
                         f"child {screen.group(0)}, screendump {width}x{height} fnv1a={fnv1a(pixels):016X}")
            checks.check(shows_shell(shot), f"{args.low}: the shell is on screen")
    else:
        refused = [line for line in installs if location in line and "refused" in line]
        checks.check(len(refused) >= 1 and all("legacy VGA ports do not reach it" in line for line in refused),
                     f"the stand-in refuses {args.low}'s ROM: the legacy ports do not reach it",
                     f"lines {installs}")
        checks.check(not _RAN.findall(result.output), "no ROM is run")
        checks.check(not holder.get("legacyvideo"), f"LegacyVideo does not manage {args.low}",
                     holder.get("line", ""))
        checks.check(len(legacy) == 1 and legacy[0]["devices"] == "-",
                     "drivers: LegacyVideo manages nothing", f"rows {legacy}")

    if args.ports == "high" or args.compare_always:
        plain = boot_two_adapters(args, "no-legacy-bios", names, devices, "no-layer")
        checks.check(plain.finished, "without the layer: end marker printed")
        report_boot(f"{name} without the layer", plain, names, slots)
        shown = {}
        for tag, boot in (("with", result), ("without", plain)):
            shown[tag] = [device for device in names if shows_shell(picture(boot, f"shell-{device}"))]
        checks.check(len(shown["with"]) >= len(shown["without"]),
                     "at least as many screens show the shell as with the firmware's driver alone",
                     f"with the layer {shown['with']}, without {shown['without']}")
        if not driven:
            for device in names:
                with_layer = picture(result, f"shell-{device}")
                without = picture(plain, f"shell-{device}")
                checks.check(with_layer is not None and without is not None and
                             with_layer[:2] == without[:2] and with_layer[2] == without[2],
                             f"{device}: the same picture as with the firmware's driver alone",
                             f"with the layer {describe(with_layer)}, without {describe(without)}")
    return checks.finish(result)


# ---- reconnects -----------------------------------------------------------------------

ROUNDS = ("boot", "reconnect-1", "reconnect-2", "reconnect-3", "root")


def reconnect_script(path):
    show = "shotread" if path == "vbe" else "shot"
    steps = [f"AdapterControl.efi report", "drivers", f"AdapterControl.efi adapters",
             f"AdapterControl.efi {show} {{round}}"]
    lines = ["fs0:", "AdapterControl.efi shellroot", "dh -p PciRootBridgeIo"]
    for number, round_name in enumerate(ROUNDS):
        if round_name.startswith("reconnect"):
            lines.append("reconnect -r")
        elif round_name == "root":
            lines += ["echo root %displayroot%", "disconnect %displayroot%", "connect -r %displayroot%"]
        lines += [step.format(round=round_name) for step in steps]
    lines.append(f"echo {END}")
    return "\n".join(lines) + "\n"


SWITCH_SCRIPT = f"""\
{stand_in.switch_on(stand_in.NO_VBE, non_volatile=True)}
{stand_in.switch_on(stand_in.NO_MODE12, non_volatile=True)}
echo {END}
"""


def check_reconnect(args):
    name = f"qemu_reconnect_{args.path}"
    image, _ = firmware_image_for("video-smm", args.ovmf_code, args.images, args.cache_dir)
    shots = os.path.join(args.cache_dir, "screens", f"reconnect-{args.path}")
    workdir = None
    if args.path == "text":
        # The stand-in is dispatched before the shell runs: its switches must be in the
        # variable store when the machine starts.
        import tempfile
        workdir = tempfile.mkdtemp(prefix="qemu-reconnect-")
        first = firmware_checks.run_or_skip([], SWITCH_SCRIPT, end_marker=END, timeout=args.timeout,
                                            ovmf_code=image, workdir=workdir)
        if not first.finished:
            print(f"[{name}] FAILED: the switches could not be set\n{first.output}")
            return 1
    result = firmware_checks.run_or_skip(
        [os.path.join(args.images, image_name) for image_name in SHELL_IMAGES], reconnect_script(args.path),
        end_marker=END, timeout=args.timeout, ovmf_code=image, screendump_dir=shots,
        workdir=workdir, keep_vars=workdir is not None, echo=sys.stdout if args.verbose else None)
    checks = firmware_checks.Checks(name)
    checks.check(result.finished, "end marker printed", "the shell did not reach the end of startup.nsh")
    if args.path == "text":
        checks.check("mode 12h left unanswered (nomode12)" in result.output and
                     "left unanswered (novbe)" in result.output,
                     "the stand-in was dispatched with VBE and mode 12h unanswered")

    root = _ROOT.search(result.output)
    dh = firmware_checks.outputs_of(result, "dh -p PciRootBridgeIo")
    shown = re.search(r"^\s*([0-9A-F]+): ", "\n".join(dh[0]) if dh else "", re.M)
    checks.check(root is not None and shown is not None and
                 int(root.group(1), 16) == int(shown.group(1), 16),
                 "the root bridge's shell handle number is the one the shell shows",
                 f"tool {root.group(0) if root else None}, dh {dh[0] if dh else None}")
    # The disconnect takes the serial console away with the rest of the tree, so the
    # shell's echo of `connect -r` never reaches the log; its report line does.
    echoed = firmware_checks.outputs_of(result, "echo root %displayroot%")
    value = " ".join(line.strip() for line in echoed[0] if line.strip()) if echoed else ""
    connects = re.findall(r"Connect - Handle \[([0-9A-F]+)\] Result (\w+)", result.output)
    checks.check(root is not None and value == f"root {int(root.group(1), 16):X}" and
                 len(firmware_checks.outputs_of(result, "disconnect %displayroot%")) == 1,
                 "the shell's disconnect gets the root bridge's number", f"variable: {value!r}")
    at_root = [outcome for handle, outcome in connects
               if root is not None and int(handle, 16) == int(root.group(1), 16)]
    print(f"[{name}] shell variable: {value!r}; the root bridge's connect reports: {at_root}")
    checks.check(at_root == ["Success"] * (len(ROUNDS) - 1),
                 "each reconnect -r and the connect -r report the root bridge connected",
                 f"reports {connects}")

    reports = firmware_checks.outputs_of(result, "AdapterControl.efi report")
    tables = firmware_checks.outputs_of(result, "drivers")
    adapter_lines = firmware_checks.outputs_of(result, "AdapterControl.efi adapters")
    checks.check(len(reports) == len(ROUNDS) and len(tables) == len(ROUNDS),
                 "a report and a drivers table after each round",
                 f"{len(reports)} reports, {len(tables)} tables")
    first_modes = None
    for index, round_name in enumerate(ROUNDS):
        table = firmware_checks.parse_drivers(tables[index]) if index < len(tables) else []
        rows = legacy_video_rows(table)
        row = rows[0] if rows else None
        # Both bindings of the image: the video driver's and the text console's.
        image = row["image"] if row else None
        for each in table:
            if image and each["image"] == image:
                print(f"[{name}] {round_name}: drivers: {each['handle']} {each['version']:08X} "
                      f"{each['type']} devices {each['devices']} children {each['children']} "
                      f"{each['name']} {each['image']}")
        if row is None:
            print(f"[{name}] {round_name}: drivers: no LegacyVideo row")
        report = reports[index] if index < len(reports) else []
        adapters = adapters_of(adapter_lines[index] if index < len(adapter_lines) else [])
        entry = next(iter(adapters.values()), {})
        if entry:
            print(f"[{name}] {round_name}: {entry['line']}")
        modes = [line.strip() for line in report if _GOP_MODE.search(line)]
        if args.path == "vbe":
            checks.check(row is not None and row["devices"] == "1" and row["children"] == "1",
                         f"{round_name}: drivers shows LegacyVideo managing one device with one child",
                         f"row {row}")
            checks.check(entry.get("legacyvideo") and entry.get("children") == 1 and
                         entry.get("other_children") == 0,
                         f"{round_name}: LegacyVideo's binding manages the adapter, its only graphics child "
                         "LegacyVideo's", entry.get("line", ""))
            checks.check(bool(modes), f"{round_name}: the child reports its modes", "\n".join(report))
            if first_modes is None:
                first_modes = modes
            checks.check(modes == first_modes, f"{round_name}: the same modes and current mode as at boot",
                         f"now {modes}, at boot {first_modes}")
        else:
            # The video driver on the controller and the text console beside it.
            checks.check(row is not None and row["devices"] == "1" and row["children"] == "-",
                         f"{round_name}: drivers shows LegacyVideo managing the adapter, no child",
                         f"row {row}")
            checks.check(entry.get("legacyvideo") and entry.get("miniport") and entry.get("textout") and
                         entry.get("children") == 0 and entry.get("other_children") == 0,
                         f"{round_name}: the mini port and the text console on the adapter, no graphics child",
                         entry.get("line", ""))
        shot = picture(result, round_name)
        if args.path == "vbe":
            screen = [m for m in _SCREEN.finditer(result.output)]
            match = screen[index] if index < len(screen) else None
            if checks.check(match is not None and shot is not None,
                            f"{round_name}: screendump and the child's read-back both there"):
                width, height, pixels = shot
                checks.check((int(match.group(1)), int(match.group(2))) == (width, height) and
                             int(match.group(3), 16) == fnv1a(pixels),
                             f"{round_name}: the screendump equals the child's read-back pixel for pixel",
                             f"child {match.group(0)}, screendump {width}x{height} fnv1a={fnv1a(pixels):016X}")
                checks.check(shows_shell(shot), f"{round_name}: the shell is on screen")
        elif checks.check(shot is not None, f"{round_name}: screendump taken"):
            width, height, pixels = shot
            checks.check((width, height) == (720, 400) and shows_shell(shot),
                         f"{round_name}: the shell in the 80x25 text mode (720x400) on screen",
                         describe(shot))
    reinstalls = [line.strip() for line in _STAND_IN_INSTALL.findall(result.output) if "already installed" in line]
    print(f"[{name}] stand-in lines for the reinstalls ({len(reinstalls)}): "
          f"{reinstalls[0] if reinstalls else 'none'}")
    checks.check(len(reinstalls) >= len(ROUNDS) - 1, "each reconnect's InstallPciRom finds the ROM installed",
                 f"{len(reinstalls)} lines")
    checks.check(not any("refused" in line for line in _STAND_IN_INSTALL.findall(result.output)),
                 "the stand-in refuses nothing")
    if args.png_dir:
        screens.screendumps_to_png(result.screendumps, args.png_dir, name)
    return checks.finish(result)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    parser.add_argument("--case", required=True, choices=("two-adapters", "reconnect"))
    parser.add_argument("--pair", choices=sorted(PAIRS))
    parser.add_argument("--low", choices=sorted(DEVICES), help="the adapter in the lower slot")
    parser.add_argument("--ports", choices=("low", "high"),
                        help="which slot's adapter QEMU routes the legacy VGA ports to")
    parser.add_argument("--path", choices=("vbe", "text"))
    parser.add_argument("--compare-always", action="store_true",
                        help="also boot without the layer where LegacyVideo drives an adapter")
    parser.add_argument("--cache-dir", help="where built firmware images are kept")
    parser.add_argument("--png-dir", help="also write the screendumps as PNG files here")
    parser.add_argument("--timeout", type=float, default=150.0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    args.cache_dir = os.path.abspath(args.cache_dir or os.path.join(args.images, "..", "firmware-image"))
    try:
        _, args.ovmf_code, _ = qemu_harness.find_tools()
    except qemu_harness.HarnessUnavailable as error:
        return qemu_harness.skip_exit_code(error)
    try:
        if args.case == "two-adapters":
            if not (args.pair and args.low and args.ports):
                parser.error("two-adapters needs --pair, --low and --ports")
            return check_two_adapters(args)
        if not args.path:
            parser.error("reconnect needs --path")
        return check_reconnect(args)
    except firmware_image.ImageError as error:
        print(f"FAILED: the firmware-image tool refused: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
