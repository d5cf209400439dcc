#!/usr/bin/env python3
"""EcEventSmm in real SMRAM on a platform less kind than test_smm_real.py's: the same
SMM firmware image (`smm-real`: OVMF's SMM build with the test-only Framework SMM Base
on PI SMM and EcEventSmm in its DXE volume), booted on q35 with SMM on.

Every write the processor makes to an I/O port that no device claims is seen through
QEMU's trace event memory_region_ops_write (region "io"): the event words 0x82A, 0x82E,
0x838 and 0x83A, 16 bits wide, which no device backs on this machine (they read 0xFFFF,
so GPI 1's status reads "fired" on every SMI), and the EC's ports where no device
stands in for them. Where an isa-debugcon device plays an EC port, its log holds the
bytes written to it.

Cases:
  dead-ec-ibf   nothing at 0x62/0x66: the status port reads 0xFF, "input buffer full"
                for good. With the Setup option on, each SMI finds GPI 1 fired: the
                service masks and acknowledges it, its exchange gives up at the first
                wait before writing any byte, and GPI 1 is unmasked again.
  dead-ec-obf   0x66 reads 0x00 (input buffer empty, output buffer never full): each
                service writes command 0x89 and its two data bytes, then gives up
                waiting for the answer; nothing reaches 0x810 or command 0x8A; GPI 1
                is unmasked again.
Both: the shell goes on after a burst of such SMIs, and the time of that burst is
reported (never checked) against the same burst with the callbacks suspended.
  linux         the image with the planted-callout probe (`smm-real-callout`), the EC's
                ports played as in test_smm_real.py, the Setup option on: Debian's kernel
                (the one the OS client tests fetch) booted from the shell with a busybox
                initramfs (with efivarfs.ko from the kernel package and the static test
                program linux/setup_variable.c), drawing on LegacyVideo's graphics output
                through efifb. GPI 1's status reads "fired" on every SMI. Its init writes
                hostile "Setup" variables through efivarfs (absent, 28, 29, 170, 171
                bytes, the largest the store takes, 170 with the option 0), each followed
                by SMIs through the APM control port (/dev/port) between two writes to an
                unclaimed marker port: each SMI's port traffic is exactly what the option
                the code's rule gives asks for. Then the option on through efivarfs and a
                burst of SMIs: EcEventSmm's callback runs on each and every event is
                serviced with exactly the defined exchange. Then the probe's callout SMI
                faults at OS run time (after ExitBootServices and SetVirtualAddressMap).
                A second boot of the same image adds an isa-debugcon at 0x82A that reads
                0, so GPI 1's status word reads "not fired" (the shell reads it before the
                kernel starts): the option on through efivarfs, then SMIs through the APM
                control port from Linux between two report SMIs: the callback runs on
                each, the option is never read, and nothing is written to the event words
                or the EC's ports after the initialisation, the whole boot long (the port
                logs hold the initialisation's 0x88 and nothing else).
  linux-smp4    the same on four processors (its first boot only).
  s3            Linux with S3 enabled (ICH9-LPC.disable_s3=0), the option on through
                efivarfs: GPI 1's routing (LPC 0xB8) read through sysfs and events
                serviced before a suspend to RAM (`echo mem > /sys/power/state`, woken by
                the harness through QEMU's monitor, system_wakeup), and the same after
                the resume. Records what the resume left of the routing and the service;
                the event words cannot be read back on this machine (no device).
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import firmware_checks  # noqa: E402
import qemu_harness  # noqa: E402
import test_smm_real as smm  # noqa: E402
import firmware_image  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "video"))
import os_clients  # noqa: E402

END = smm.END
CONFIG = "smm-real"
DEAD_BURST = 10

# The event words as the code writes them when each reads 0xFFFF (no device): a mask
# clears bit 1, an acknowledgement writes bit 1 alone, an unmask sets bit 1 again.
MASK = [(0x82E, 0xFFFD), (0x838, 0xFFFD)]
ACKNOWLEDGE = [(0x82A, 0x0002), (0x83A, 0x0002)]
DISARM = MASK + ACKNOWLEDGE
# Initialisation: disarmed, enabled again (0x82E first), routed.
INITIALISE = DISARM + [(0x82E, 0xFFFF), (0x838, 0xFFFF)]
# A serviced event whose exchange gave up: disarmed, then unmasked in the reverse order.
SERVICED = DISARM + [(0x838, 0xFFFF), (0x82E, 0xFFFF)]
EVENT_PORTS = (0x82A, 0x82E, 0x838, 0x83A)
EC_PORTS = (0x62, 0x66, 0x810)

CASES = {
    # name: {port: readback} of the isa-debugcon devices standing in for EC ports
    "dead-ec-ibf": {},
    "dead-ec-obf": {0x66: 0x00, 0x62: smm.EC_ANSWER, 0x810: smm.MAILBOX_READBACK},
    "linux": {0x66: smm.EC_STATUS, 0x62: smm.EC_ANSWER, 0x810: smm.MAILBOX_READBACK},
    "linux-smp4": {0x66: smm.EC_STATUS, 0x62: smm.EC_ANSWER, 0x810: smm.MAILBOX_READBACK},
    "s3": {0x66: smm.EC_STATUS, 0x62: smm.EC_ANSWER, 0x810: smm.MAILBOX_READBACK},
}
CONFIGS = {"dead-ec-ibf": "smm-real", "dead-ec-obf": "smm-real", "linux": "smm-real-callout",
           "linux-smp4": "smm-real-callout", "s3": "smm-real"}
PROCESSORS = {"linux-smp4": 4}
# The cases that boot Linux a second time with GPI 1's status word reading 0: the device
# added for that boot.
NOT_FIRED_DEVICES = {"linux": {0x82A: 0x00}}

SCRIPT = f"""\
fs0:
{smm.STATUS_WORD}
{smm.setvar_command(1)}
SmiBurst.efi {DEAD_BURST}
SmiBurst.efi {DEAD_BURST} compare
{smm.setvar_command(0)}
SmiBurst.efi 1
echo {END}
"""

LINUX_BURST = 20
# What EcEventSmm's code makes of a "Setup" variable written from Linux (byte 28 is the
# option; the driver reads through a 170-byte buffer and takes any failed read as off):
# (case, data size or None for absent, fill byte, option the rule gives).
HOSTILE = [("absent", None, 1, 0), ("shorter-than-option", 28, 1, 0), ("option-only", 29, 1, 1),
           ("buffer-size", 170, 1, 1), ("one-over-buffer", 171, 1, 0), ("largest", "largest", 1, 0),
           ("buffer-size-off", 170, 0, 0)]
HOSTILE_SMIS = 3
LARGEST_TRIED = (65536, 33721, 33720)
MARK_PORT = 0x8F0  # no device: a write there shows in the trace, between the cases
LINUX_BURST = 20
EFIVAR = "/sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"


def _hostile_commands():
    lines = []
    for index, (case, size, fill, _) in enumerate(HOSTILE, 1):
        if size is None:
            lines.append(f"/setup_variable $V > /dev/null; echo HOSTILE {case} size=absent status=$?")
        elif size == "largest":
            lines.append(f"largest {fill}; echo HOSTILE {case} size=$LO status=$?")
        else:
            lines.append(f"setup {size} {fill}; echo HOSTILE {case} size={size} status=$?")
        lines.append(f"echo HOSTILE-FILE {case} $(stat -c %s $V 2>/dev/null || echo none)")
        lines.append(f"mark {index}; i=0; while [ $i -lt {HOSTILE_SMIS} ]; do smi {0x51}; i=$((i+1)); done; "
                     f"mark {0x80 + index}")
    return "\n".join(lines)


# What every init script starts with: busybox's commands, the kernel's file systems, the
# port helpers and efivarfs.
INIT_PRELUDE = f"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo LINUX-INIT
# One byte to an I/O port through /dev/port; to the APM control port: an SMI.
port() {{ printf "\\\\$(printf %o $2)" | dd of=/dev/port bs=1 seek=$1 count=1 conv=notrunc 2>/dev/null; }}
smi() {{ port {0xB2} $1; }}
mark() {{ port {MARK_PORT} $1; }}
insmod /efivarfs.ko
mount -t efivarfs efivarfs /sys/firmware/efi/efivars
"""
LINUX_INIT = INIT_PRELUDE + f"""dmesg | grep -E 'efifb: mode is|Freeing EFI boot services|smp: Brought up'
echo EFIVARFS $?
V={EFIVAR}
# The variable with SIZE bytes of FILL (0 or 1), non-volatile and runtime-visible, in one
# write, through the test program (efivarfs makes the file immutable).
setup() {{ /setup_variable $V $1 $2 > /dev/null; }}
# The largest size the variable store takes: this firmware's limit on one variable
# (33,792 bytes with its header and name) leaves 33,720 bytes of data; the sizes above
# it are refused, and the first size taken is left in the store.
largest() {{
  for n in {' '.join(str(n) for n in LARGEST_TRIED)}; do
    if setup $n $1; then LO=$n; return 0; fi
    echo HOSTILE-REFUSED $n
  done
  return 1
}}
{_hostile_commands()}
setup 29 1
echo HOSTILE-DONE
smi {0xE5}
i=0
while [ $i -lt {LINUX_BURST} ]; do smi {0x51}; i=$((i+1)); done
smi {0xE5}
echo LINUX-EVENTS-DONE
smi {smm.CALLOUT_COMMAND}
echo LINUX-AFTER-CALLOUT
poweroff -f
"""
NOT_FIRED_BURST = 20
NOT_FIRED_INIT = INIT_PRELUDE + f"""echo EFIVARFS $?
/setup_variable {EFIVAR} 29 1 > /dev/null
echo OPTION-ON $?
mark 1
smi {0xE5}
i=0
while [ $i -lt {NOT_FIRED_BURST} ]; do smi {0x51}; i=$((i+1)); done
smi {0xE5}
mark {0x81}
echo NOT-FIRED-DONE
echo {END}
poweroff -f
"""
S3_INIT = INIT_PRELUDE + f"""routing() {{ echo ROUTING-$1 $(hexdump -s {0xB8} -n 4 -e '4/1 "%02x "' /sys/bus/pci/devices/0000:00:1f.0/config); }}
/setup_variable {EFIVAR} 29 1 > /dev/null
routing BEFORE
mark 1; smi {0xE5}; smi {0x51}; smi {0x51}; smi {0xE5}; mark {0x81}
mark 2
echo MONITOR-LATER 5 system_wakeup
echo mem > /sys/power/state
echo RESUMED $?
mark {0x82}
dmesg | grep -E 'PM: suspend entry|Low-level resume complete|PM: suspend exit'
routing AFTER
mark 3; smi {0xE5}; smi {0x51}; smi {0x51}; smi {0xE5}; mark {0x83}
echo S3-DONE
echo {END}
poweroff -f
"""

