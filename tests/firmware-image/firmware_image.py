#!/usr/bin/env python3
"""Reads a flash image's firmware volumes and puts driver files into its DXE volume.

Test and demo tool, never shipped; Python's standard library only. The formats are
the firmware volume, firmware file and section formats of the PI specification,
volume 3:

  volume   ZeroVector[16] FileSystemGuid[16] FvLength:u64 "_FVH" Attributes:u32
           HeaderLength:u16 Checksum:u16 ExtHeaderOffset:u16 Reserved:u8 Revision:u8
           BlockMap[] (NumBlocks:u32 Length:u32, ended by 0 0); the header's 16-bit
           words sum to 0; files follow at 8-byte offsets from the volume start.
  file     Name[16] HeaderChecksum:u8 FileChecksum:u8 Type:u8 Attributes:u8 Size:u24
           State:u8, then ExtendedSize:u64 when Attributes has FFS_ATTRIB_LARGE_FILE;
           the header bytes sum to 0 with State and FileChecksum taken as 0; the file
           checksum makes the data sum to 0 with FFS_ATTRIB_CHECKSUM, else is 0xAA.
  section  Size:u24 Type:u8 (Size 0xFFFFFF: ExtendedSize:u32 follows), at 4-byte offsets
           from the file data; GUID-defined: SectionDefinitionGuid[16] DataOffset:u16
           Attributes:u16.

With erase polarity 1 (the volume attribute EFI_FVB2_ERASE_POLARITY) free space and
gaps are 0xFF and a file's state bits are stored inverted.

  firmware_image.py list IMAGE
  firmware_image.py insert IMAGE OUTPUT --images DIR NAME [NAME...]

`insert` builds a DRIVER or SMM file (by the entry's file type) for each named entry of
firmware_files.py from DIR/<image> (PE32 section, user-interface section, and the
entry's dependency section: DXE for a DRIVER file, MM_DEPEX for an SMM file), appends
the files in the order given to the free space of the volume that holds the DXE core,
compresses the section that holds that volume again, and writes OUTPUT at the size of
IMAGE, each new file's state byte for the erase polarity of the volume it goes into.
Anything unexpected is refused with a message and nothing is written; so is an image
that would make the reader decompress more than DECOMPRESSED_LIMIT bytes or go deeper
than NESTING_LIMIT compressed and volume-image sections, an LZMA section with anything
after its one stream, and a user-interface section that is not whole UTF-16 characters.
`list` and `insert` read an image the same way: the one decompression of each LZMA
section is what both show and what insert compresses again.
"""

import argparse
import contextlib
import dataclasses
import lzma
import os
import struct
import sys
import tempfile
import time
import uuid

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firmware_files  # noqa: E402

FFS2_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
FFS3_GUID = "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"
LZMA_SECTION_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"

FVB2_ERASE_POLARITY = 0x00000800

FILE_TYPES = {0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE",
              0x05: "DXE_CORE", 0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER",
              0x09: "APPLICATION", 0x0A: "MM", 0x0B: "FIRMWARE_VOLUME_IMAGE", 0xF0: "PAD"}
FILE_TYPE_RAW = 0x01
FILE_TYPE_DXE_CORE = 0x05
FILE_TYPE_DRIVER = 0x07
FILE_TYPE_SMM = 0x0A
FILE_TYPE_FV_IMAGE = 0x0B
FILE_TYPE_PAD = 0xF0

FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
# State bits, as set when the erase polarity is 0.
FILE_HEADER_CONSTRUCTION = 0x01
FILE_HEADER_VALID = 0x02
FILE_DATA_VALID = 0x04
FILE_MARKED_FOR_UPDATE = 0x08
FILE_DELETED = 0x10
FILE_HEADER_INVALID = 0x20

SECTION_TYPES = {0x01: "COMPRESSION", 0x02: "GUID_DEFINED", 0x03: "DISPOSABLE", 0x10: "PE32",
                 0x11: "PIC", 0x12: "TE", 0x13: "DXE_DEPEX", 0x14: "VERSION",
                 0x15: "USER_INTERFACE", 0x16: "COMPATIBILITY16", 0x17: "FIRMWARE_VOLUME_IMAGE",
                 0x18: "FREEFORM_SUBTYPE_GUID", 0x19: "RAW", 0x1B: "PEI_DEPEX", 0x1C: "MM_DEPEX"}
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_USER_INTERFACE = 0x15
SECTION_FV_IMAGE = 0x17
SECTION_SMM_DEPEX = 0x1C
GUIDED_SECTION_PROCESSING_REQUIRED = 0x01
GUIDED_SECTION_AUTH_STATUS_VALID = 0x02

