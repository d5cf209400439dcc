#!/usr/bin/env python3
"""The harness itself in real firmware: the startup delay is skipped, a SCREENSHOT line
gives a screendump of the firmware's console, and a script that never reaches its end
marker is stopped at the hard time limit with QEMU gone."""

import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firmware_checks  # noqa: E402

END = "QEMU-TEST-END"
# The stall outlasts the time limit below by far: the end marker is never printed.
SCRIPT = f"""\
fs0:
echo harness-check
echo SCREENSHOT console
stall 1000000
echo still-running
stall 300000000
echo {END}
"""
# Boot to the shell takes 6-11 s under software emulation.
TIME_LIMIT = 25.0


def read_ppm_header(path):
    with open(path, "rb") as handle:
        data = handle.read()
    fields = data.split(maxsplit=4)
    if len(fields) < 5 or fields[0] != b"P6":
        return None
    width, height, depth = int(fields[1]), int(fields[2]), int(fields[3])
    pixels = len(fields[4])
    return width, height, depth, pixels


def main():
    args = firmware_checks.image_dir_argument()
    with_dumps = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"qemu-harness-dumps-{os.getpid()}")
    started = time.monotonic()
    result = firmware_checks.run_or_skip([], SCRIPT, end_marker=END, timeout=TIME_LIMIT,
                                         screendump_dir=with_dumps,
                                         echo=sys.stdout if args.verbose else None)
    wall = time.monotonic() - started
    checks = firmware_checks.Checks("qemu_harness")

    lines = [line.strip() for line in result.lines()]
    checks.check("harness-check" in lines and "still-running" in lines,
                 "startup.nsh ran up to the long stall", "echo lines missing")
    checks.check(not result.finished and result.timed_out,
                 "a run without its end marker ends at the time limit",
                 f"finished={result.finished} timed_out={result.timed_out}")
    checks.check(wall < TIME_LIMIT + 20, "the harness returns soon after its limit",
                 f"returned after {wall:.1f} s")
    checks.check(os.path.isdir(result.workdir) and
                 os.path.exists(os.path.join(result.workdir, "serial.log")),
                 "an unfinished run keeps its serial log", result.workdir)

    dump = result.screendumps.get("console")
    header = read_ppm_header(dump) if dump and os.path.exists(dump) else None
    checks.check(header is not None, "SCREENSHOT line gives a PPM screendump", f"path {dump}")
    if header:
        width, height, depth, pixels = header
        checks.check(width > 0 and height > 0 and depth == 255 and pixels == width * height * 3,
                     "screendump is a whole 24-bit picture",
                     f"{width}x{height} max {depth}, {pixels} pixel bytes")
        print(f"screendump of the firmware console: {width}x{height}")
    code = checks.finish(result)
    if code == 0:
        shutil.rmtree(with_dumps, ignore_errors=True)
        shutil.rmtree(result.workdir, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