LINUX_SCRIPT = f"""\
fs0:
vmlinuz.efi initrd=\\initrd.img console=ttyS0 quiet panic=-1
echo {END}
"""
# The second boot of the linux case: GPI 1's status word read from the shell, then Linux.
NOT_FIRED_SCRIPT = f"""\
fs0:
{smm.STATUS_WORD}
vmlinuz.efi initrd=\\initrd.img console=ttyS0 quiet panic=-1
echo {END}
"""

_TRACE_WRITE = re.compile(r"memory_region_ops_write cpu -?\d+ mr 0x[0-9a-f]+ addr 0x([0-9a-f]+) "
                          r"value 0x([0-9a-f]+) size (\d) name 'io'")


def machine_arguments(workdir, devices):
    arguments = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]
    trace = os.path.join(workdir, "io-writes.log")
    if os.path.exists(trace):
        os.unlink(trace)
    arguments += ["-trace", f"enable=memory_region_ops_write,file={trace}"]
    logs = {}
    for port, readback in devices.items():
        name = f"ec{port:x}"
        logs[name] = os.path.join(workdir, name + ".log")
        if os.path.exists(logs[name]):
            os.unlink(logs[name])
        arguments += ["-chardev", f"file,id={name},path={logs[name]}",
                      "-device", f"isa-debugcon,iobase={port:#x},readback={readback:#x},chardev={name}"]
    return arguments, trace, logs


