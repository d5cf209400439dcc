"""One regular expression per serial line that the real-firmware video tests read: what
the Legacy BIOS stand-in reports of each INT 10h answer and of the ROMs it runs, and what
the AdapterControl and ConsoleControl tools report. The line's text is printed by the
named source file; a test searches the serial capture (or one command's part of it)."""

import re

# LegacyBiosStandIn.cpp

# Each INT 10h request and its answer (or that it was left unanswered).
INT10 = re.compile(r"LegacyBiosStandIn: INT 10 AX=(\w{4}) BX=(\w{4}) CX=(\w{4}) DX=\w{4} "
                   r"ES:DI=\w{4}:\w{4} -> (?:AX=(\w{4})|(left unanswered))")
# A processor exception taken in real mode.
REAL_MODE_EXCEPTION = re.compile(r"LegacyBiosStandIn: real-mode exception (\w{2})")
# A ROM's initialisation: the AX it was given (the adapter's bus/device/function) and
# the segment of the INT 10h vector afterwards.
ROM_INIT = re.compile(r"InstallPciRom ran C000:0003 with AX=(\w{4}), INT 10 vector now (\w{4}):")
# The 4F00 controller information.
CONTROLLER_INFO = re.compile(r"4F00 signature=(\S+) version=(\w{4}) total-memory-64k=(\w{4}) "
                             r"mode-list=\S+ entries=(\d+) vbe-numbered=(\d+)")
# One 4F01 mode information answer.
MODE_INFO = re.compile(r"4F01 mode=(\w{4}) attributes=(\w{4}) (\d+)x(\d+)x(\d+) model=\w+ "
                       r"phys-base=(\w{8}) bytes-per-line=(\d+) linear-bytes-per-line=(\d+) "
                       r"linear-masks\(size:pos r g b x\)=(\S+) (\S+) (\S+) (\S+)"
                       r"(?: masks\(size:pos r g b x\)=(\S+) (\S+) (\S+) (\S+))?")
# The EDID block 4F15 returned: header and checksum (valid or invalid), established
# timing bytes 23h-25h, the eight standard timings, the first detailed timing's size.
EDID_REPORT = re.compile(r"4F15 edid header=(\w+) checksum=(\w+) version=\S+ "
                         r"established=(\w{2}) (\w{2}) (\w{2}) standard=(\w{4}(?: \w{4}){7})"
                         r" preferred=(\d+)x(\d+)")
# An InstallPciRom call on one PCI function and what the stand-in did with it.
INSTALL_PCI_ROM = re.compile(r"LegacyBiosStandIn: InstallPciRom (0000:00:0\d\.\d)(.*)")
# The noanswer switch taking effect once a ROM's initialisation has succeeded.
NOANSWER_TAKES_EFFECT = re.compile(r"LegacyBiosStandIn: InstallPciRom \S+: from now on every INT 10 "
                                   r"request comes back as sent \(noanswer\)")

# AdapterControl.cpp

# The graphics child's modes, and its mode summary.
GOP_MODE = re.compile(r"AdapterControl: child gop (mode|current) (\d+): (\d+)x(\d+) "
                      r"format=(\d+) pixels-per-line=(\d+)")
GOP_SUMMARY = re.compile(r"AdapterControl: child gop max-mode=(\d+) mode=(\d+) "
                         r"frame-buffer=(0x[0-9A-F]+) size=(0x[0-9A-F]+)")
CHILD_PATH = re.compile(r"AdapterControl: child path=(\S+)")
CHILD_PROTOCOLS = re.compile(r"AdapterControl: child protocols:(.*)")
# The pattern drawn in one mode and read back.
PATTERN = re.compile(r"AdapterControl: pattern mode (\d+): (\d+)x(\d+) format=(\d+) "
                     r"read-back differing pixels=(\d+) of (\d+) status (\S+)[^\n]* ssse3=(\d)")
# One display adapter and who holds it.
ADAPTER = re.compile(r"AdapterControl: adapter (\S+) id \S+ attributes (\w{8}) legacyvideo (\w+) "
                     r"children (\d+) other-children (\d+) miniport (\w+) textout (\w+)")
# The firmware's handles, boot-services code pages and LegacyVideo images loaded.
CENSUS = re.compile(r"AdapterControl: census handles=(\d+) bs-code-pages=(\d+) "
                    r"legacyvideo-copies=(\d+)")
# The controller's PCI attributes around LegacyVideo's Start called alone.
START_ATTRIBUTES = re.compile(r"attributes before Start (0x\w+) after (0x\w+)")
# The status of a disconnect from LegacyVideo or of its unload.
UNLOAD_STATUS = re.compile(r"AdapterControl: (disconnect from LegacyVideo|unload LegacyVideo): "
                           r"0x([0-9A-F]+) \(([^)]*)\)")

# AdapterControl.cpp and ConsoleControl.cpp

# One soak cycle: the statuses, the work done and the live allocations.
SOAK_CYCLE = re.compile(r"(AdapterControl|ConsoleControl): soak cycle (\d+) disconnect=(\w+) "
                        r"connect=(\w+) (?:mode-sets=(\d+)|draw=(\w+)) live pool=(\d+)/(\d+) "
                        r"pages=(\d+)/(\d+)( overflowed)? handles=(\d+)")

# ConsoleControl.cpp

CONTROLLER_PROTOCOLS = re.compile(r"ConsoleControl: controller protocols:(.*)")
# The text output's mode and cursor, and the CRT controller's cursor registers.
CONSOLE_STATE = re.compile(r"ConsoleControl: mode=(\d+) attribute=(\w+) cursor=(\d+),(\d+) visible=(\d) "
                           r"crtc cursor-start=(\w+) cursor-end=(\w+) location=(\d+) max-scan-line=(\w+)")
# The status of SetMode(1) with the ROM's 8x8 font unanswered.
SETMODE_WITHOUT_8X8_FONT = re.compile(r"ConsoleControl: SetMode\(1\) without the 8x8 font: 0x\w+ \(([^)]*)\)")