# The file types of firmware_files.py that the tool builds: a DXE driver, and an SMM
# driver that the SMM core dispatches into SMRAM; each with its dependency section.
BUILT_FILE_TYPES = {"DRIVER": (FILE_TYPE_DRIVER, SECTION_DXE_DEPEX),
                    "SMM": (FILE_TYPE_SMM, SECTION_SMM_DEPEX)}

# Dependency-expression opcodes.
DEPEX_OPCODES = {"BEFORE": 0x00, "AFTER": 0x01, "PUSH": 0x02, "AND": 0x03, "OR": 0x04,
                 "NOT": 0x05, "TRUE": 0x06, "FALSE": 0x07, "END": 0x08, "SOR": 0x09}

# PE/COFF: x64 machine, PE32+ optional header, driver subsystems.
PE_MACHINE_X64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_BOOT_SERVICE_DRIVER = 11
SUBSYSTEM_RUNTIME_DRIVER = 12
DRIVER_SUBSYSTEMS = (SUBSYSTEM_BOOT_SERVICE_DRIVER, SUBSYSTEM_RUNTIME_DRIVER)

# Python's encoder settings that give a stream the firmware's decoder takes: the same
# properties (lc 3, lp 0, pb 2) and dictionary (16 MiB) as the streams in OVMF.
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 24, "lc": 3, "lp": 0, "pb": 2,
                 "preset": 9 | lzma.PRESET_EXTREME}]
LZMA_HEADER_SIZE = 13
LZMA_SIZE_UNKNOWN = (1 << 64) - 1

# Bounds that keep the reader's memory and recursion small whatever an image claims. A
# flash image's compressed volumes hold tens of MiB at most (OVMF's code image: 13.5
# MiB in one stream), and its volumes sit a few levels deep (OVMF's DXE volume: two, a
# volume image inside a compressed section).
DECOMPRESSED_LIMIT = 64 << 20   # bytes decompressed while reading one image, all streams together
NESTING_LIMIT = 16              # compressed and volume-image sections, one inside the other
LZMA_PIECE = 1 << 20            # bytes decompressed per step


class ImageError(Exception):
    """The input is not what the tool expects; nothing was written."""


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def guid_text(data):
    return str(uuid.UUID(bytes_le=bytes(data))).upper()


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def checksum8(data):
    """The byte that makes `data` plus itself sum to 0 modulo 256."""
    return (-sum(data)) & 0xFF


def checksum16(data):
    return (-sum(struct.unpack(f"<{len(data) // 2}H", data))) & 0xFFFF


# ---- reading ------------------------------------------------------------------------

@dataclasses.dataclass
class Section:
    offset: int             # from the start of the buffer it was read from
    type: int
    header_size: int
    data: bytes             # everything after the common (and extended) header
    guid: str | None = None         # GUID-defined: definition GUID
    data_offset: int = 0            # GUID-defined: DataOffset
    attributes: int = 0             # GUID-defined: Attributes
    children: list = dataclasses.field(default_factory=list)   # decoded sections
    volume: "Volume | None" = None  # FV_IMAGE: the volume inside
    raw: bytes = b""                # GUID-defined LZMA: the decompressed data, read once
    text: str | None = None         # USER_INTERFACE: the name, without its terminating zeros

    @property
    def raw_size(self):
        return len(self.raw)

    @property
    def size(self):
        return self.header_size + len(self.data)

    @property
    def body(self):
        """GUID-defined: the bytes the definition GUID's tool processes."""
        return self.data[self.data_offset - self.header_size:]


@dataclasses.dataclass
class FirmwareFile:
    offset: int             # from the start of the volume
    name: str
    type: int
    attributes: int
    state: int              # with the erase polarity taken out
    header_size: int
    data: bytes
    sections: list

    @property
    def size(self):
        return self.header_size + len(self.data)


@dataclasses.dataclass
class Volume:
    offset: int             # from the start of the buffer it was read from
    length: int
    guid: str | None        # the extended header's volume name, when there is one
    attributes: int
    header_length: int
    files_start: int        # first file offset, from the volume start
    files: list
    free_start: int         # first byte of free space, from the volume start

    @property
    def erase_byte(self):
        return 0xFF if self.attributes & FVB2_ERASE_POLARITY else 0x00