_TRACE_ANY = re.compile(r"memory_region_ops_write cpu -?\d+ mr 0x[0-9a-f]+ addr 0x([0-9a-f]+) "
                        r"value 0x([0-9a-f]+) size (\d) name '(io|isa-debugcon|apm-io)'")


def ordered_port_writes(trace):
    """(port, value) of every write to an unclaimed port, an EC stand-in or the APM
    control port, in the order the processor made them."""
    writes = []
    with open(trace, errors="replace") as stream:
        for line in stream:
            match = _TRACE_ANY.search(line)
            if match:
                writes.append((int(match.group(1), 16), int(match.group(2), 16)))
    return writes


def efivarfs_module():
    """efivarfs.ko from the kernel package that os_clients fetched and keeps."""
    cache = os_clients.cache_dir()
    target = os.path.join(cache, "efivarfs.ko")
    if os.path.exists(target):
        with open(target, "rb") as stream:
            return stream.read()
    debs = sorted(glob.glob(os.path.join(cache, "linux-image-*.deb")))
    if not debs:
        raise os_clients.InputsUnavailable(f"no kernel package in {cache}")
    tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[-1]], stdout=subprocess.PIPE)
    untar = subprocess.run(["tar", "-x", "-O", "--wildcards", "./lib/modules/*/kernel/fs/efivarfs/efivarfs.ko"],
                           stdin=tar.stdout, capture_output=True)
    tar.stdout.close()
    if tar.wait() != 0 or untar.returncode != 0 or not untar.stdout:
        raise os_clients.InputsUnavailable(f"no efivarfs.ko in {debs[-1]}")
    with open(target + ".part", "wb") as stream:
        stream.write(untar.stdout)
    os.replace(target + ".part", target)
    return untar.stdout


