#!/usr/bin/env python3
"""EcEventSmm in real SMRAM: OVMF's SMM build (OVMF_CODE_4M.secboot.fd) booted on q35
with SMM on and the secure flash, with EcEventSmm, the test-only Framework SMM Base on
PI SMM (its SMM part, an SMM file the SMM core dispatches into SMRAM, and its DXE part)
and the video images put into its DXE volume by the firmware-image tool. SMIs are
real: the firmware's own, and those SmiBurst.efi raises from the shell through the APM
control port. After the SMM lock the firmware's SMM page tables stop any execution or
read outside SMRAM with a page fault, which it reports on COM1.

QEMU's isa-debugcon devices play the embedded controller's ports, each logging every
byte written to it, in order, to a file:
  0x66   reads 0x01 (OBF set, IBF clear): the EC's command and status port
  0x62   reads EC_ANSWER: the EC's data port
  0x810  reads MAILBOX_READBACK, not what is written
  0x82A  (foreign-smi only) a one-byte device, so GPI 1's 16-bit status word reads 0;
         without it the word reads 0xFFFF, GPI 1 "fired".

Images (built once per configuration, kept in --cache-dir like the other firmware
images, read back by the tool before use):
  smm-real          LegacyBiosStandIn, LegacyVideo, EcEventSmm, SmmBaseShimSmm,
                    SmmBaseShim: EcEventSmm's file before the shim's, so only its
                    dependency expression holds it back.
  smm-real-callout  the same with SmmCalloutProbe (after EcEventSmm).
  smm-real-absent   LegacyBiosStandIn, LegacyVideo, EcEventSmm: no SMM Base.

Cases:
  load              EcEventSmm's copy outside SMM dispatched after the shim, Register
                    given its firmware-file path, the copy inside SMM loaded inside the
                    TSEG range the shell's memmap reports and started inside SMM, the
                    callback registered and running on SMIs, GPI 1 routed to SMI (LPC
                    bridge register 0xB8 read from the shell), the EC sent 0x88, and
                    LegacyVideo drawing the shell through its child.
  foreign-smi       the status word reads 0; a burst of SMIs: the callback runs on each,
                    no EC traffic, no variable read. Also reports what a foreign SMI
                    costs: the same burst with the callbacks running and suspended.
  event-option-off  the status word reads "fired", the Setup option 0: no EC traffic.
  event-option-on   the same with the option on: for each serviced SMI exactly the
                    exchange the service defines, byte for byte in the port logs.
  event-option-on-smp4  the same on four processors: each event serviced once, the
                    callback run once per SMI raised.
  no-callout        a thousand SMIs after the lock with the option on and off: no page
                    fault; then the planted callout's SMI: the firmware's page-fault
                    report, and nothing after it.
  smm-base-absent   no shim in the image: EcEventSmm never dispatched, the boot goes on.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import firmware_checks  # noqa: E402
import qemu_harness  # noqa: E402
import test_firmware_image as images  # noqa: E402  (puts the firmware-image tool on the path)
import firmware_image  # noqa: E402

END = "QEMU-TEST-END"
SMM_CODE_CANDIDATES = ("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",)
CONFIGS = {
    "smm-real": ("LegacyBiosStandIn", "LegacyVideo", "EcEventSmm", "SmmBaseShimSmm", "SmmBaseShim"),
    "smm-real-callout": ("LegacyBiosStandIn", "LegacyVideo", "EcEventSmm", "SmmCalloutProbe",
                         "SmmBaseShimSmm", "SmmBaseShim"),
    "smm-real-absent": ("LegacyBiosStandIn", "LegacyVideo", "EcEventSmm"),
}
CASES = {"load": "smm-real", "foreign-smi": "smm-real", "event-option-off": "smm-real",
         "event-option-on": "smm-real", "event-option-on-smp4": "smm-real", "no-callout": "smm-real-callout",
         "smm-base-absent": "smm-real-absent"}
SHELL_IMAGES = ("AdapterControl.efi", "SmiBurst.efi")

# What the stand-in EC's ports read.
EC_STATUS = 0x01
EC_ANSWER = 0x3C
MAILBOX_READBACK = 0x5A
# One serviced GPI 1 event, port by port: command 0x89 with 01 F0, its answer written to
# 0x810, command 0x8A with 01 F1 and what 0x810 read back.
EVENT_EXCHANGE = {"ec66": bytes([0x89, 0x8A]), "ec62": bytes([0x01, 0xF0, 0x01, 0xF1, MAILBOX_READBACK]),
                  "ec810": bytes([EC_ANSWER])}
NOTIFY = bytes([0x88])

SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
SETUP_OPTION_OFFSET = 28
BURST = 1000
CALLOUT_COMMAND = 0xC7  # SmmCalloutCommand in drivers/SmmBaseShim.h
# SmmCalloutReadFirstCommand + N in drivers/SmmBaseShim.h: the probe reads the N-th
# structure its copy kept from its entry. Measured in this firmware (the shell's memmap):
# the system table, the runtime-services table and runtime-data pool lie in runtime
# data and read silently; the boot-services table (in the DXE core's image, boot-services
# code), loaded-image records and boot-services-data pool fault.
CALLOUT_READS = {"system-table": 0xC8, "boot-services": 0xC9, "runtime-services": 0xCA,
                 "loaded-image": 0xCB, "pool-boot-services-data": 0xCC,
                 "pool-runtime-services-data": 0xCD}
SILENT_READS = ("system-table", "runtime-services", "pool-runtime-services-data")
FAULTING_READ = "boot-services"
PAGE_FAULT = r"!!!! X64 Exception Type - 0E\(#PF - Page-Fault\)"


def setvar_command(option):
    data = bytes(SETUP_OPTION_OFFSET) + bytes([option])
    return f"setvar Setup -guid {SETUP_GUID} -bs -rt ={data.hex().upper()}"


STATUS_WORD = "mm 82A -IO -w 2 -n"
ROUTING = "pci 00 1F 00 -i"
SCRIPTS = {
    "load": f"""\