@dataclasses.dataclass
class Reading:
    """What reading one image has taken so far: how many compressed and volume-image
    sections enclose the part being read, and how many bytes have been decompressed."""
    depth: int = 0
    decompressed: int = 0

    @contextlib.contextmanager
    def inside(self, where, section):
        """Reads what `section` encloses one level deeper; refuses a level too many."""
        if self.depth >= NESTING_LIMIT:
            raise ImageError(f"{where}: section at {section.offset:#x} nests deeper than "
                             f"{NESTING_LIMIT} compressed and volume-image sections")
        self.depth += 1
        try:
            yield
        finally:
            self.depth -= 1


def parse_sections(data, base, where, reading=None):
    if reading is None:
        reading = Reading()
    sections = []
    offset = 0
    while offset < len(data):
        offset = align(offset, 4)
        if offset + 4 > len(data):
            if any(data[offset:]):
                raise ImageError(f"{where}: stray bytes after the last section at {base + offset:#x}")
            break
        size = int.from_bytes(data[offset:offset + 3], "little")
        section_type = data[offset + 3]
        header = 4
        if size == 0xFFFFFF:
            if offset + 8 > len(data):
                raise ImageError(f"{where}: truncated extended section header at {base + offset:#x}")
            size = struct.unpack_from("<I", data, offset + 4)[0]
            header = 8
        if size < header or offset + size > len(data):
            raise ImageError(f"{where}: section at {base + offset:#x} of size {size:#x} does not "
                             f"fit its file")
        section = Section(base + offset, section_type, header, bytes(data[offset + header:offset + size]))
        if section_type == SECTION_GUID_DEFINED:
            parse_guid_defined(section, where, reading)
        elif section_type == SECTION_USER_INTERFACE:
            section.text = user_interface_text(section, where)
        elif section_type == SECTION_FV_IMAGE:
            with reading.inside(where, section):
                section.volume = parse_volume(section.data, 0, f"{where}/volume@{section.offset:#x}",
                                              reading)
        sections.append(section)
        offset += size
    return sections


def parse_guid_defined(section, where, reading):
    if len(section.data) < 20:
        raise ImageError(f"{where}: GUID-defined section at {section.offset:#x} too short")
    section.guid = guid_text(section.data[:16])
    section.data_offset, section.attributes = struct.unpack_from("<HH", section.data, 16)
    if section.data_offset < section.header_size + 20 or section.data_offset > section.size:
        raise ImageError(f"{where}: GUID-defined section at {section.offset:#x} has DataOffset "
                         f"{section.data_offset:#x}")
    if section.guid != LZMA_SECTION_GUID:
        return
    if len(section.body) < LZMA_HEADER_SIZE:
        raise ImageError(f"{where}: LZMA section at {section.offset:#x} too short")
    section.raw = decompress_lzma(section.body, f"{where}: LZMA section at {section.offset:#x}", reading)
    with reading.inside(where, section):
        section.children = parse_sections(section.raw, 0, f"{where}/lzma@{section.offset:#x}", reading)


def user_interface_text(section, where):
    """The section's UTF-16LE name; an odd length or a lone surrogate is refused, as no
    name can be shown for it."""
    if len(section.data) % 2:
        raise ImageError(f"{where}: user-interface section at {section.offset:#x} holds "
                         f"{len(section.data)} bytes, not whole UTF-16 characters")
    try:
        return section.data.decode("utf-16-le").rstrip("\0")
    except UnicodeDecodeError as error:
        raise ImageError(f"{where}: user-interface section at {section.offset:#x} is not UTF-16: "
                         f"{error.reason} at byte {error.start}") from None


