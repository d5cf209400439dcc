#!/usr/bin/env python3
"""Boots OVMF in QEMU with a FAT drive of EFI files and a startup.nsh, and hands back
what the UEFI shell printed on the serial console.

Used as a module by the firmware tests in this directory, or from the command line:

  qemu_harness.py --efi build/images/LegacyVideo.efi --script startup.nsh \
                  --end-marker QEMU-TEST-END --log out.txt [--screendump-dir DIR]
                  [--display-device cirrus-vga] [--timeout 60]

The script's lines are ordinary shell commands. Two kinds of line that it echoes are
read by the harness:
  - the end marker (a line of its own): the run is over, QEMU is stopped;
  - "SCREENSHOT <name>": the harness writes the screen to <screendump-dir>/<name>.ppm
    through the QEMU monitor, then writes "<name>" to the log of screendumps. The
    script should `stall` a little after such an echo so that the screen is still the
    one it means when the dump is taken.

Nothing here knows about the images under test: the checks are the tests' business.
"""

import argparse
import dataclasses
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# Exit status that ctest reads as "skipped" (SKIP_RETURN_CODE): the machine lacks
# QEMU or the firmware files.
SKIP_EXIT = 77

OVMF_CODE_CANDIDATES = ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd")
OVMF_VARS_CANDIDATES = ("/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS.fd")

# The firmware's serial terminal speaks VT100 with colour attributes and cursor
# positioning; none of it matters to the checks.
_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[@-Z\\-_]")
# "MONITOR-LATER <seconds> <command>": the harness gives the QEMU monitor that command
# so many seconds after the line arrived (for a guest that cannot ask once it sleeps, such
# as a wake-up from suspend to RAM).
MONITOR_LATER_LINE = re.compile(r"^MONITOR-LATER (\d+(?:\.\d+)?) (.+)$")
SCREENSHOT_LINE = re.compile(r"^SCREENSHOT (\S+)$")

# The shell waits five seconds for a key before it runs startup.nsh; a key press
# through the monitor's keyboard ends the wait at once.
_STARTUP_PROMPT = "any other key to continue"


class HarnessUnavailable(Exception):
    """QEMU or the OVMF firmware files are missing on this machine."""


def skip_exit_code(error):
    """Exit status for a run that cannot boot: skipped, except in CI (CI=true), where a
    missing QEMU or OVMF means a broken install step and fails the test."""
    if os.environ.get("CI", "").lower() == "true":
        print("FAILED: cannot boot the firmware in CI:", error)
        return 1
    print("skipped:", error)
    return SKIP_EXIT


@dataclasses.dataclass
class RunResult:
    output: str                 # serial text with escape sequences and CRs removed
    raw_output: bytes           # the serial bytes as captured
    finished: bool              # the end marker line was seen
    timed_out: bool             # the hard time limit ended the run
    exit_code: int | None       # QEMU's exit status, None when it had to be killed
    elapsed: float              # seconds from QEMU's start to the end of the run
    line_times: list            # (seconds since start, line) for every complete line
    screendumps: dict           # name -> path of each screendump taken
    workdir: str                # where the drive, variables and logs were kept
    stopped_at: str | None = None   # the line that matched stop_pattern, when one did

    def lines(self):
        return self.output.split("\n")

    def time_of(self, predicate):
        """Arrival time of the first complete line for which predicate holds, or None."""
        for stamp, line in self.line_times:
            if predicate(line):
                return stamp
        return None


# The shell echoes each script line after its prompt ("FS0:\\> load ..."), which splits
# the capture into the outputs of the commands.
_PROMPT_LINE = re.compile(r"^(?:Shell|[A-Z]+[0-9]*:\\[^>]*)> ?(.*)$")


def command_outputs(output):
    """[(command, [output lines])] in script order, from a cleaned capture."""
    sections = []
    for line in output.split("\n"):
        prompt = _PROMPT_LINE.match(line)
        if prompt:
            sections.append((prompt.group(1).strip(), []))
        elif sections:
            sections[-1][1].append(line)
    return sections


def strip_terminal(data: bytes) -> str:
    text = data.decode("latin-1")
    text = _ESCAPES.sub("", text)
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    return "".join(ch for ch in text if ch == "\n" or ch == "\t" or ord(ch) >= 0x20)


def _first_existing(paths):
    for path in paths:
        if os.path.exists(path):
            return path
    return None


def find_tools(qemu=None, ovmf_code=None, ovmf_vars=None):
    qemu = qemu or shutil.which("qemu-system-x86_64")
    ovmf_code = ovmf_code or _first_existing(OVMF_CODE_CANDIDATES)
    ovmf_vars = ovmf_vars or _first_existing(OVMF_VARS_CANDIDATES)
    missing = [name for name, value in (("qemu-system-x86_64", qemu), ("OVMF code", ovmf_code),
                                        ("OVMF variables", ovmf_vars)) if not value]
    if missing:
        raise HarnessUnavailable("missing: " + ", ".join(missing))
    return qemu, ovmf_code, ovmf_vars