fs0:
AdapterControl.efi shotread shell
drivers
AdapterControl.efi report
memmap
{ROUTING}
SmiBurst.efi 0
echo {END}
""",
    "foreign-smi": f"""\
fs0:
{STATUS_WORD}
{setvar_command(1)}
SmiBurst.efi {BURST}
SmiBurst.efi {BURST} compare
echo {END}
""",
    "event-option-off": f"""\
fs0:
{STATUS_WORD}
{setvar_command(0)}
SmiBurst.efi 100
echo {END}
""",
    "event-option-on": f"""\
fs0:
{STATUS_WORD}
{setvar_command(1)}
SmiBurst.efi 20
echo {END}
""",
    "event-option-on-smp4": f"""\
fs0:
{STATUS_WORD}
{setvar_command(1)}
SmiBurst.efi 20
echo {END}
""",
    "no-callout": f"""\
fs0:
{setvar_command(1)}
SmiBurst.efi {BURST}
{setvar_command(0)}
SmiBurst.efi {BURST}
echo NO-FAULT-SO-FAR
mm B2 {CALLOUT_COMMAND:02X} -IO -w 1 -n
echo AFTER-CALLOUT
echo {END}
""",
    "no-callout-read": "fs0:\nmemmap\n" + "".join(
        f"echo READ {name}\nmm B2 {CALLOUT_READS[name]:02X} -IO -w 1 -n\n"
        for name in SILENT_READS + (FAULTING_READ,)) + f"echo AFTER-READ\necho {END}\n",
    "smm-base-absent": f"""\