def decompress_lzma(body, label, reading):
    """The stream's data, decompressed a piece at a time and never more than one byte
    past the size its header declares or what is left of DECOMPRESSED_LIMIT. The section
    holds that one stream and nothing after it: anything that follows (another stream,
    say, which a multi-stream decoder would go on to decode) is refused, as neither the
    reader nor the writer can account for it. This is the only decompression the tool
    does; insert works on the data it returns."""
    declared = struct.unpack_from("<Q", body, 5)[0]
    room = DECOMPRESSED_LIMIT - reading.decompressed
    if declared != LZMA_SIZE_UNKNOWN and declared > room:
        raise ImageError(f"{label} declares {declared:#x} bytes, more than the {room:#x} left of "
                         f"the {DECOMPRESSED_LIMIT:#x} bytes the tool decompresses from one image")
    # A stream of unknown size has nothing but the limit to stop it.
    bound = room if declared == LZMA_SIZE_UNKNOWN else declared
    decompressor = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    raw = bytearray()
    pending = body
    try:
        while not decompressor.eof and len(raw) <= bound:
            piece = decompressor.decompress(pending, max_length=min(LZMA_PIECE, bound + 1 - len(raw)))
            pending = b""
            if not piece:
                break
            raw += piece
    except lzma.LZMAError as error:
        raise ImageError(f"{label} does not decompress: {error}") from None
    if len(raw) > bound:
        raise ImageError(f"{label} expands beyond {bound:#x} bytes, "
                         + ("the room left of the limit on decompressed data" if declared == LZMA_SIZE_UNKNOWN
                            else "the size it declares"))
    if not decompressor.eof:
        raise ImageError(f"{label} does not decompress: the stream ends before its end marker "
                         f"or its declared size")
    if decompressor.unused_data:
        raise ImageError(f"{label} has {len(decompressor.unused_data):#x} bytes after the end of "
                         f"its stream")
    reading.decompressed += len(raw)
    if declared == LZMA_SIZE_UNKNOWN:
        raise ImageError(f"{label} declares no size (all ones) and holds {len(raw):#x} bytes; the "
                         f"firmware's decoder needs the real size")
    if declared != len(raw):
        raise ImageError(f"{label} declares {declared:#x} bytes and holds {len(raw):#x}")
    return bytes(raw)


def file_state(stored, erase_polarity):
    """The state bits of a stored state byte (inverted on a volume erased to ones)."""
    return (~stored & 0xFF) if erase_polarity else stored


def stored_state(state, erase_polarity):
    """The state byte that holds `state` on a volume of the given erase polarity."""
    return file_state(state, erase_polarity)


# The state of a complete, valid file.
FILE_STATE_VALID = FILE_HEADER_CONSTRUCTION | FILE_HEADER_VALID | FILE_DATA_VALID


def parse_volume(data, offset, where, reading=None):
    if reading is None:
        reading = Reading()
    if offset + 0x48 > len(data):
        raise ImageError(f"{where}: no room for a volume header at {offset:#x}")
    (file_system, length, signature, attributes, header_length, _checksum, ext_offset,
     _reserved, revision) = struct.unpack_from("<16sQ4sIHHHBB", data, offset + 16)
    if signature != b"_FVH":
        raise ImageError(f"{where}: no volume signature at {offset:#x}")
    fs_guid = guid_text(file_system)
    if fs_guid not in (FFS2_GUID, FFS3_GUID):
        raise ImageError(f"{where}: volume at {offset:#x} has file system {fs_guid}, not FFS2/FFS3")
    if revision != 2:
        raise ImageError(f"{where}: volume at {offset:#x} has header revision {revision}")
    if header_length < 0x48 or header_length % 2 or offset + length > len(data) or length < header_length:
        raise ImageError(f"{where}: volume at {offset:#x} has length {length:#x}, header "
                         f"{header_length:#x}, in {len(data) - offset:#x} bytes")
    if sum(struct.unpack_from(f"<{header_length // 2}H", data, offset)) & 0xFFFF:
        raise ImageError(f"{where}: volume header checksum wrong at {offset:#x}")
    volume_data = memoryview(data)[offset:offset + length]
    name = None
    files_start = header_length
    if ext_offset:
        if ext_offset < header_length:
            raise ImageError(f"{where}: volume at {offset:#x} has its extended header at "
                             f"{ext_offset:#x}, inside its {header_length:#x}-byte header")
        if ext_offset + 20 > length:
            raise ImageError(f"{where}: volume at {offset:#x} has its extended header outside")
        name = guid_text(volume_data[ext_offset:ext_offset + 16])
        ext_size = struct.unpack_from("<I", volume_data, ext_offset + 16)[0]
        # The size counts the name and itself; files follow what it covers.
        if ext_size < 20 or ext_offset + ext_size > length:
            raise ImageError(f"{where}: volume at {offset:#x} has extended header size "
                             f"{ext_size:#x} at {ext_offset:#x} does not fit between its own 20 "
                             f"bytes and the volume's end at {length:#x}")
        files_start = ext_offset + ext_size
    files_start = align(files_start, 8)
    polarity = bool(attributes & FVB2_ERASE_POLARITY)
    erase = 0xFF if polarity else 0x00
    files = []
    position = files_start
    while position + 24 <= length:
        header = volume_data[position:position + 24]
        if all(byte == erase for byte in header):
            break
        files.append(parse_file(volume_data, position, polarity, f"{where}@{offset:#x}", reading))
        position = align(position + files[-1].size, 8)
    free_start = min(position, length)
    if any(byte != erase for byte in volume_data[free_start:]):
        raise ImageError(f"{where}: volume at {offset:#x} has data in its free space after "
                         f"{free_start:#x}")
    return Volume(offset, length, name, attributes, header_length, files_start, files, free_start)


