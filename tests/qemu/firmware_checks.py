"""Assertion bookkeeping and shell-output parsing shared by the real-firmware tests."""

import os
import re
import sys

import qemu_harness


class Checks:
    """Collects named checks; every failing case is reported, not just the first."""

    def __init__(self, test_name):
        self.test_name = test_name
        self.failures = []

    def check(self, condition, case, detail=""):
        if not condition:
            self.failures.append(f"{case}: {detail}" if detail else case)
        return bool(condition)

    def finish(self, result):
        """Prints the verdict (and the console capture on failure); returns the exit code."""
        print(f"[{self.test_name}] run took {result.elapsed:.1f} s, end marker "
              f"{'seen' if result.finished else 'NOT seen'}"
              f"{', hard time limit hit' if result.timed_out else ''}")
        if self.failures and os.path.isdir(result.workdir):
            print(f"[{self.test_name}] QEMU working directory kept: {result.workdir}")
        if not self.failures:
            print(f"[{self.test_name}] all checks passed")
            return 0
        print(f"[{self.test_name}] {len(self.failures)} check(s) failed:")
        for failure in self.failures:
            print("  FAILED", failure)
        print("---- serial console ----")
        print(result.output)
        print("---- end of serial console ----")
        return 1


# One row of the shell's `drivers` table: handle, version, type, configuration and
# diagnostics columns, device and child counts, then the driver name padded to 35
# characters and the image name.
_DRIVER_ROW = re.compile(r"^([0-9A-F]+) ([0-9A-F]{8}) (\S) (\S) (\S) +(\S+) +(\S+) (.*)$")


def parse_drivers(lines):
    rows = []
    for line in lines:
        match = _DRIVER_ROW.match(line.rstrip())
        if not match:
            continue
        rest = match.group(8)
        rows.append({
            "handle": match.group(1), "version": int(match.group(2), 16),
            "type": match.group(3), "devices": match.group(6), "children": match.group(7),
            "name": rest[:35].strip(), "image": rest[35:].strip(),
        })
    return rows


def outputs_of(result, command):
    """Output lines of every run of the shell command `command`, in order."""
    return [lines for text, lines in qemu_harness.command_outputs(result.output)
            if text == command]


def image_dir_argument(argv=None):
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True, help="directory holding the built .efi files")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--verbose", action="store_true", help="copy the console to stdout live")
    return parser.parse_args(argv)


def run_or_skip(*args, **kwargs):
    try:
        return qemu_harness.run(*args, **kwargs)
    except qemu_harness.HarnessUnavailable as error:
        sys.exit(qemu_harness.skip_exit_code(error))