fs0:
drivers
echo {END}
""",
}

_REPORT = re.compile(r"SMMSHIM report smis=(\d+) smm-getvariable=(\d+) callbacks=(\d+)((?: #\d+=0x[0-9A-F]+:\d+)*)")
_RESERVED = re.compile(r"^Reserved +([0-9A-F]{16})-([0-9A-F]{16}) ")
_COPY_LOADED = re.compile(r"SMMSHIM SMM copy of FvFile\(([0-9A-F-]+)\) loaded at 0x([0-9A-F]+) pages=(\d+)")


def guid_of(name):
    return images.guid_of(name)


def machine_arguments(workdir, status_word_device):
    """QEMU's SMM machine and the EC's ports; {log name: path} of the port logs."""
    arguments = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]
    logs = {}
    ports = [("ec66", 0x66, EC_STATUS), ("ec62", 0x62, EC_ANSWER), ("ec810", 0x810, MAILBOX_READBACK)]
    if status_word_device:
        ports.append(("gpi82a", 0x82A, 0x00))
    for name, port, readback in ports:
        logs[name] = os.path.join(workdir, name + ".log")
        if os.path.exists(logs[name]):
            os.unlink(logs[name])
        arguments += ["-chardev", f"file,id={name},path={logs[name]}",
                      "-device", f"isa-debugcon,iobase={port:#x},readback={readback:#x},chardev={name}"]
    return arguments, logs


def read_logs(logs):
    out = {}
    for name, path in logs.items():
        out[name] = b""
        if os.path.exists(path):
            with open(path, "rb") as stream:
                out[name] = stream.read()
    return out


# ---- parsing --------------------------------------------------------------------------

def smmshim_lines(text):
    return [line.strip() for line in text.split("\n") if line.strip().startswith("SMMSHIM")]


def reports(lines):
    """(smis, getvariable calls, [runs of each callback]) of each report line."""
    found = []
    for line in lines:
        match = _REPORT.search(line)
        if match:
            runs = [int(r) for r in re.findall(r":(\d+)", match.group(4))]
            found.append((int(match.group(1)), int(match.group(2)), runs))
    return found


def burst_outputs(result, count, compare=False):
    """The two reports around a burst and its SMI-BURST line."""
    command = f"SmiBurst.efi {count}" + (" compare" if compare else "")
    outputs = firmware_checks.outputs_of(result, command)
    lines = outputs[0] if outputs else []
    burst = [line.strip() for line in lines if line.strip().startswith("SMI-BURST")]
    return reports(lines), burst[0] if burst else None


def tseg_range(result, address):
    """The Reserved range of the shell's memmap that holds address."""
    tables = firmware_checks.outputs_of(result, "memmap")
    for line in tables[0] if tables else []:
        match = _RESERVED.match(line.strip())
        if match and int(match.group(1), 16) <= address <= int(match.group(2), 16):
            return int(match.group(1), 16), int(match.group(2), 16)
    return None


def config_byte(result, register):
    """A byte of the LPC bridge's configuration space from the shell's `pci ... -i` dump."""
    outputs = firmware_checks.outputs_of(result, ROUTING)
    row = register & ~0xF
    for line in outputs[0] if outputs else []:
        match = re.match(r"^\s*([0-9A-F]{8}): ((?:[0-9A-F]{2}[ -]){15}[0-9A-F]{2})", line)
        if match and int(match.group(1), 16) == row:
            return int(re.split(r"[ -]", match.group(2))[register & 0xF], 16)
    return None


def status_word(result):
    outputs = firmware_checks.outputs_of(result, STATUS_WORD)
    for line in outputs[0] if outputs else []:
        if re.fullmatch(r"0x[0-9A-F]{4}", line.strip()):
            return int(line.strip(), 16)
    return None


# ---- checks ---------------------------------------------------------------------------