def parse_file(volume_data, position, polarity, where, reading):
    name, header_sum, file_sum, file_type, attributes, size3, stored_state = struct.unpack_from(
        "<16sBBBB3sB", volume_data, position)
    size = int.from_bytes(size3, "little")
    header_size = 24
    if attributes & FFS_ATTRIB_LARGE_FILE:
        if position + 32 > len(volume_data):
            raise ImageError(f"{where}: truncated large file header at {position:#x}")
        size = struct.unpack_from("<Q", volume_data, position + 24)[0]
        header_size = 32
    state = file_state(stored_state, polarity)
    if size < header_size or position + size > len(volume_data):
        raise ImageError(f"{where}: file at {position:#x} of size {size:#x} does not fit its volume")
    header = bytearray(volume_data[position:position + header_size])
    header[17] = 0
    header[23] = 0
    if sum(header) & 0xFF:
        raise ImageError(f"{where}: header checksum wrong in file {guid_text(name)} at {position:#x}")
    data = bytes(volume_data[position + header_size:position + size])
    if attributes & FFS_ATTRIB_CHECKSUM:
        if (sum(data) + file_sum) & 0xFF:
            raise ImageError(f"{where}: data checksum wrong in file {guid_text(name)} at {position:#x}")
    elif file_sum != FFS_FIXED_CHECKSUM:
        raise ImageError(f"{where}: file {guid_text(name)} at {position:#x} has file checksum "
                         f"{file_sum:#04x} without FFS_ATTRIB_CHECKSUM (must be 0xAA)")
    # The highest state bit set tells the state; only complete, valid files count.
    if state & (FILE_DELETED | FILE_HEADER_INVALID) or not state & FILE_DATA_VALID:
        sections = []
    elif file_type in (FILE_TYPE_PAD, FILE_TYPE_RAW):
        sections = []       # pad and raw files hold no sections
    else:
        sections = parse_sections(data, position + header_size, f"{where}/{guid_text(name)}", reading)
    return FirmwareFile(position, guid_text(name), file_type, attributes, state, header_size,
                        data, sections)


def parse_image(data):
    """The volumes that follow one another from the start of a flash image."""
    reading = Reading()
    volumes = []
    offset = 0
    while offset < len(data):
        volumes.append(parse_volume(data, offset, "image", reading))
        offset += volumes[-1].length
    return volumes


def walk(volumes, depth=0):
    """(depth, volume, file, section) for everything below, in order."""
    for volume in volumes:
        yield depth, volume, None, None
        for ffs in volume.files:
            yield depth, volume, ffs, None
            yield from _walk_sections(ffs.sections, depth, volume, ffs)


def _walk_sections(sections, depth, volume, ffs):
    for section in sections:
        yield depth, volume, ffs, section
        yield from _walk_sections(section.children, depth + 1, volume, ffs)
        if section.volume is not None:
            yield from walk([section.volume], depth + 1)


def ui_name(ffs):
    for section in ffs.sections:
        if section.type == SECTION_USER_INTERFACE:
            return section.text
    return None


def describe(volumes):
    lines = []
    for depth, volume, ffs, section in walk(volumes):
        pad = "  " * depth
        if ffs is None:
            lines.append(f"{pad}volume {volume.guid or '-'} at {volume.offset:#x} length "
                         f"{volume.length:#x}, {len(volume.files)} files, free {volume.length - volume.free_start:#x} "
                         f"from {volume.free_start:#x}")
        elif section is None:
            name = ui_name(ffs)
            lines.append(f"{pad}  file {ffs.name} {FILE_TYPES.get(ffs.type, hex(ffs.type))} at "
                         f"{ffs.offset:#x} size {ffs.size:#x}" + (f" \"{name}\"" if name else ""))
        else:
            extra = f" {section.guid} raw {section.raw_size:#x}" if section.guid else ""
            lines.append(f"{pad}    section {SECTION_TYPES.get(section.type, hex(section.type))} "
                         f"at {section.offset:#x} size {section.size:#x}{extra}")
    return "\n".join(lines)


