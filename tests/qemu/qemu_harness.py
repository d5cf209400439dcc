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

run() boots one machine and drives it to the end of its run. Its parts: RunOptions (how
the machine boots and when its run ends) and Machine (start, poll the serial lines,
screendump, stop), which run_machine() drives.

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


@dataclasses.dataclass
class RunOptions:
    """How one machine is booted and when its run ends (the keyword arguments of run())."""
    end_marker: str = "QEMU-TEST-END"
    timeout: float = 60.0           # hard limit in seconds for the whole run, boot included
    extra_args: tuple = ()          # further QEMU arguments
    screendump_dir: str | None = None
    extra_files: dict | None = None  # {name on the drive: bytes}
    workdir: str | None = None      # None: a new temporary directory
    memory_mb: int = 256
    qemu: str | None = None
    ovmf_code: str | None = None
    ovmf_vars: str | None = None
    skip_startup_delay: bool = True  # a key press ends the shell's five-second wait
    echo: object = None             # a stream to copy the cleaned serial text to
    keep_vars: bool = False         # boot with the variable store left in workdir
    display_device: object = None   # see display_arguments()
    startup_screendump: str | None = None
    stop_pattern: str | None = None
    linger: float = 0.0
    screendump_devices: tuple = ()


class Machine:
    """One QEMU machine booting OVMF from a FAT drive: start() it, poll() the serial lines
    that have arrived, screendump() the display, stop() it."""

    def __init__(self, efi_files, script, options):
        self.options = options
        self.qemu, self.ovmf_code, self.ovmf_vars = find_tools(options.qemu, options.ovmf_code,
                                                               options.ovmf_vars)
        self.own_workdir = options.workdir is None
        self.workdir = options.workdir or tempfile.mkdtemp(prefix="qemu-fw-")
        self.serial_log = os.path.join(self.workdir, "serial.log")
        self.monitor_path = os.path.join(self.workdir, "monitor.sock")
        self.vars_copy = os.path.join(self.workdir, "OVMF_VARS.fd")
        self.process = None
        self.monitor = None
        self.stderr_file = None
        self.start_time = None
        self.raw = b""
        self.consumed = 0  # bytes of raw up to the last complete line already handled
        self.line_times = []
        self.screendumps = {}
        self._prepare_drive(efi_files, script)

    def _prepare_drive(self, efi_files, script):
        options = self.options
        drive = os.path.join(self.workdir, "drive")
        os.makedirs(drive, exist_ok=True)
        for path in efi_files:
            shutil.copy(path, os.path.join(drive, os.path.basename(path)))
        for name, data in (options.extra_files or {}).items():
            with open(os.path.join(drive, name), "wb") as handle:
                handle.write(data)
        with open(os.path.join(drive, "startup.nsh"), "w", newline="\r\n") as handle:
            handle.write(script if script.endswith("\n") else script + "\n")
        if not (options.keep_vars and os.path.exists(self.vars_copy)):
            shutil.copy(self.ovmf_vars, self.vars_copy)
        if options.screendump_dir:
            os.makedirs(options.screendump_dir, exist_ok=True)
        self.drive = drive

    def command_line(self):
        return [
            self.qemu, "-machine", "q35", "-m", str(self.options.memory_mb), "-no-reboot",
            "-display", "none", *display_arguments(self.options.display_device),
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={self.ovmf_code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={self.vars_copy}",
            "-drive", f"format=raw,file=fat:rw:{self.drive}",
            "-serial", f"file:{self.serial_log}",
            "-monitor", f"unix:{self.monitor_path},server,nowait",
            "-net", "none",
            *self.options.extra_args,
        ]

    def start(self):
        """Starts QEMU; returns the monotonic time by which the whole run must end."""
        command = self.command_line()
        with open(os.path.join(self.workdir, "qemu-command.txt"), "w") as handle:
            handle.write(" ".join(command) + "\n")
        self.start_time = time.monotonic()
        deadline = self.start_time + self.options.timeout
        self.stderr_file = open(os.path.join(self.workdir, "qemu-stderr.log"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.stderr_file,
                                        stderr=self.stderr_file, cwd=self.workdir)
        return deadline

    def connect_monitor(self, deadline):
        self.monitor = _Monitor(self.monitor_path, deadline)

    def _read_serial(self):
        if os.path.exists(self.serial_log):
            with open(self.serial_log, "rb") as handle:
                handle.seek(len(self.raw))
                self.raw += handle.read()

    def poll(self, now):
        """The complete serial lines that arrived since the last poll, each recorded with
        its arrival time (seconds since start)."""
        self._read_serial()
        # Lines end in LF on the serial terminal and no escape sequence holds one, so
        # complete lines can be cleaned on their own.
        last_newline = self.raw.rfind(b"\n")
        if last_newline < self.consumed:
            return []
        text = strip_terminal(self.raw[self.consumed:last_newline + 1])
        self.consumed = last_newline + 1
        if self.options.echo is not None:
            self.options.echo.write(text)
            self.options.echo.flush()
        lines = text.split("\n")[:-1]
        for line in lines:
            self.line_times.append((now - self.start_time, line))
        return lines

    def tail(self, size=400):
        """The cleaned end of what has arrived so far, partial line included."""
        return strip_terminal(self.raw[-size:])

    def screendump(self, name):
        """Writes the screen (of each screendump device, or the default console) to
        <screendump_dir>/<name>[-<device>].ppm and records it; nothing without a
        screendump directory."""
        if not self.options.screendump_dir:
            return
        for file_name, device in _screendump_targets(name, self.options.screendump_devices):
            path = os.path.join(self.options.screendump_dir, file_name + ".ppm")
            self.monitor.command(f"screendump {path}" + (f" {device}" if device else ""))
            self.screendumps[file_name] = path

    def send_key(self, key):
        self.monitor.command(f"sendkey {key}")

    def monitor_command(self, line):
        """Gives the QEMU monitor one command line (as a MONITOR-LATER line asks)."""
        self.monitor.command(line)

    def exited(self):
        return self.process.poll() is not None

    def stop(self):
        """Ends QEMU (quit through the monitor, else kill); returns its exit status, None
        when it had to be killed."""
        exit_code = self.process.poll()
        if exit_code is None and self.monitor is not None:
            try:
                self.monitor.command("quit")
            except OSError:
                pass
            try:
                exit_code = self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            exit_code = None
        if self.monitor is not None:
            self.monitor.close()
        self.stderr_file.close()
        return exit_code

    def captured(self):
        """Everything the serial port received, including what arrived after the last poll."""
        if os.path.exists(self.serial_log):
            with open(self.serial_log, "rb") as handle:
                self.raw = handle.read()
        return self.raw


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
    options = RunOptions(
        end_marker=end_marker, timeout=timeout, extra_args=extra_args,
        screendump_dir=screendump_dir, extra_files=extra_files, workdir=workdir,
        memory_mb=memory_mb, qemu=qemu, ovmf_code=ovmf_code, ovmf_vars=ovmf_vars,
        skip_startup_delay=skip_startup_delay, echo=echo, keep_vars=keep_vars,
        display_device=display_device, startup_screendump=startup_screendump,
        stop_pattern=stop_pattern, linger=linger, screendump_devices=screendump_devices)
    return run_machine(Machine(efi_files, script, options))


def run_machine(machine):
    """Drives a machine from start to its end marker, its stop pattern, its exit or the
    time limit, taking the screendumps the script asks for; returns a RunResult."""
    options = machine.options
    finished = False
    timed_out = False
    key_sent = not options.skip_startup_delay
    stop = re.compile(options.stop_pattern) if options.stop_pattern else None
    stopped_at = None
    stop_deadline = None
    pending = []  # (time, monitor command) asked for by MONITOR-LATER lines
    deadline = machine.start()
    try:
        machine.connect_monitor(deadline)
        while True:
            now = time.monotonic()
            for line in machine.poll(now):
                stripped = line.strip()
                shot = SCREENSHOT_LINE.match(stripped)
                if shot:
                    machine.screendump(shot.group(1))
                later = MONITOR_LATER_LINE.match(stripped)
                if later:
                    pending.append((now + float(later.group(1)), later.group(2)))
                if stripped == options.end_marker:
                    finished = True
                if stop and stopped_at is None and stop.search(stripped):
                    stopped_at = stripped
                    stop_deadline = now + options.linger
            for due in [entry for entry in pending if entry[0] <= now]:
                machine.monitor_command(due[1])
                pending.remove(due)
            if not key_sent and _STARTUP_PROMPT in machine.tail():
                if options.startup_screendump:
                    machine.screendump(options.startup_screendump)
                machine.send_key("ret")
                key_sent = True
            if finished or (stop_deadline is not None and now >= stop_deadline):
                break
            if machine.exited():
                break
            if now >= deadline:
                timed_out = True
                break
            time.sleep(0.05)
    finally:
        exit_code = machine.stop()
    elapsed = time.monotonic() - machine.start_time
    raw = machine.captured()
    result = RunResult(output=strip_terminal(raw), raw_output=raw, finished=finished,
                       timed_out=timed_out, exit_code=exit_code, elapsed=elapsed,
                       line_times=machine.line_times, screendumps=machine.screendumps,
                       workdir=machine.workdir, stopped_at=stopped_at)
    # A run that did not finish keeps its directory (serial log, QEMU's messages and
    # command line) for whoever looks into it; QEMU_KEEP_WORKDIR=1 keeps every one.
    if machine.own_workdir and finished and not os.environ.get("QEMU_KEEP_WORKDIR"):
        shutil.rmtree(machine.workdir, ignore_errors=True)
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