def load_sequence():
    ec = guid_of("EcEventSmm")
    hexa = r"0x[0-9A-F]+"
    return [
        ("the SMM part runs inside SMM with the SMM variable service and its handlers",
         rf"SMMSHIM SMM part: in-smm=1 pi-smst={hexa} code=(?P<shim>{hexa}) variable-service=found "
         r"handlers 0x0 \(Success\)"),
        ("the DXE part installs the SMM Base protocol", r"SMMSHIM DXE part installed: 0x0 \(Success\)"),
        ("EcEventSmm's copy outside SMM asks InSmm and hears FALSE", r"SMMSHIM InSmm: FALSE"),
        ("Register receives the path of EcEventSmm's file in the firmware volume, no buffer",
         r"SMMSHIM Register: path=Fv\([0-9A-F-]+\)/FvFile\(" + ec +
         r"\) source-buffer=null source-size=0 legacy-ia32=0 in-smm=0"),
        ("the shim loads the copy of that file into SMRAM pages and starts it with the firmware's "
         "own system table",
         rf"SMMSHIM SMM copy of FvFile\({ec}\) loaded at (?P<base>{hexa}) pages=(?P<pages>\d+) "
         rf"entry=(?P<entry>{hexa}) shim-code={hexa} system-table=(?P<systemtable>{hexa}) "
         rf"boot-services=(?P<bootservices>{hexa})"),
        ("the copy's lookup through the firmware's boot services finds the DXE part's SMM Base, "
         "which passes its InSmm inside SMM to the instance in SMRAM",
         rf"SMMSHIM InSmm called inside SMM: passed to the instance in SMRAM at (?P<smmbase>{hexa})"),
        ("the copy asks InSmm and hears TRUE", r"SMMSHIM InSmm: TRUE"),
        ("the copy gets the Framework SMM system table",
         rf"SMMSHIM GetSmstLocation: smst=(?P<smst>{hexa}) runtime-table=(?P<runtime>{hexa})"),
        ("the copy registers its callback, MakeLast FALSE, FloatingPointSave FALSE",
         rf"SMMSHIM RegisterCallback: from-smm-copy=1 callback=(?P<callback>{hexa}) make-last=0 "
         r"floating-point-save=0"),
        ("the copy's entry point returns EFI_SUCCESS", r"SMMSHIM SMM copy entry returned 0x0 \(Success\)"),
        ("Register returns EFI_SUCCESS to the copy outside SMM",
         rf"SMMSHIM Register: SMM copy 0x0 \(Success\) at {hexa} pages=\d+"),
    ]


