#!/usr/bin/env python3
"""Both images in real firmware (OVMF, no compatibility layer, no SMM Base protocol):
LegacyVideo loads and registers its two driver bindings, a recursive connect finds
nothing for them to take and leaves the shell working, and EcEventSmm refuses to load
with the status of the missing SMM Base protocol."""

import os
import re
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firmware_checks  # noqa: E402

END = "QEMU-TEST-END"
SCRIPT = f"""\
fs0:
load fs0:\\LegacyVideo.efi
drivers
connect -r
drivers
load fs0:\\EcEventSmm.efi
echo {END}
"""

VIDEO_DRIVER_NAME = "BIOS[INT10] Video Driver"


def main():
    args = firmware_checks.image_dir_argument()
    images = [os.path.join(args.images, name) for name in ("LegacyVideo.efi", "EcEventSmm.efi")]
    result = firmware_checks.run_or_skip(images, SCRIPT, end_marker=END, timeout=args.timeout,
                                         echo=sys.stdout if args.verbose else None)
    checks = firmware_checks.Checks("qemu_boot_images")
    outputs = firmware_checks.outputs_of

    checks.check(result.finished, "end marker printed",
                 "the shell did not reach the end of startup.nsh in time")

    video_load = outputs(result, "load fs0:\\LegacyVideo.efi")
    load_lines = video_load[0] if video_load else []
    checks.check(any(re.fullmatch(r"Image 'FS0:\\LegacyVideo\.efi' loaded at [0-9A-F]+ - Success",
                                  line.strip()) for line in load_lines),
                 "LegacyVideo loads with Success", f"load printed {load_lines}")

    tables = outputs(result, "drivers")
    checks.check(len(tables) == 2, "drivers ran before and after connect -r",
                 f"{len(tables)} drivers tables captured")
    for moment, table in zip(("before connect -r", "after connect -r"), tables):
        rows = [row for row in firmware_checks.parse_drivers(table)
                if row["image"].endswith("LegacyVideo.efi")]
        video = [row for row in rows if row["version"] == 0x24]
        console = [row for row in rows if row["version"] == 0x10]
        checks.check(len(rows) == 2, f"{moment}: two drivers of the LegacyVideo image",
                     f"rows {rows}")
        checks.check(len(video) == 1 and video[0]["name"] == VIDEO_DRIVER_NAME,
                     f"{moment}: video driver, version 00000024, named {VIDEO_DRIVER_NAME!r}",
                     f"rows {rows}")
        checks.check(len(console) == 1, f"{moment}: console driver, version 00000010",
                     f"rows {rows}")
        # Without the compatibility layer neither driver may take a controller.
        for row in rows:
            checks.check(row["devices"] == "-" and row["children"] == "-",
                         f"{moment}: driver version {row['version']:08X} manages nothing",
                         f"#D {row['devices']} #C {row['children']}")

    connect = outputs(result, "connect -r")
    connect_lines = [line.strip() for line in (connect[0] if connect else []) if line.strip()]
    checks.check(bool(connect_lines), "connect -r reports the handles it connected",
                 "no output")
    checks.check(all(re.fullmatch(r"Connect - Handle \[[0-9A-F]+\] Result Success\.", line)
                     for line in connect_lines),
                 "connect -r connects every handle with Success", f"printed {connect_lines}")

    smm_load = outputs(result, "load fs0:\\EcEventSmm.efi")
    smm_lines = [line.strip() for line in (smm_load[0] if smm_load else []) if line.strip()]
    checks.check(smm_lines == ["Image 'FS0:\\EcEventSmm.efi' error in StartImage: Not Found"],
                 "EcEventSmm fails to start with Not Found (no SMM Base protocol)",
                 f"load printed {smm_lines}")

    print("LegacyVideo load:", load_lines)
    print("connect -r:", connect_lines)
    print("EcEventSmm load:", smm_lines)
    return checks.finish(result)


if __name__ == "__main__":
    sys.exit(main())