# ---- building -----------------------------------------------------------------------

def section_bytes(section_type, data):
    size = 4 + len(data)
    if size >= 0xFFFFFF:
        return struct.pack("<3sBI", b"\xff\xff\xff", section_type, size + 4) + data
    return size.to_bytes(3, "little") + bytes([section_type]) + data


def join_sections(sections):
    """Sections at 4-byte offsets from the first, padded with zeros between."""
    out = bytearray()
    for section in sections:
        out += bytes(align(len(out), 4) - len(out))
        out += section
    return bytes(out)


def file_bytes(name, file_type, attributes, data, erase_polarity):
    """A complete, valid firmware file; the large-file header when the size needs it."""
    attributes &= ~FFS_ATTRIB_LARGE_FILE
    size = 24 + len(data)
    extended = b""
    if size > 0xFFFFFF:
        attributes |= FFS_ATTRIB_LARGE_FILE
        size += 8
        extended = struct.pack("<Q", size)
        size3 = b"\0\0\0"
    else:
        size3 = size.to_bytes(3, "little")
    file_sum = checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header = bytearray(guid_bytes(name) + bytes([0, 0, file_type, attributes]) + size3 + b"\0" + extended)
    header[16] = checksum8(header)
    header[17] = file_sum
    header[23] = stored_state(FILE_STATE_VALID, erase_polarity)
    return bytes(header) + data


def with_erase_polarity(file, erase_polarity):
    """A complete file as file_bytes builds it, its state byte written for a volume of the
    given erase polarity (neither checksum covers the state)."""
    out = bytearray(file)
    out[23] = stored_state(FILE_STATE_VALID, erase_polarity)
    return bytes(out)


def compile_depex(expression):
    """A DXE dependency expression from text: PUSH <guid>, AND, OR, NOT, TRUE, FALSE, END.
    The expression must leave exactly one value and end with END."""
    tokens = expression.split()
    out = bytearray()
    depth = 0
    index = 0
    while index < len(tokens):
        word = tokens[index].upper()
        index += 1
        if word not in ("PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END"):
            raise ImageError(f"dependency expression {expression!r}: {word} is not supported")
        out.append(DEPEX_OPCODES[word])
        if word == "PUSH":
            if index >= len(tokens):
                raise ImageError(f"dependency expression {expression!r}: PUSH without a GUID")
            try:
                out += guid_bytes(tokens[index])
            except ValueError:
                raise ImageError(f"dependency expression {expression!r}: {tokens[index]} is not a GUID") from None
            index += 1
            depth += 1
        elif word in ("TRUE", "FALSE"):
            depth += 1
        elif word in ("AND", "OR"):
            if depth < 2:
                raise ImageError(f"dependency expression {expression!r}: {word} needs two values")
            depth -= 1
        elif word == "NOT":
            if depth < 1:
                raise ImageError(f"dependency expression {expression!r}: NOT needs a value")
        elif word == "END":
            if depth != 1 or index != len(tokens):
                raise ImageError(f"dependency expression {expression!r}: END must come last and "
                                 f"leave one value")
            return bytes(out)
    raise ImageError(f"dependency expression {expression!r}: no END")