def check_load(checks, result, where, logs):
    boot = images.boot_part(result.output)
    lines = smmshim_lines(boot)
    sequence = load_sequence()
    checks.check(len(lines) == len(sequence), "the shim's lines during the boot", f"printed {lines}")
    fields = {}
    for (case, pattern), line in zip(sequence, lines):
        match = re.fullmatch(pattern, line)
        if checks.check(match, case, f"printed {line!r}"):
            fields.update({k: int(v, 16) if v.startswith("0x") else int(v)
                           for k, v in match.groupdict().items()})
    # Dispatch: the SMM core loads the SMM part, the DXE core the DXE part and then
    # EcEventSmm, whose file comes before both.
    names = [f.name for f in where.dxe.files]
    order = [guid_of(n) for n in ("EcEventSmm", "SmmBaseShimSmm", "SmmBaseShim")]
    checks.check(all(n in names for n in order) and
                 names.index(order[0]) < names.index(order[1]) < names.index(order[2]),
                 "EcEventSmm's file comes before the shim's two files in the DXE volume")
    loaded = images.loaded_files(boot)
    print("[dispatch] loads: " + ", ".join(f"{images.firmware_files.by_name(n).ui_name}"
                                             for n in ("SmmBaseShimSmm", "SmmBaseShim", "EcEventSmm")
                                             if guid_of(n) in loaded))
    checks.check(all(g in loaded for g in order) and loaded.count(order[0]) == 1 and
                 loaded.index(order[1]) < loaded.index(order[2]) < loaded.index(order[0]),
                 "the SMM part, then the DXE part, then EcEventSmm's copy outside SMM are loaded "
                 "(once: the copy inside SMM is the shim's load, not the firmware's)", f"loaded {loaded}")
    # Where everything is: inside the TSEG range the firmware reports.
    tseg = tseg_range(result, fields.get("shim", 0))
    if checks.check(tseg is not None, "the shell's memmap shows a Reserved range holding the SMM part's code",
                    f"code at {fields.get('shim', 0):#x}"):
        print(f"[smram] TSEG (memmap Reserved) {tseg[0]:#x}-{tseg[1]:#x}")
        for name in ("base", "entry", "callback", "smmbase", "smst", "runtime"):
            value = fields.get(name)
            checks.check(value is not None and tseg[0] <= value <= tseg[1],
                         f"the copy's {name} lies inside TSEG", f"{name} {value}")
        for name in ("systemtable", "bootservices"):
            value = fields.get(name)
            checks.check(value is not None and not tseg[0] <= value <= tseg[1],
                         f"the {name} the copy is started with is the firmware's, outside TSEG",
                         f"{name} {value}")
        base, pages = fields.get("base", 0), fields.get("pages", 0)
        checks.check(base <= fields.get("callback", -1) < base + pages * 4096,
                     "the registered callback is the copy's code in SMRAM, not the copy outside")
    for line in lines:
        print("[boot log]", line)
    # The callback runs on SMIs.
    found, _ = burst_outputs(result, 0)
    checks.check(len(found) == 2 and len(found[1][2]) == 1 and found[1][2][0] > 0,
                 "the report shows one callback that has run on the firmware's SMIs", f"reports {found}")
    if found:
        print(f"[report] {found[-1]}")
    # GPI 1 routed to SMI: bits 3:2 of the LPC bridge's register 0xB8 read 01.
    routing = config_byte(result, 0xB8)
    checks.check(routing is not None and (routing >> 2) & 3 == 1,
                 "GPI 1's routing field (0xB8 bits 3:2) reads 01 from the shell",
                 f"register 0xB8 byte {routing}")
    print(f"[routing] LPC 0xB8 low byte {routing}")
    ec = read_logs(logs)
    checks.check(ec["ec66"] == NOTIFY and not ec["ec62"] and not ec["ec810"],
                 "the EC received 0x88 and nothing else (no Setup variable: the option is off)",
                 f"logs {ec}")
    images.check_video(checks, result, "VGA")


def check_burst_reports(checks, found, count, case):
    """Reports around a burst of `count` SMIs: the callback ran on each SMI from the first
    report's SMI to the burst's last (count + 1); returns the getvariable calls."""
    if not checks.check(len(found) == 2 and len(found[0][2]) == 1 and len(found[1][2]) == 1,
                        f"{case}: two reports with one callback", f"reports {found}"):
        return None
    (smis0, get0, (runs0,)), (smis1, get1, (runs1,)) = found
    checks.check(runs1 - runs0 == count + 1 and smis1 - smis0 == count + 1,
                 f"{case}: the callback ran on every SMI of the burst",
                 f"SMIs {smis1 - smis0}, runs {runs1 - runs0}, expected {count + 1}")
    return get1 - get0


def check_foreign(checks, result, logs):
    word = status_word(result)
    checks.check(word == 0, "GPI 1's status word reads 0 (not fired)", f"read {word}")
    found, _ = burst_outputs(result, BURST)
    reads = check_burst_reports(checks, found, BURST, "foreign SMIs")
    checks.check(reads == 0, "no variable read follows a foreign SMI (the option is on)",
                 f"{reads} GetVariable calls through the SMM runtime table")
    ec = read_logs(logs)
    checks.check(ec["ec66"] == NOTIFY and not ec["ec62"] and not ec["ec810"] and not ec["gpi82a"],
                 "no EC traffic after the 0x88 of the initialisation, nothing written to 0x82A",
                 f"logs {ec}")
    compared, line = burst_outputs(result, BURST, compare=True)
    match = re.search(r"with-callbacks-us=(\d+) without-callbacks-us=(\d+) ratio-per-mille=(\d+)", line or "")
    if checks.check(match, "the timed burst reports both times", f"line {line!r}"):
        with_us, without_us, ratio = (int(v) for v in match.groups())
        print(f"[foreign SMI cost] {BURST} SMIs (fastest of five bursts each) with EcEventSmm's callback "
              f"registered: {with_us} us, with the callbacks suspended: {without_us} us, ratio "
              f"{ratio / 1000:.3f}")
        # Every burst's time and the fastest and slowest single SMI, as the tool printed them.
        print(f"[foreign SMI cost] {line}")