SETUP_VARIABLE_SOURCE = os.path.join(HERE, "linux", "setup_variable.c")


def setup_variable_program(workdir):
    """linux/setup_variable.c built static by the host's C compiler."""
    target = os.path.join(workdir, "setup_variable")
    compiler = os.environ.get("CC") or shutil.which("cc") or "clang"
    try:
        subprocess.run([compiler, "-static", "-O2", "-o", target, SETUP_VARIABLE_SOURCE], check=True,
                       capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise os_clients.InputsUnavailable(f"cannot build {SETUP_VARIABLE_SOURCE} static: "
                                           f"{getattr(error, 'stderr', '') or error}") from error
    with open(target, "rb") as stream:
        return stream.read()


def linux_initramfs(workdir, init=None):
    """The busybox initramfs with /init, and a second archive after it (the kernel
    unpacks both) holding efivarfs.ko and the test program."""
    module = efivarfs_module()
    extra = os_clients._cpio_entry("efivarfs.ko", 0o100644, module, inode=20)
    extra += os_clients._cpio_entry("setup_variable", 0o100755, setup_variable_program(workdir), inode=21)
    extra += os_clients._cpio_entry("TRAILER!!!", 0, inode=0)
    return os_clients.initramfs(init or LINUX_INIT) + extra + b"\0" * (-len(extra) % 512)


def port_writes(trace, ports):
    """(port, value) of every write to one of `ports` that no device claimed, in order."""
    writes = []
    if not os.path.exists(trace):
        return writes
    with open(trace, errors="replace") as stream:
        for line in stream:
            match = _TRACE_WRITE.search(line)
            if match and int(match.group(1), 16) in ports:
                writes.append((int(match.group(1), 16), int(match.group(2), 16)))
    return writes


def blocks(writes):
    """Splits the event-word writes into the initialisation, then disarmed-only SMIs
    ("disarm") and serviced events ("service"); None where they fit no such sequence."""
    if writes[:len(INITIALISE)] != INITIALISE:
        return None
    found = ["initialise"]
    rest = writes[len(INITIALISE):]
    while rest:
        if rest[:len(SERVICED)] == SERVICED:
            found.append("service")
            rest = rest[len(SERVICED):]
        elif rest[:len(DISARM)] == DISARM:
            found.append("disarm")
            rest = rest[len(DISARM):]
        else:
            return None
    return found


def check_dead(checks, case, result, trace, logs):
    word = smm.status_word(result)
    checks.check(word == 0xFFFF, "GPI 1's status word reads fired (0xFFFF, no device)", f"read {word}")
    found, _ = smm.burst_outputs(result, DEAD_BURST)
    checks.check(len(found) == 2 and found[1][2][0] - found[0][2][0] == DEAD_BURST + 1,
                 f"the callback ran on each of the {DEAD_BURST} SMIs of the burst and the shell went on",
                 f"reports {found}")
    events = port_writes(trace, EVENT_PORTS)
    sequence = blocks(events)
    if not checks.check(sequence is not None,
                        "the event words see only the initialisation, then disarmed SMIs (option off) "
                        "and serviced events (option on)", f"writes {[(hex(p), hex(v)) for p, v in events[:40]]}"):
        return
    services = sequence.count("service")
    # The option is on from the first setvar to the second: one run of serviced events
    # between the disarmed SMIs before and after it.
    runs = re.findall(r"s+", "".join("s" if b == "service" else "d" for b in sequence[1:]))
    checks.check(len(runs) == 1 and services >= 2 * DEAD_BURST + 2,
                 "every SMI while the option is on serviced the event (the bursts' and the firmware's)",
                 f"blocks {sequence}")
    last_service = len(sequence) - 1 - sequence[::-1].index("service") if services else -1
    checks.check(services and sequence[last_service] == "service" and events,
                 "each serviced event that gave up ends with GPI 1 unmasked (0x838, then 0x82E, bit 1 set)")
    checks.check(sequence[-1] == "disarm",
                 "once the option is off again the SMI leaves GPI 1 masked and acknowledged (the code's rule)",
                 f"last block {sequence[-1]}")
    ec_writes = port_writes(trace, EC_PORTS)
    ec = smm.read_logs(logs)
    if case == "dead-ec-ibf":
        checks.check(not ec_writes, "nothing is written to the EC's ports or 0x810: each exchange gave up "
                     "at its first wait", f"writes {ec_writes[:20]}")
    else:
        checks.check(not ec_writes, "no write reaches an EC port outside the debug consoles", f"{ec_writes[:20]}")
        checks.check(ec.get("ec66") == bytes([0x88]) + bytes([0x89]) * services,
                     "0x66 received 0x88, then command 0x89 once per serviced event and never 0x8A",
                     f"logged {ec.get('ec66', b'').hex()}, {services} events")
        checks.check(ec.get("ec62") == bytes([0x01, 0xF0]) * services,
                     "0x62 received 0x89's two data bytes per serviced event, then nothing (no answer came)",
                     f"logged {ec.get('ec62', b'').hex()}")
        checks.check(ec.get("ec810") == b"", "nothing reaches port 0x810", f"logged {ec.get('ec810', b'').hex()}")
    print(f"[{case}] {services} serviced events, each gave up and unmasked GPI 1; event-word writes of one: "
          + " ".join(f"{p:#x}<-{v:#06x}" for p, v in SERVICED))
    compared, line = smm.burst_outputs(result, DEAD_BURST, compare=True)
    match = re.search(r"with-callbacks-us=(\d+) without-callbacks-us=(\d+) ratio-per-mille=(\d+)", line or "")
    if checks.check(match, "the timed burst reports both times", f"line {line!r}"):
        with_us, without_us, ratio = (int(v) for v in match.groups())
        print(f"[{case} cost] {DEAD_BURST} SMIs (fastest of five bursts each), each an event the dead EC "
              f"leaves unserved: {with_us} us; the same burst with the callbacks suspended: {without_us} us; "
              f"ratio {ratio / 1000:.1f}; one such SMI {with_us / DEAD_BURST / 1000:.1f} ms")
        # Every burst's time and the fastest and slowest single SMI, as the tool printed them.
        print(f"[{case} cost] {line}")


EC_EXCHANGE = [(0x66, 0x89), (0x62, 0x01), (0x62, 0xF0), (0x810, smm.EC_ANSWER), (0x66, 0x8A), (0x62, 0x01),
               (0x62, 0xF1), (0x62, smm.MAILBOX_READBACK)]
# One SMI with GPI 1 fired (its status word floats to 0xFFFF): the option off leaves it
# masked and acknowledged; on, the event is serviced with the defined exchange.
SMI_OFF = DISARM
SMI_ON = DISARM + EC_EXCHANGE + [(0x838, 0xFFFF), (0x82E, 0xFFFF)]
WATCHED = set(EVENT_PORTS) | set(EC_PORTS)


def check_hostile(checks, result, trace):
    """Each hostile Setup variable, written from Linux through efivarfs: the SMIs raised
    after it find the option the code's rule gives, do exactly that SMI's port traffic,
    and nothing faults."""
    output = result.output
    writes = ordered_port_writes(trace) if os.path.exists(trace) else []
    table = []
    for index, (case, size, _, option) in enumerate(HOSTILE, 1):
        status = re.search(rf"HOSTILE {case} size=(\S+) status=(\d+)", output)
        stored = re.search(rf"HOSTILE-FILE {case} (\S+)", output)
        try:
            start = writes.index((MARK_PORT, index))
            end = writes.index((MARK_PORT, 0x80 + index), start)
        except ValueError:
            checks.check(False, f"{case}: the SMIs raised after the write are marked in the trace")
            continue
        window = writes[start + 1:end]
        smis = sum(1 for port, _ in window if port == 0xB2)
        traffic = [(port, value) for port, value in window if port in WATCHED]
        expected = (SMI_ON if option else SMI_OFF) * smis
        checks.check(status and status.group(2) == "0", f"{case}: efivarfs took the write",
                     status.group(0) if status else "no line")
        checks.check(smis == HOSTILE_SMIS, f"{case}: {HOSTILE_SMIS} SMIs between the marks", f"{smis}")
        checks.check(traffic == expected,
                     f"{case}: each SMI finds the option {'on' if option else 'off'} and does exactly its port traffic",
                     f"traffic {[(hex(p), hex(v)) for p, v in traffic][:30]}")
        table.append((case, status.group(1) if status else "?", stored.group(1) if stored else "?",
                      option, len(traffic) // max(smis, 1)))
    refused = [int(n) for n in re.findall(r"HOSTILE-REFUSED (\d+)", output)]
    largest = re.search(r"HOSTILE largest size=(\d+) status=0", output)
    checks.check(refused == list(LARGEST_TRIED[:-1]) and largest and int(largest.group(1)) == LARGEST_TRIED[-1],
                 f"the store refuses {LARGEST_TRIED[:-1]} bytes and takes {LARGEST_TRIED[-1]}, the largest",
                 f"refused {refused}, taken {largest.group(1) if largest else None}")
    print("[hostile Setup] case, data size, efivarfs file size (4 attribute bytes + data), option, "
          "port writes per SMI (event words + EC)")
    for row in table:
        print(f"[hostile Setup] {row[0]:22} {row[1]:>6} {row[2]:>6} option={row[3]} writes/SMI={row[4]}")


def check_linux(checks, result, logs, trace):
    output = result.output
    checks.check("LINUX-INIT" in output, "Linux booted from the SMM image reaches init")
    checks.check("EFIVARFS 0" in output, "efivarfs mounted (module from the kernel package)")
    checks.check(re.search(r"efifb: mode is 800x600x(24|32)", output),
                 "Linux draws through efifb on the graphics output LegacyVideo set up")
    marker = output.find("LINUX-EVENTS-DONE")
    before = output[:marker] if marker >= 0 else output
    checks.check(not re.search(smm.PAGE_FAULT, before), "no page fault while Linux boots and raises SMIs")
    found = smm.reports(before[output.find("LINUX-INIT"):].split("\n"))
    if checks.check(len(found) == 2 and len(found[0][2]) == 2,
                    "Linux's two report SMIs print the shim's counts", f"reports {found}"):
        (smis0, get0, runs0), (smis1, get1, runs1) = found
        checks.check(smis1 - smis0 == LINUX_BURST + 1 and runs1[0] - runs0[0] == LINUX_BURST + 1,
                     "EcEventSmm's callback ran once on each SMI Linux raised",
                     f"SMIs {smis1 - smis0}, runs {runs1[0] - runs0[0]}, expected {LINUX_BURST + 1}")
        checks.check(get1 - get0 == LINUX_BURST + 1, "the option was read on each (GPI 1 fired)",
                     f"{get1 - get0} reads")
    ec = smm.read_logs(logs)
    events = (len(ec.get("ec66", b"")) - 1) // 2
    expected = {name: (smm.NOTIFY if name == "ec66" else b"") + exchange * events
                for name, exchange in smm.EVENT_EXCHANGE.items()}
    for name in smm.EVENT_EXCHANGE:
        checks.check(ec.get(name) == expected[name],
                     f"port {name[2:]} received exactly {events} serviced events' bytes",
                     f"logged {ec.get(name, b'').hex()}")
    checks.check(events >= LINUX_BURST + 1, "each SMI Linux raised serviced an event", f"{events} events")
    after = output[marker:] if marker >= 0 else ""
    fault = re.search(smm.PAGE_FAULT + r".*\n.*ExceptionData - ([0-9A-F]{16}) +I:(\d)", after)
    checks.check("SMMCALLOUT calling Stall" in after and fault and fault.group(2) == "1" and
                 result.stopped_at is not None,
                 "the planted callout's SMI raised from Linux meets the firmware's page fault (I:1)", after[-1500:])
    checks.check("LINUX-AFTER-CALLOUT" not in after and "SMMCALLOUT returned" not in after,
                 "nothing follows the fault")
    print(f"[linux] {events} serviced events in the port logs (Linux's {LINUX_BURST + 1} and the firmware's own); "
          f"one: 0x66 {smm.EVENT_EXCHANGE['ec66'].hex(' ')}, 0x62 {smm.EVENT_EXCHANGE['ec62'].hex(' ')}, "
          f"0x810 {smm.EVENT_EXCHANGE['ec810'].hex(' ')}")
    if fault:
        print(f"[linux callout] {fault.group(0)}")


# The initialisation as the trace shows it with a debug console at 0x82A: that device is
# one byte wide, so the acknowledgement's 16-bit write there reaches no device and is not
# traced; the other three event words still show every mask, acknowledgement and unmask.
INITIALISE_SEEN_NOT_FIRED = [(port, value) for port, value in INITIALISE if port != 0x82A]


def check_not_fired(checks, result, logs, trace):
    """GPI 1's status word reads 0: every SMI Linux raises (and every one of the
    firmware's) runs the callback, which reads the status word and does nothing more."""
    output = result.output
    word = smm.status_word(result)
    checks.check(word == 0, "not fired: GPI 1's status word reads 0 from the shell before Linux starts",
                 f"read {word}")
    checks.check("LINUX-INIT" in output, "not fired: Linux reaches init")
    checks.check("OPTION-ON 0" in output, "not fired: the option turned on through efivarfs (Setup, 29 bytes)")
    checks.check(result.finished and "NOT-FIRED-DONE" in output, "not fired: Linux went on after its SMIs")
    checks.check(not re.search(smm.PAGE_FAULT, output), "not fired: no page fault on COM1")
    found = smm.reports(output[output.find("LINUX-INIT"):].split("\n"))
    if checks.check(len(found) == 2 and len(found[0][2]) == len(found[1][2]) >= 1,
                    "not fired: Linux's two report SMIs print the shim's counts", f"reports {found}"):
        (smis0, get0, runs0), (smis1, get1, runs1) = found
        raised = NOT_FIRED_BURST + 1
        checks.check(smis1 - smis0 == raised and all(b - a == raised for a, b in zip(runs0, runs1)),
                     "not fired: each callback ran once on each SMI Linux raised",
                     f"SMIs {smis1 - smis0}, runs {[b - a for a, b in zip(runs0, runs1)]}, expected {raised}")
        checks.check(get1 - get0 == 0, "not fired: the option is never read (GPI 1 not fired)",
                     f"{get1 - get0} reads")
    writes = ordered_port_writes(trace) if os.path.exists(trace) else []
    smis, traffic = window(writes, 1)
    if checks.check(smis is not None, "not fired: Linux's SMIs are marked in the trace"):
        checks.check(smis == NOT_FIRED_BURST + 2, f"not fired: {NOT_FIRED_BURST + 2} SMIs through port 0xB2 "
                     "between the marks", f"{smis}")
        checks.check(traffic == [], "not fired: no write to the event words or the EC's ports on Linux's SMIs",
                     f"{[(hex(p), hex(v)) for p, v in traffic][:20]}")
    events = port_writes(trace, EVENT_PORTS)
    checks.check(events == INITIALISE_SEEN_NOT_FIRED,
                 "not fired: the event words see the initialisation and nothing after it, the whole boot",
                 f"writes {[(hex(p), hex(v)) for p, v in events[:20]]}")
    ec = smm.read_logs(logs)
    checks.check(ec.get("ec66") == smm.NOTIFY and ec.get("ec62") == b"" and ec.get("ec810") == b"" and
                 ec.get("ec82a") == b"",
                 "not fired: the port logs hold the initialisation's 0x88 and nothing else",
                 f"logs { {name: data.hex() for name, data in ec.items()} }")
    print(f"[linux not fired] status word {word}; {smis} SMIs through 0xB2 from Linux, "
          f"{len(traffic or [])} writes to the event words and the EC's ports on them; port logs 0x66 "
          f"'{ec.get('ec66', b'').hex()}', 0x62 '{ec.get('ec62', b'').hex()}', 0x810 '{ec.get('ec810', b'').hex()}'")


def window(writes, index):
    """The writes between the marks index and 0x80 + index: (SMIs raised, watched writes)."""
    try:
        start = writes.index((MARK_PORT, index))
        end = writes.index((MARK_PORT, 0x80 + index), start)
    except ValueError:
        return None, None
    part = writes[start + 1:end]
    return sum(1 for port, _ in part if port == 0xB2), [(p, v) for p, v in part if p in WATCHED]


def check_s3(checks, result, trace):
    output = result.output
    for line in ("PM: suspend entry (deep)", "ACPI: PM: Low-level resume complete", "PM: suspend exit"):
        checks.check(line in output, f"Linux's log: {line}")
    checks.check("RESUMED 0" in output, "the write to /sys/power/state returns after the wake-up")
    routing = {}
    for when in ("BEFORE", "AFTER"):
        match = re.search(rf"ROUTING-{when} ([0-9a-f]{{2}})", output)
        routing[when] = int(match.group(1), 16) if match else None
    checks.check(routing["BEFORE"] is not None and (routing["BEFORE"] >> 2) & 3 == 1,
                 "before the suspend GPI 1 is routed to SMI (0xB8 bits 3:2 = 01)", f"{routing}")
    writes = ordered_port_writes(trace) if os.path.exists(trace) else []
    for index, when in ((1, "before the suspend"), (3, "after the resume")):
        smis, traffic = window(writes, index)
        if checks.check(smis is not None, f"{when}: the SMIs are marked in the trace"):
            checks.check(smis == 4 and traffic == SMI_ON * smis,
                         f"{when}: each SMI services the event with the whole exchange",
                         f"{smis} SMIs, traffic {[(hex(p), hex(v)) for p, v in traffic][:20]}")
    smis, traffic = window(writes, 2)
    during = len(traffic or []) // len(SMI_ON)
    checks.check(traffic is not None and traffic == SMI_ON * during,
                 "during the suspend and resume only whole serviced events reach the watched ports",
                 f"{traffic}")
    survived = routing["AFTER"] is not None and (routing["AFTER"] >> 2) & 3 == 1
    print(f"[s3] LPC 0xB8 low byte before {routing['BEFORE']}, after the resume {routing['AFTER']}: GPI 1's "
          f"routing {'survived' if survived else 'was lost'} (QEMU's wake-up); {during} event(s) serviced "
          f"on SMIs of the suspend and resume path ({smis} through port 0xB2); the service "
          f"{'runs' if window(writes, 3)[1] == SMI_ON * 4 else 'does NOT run'} after the resume")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", required=True)
    parser.add_argument("--case", required=True, choices=tuple(CASES))
    parser.add_argument("--cache-dir", help="where built firmware images are kept")
    parser.add_argument("--timeout", type=float, default=150.0)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    name = f"qemu_smm_runtime_{args.case}"
    cache_dir = os.path.abspath(args.cache_dir or os.path.join(args.images, "..", "firmware-image"))
    try:
        smm_code = smm.find_smm_code()
    except qemu_harness.HarnessUnavailable as error:
        return qemu_harness.skip_exit_code(error)
    linux = args.case.startswith("linux") or args.case == "s3"
    extra_files = None
    workdir = os.path.join(cache_dir, "smm-runtime", args.case)
    os.makedirs(workdir, exist_ok=True)
    if linux:
        try:
            with open(os_clients.kernel_image(), "rb") as stream:
                extra_files = {"vmlinuz.efi": stream.read(), "initrd.img": linux_initramfs(workdir, S3_INIT if args.case == "s3" else None)}
        except os_clients.InputsUnavailable as error:
            return qemu_harness.skip_exit_code(qemu_harness.HarnessUnavailable(str(error)))
    config = CONFIGS[args.case]
    try:
        path, _ = smm.images.firmware_image_for(config, smm_code, args.images, cache_dir,
                                                names=smm.CONFIGS[config])
    except firmware_image.ImageError as error:
        print(f"[{name}] FAILED: the tool refused: {error}")
        return 1
    extra, trace, logs = machine_arguments(workdir, CASES[args.case])
    if args.case == "s3":
        extra += ["-global", "ICH9-LPC.disable_s3=0"]
    processors = PROCESSORS.get(args.case, 1)
    if processors > 1:
        extra += ["-smp", str(processors)]
    result = firmware_checks.run_or_skip(
        [os.path.join(args.images, image) for image in smm.SHELL_IMAGES], LINUX_SCRIPT if linux else SCRIPT,
        end_marker=END, timeout=args.timeout, ovmf_code=path, extra_args=extra, workdir=workdir,
        extra_files=extra_files, stop_pattern=smm.PAGE_FAULT if linux else None, linger=3.0,
        echo=sys.stdout if args.verbose else None)
    checks = firmware_checks.Checks(name)
    if args.case == "s3":
        checks.check(result.finished, "the end marker after the resume")
        checks.check(not re.search(smm.PAGE_FAULT, result.output), "no page fault on COM1")
        check_s3(checks, result, trace)
        return checks.finish(result)
    if linux:
        booted = re.search(r"smp: Brought up \d+ nodes?, (\d+) CPUs?", result.output)
        checks.check(booted and int(booted.group(1)) == processors, f"Linux runs on {processors} processor(s)",
                     booted.group(0) if booted else "no smp line")
        check_linux(checks, result, logs, trace)
        check_hostile(checks, result, trace)
        if args.case in NOT_FIRED_DEVICES:
            # GPI 1's status word can only be switched between boots (a device at 0x82A
            # or none): a second boot, after the first one's logs were read.
            extra, trace, logs = machine_arguments(workdir, {**CASES[args.case], **NOT_FIRED_DEVICES[args.case]})
            extra_files["initrd.img"] = linux_initramfs(workdir, NOT_FIRED_INIT)
            second = firmware_checks.run_or_skip(
                [os.path.join(args.images, image) for image in smm.SHELL_IMAGES], NOT_FIRED_SCRIPT,
                end_marker=END, timeout=args.timeout, ovmf_code=path, extra_args=extra, workdir=workdir,
                extra_files=extra_files, stop_pattern=smm.PAGE_FAULT, linger=3.0,
                echo=sys.stdout if args.verbose else None)
            failed = len(checks.failures)
            check_not_fired(checks, second, logs, trace)
            if len(checks.failures) > failed:
                print("---- serial console of the second boot ----\n" + second.output +
                      "\n---- end of the second boot's console ----")
            print(f"[{name}] second boot (not fired) took {second.elapsed:.1f} s")
        return checks.finish(result)
    checks.check(result.finished, "end marker printed: the shell went on",
                 "the shell did not reach the end of startup.nsh")
    checks.check(not re.search(smm.PAGE_FAULT, result.output), "no page fault on COM1")
    check_dead(checks, args.case, result, trace, logs)
    return checks.finish(result)


if __name__ == "__main__":
    sys.exit(main())
