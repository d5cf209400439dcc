#!/usr/bin/env python3
"""LegacyVideo loaded by the boot manager of a firmware as it ships (OVMF), without
rebuilding it: Driver#### load options, the reconnect attribute, three boots on one
variable store.

  boot 1  `bcfg driver add` makes Driver#### options for the test-only legacy BIOS
          stand-in and for LegacyVideo; `setvar` prints LegacyVideo's option; reset.
  boot 2  the boot manager loads both drivers; with nothing reconnected the firmware's
          own video driver keeps the std VGA. `setvar` writes LegacyVideo's option back
          with LOAD_OPTION_FORCE_RECONNECT (0x2) added to its attribute word; reset.
  boot 3  the boot manager loads both drivers and reconnects every controller: the std
          VGA's own video BIOS is driven by LegacyVideo from then on, and the firmware's
          console (the shell) is drawn through LegacyVideo's graphics child. Then the
          attribute is taken back out and the options removed, as the guide says.

The shell cannot edit a variable in place, so the test reads the option's bytes from
boot 1's `setvar` dump and types them back in boot 2 with the attribute changed: the same
steps a person takes at the shell. QEMU runs -no-reboot, so each `reset` ends one run;
the next run boots from the same variable store.
"""

import os
import re
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "video"))
import firmware_checks  # noqa: E402
import screens  # noqa: E402
from test_real_video_bios import int10_requests, mode_infos  # noqa: E402

END = "QEMU-TEST-END"
# The harness stops a run at its end marker; the first two boots end in a reset instead.
NEVER_PRINTED = "QEMU-TEST-NO-END-MARKER"
GLOBAL_VARIABLE = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
LOAD_OPTION_ACTIVE = 0x1
LOAD_OPTION_FORCE_RECONNECT = 0x2
IMAGES = ("LegacyBiosStandIn.efi", "LegacyVideo.efi", "AdapterControl.efi")
VIDEO_DRIVER_VERSION = 0x24
STALL = "stall 1000000"

BOOT1 = f"""\
fs0:
bcfg driver add 0 FS0:\\LegacyBiosStandIn.efi "Legacy BIOS stand-in"
bcfg driver add 1 FS0:\\LegacyVideo.efi "LegacyVideo"
bcfg driver dump
setvar Driver0000 -guid {GLOBAL_VARIABLE}
setvar Driver0001 -guid {GLOBAL_VARIABLE}
echo BOOT1 RESET
reset
"""

_ADDED = re.compile(r"bcfg: Add (Driver[0-9A-F]{4}) as (\d+)")
_DUMP_HEADER = re.compile(r"^" + GLOBAL_VARIABLE + r" - (Driver[0-9A-F]{4}) - ([0-9A-F]{4}) Bytes$")
_GOP_CURRENT = re.compile(r"AdapterControl: child gop current (\d+): (\d+)x(\d+) format=(\d+)")


def dump_of(variable):
    return f"setvar {variable} -guid {GLOBAL_VARIABLE}"


def option_bytes(output, variable):
    """Bytes of a Driver#### variable from a `setvar <name>` dump: a header line with the
    size, then the bytes as hex pairs on the next line."""
    lines = output.split("\n")
    for index, line in enumerate(lines):
        header = _DUMP_HEADER.match(line.strip())
        if header and header.group(1) == variable and index + 1 < len(lines):
            data = bytes.fromhex(lines[index + 1].strip())
            if len(data) == int(header.group(2), 16):
                return data
    return None


def with_attributes(option, attributes):
    return attributes.to_bytes(4, "little") + option[4:]


def set_command(variable, data):
    return f"setvar {variable} -guid {GLOBAL_VARIABLE} ={data.hex().upper()}"


def video_rows(result, nth):
    tables = firmware_checks.outputs_of(result, "drivers")
    if len(tables) <= nth:
        return []
    return [row for row in firmware_checks.parse_drivers(tables[nth])
            if row["image"].endswith("LegacyVideo.efi") and row["version"] == VIDEO_DRIVER_VERSION]