def check_event(checks, result, logs, option):
    case = f"option {option}"
    word = status_word(result)
    checks.check(word == 0xFFFF, f"{case}: GPI 1's status word reads fired (0xFFFF)", f"read {word}")
    found, _ = burst_outputs(result, 100 if option == 0 else 20)
    reads = check_burst_reports(checks, found, 100 if option == 0 else 20, case)
    if found and reads is not None:
        runs = found[1][2][0] - found[0][2][0]
        checks.check(reads == runs, f"{case}: the option is read on every SMI that finds GPI 1 fired",
                     f"{reads} reads, {runs} runs")
    ec = read_logs(logs)
    if option == 0:
        checks.check(ec["ec66"] == NOTIFY and not ec["ec62"] and not ec["ec810"],
                     f"{case}: no EC traffic after the 0x88", f"logs {ec}")
        return
    events = (len(ec["ec66"]) - 1) // 2
    expected = {name: (NOTIFY if name == "ec66" else b"") + exchange * events
                for name, exchange in EVENT_EXCHANGE.items()}
    for name in EVENT_EXCHANGE:
        checks.check(ec[name] == expected[name],
                     f"{case}: port {name[2:]} received exactly {events} serviced events' bytes",
                     f"logged {ec[name].hex()}, expected {expected[name].hex()}")
    checks.check(events >= 21, f"{case}: each SMI of the burst serviced an event", f"{events} events")
    print(f"[EC logs] {events} serviced events; one of them: 0x66 {EVENT_EXCHANGE['ec66'].hex(' ')}, "
          f"0x62 {EVENT_EXCHANGE['ec62'].hex(' ')}, 0x810 {EVENT_EXCHANGE['ec810'].hex(' ')}")
    print(f"[EC logs] whole logs: 0x66 {len(ec['ec66'])} bytes, 0x62 {len(ec['ec62'])}, "
          f"0x810 {len(ec['ec810'])}")


def check_no_callout(checks, result, logs):
    output = result.output
    boot = images.boot_part(output)
    checks.check("SMMCALLOUT callback registered: 0x0 (Success)" in boot,
                 "the planted-callout driver's copy registers its callback through the shim")
    calls = [line for line in smmshim_lines(boot) if "RegisterCallback" in line]
    checks.check(len(calls) == 2, "two callbacks registered: EcEventSmm's and the probe's", f"{calls}")
    marker = output.find("\nNO-FAULT-SO-FAR")
    before = output[:marker] if marker >= 0 else output
    checks.check(marker >= 0, "the shell goes on after the thousand SMIs with the option on and off")
    checks.check(not re.search(PAGE_FAULT, before), "no page fault during the boot and the bursts")
    bursts = [reports(lines) for lines in firmware_checks.outputs_of(result, f"SmiBurst.efi {BURST}")]
    checks.check(len(bursts) == 2 and all(len(found) == 2 for found in bursts),
                 "both bursts ran and reported", f"reports {bursts}")
    ec = read_logs(logs)
    events = (len(ec["ec66"]) - 1) // 2
    checks.check(events >= BURST, "with the option on every SMI of the first burst serviced an event",
                 f"{events} events in the logs")
    after = output[marker:] if marker >= 0 else ""
    calling = re.search(r"SMMCALLOUT calling Stall at 0x[0-9A-F]+ from inside SMM", after)
    checks.check(calling, "the probe's callback makes its call at the callout SMI")
    fault = re.search(PAGE_FAULT + r".*\n.*ExceptionData - ([0-9A-F]{16}) +I:(\d)", after)
    checks.check(fault and result.stopped_at is not None,
                 "the firmware reports a page fault for the call outside SMRAM", after[-2000:])
    if fault:
        checks.check(fault.group(2) == "1", "the fault is an instruction fetch (I:1)", fault.group(0))
        print(f"[callout] {calling.group(0) if calling else ''}")
        print(f"[callout] {fault.group(0)}")
    checks.check("SMMCALLOUT returned" not in after and "AFTER-CALLOUT" not in after and
                 not result.finished, "nothing follows the fault: the machine stays in SMM")