class _Monitor:
    """The QEMU human monitor on a UNIX socket, one command at a time."""

    def __init__(self, path, deadline):
        self.sock = None
        while time.monotonic() < deadline:
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(path)
                self.sock = sock
                break
            except OSError:
                sock.close()
                time.sleep(0.05)
        if self.sock is None:
            raise RuntimeError("QEMU monitor did not come up at " + path)
        self.sock.settimeout(10)
        self._read_until_prompt()

    def _read_until_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        return strip_terminal(self._read_until_prompt())

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def display_arguments(display_device=None):
    """QEMU arguments for the display adapter: the std VGA by default, otherwise the
    named PCI display device (with its options, e.g. "VGA,edid=off") alone, or a list of
    them, created in the order given."""
    if not display_device:
        return ["-vga", "std"]
    devices = [display_device] if isinstance(display_device, str) else list(display_device)
    return ["-vga", "none"] + [arg for device in devices for arg in ("-device", device)]


def _screendump_targets(name, devices):
    """(file name, device id or None) of each screendump a SCREENSHOT line asks for. QEMU
    7.2's human monitor takes the device as the argument after the file name."""
    if not devices:
        return [(name, None)]
    return [(f"{name}-{device}", device) for device in devices]


def run(efi_files, script, *, end_marker="QEMU-TEST-END", timeout=60.0, extra_args=(),
        screendump_dir=None, extra_files=None, workdir=None, memory_mb=256,
        qemu=None, ovmf_code=None, ovmf_vars=None, skip_startup_delay=True, echo=None,
        keep_vars=False, display_device=None, startup_screendump=None, stop_pattern=None,
        linger=0.0, screendump_devices=()):
    """Boots OVMF with the given EFI files and startup.nsh text; returns a RunResult.

    efi_files: paths copied to the root of the FAT drive under their own names.
    display_device: a QEMU -device argument for the display adapter (default: std VGA).
    extra_files: {name on the drive: bytes} for anything else the script needs.
    timeout: hard limit in seconds for the whole run, boot included.
    echo: a stream to copy the cleaned serial text to as it arrives (for debugging).
    keep_vars: boot with the variable store an earlier run left in workdir, as a machine
      that was reset keeps its flash (a guest reset ends a run: QEMU runs -no-reboot).
    startup_screendump: a name: the screen is dumped as <name>.ppm while the shell waits
      at its startup prompt, before the key that ends the wait (the firmware's boot
      screen as the shell first draws it).
    stop_pattern: a regular expression: a line it matches also ends the run (a firmware
      that stopped, which never reaches the end marker), `linger` seconds later, so
      that the capture shows whether anything followed it.
    screendump_devices: QEMU device ids: each screendump is taken of each of these
      adapters, as <name>-<id>.ppm (recorded under "<name>-<id>"), instead of the
      default console's.
    """
    qemu, ovmf_code, ovmf_vars = find_tools(qemu, ovmf_code, ovmf_vars)
    own_workdir = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="qemu-fw-")
    drive = os.path.join(workdir, "drive")
    os.makedirs(drive, exist_ok=True)
    for path in efi_files:
        shutil.copy(path, os.path.join(drive, os.path.basename(path)))
    for name, data in (extra_files or {}).items():
        with open(os.path.join(drive, name), "wb") as handle:
            handle.write(data)
    with open(os.path.join(drive, "startup.nsh"), "w", newline="\r\n") as handle:
        handle.write(script if script.endswith("\n") else script + "\n")
    vars_copy = os.path.join(workdir, "OVMF_VARS.fd")
    if not (keep_vars and os.path.exists(vars_copy)):
        shutil.copy(ovmf_vars, vars_copy)
    serial_log = os.path.join(workdir, "serial.log")
    monitor_path = os.path.join(workdir, "monitor.sock")
    if screendump_dir:
        os.makedirs(screendump_dir, exist_ok=True)

    command = [
        qemu, "-machine", "q35", "-m", str(memory_mb), "-no-reboot",
        "-display", "none", *display_arguments(display_device),
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={ovmf_code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
        "-drive", f"format=raw,file=fat:rw:{drive}",
        "-serial", f"file:{serial_log}",
        "-monitor", f"unix:{monitor_path},server,nowait",
        "-net", "none",
        *extra_args,
    ]
    with open(os.path.join(workdir, "qemu-command.txt"), "w") as handle:
        handle.write(" ".join(command) + "\n")

    start = time.monotonic()
    deadline = start + timeout
    stderr_path = os.path.join(workdir, "qemu-stderr.log")
    stderr_file = open(stderr_path, "wb")
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stderr_file,
                               stderr=stderr_file, cwd=workdir)
    monitor = None
    raw = b""
    consumed = 0  # bytes of raw up to the last complete line already handled
    line_times = []
    screendumps = {}
    finished = False
    timed_out = False
    key_sent = not skip_startup_delay
    stop = re.compile(stop_pattern) if stop_pattern else None
    stopped_at = None
    stop_deadline = None
    pending = []  # (time, monitor command) asked for by MONITOR-LATER lines
    try:
        monitor = _Monitor(monitor_path, deadline)
        while True:
            now = time.monotonic()
            if os.path.exists(serial_log):
                with open(serial_log, "rb") as handle:
                    handle.seek(len(raw))
                    raw += handle.read()
            # Lines end in LF on the serial terminal and no escape sequence holds one, so
            # complete lines can be cleaned on their own.
            last_newline = raw.rfind(b"\n")
            if last_newline >= consumed:
                text = strip_terminal(raw[consumed:last_newline + 1])
                consumed = last_newline + 1
                if echo is not None:
                    echo.write(text)
                    echo.flush()
                for line in text.split("\n")[:-1]:
                    line_times.append((now - start, line))
                    stripped = line.strip()
                    shot = SCREENSHOT_LINE.match(stripped)
                    if shot and screendump_dir:
                        for name, device in _screendump_targets(shot.group(1), screendump_devices):
                            path = os.path.join(screendump_dir, name + ".ppm")
                            monitor.command(f"screendump {path}" + (f" {device}" if device else ""))
                            screendumps[name] = path
                    later = MONITOR_LATER_LINE.match(stripped)
                    if later:
                        pending.append((now + float(later.group(1)), later.group(2)))
                    if stripped == end_marker:
                        finished = True
                    if stop and stopped_at is None and stop.search(stripped):
                        stopped_at = stripped
                        stop_deadline = now + linger
            for due in [entry for entry in pending if entry[0] <= now]:
                monitor.command(due[1])
                pending.remove(due)
            if not key_sent and _STARTUP_PROMPT in strip_terminal(raw[-400:]):
                if startup_screendump and screendump_dir:
                    for name, device in _screendump_targets(startup_screendump, screendump_devices):
                        path = os.path.join(screendump_dir, name + ".ppm")
                        monitor.command(f"screendump {path}" + (f" {device}" if device else ""))
                        screendumps[name] = path
                monitor.command("sendkey ret")
                key_sent = True
            if finished or (stop_deadline is not None and now >= stop_deadline):
                break
            if process.poll() is not None:
                break
            if now >= deadline:
                timed_out = True
                break
            time.sleep(0.05)
    finally:
        exit_code = process.poll()
        if exit_code is None and monitor is not None:
            try:
                monitor.command("quit")
            except OSError:
                pass
            try:
                exit_code = process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if process.poll() is None:
            process.kill()
            process.wait()
            exit_code = None
        if monitor is not None:
            monitor.close()
        stderr_file.close()
    elapsed = time.monotonic() - start
    # Whatever arrived after the last check.
    if os.path.exists(serial_log):
        with open(serial_log, "rb") as handle:
            raw = handle.read()
    output = strip_terminal(raw)
    result = RunResult(output=output, raw_output=raw, finished=finished, timed_out=timed_out,
                       exit_code=exit_code, elapsed=elapsed, line_times=line_times,
                       screendumps=screendumps, workdir=workdir, stopped_at=stopped_at)
    # A run that did not finish keeps its directory (serial log, QEMU's messages and
    # command line) for whoever looks into it; QEMU_KEEP_WORKDIR=1 keeps every one.
    if own_workdir and finished and not os.environ.get("QEMU_KEEP_WORKDIR"):
        shutil.rmtree(workdir, ignore_errors=True)
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--efi", action="append", default=[], help="EFI file for the drive")
    parser.add_argument("--script", required=True, help="startup.nsh to run")
    parser.add_argument("--end-marker", default="QEMU-TEST-END")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--log", help="write the cleaned serial output here")
    parser.add_argument("--screendump-dir")
    parser.add_argument("--workdir")
    parser.add_argument("--display-device", help="QEMU display device (default: the std VGA)")
    parser.add_argument("--qemu-arg", action="append", default=[],
                        help="extra QEMU argument (repeat; use --qemu-arg=-device)")
    parser.add_argument("--verbose", action="store_true", help="copy the console to stdout")
    args = parser.parse_args(argv)
    with open(args.script) as handle:
        script = handle.read()
    try:
        result = run(args.efi, script, end_marker=args.end_marker, timeout=args.timeout,
                     extra_args=args.qemu_arg, screendump_dir=args.screendump_dir,
                     workdir=args.workdir, echo=sys.stdout if args.verbose else None,
                     display_device=args.display_device)
    except HarnessUnavailable as error:
        return skip_exit_code(error)
    if args.log:
        with open(args.log, "w") as handle:
            handle.write(result.output)
    elif not args.verbose:
        sys.stdout.write(result.output)
    print(f"\n[harness] finished={result.finished} timed_out={result.timed_out} "
          f"elapsed={result.elapsed:.1f}s workdir={result.workdir}")
    return 0 if result.finished else 1


if __name__ == "__main__":
    sys.exit(main())
