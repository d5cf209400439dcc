"""What the real-firmware test scripts share when they drive the Legacy BIOS stand-in:
the vendor GUID of its switch variables, the switch lines, the end marker and the stall
that follows a screendump request."""

# Vendor GUID of the stand-in's switch variables (LegacyBiosStandIn.cpp reads them).
STAND_IN_GUID = "5C4A8B0E-2F1D-4E7B-9A63-0D8E1F2A3B4C"

# The switches: each, set to "on", leaves one kind of request unanswered.
NO_VBE = "LegacyBiosStandInNoVbe"            # every VBE request (AH=4Fh)
NO_MODE12 = "LegacyBiosStandInNoMode12"      # the planar mode 12h
NO_DDC = "LegacyBiosStandInNoDdc"            # 4F15 (VBE/DDC)
NO_8X8_FONT = "LegacyBiosStandInNo8x8Font"   # the ROM 8x8 font (AX=1112h)
NO_ANSWER = "LegacyBiosStandInNoAnswer"      # everything after the ROM's initialisation

# The line a test script echoes last; the harness ends the run when it sees it.
END = "QEMU-TEST-END"
# One second: how long a script waits after a screendump request.
STALL = "stall 1000000"


def switch_on(variable, non_volatile=False):
    """The shell line that turns one of the stand-in's switches on, for boot services
    (and kept in flash across a reset when non_volatile)."""
    return f'setvar {variable} -guid {STAND_IN_GUID}{" -nv" if non_volatile else ""} -bs ="on"'