MEMMAP_ROW = re.compile(r"^(\w+) +([0-9A-F]{16})-([0-9A-F]{16}) ")


def memory_type(result, address):
    """The type the shell's memmap gives the range holding address."""
    tables = firmware_checks.outputs_of(result, "memmap")
    for line in tables[0] if tables else []:
        match = MEMMAP_ROW.match(line.strip())
        if match and int(match.group(2), 16) <= address <= int(match.group(3), 16):
            return match.group(1)
    return None


# The first eight bytes of the tables the silent reads return: their signatures.
SIGNATURES = {"system-table": b"IBI SYST", "runtime-services": b"RUNTSERV"}


def check_callout_read(checks, result):
    """The probe's second mode: its callback reads, without calling, what its copy kept
    from its entry. Reads of runtime data go through; the read of the boot-services
    table meets the firmware's page fault, a read with no instruction fetch."""
    output = result.output
    kept_line = re.search(r"SMMCALLOUT kept((?: [a-z-]+=0x[0-9A-F]+)+)", images.boot_part(output))
    if not checks.check(kept_line, "the probe's copy reports what it kept from its entry"):
        return
    kept = {name: int(value, 16) for name, value in re.findall(r"([a-z-]+)=0x([0-9A-F]+)", kept_line.group(1))}
    checks.check(set(kept) == set(CALLOUT_READS) and all(kept.values()),
                 "the copy kept every structure of the table", f"kept {kept}")
    types = {name: memory_type(result, address) for name, address in kept.items()}
    for name in CALLOUT_READS:
        print(f"[kept] {name:28} {kept.get(name, 0):#010x} {types.get(name)}")
    for name in SILENT_READS:
        checks.check(types.get(name) == "RT_Data", f"the kept {name} lies in runtime data",
                     f"memmap type {types.get(name)}")
        read = re.search(rf"SMMCALLOUT read {name}: 0x([0-9A-F]+)", output)
        if checks.check(read, f"the kept {name} reads from SMM after the lock without a fault"):
            value = int(read.group(1), 16).to_bytes(8, "little")
            if name in SIGNATURES:
                checks.check(value == SIGNATURES[name], f"the {name} read from SMM carries its signature",
                             f"read {value!r}")
    checks.check(types.get(FAULTING_READ) in ("BS_Code", "BS_Data"),
                 f"the kept {FAULTING_READ} table lies in boot-services memory",
                 f"memmap type {types.get(FAULTING_READ)}")
    marker = output.find(f"SMMCALLOUT reading {FAULTING_READ} at")
    before, after = (output[:marker], output[marker:]) if marker >= 0 else (output, "")
    checks.check(not re.search(PAGE_FAULT, before), "no page fault before the read of the boot-services table")
    checks.check(marker >= 0, f"the probe's callback reads the kept {FAULTING_READ} table at its SMI")
    fault = re.search(PAGE_FAULT + r".*\n.*ExceptionData - ([0-9A-F]{16}) +I:(\d) R:\d U:\d W:(\d) P:(\d)", after)
    checks.check(fault and result.stopped_at is not None,
                 "the firmware reports a page fault for the read outside SMRAM", after[-2000:])
    if fault:
        checks.check(fault.group(2) == "0" and fault.group(3) == "0" and fault.group(4) == "0",
                     "the fault is a read of a page not present (I:0 W:0 P:0)", fault.group(0))
        print(f"[callout read] {fault.group(0)}")
    checks.check(f"SMMCALLOUT read {FAULTING_READ}:" not in after and "AFTER-READ" not in after and
                 not result.finished, "nothing follows the fault: the machine stays in SMM")


