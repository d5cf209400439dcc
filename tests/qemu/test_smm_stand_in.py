#!/usr/bin/env python3
"""EcEventSmm in real firmware through a stand-in for the Framework SMM Base protocol.

The stand-in (SmmBaseStandIn.efi) loads the registered file a second time and starts it
with InSmm answering TRUE; the trigger (SmmCallbackTrigger.efi) then sets the Setup
variable's service option and runs the recorded callback as the SMM core would on an
SMI. QEMU has no embedded controller: its status port floats to 0xFF, so IBF never
clears and every callback on the service path must come back through the bounded
mailbox waits with EFI_SUCCESS."""

import os
import re
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firmware_checks  # noqa: E402

END = "QEMU-TEST-END"
# The trigger's fixed plan: (Setup option byte, SMIs played with it).
PLANS = [(0, 1), (1, 3)]
SCRIPT = f"""\
fs0:
load fs0:\\SmmBaseStandIn.efi
load fs0:\\EcEventSmm.efi
load fs0:\\SmmCallbackTrigger.efi
echo {END}
"""

# What the stand-in prints while EcEventSmm loads, in order: the boot-time copy asks
# InSmm and registers the file; the copy started inside "SMM" asks InSmm again, fetches
# the SMM system table and registers its callback; then Register comes back.
EXPECTED_LOAD_SEQUENCE = [
    ("boot-time copy asks InSmm", r"SMMBASE InSmm: FALSE"),
    ("Register receives the image's complete path and no buffer",
     r"SMMBASE Register: path=PciRoot\(.*\)/.*\\EcEventSmm\.efi source-buffer=null "
     r"source-size=0 legacy-ia32=0 in-smm=0"),
    ("the firmware loads the second copy", r"SMMBASE Register: LoadImage of the SMM copy 0x0 \(Success\)"),
    ("second copy asks InSmm", r"SMMBASE InSmm: TRUE"),
    ("second copy fetches the SMM system table", r"SMMBASE GetSmstLocation: in-smm=1"),
    ("second copy registers its callback",
     r"SMMBASE RegisterCallback: in-smm=1 from-smm-copy=1 make-last=0 floating-point-save=0"),
    ("second copy's entry succeeds", r"SMMBASE Register: StartImage of the SMM copy 0x0 \(Success\)"),
]

CALLBACK_LINE = re.compile(
    r"SMI-CALLBACK option=(\d+) round=(\d+) callback=(\d+) run=(.+?) status=(0x[0-9A-F]+) \((.*)\) "
    r"ms=(\d+) smm-getvariable=(\d+) decoy-getvariable=(\d+)")


def check_trigger(checks, lines):
    """Checks the trigger's report; returns {option: [callback durations in ms]}."""
    platform = [re.fullmatch(r"SMI-TRIGGER platform ec-status=(0x[0-9A-F]+) event-status=(0x[0-9A-F]+) "
                             r"ms-per-million-status-reads=(\d+)", line.strip()) for line in lines]
    platform = [match for match in platform if match]
    # The service path is only reached, and the mailbox waits only run out, when the
    # event status word shows GPI 1 and the EC status shows IBF that never clears: on
    # QEMU both ports are unclaimed and float high.
    checks.check(len(platform) == 1 and int(platform[0].group(1), 16) & 0x02
                 and int(platform[0].group(2), 16) & 0x02,
                 "the platform shows the EC busy (IBF set) and GPI 1 pending",
                 f"printed {[match.group(0) for match in platform]}")
    if platform:
        print(f"one million EC status reads: {platform[0].group(3)} ms")
    headers = [line.strip() for line in lines if line.strip().startswith("SMI-TRIGGER Setup")]
    checks.check(headers == [f"SMI-TRIGGER Setup option={option} SetVariable 0x0 (Success) "
                             f"callbacks=1 rounds={rounds}" for option, rounds in PLANS],
                 "trigger sets the Setup variable for each plan and finds exactly one callback",
                 f"printed {headers}")
    calls = [CALLBACK_LINE.fullmatch(line.strip()) for line in lines]
    calls = [match for match in calls if match]
    durations = {}
    for option, rounds in PLANS:
        label = "option on" if option else "option off"
        played = [match for match in calls if int(match.group(1)) == option]
        checks.check(len(played) == rounds, f"{label}: {rounds} SMI(s) played",
                     f"{len(played)} callback lines")
        for match in played:
            case = f"{label}, SMI {match.group(2)}"
            checks.check(match.group(4) == "Success", f"{case}: the stand-in ran the callback",
                         match.group(4))
            checks.check(match.group(5) == "0x0", f"{case}: callback returned EFI_SUCCESS",
                         f"{match.group(5)} ({match.group(6)})")
            # The option is read on every SMI through the SMM runtime-services table,
            # never through the look-alike entry ahead of it.
            checks.check(match.group(8) == "1", f"{case}: one GetVariable through the SMM table",
                         match.group(8))
            checks.check(match.group(9) == "0", f"{case}: no call through the decoy table",
                         match.group(9))
            durations.setdefault(option, []).append(int(match.group(7)))
    return durations