def boot(images, script, workdir, args, name):
    result = firmware_checks.run_or_skip(images, script, end_marker=END if END in script
                                         else NEVER_PRINTED, timeout=args.timeout,
                                         workdir=workdir, keep_vars=True,
                                         screendump_dir=os.path.join(workdir, "screens"),
                                         echo=sys.stdout if args.verbose else None)
    print(f"[qemu_driver_load_options] {name} took {result.elapsed:.1f} s")
    return result


def check_reset(checks, result, name, marker):
    checks.check(marker in result.output and result.exit_code == 0 and not result.timed_out,
                 f"{name}: the script ran to its reset and the machine reset",
                 f"exit code {result.exit_code}, timed out {result.timed_out}")


def main():
    args = firmware_checks.image_dir_argument()
    images = [os.path.join(args.images, name) for name in IMAGES]
    workdir = tempfile.mkdtemp(prefix="qemu-load-options-")
    checks = firmware_checks.Checks("qemu_driver_load_options")

    # Boot 1: the two options, added by the shell.
    first = boot(images, BOOT1, workdir, args, "boot 1")
    check_reset(checks, first, "boot 1", "BOOT1 RESET")
    added = dict(_ADDED.findall(first.output))
    checks.check(added == {"Driver0000": "0", "Driver0001": "1"},
                 "boot 1: bcfg adds Driver0000 (stand-in) and Driver0001 (LegacyVideo)",
                 f"added {added}")
    option = option_bytes(first.output, "Driver0001")
    checks.check(option is not None and option[:4] == LOAD_OPTION_ACTIVE.to_bytes(4, "little"),
                 "boot 1: bcfg makes LegacyVideo's option active, without the reconnect attribute",
                 f"option {option.hex() if option else None}")
    if option is None:
        return checks.finish(first)

    # Boot 2: both drivers loaded, nothing reconnected; then the attribute is added.
    reconnect = with_attributes(option, LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT)
    boot2 = ("fs0:\ndrivers\n" + set_command("Driver0001", reconnect) + "\n"
             + dump_of("Driver0001") + "\necho BOOT2 RESET\nreset\n")
    second = boot(images, boot2, workdir, args, "boot 2")
    check_reset(checks, second, "boot 2", "BOOT2 RESET")
    checks.check("LegacyBiosStandIn: installed; VBE requests go to the video BIOS" in second.output,
                 "boot 2: the boot manager loads the stand-in from Driver0000")
    rows = video_rows(second, 0)
    checks.check(len(rows) == 1, "boot 2: the boot manager loads LegacyVideo from Driver0001",
                 f"rows {rows}")
    checks.check(len(rows) == 1 and rows[0]["devices"] == "-",
                 "boot 2: without a reconnect the firmware's video driver keeps the std VGA",
                 f"rows {rows}")
    checks.check(option_bytes(second.output, "Driver0001") == reconnect,
                 "boot 2: setvar writes the option back with attributes 0x3",
                 f"dump {option_bytes(second.output, 'Driver0001')}")

    # Boot 3: the reconnect hands the std VGA to LegacyVideo before the consoles connect.
    active = with_attributes(option, LOAD_OPTION_ACTIVE)
    boot3 = ("fs0:\necho SCREENSHOT boot-console\n" + STALL + "\n"
             "drivers\ndevtree\nAdapterControl.efi report\n"
             # Undo, as the guide says: the attribute back to 0x1, then the options gone.
             + set_command("Driver0001", active) + "\n" + dump_of("Driver0001") + "\n"
             "bcfg driver rm 1\nbcfg driver rm 0\nbcfg driver dump\n"
             f"echo {END}\n")
    third = boot(images, boot3, workdir, args, "boot 3")
    checks.check(third.finished, "boot 3: end marker printed",
                 "the shell did not reach the end of startup.nsh in time")

    # Everything the video BIOS was asked before the shell started came from the boot
    # manager's driver options and its reconnect.
    shell_start = third.output.find("Shell>")
    boot_part = third.output[:shell_start] if shell_start >= 0 else third.output
    requests = [(r["ax"], r["bx"], r["out_ax"]) for r in int10_requests(boot_part)]
    functions = {ax for ax, _, _ in requests}
    for function in (0x4F00, 0x4F15, 0x4F01, 0x4F02):
        checks.check(function in functions and all(out == 0x004F for ax, _, out in requests
                                                   if ax == function),
                     f"boot 3: LegacyVideo's {function:04X} answered 004F during boot",
                     f"requests {requests[:8]}...")
    sets = [bx for ax, bx, _ in requests if ax == 0x4F02]
    checks.check(sets[:1] == [0x4143], "boot 3: the first mode set is 4143 (800x600, linear)",
                 f"4F02 requests {sets}")
    checks.check(not any(ax == 0x0003 for ax, _, _ in requests),
                 "boot 3: no switch back to text mode 3 (no failed Start during boot)",
                 f"requests {requests}")

    rows = video_rows(third, 0)
    checks.check(len(rows) == 1 and rows[0]["devices"] == "1" and rows[0]["children"] == "1",
                 "boot 3: drivers shows LegacyVideo managing one device with one child",
                 f"rows {rows}")
    report = firmware_checks.outputs_of(third, "AdapterControl.efi report")
    report = "\n".join(report[0]) if report else ""
    protocols = re.search(r"AdapterControl: child protocols:(.*)", report)
    present = set(protocols.group(1).split()) if protocols else set()
    for name in ("GraphicsOutput", "SimpleTextOut", "ConsoleOutDevice"):
        checks.check(name in present,
                     f"boot 3: the firmware's console bound LegacyVideo's child ({name})",
                     f"protocols: {sorted(present)}")
    # The firmware's own video driver publishes no EDID protocols on its child.
    checks.check({"EdidDiscovered", "EdidActive"} <= present,
                 "boot 3: the child is LegacyVideo's (both EDID protocols)",
                 f"protocols: {sorted(present)}")
    checks.check("AdapterControl: graphics children=1" in report, "boot 3: one graphics child",
                 report)
    current = _GOP_CURRENT.search(report)
    size = (int(current.group(2)), int(current.group(3))) if current else None
    # The mode the video BIOS was last switched to, as its 4F01 answer describes it.
    last_set = mode_infos(boot_part).get(sets[-1] & 0x1FF) if sets else None
    bios_size = (last_set["width"], last_set["height"]) if last_set else None
    checks.check(size is not None and size == bios_size,
                 "boot 3: the child's current mode is the one LegacyVideo set through the BIOS",
                 f"current {size}, last 4F02 {sets[-1:]} gives {bios_size}")

    path = third.screendumps.get("boot-console")
    if checks.check(path is not None and os.path.exists(path), "boot 3: screendump taken"):
        width, height, pixels = screens.read_ppm(path)
        checks.check((width, height) == bios_size,
                     "boot 3: the shell is on screen at the mode LegacyVideo set",
                     f"screendump {width}x{height}, mode {bios_size}")
        checks.check(screens.colour_count(pixels) >= 2, "boot 3: the screen shows text")

    undo = option_bytes(third.output, "Driver0001")
    checks.check(undo == active, "boot 3: setvar takes the reconnect attribute back out",
                 f"dump {undo}")
    dumps = firmware_checks.outputs_of(third, "bcfg driver dump")
    checks.check(bool(dumps) and not any("Variable: Driver" in line for line in dumps[-1]),
                 "boot 3: bcfg driver rm removes both options", f"{dumps[-1:] }")

    code = checks.finish(third)
    if code == 0:
        shutil.rmtree(workdir, ignore_errors=True)
    else:
        for name, result in (("boot 1", first), ("boot 2", second)):
            print(f"---- {name} serial console ----")
            print(result.output)
    return code


if __name__ == "__main__":
    sys.exit(main())