def check_absent(checks, result, logs):
    images.check_smm_absent(checks, result)
    checks.check("SMMSHIM" not in result.output, "no SMM Base shim in this image")
    ec = read_logs(logs)
    checks.check(not any(ec.values()), "EcEventSmm never ran: no EC traffic", f"logs {ec}")


def find_smm_code():
    """OVMF's SMM build, once QEMU and OVMF are found; HarnessUnavailable otherwise."""
    qemu_harness.find_tools()
    smm_code = next((path for path in SMM_CODE_CANDIDATES if os.path.exists(path)), None)
    if smm_code is None:
        raise qemu_harness.HarnessUnavailable("missing: OVMF's SMM build " + SMM_CODE_CANDIDATES[0])
    return smm_code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    parser.add_argument("--case", required=True, choices=tuple(CASES))
    parser.add_argument("--cache-dir", help="where built firmware images are kept")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    name = f"qemu_smm_real_{args.case}"
    cache_dir = os.path.abspath(args.cache_dir or os.path.join(args.images, "..", "firmware-image"))
    try:
        smm_code = find_smm_code()
    except qemu_harness.HarnessUnavailable as error:
        return qemu_harness.skip_exit_code(error)
    config = CASES[args.case]
    try:
        path, where = images.firmware_image_for(config, smm_code, args.images, cache_dir,
                                                names=CONFIGS[config])
    except firmware_image.ImageError as error:
        print(f"[{name}] FAILED: the tool refused: {error}")
        return 1
    workdir = os.path.join(cache_dir, "smm-real", args.case)
    os.makedirs(workdir, exist_ok=True)
    extra, logs = machine_arguments(workdir, status_word_device=args.case == "foreign-smi")
    if args.case.endswith("-smp4"):
        extra += ["-smp", "4"]
    callout = args.case == "no-callout"

    def boot(script):
        return firmware_checks.run_or_skip(
            [os.path.join(args.images, image) for image in SHELL_IMAGES], script, end_marker=END,
            timeout=args.timeout, ovmf_code=path, extra_args=extra, workdir=workdir,
            screendump_dir=os.path.join(workdir, "screens"), startup_screendump="boot-screen",
            stop_pattern=PAGE_FAULT if callout else None, linger=5.0,
            echo=sys.stdout if args.verbose else None)

    result = boot(SCRIPTS[args.case])
    checks = firmware_checks.Checks(name)
    if not callout:
        checks.check(result.finished, "end marker printed", "the shell did not reach the end of startup.nsh")
        checks.check(not re.search(PAGE_FAULT, result.output), "no page fault on COM1")
    {"load": lambda: check_load(checks, result, where, logs),
     "foreign-smi": lambda: check_foreign(checks, result, logs),
     "event-option-off": lambda: check_event(checks, result, logs, 0),
     "event-option-on": lambda: check_event(checks, result, logs, 1),
     "event-option-on-smp4": lambda: check_event(checks, result, logs, 1),
     "no-callout": lambda: check_no_callout(checks, result, logs),
     "smm-base-absent": lambda: check_absent(checks, result, logs)}[args.case]()
    if callout:
        # A fault ends the machine: the read probe gets a boot of its own (after the
        # first boot's port logs were read: this one writes them anew).
        check_callout_read(checks, boot(SCRIPTS["no-callout-read"]))
    shell_at = result.time_of(lambda line: "UEFI Interactive Shell" in line)
    print(f"[{name}] shell banner after {shell_at:.1f} s" if shell_at else f"[{name}] no shell banner")
    return checks.finish(result)


if __name__ == "__main__":
    sys.exit(main())