def main():
    args = firmware_checks.image_dir_argument()
    images = [os.path.join(args.images, name) for name in
              ("SmmBaseStandIn.efi", "EcEventSmm.efi", "SmmCallbackTrigger.efi")]
    result = firmware_checks.run_or_skip(images, SCRIPT, end_marker=END, timeout=args.timeout,
                                         echo=sys.stdout if args.verbose else None)
    checks = firmware_checks.Checks("qemu_smm_stand_in")
    outputs = firmware_checks.outputs_of

    checks.check(result.finished, "end marker printed",
                 "the shell did not reach the end of startup.nsh in time")

    stand_in = outputs(result, "load fs0:\\SmmBaseStandIn.efi")
    stand_in = [line.strip() for line in (stand_in[0] if stand_in else []) if line.strip()]
    checks.check("SMMBASE stand-in installed: 0x0 (Success)" in stand_in,
                 "stand-in installs the SMM Base protocol", f"printed {stand_in}")

    smm_load = outputs(result, "load fs0:\\EcEventSmm.efi")
    smm_lines = [line.strip() for line in (smm_load[0] if smm_load else []) if line.strip()]
    checks.check(bool(smm_lines) and re.fullmatch(
        r"Image 'FS0:\\EcEventSmm\.efi' loaded at [0-9A-F]+ - Success", smm_lines[-1]),
        "EcEventSmm loads with Success", f"load printed {smm_lines}")
    stand_in_lines = [line for line in smm_lines if line.startswith("SMMBASE")]
    checks.check(len(stand_in_lines) == len(EXPECTED_LOAD_SEQUENCE),
                 "stand-in calls during the load", f"printed {stand_in_lines}")
    for (case, pattern), line in zip(EXPECTED_LOAD_SEQUENCE, stand_in_lines):
        checks.check(re.fullmatch(pattern, line), case, f"printed {line!r}")

    trigger = outputs(result, "load fs0:\\SmmCallbackTrigger.efi")
    trigger_lines = trigger[0] if trigger else []
    checks.check(any(re.fullmatch(r"Image 'FS0:\\SmmCallbackTrigger\.efi' loaded at [0-9A-F]+ - Success",
                                  line.strip()) for line in trigger_lines),
                 "trigger runs to its end", f"printed {trigger_lines}")
    durations = check_trigger(checks, trigger_lines)

    # Durations are reported, not checked: they depend on the host.
    print(f"callback with the option off: {durations.get(0)} ms")
    print(f"callback on the service path with no embedded controller: {durations.get(1)} ms")
    init = result.time_of(lambda line: "GetSmstLocation" in line)
    loaded = result.time_of(lambda line: "StartImage of the SMM copy" in line)
    if init is not None and loaded is not None:
        print(f"SMM copy's initialisation (routing, command 0x88) seen on the console in "
              f"{loaded - init:.2f} s")
    print("EcEventSmm load:", smm_lines)
    return checks.finish(result)


if __name__ == "__main__":
    sys.exit(main())