def check_driver_image(pe, label):
    """Refuses anything but a PE32+ x64 image of a driver subsystem."""
    if len(pe) < 0x40 or pe[:2] != b"MZ":
        raise ImageError(f"{label}: not a PE image (no MZ header)")
    pe_offset = struct.unpack_from("<I", pe, 0x3C)[0]
    if pe_offset + 24 + 0x46 > len(pe) or pe[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ImageError(f"{label}: not a PE image (no PE signature)")
    machine = struct.unpack_from("<H", pe, pe_offset + 4)[0]
    if machine != PE_MACHINE_X64:
        raise ImageError(f"{label}: machine {machine:#06x}, not x64 ({PE_MACHINE_X64:#06x})")
    optional = pe_offset + 24
    magic = struct.unpack_from("<H", pe, optional)[0]
    if magic != PE32_PLUS_MAGIC:
        raise ImageError(f"{label}: optional header magic {magic:#05x}, not PE32+ ({PE32_PLUS_MAGIC:#05x})")
    subsystem = struct.unpack_from("<H", pe, optional + 0x44)[0]
    if subsystem not in DRIVER_SUBSYSTEMS:
        raise ImageError(f"{label}: subsystem {subsystem}, not a driver ({' or '.join(map(str, DRIVER_SUBSYSTEMS))})")


def driver_file(entry, pe, erase_polarity=True):
    """The DRIVER or SMM file of a firmware_files entry: dependency section of its file
    type (when the entry has an expression), PE32 section, user-interface section; data
    checksum on."""
    check_driver_image(pe, entry.image)
    if entry.file_type not in BUILT_FILE_TYPES:
        raise ImageError(f"{entry.image}: file type {entry.file_type}, not one the tool builds "
                         f"({', '.join(BUILT_FILE_TYPES)})")
    file_type, depex_section = BUILT_FILE_TYPES[entry.file_type]
    sections = []
    if entry.depex:
        sections.append(section_bytes(depex_section, compile_depex(entry.depex)))
    sections.append(section_bytes(SECTION_PE32, pe))
    sections.append(section_bytes(SECTION_USER_INTERFACE, (entry.ui_name + "\0").encode("utf-16-le")))
    return file_bytes(entry.file_guid, file_type, FFS_ATTRIB_CHECKSUM, join_sections(sections),
                      erase_polarity)


# ---- inserting ----------------------------------------------------------------------

def lzma_section_body(raw):
    stream = bytearray(lzma.compress(raw, format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    # The encoder writes the size as unknown (all ones); the firmware's decoder needs it.
    stream[5:13] = struct.pack("<Q", len(raw))
    return bytes(stream)


@dataclasses.dataclass
class DxeLocation:
    outer: Volume           # volume of the flash image holding the compressed file
    outer_file: FirmwareFile
    guided: Section         # the LZMA section, the file's only section
    fv_section: Section     # the volume-image section of the DXE volume (in the raw data)
    dxe: Volume


def locate_dxe_volume(volumes):
    """The one layout the tool writes: a flash volume whose last file is a volume-image
    file with one LZMA GUID-defined section, inside which volume-image sections hold the
    volumes, one of them with the DXE core."""
    found = []
    for outer in volumes:
        for ffs in outer.files:
            for guided in ffs.sections:
                if guided.guid != LZMA_SECTION_GUID:
                    continue
                for inner in guided.children:
                    if inner.volume is not None and any(f.type == FILE_TYPE_DXE_CORE
                                                        for f in inner.volume.files):
                        found.append(DxeLocation(outer, ffs, guided, inner, inner.volume))
    if len(found) != 1:
        raise ImageError(f"unknown layout: {len(found)} LZMA-compressed volumes with a DXE core "
                         f"(the tool handles exactly one)")
    where = found[0]
    if where.outer_file.type != FILE_TYPE_FV_IMAGE or len(where.outer_file.sections) != 1:
        raise ImageError("unknown layout: the DXE volume's compressed section is not the only "
                         "section of a volume-image file")
    if where.outer_file is not where.outer.files[-1]:
        raise ImageError("unknown layout: the compressed volume-image file is not the last file "
                         "of its volume, so it cannot grow")
    if where.guided.attributes & GUIDED_SECTION_AUTH_STATUS_VALID:
        raise ImageError("unknown layout: the LZMA section carries authentication status")
    return where


def insert_files(image, new_files, log=print):
    """The image with the given (name, file bytes) appended to the DXE volume, each file's
    state byte written for that volume's erase polarity."""
    volumes = parse_image(image)
    where = locate_dxe_volume(volumes)
    present = {f.name for _, _, f, s in walk(volumes) if f is not None and s is None}
    names = [name for name, _ in new_files]
    for name in names:
        if name in present:
            raise ImageError(f"file GUID {name} is already in the image")
        if names.count(name) > 1:
            raise ImageError(f"file GUID {name} given twice")

    raw = bytearray(where.guided.raw)
    dxe = where.dxe
    dxe_polarity = bool(dxe.attributes & FVB2_ERASE_POLARITY)
    # The DXE volume's bytes inside the decompressed data: the volume-image section's data.
    volume_start = where.fv_section.offset + where.fv_section.header_size
    position = dxe.free_start
    placed = []
    for name, built in new_files:
        data = with_erase_polarity(built, dxe_polarity)
        position = align(position, 8)
        if position + len(data) > dxe.length:
            raise ImageError(f"no room: the DXE volume has {dxe.length - dxe.free_start:#x} bytes "
                             f"free, the files need more (file {name} would end at "
                             f"{position + len(data):#x} of {dxe.length:#x})")
        placed.append((name, position, built, data))
        position += len(data)
    for _, offset, _, data in placed:
        raw[volume_start + offset:volume_start + offset + len(data)] = data

    started = time.monotonic()
    body = lzma_section_body(bytes(raw))
    log(f"compressed {len(raw):#x} bytes to {len(body):#x} in {time.monotonic() - started:.1f} s")
    guided = where.guided
    header = guided.data[:guided.data_offset - guided.header_size]
    new_section = section_bytes(SECTION_GUID_DEFINED, header + body)
    # A section header that changes form (to the extended size) moves DataOffset.
    if len(new_section) - len(header) - len(body) != guided.header_size:
        new_section = section_bytes(SECTION_GUID_DEFINED, bytearray(header[:16]) +
                                    struct.pack("<HH", guided.data_offset + 4, guided.attributes) +
                                    header[20:] + body)
    outer = where.outer
    old_file = where.outer_file
    polarity = bool(outer.attributes & FVB2_ERASE_POLARITY)
    new_file = file_bytes(old_file.name, old_file.type, old_file.attributes, new_section, polarity)
    if old_file.attributes & FFS_ATTRIB_DATA_ALIGNMENT and len(new_file) - len(new_section) != old_file.header_size:
        raise ImageError("unknown layout: the volume-image file has a data alignment and its "
                         "header would change size")
    if old_file.offset + len(new_file) > outer.length:
        raise ImageError(f"no room: the compressed file ({len(new_file):#x} bytes) no longer fits "
                         f"its volume ({outer.length - old_file.offset:#x} bytes from it)")
    out = bytearray(image)
    start = outer.offset + old_file.offset
    end = outer.offset + outer.length
    out[start:end] = new_file + bytes([outer.erase_byte]) * (end - start - len(new_file))
    log(f"volume-image file {old_file.name}: {old_file.size:#x} -> {len(new_file):#x} bytes; "
        f"DXE volume free space {dxe.length - dxe.free_start:#x} -> {dxe.length - align(position, 8):#x}")
    # Read back what is about to be written: a corrupt image is never written, nor one
    # whose new files the firmware would not take as they were built.
    check = locate_dxe_volume(parse_image(bytes(out)))
    written = {f.name: f for f in check.dxe.files}
    for name, offset, built, _ in placed:
        found = written.get(name)
        wanted = (offset, built[18], len(built), FILE_STATE_VALID)
        got = None if found is None else (found.offset, found.type, found.size, found.state)
        if found is None:
            raise ImageError(f"internal error: file {name} is not found in the result")
        if got != wanted:
            raise ImageError(f"internal error: file {name} reads back with offset, type, size and "
                             f"state {', '.join(map(hex, got))}, not {', '.join(map(hex, wanted))}")
    return bytes(out)


def write_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=".fwimage-")
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def build_image(input_path, output_path, image_dir, names, log=print):
    """Reads input_path, inserts the named firmware files from image_dir, writes
    output_path; raises ImageError (writing nothing) when anything is unexpected."""
    with open(input_path, "rb") as stream:
        image = stream.read()
    files = []
    for name in names:
        try:
            entry = firmware_files.by_name(name)
        except KeyError as error:
            raise ImageError(error.args[0]) from None
        path = os.path.join(image_dir, entry.image)
        try:
            with open(path, "rb") as stream:
                pe = stream.read()
        except OSError as error:
            raise ImageError(f"{path}: {error.strerror}") from None
        files.append((entry.file_guid, driver_file(entry, pe)))
        log(f"{entry.ui_name}: file {entry.file_guid}, {len(files[-1][1])} bytes"
            + (f", depex {entry.depex}" if entry.depex else ""))
    out = insert_files(image, files, log=log)
    write_atomically(output_path, out)
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("list", help="print the volumes, files and sections")
    listing.add_argument("image")
    insert = commands.add_parser("insert", help="put driver files into the DXE volume")
    insert.add_argument("image")
    insert.add_argument("output")
    insert.add_argument("--images", required=True, help="directory of the built .efi files")
    insert.add_argument("names", nargs="+", help="entries of firmware_files.py, in file order")
    args = parser.parse_args(argv)
    try:
        if args.command == "list":
            with open(args.image, "rb") as stream:
                print(describe(parse_image(stream.read())))
        else:
            if os.path.abspath(args.image) == os.path.abspath(args.output):
                raise ImageError("the output must not be the input")
            started = time.monotonic()
            build_image(args.image, args.output, args.images, args.names)
            print(f"wrote {args.output} in {time.monotonic() - started:.1f} s")
    except ImageError as error:
        print(f"firmware_image: refused: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
