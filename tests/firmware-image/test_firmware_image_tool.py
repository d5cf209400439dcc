#!/usr/bin/env python3
"""Host tests of the firmware-image tool: reading volumes, files and sections, building
driver files, inserting them into a DXE volume behind an LZMA section, every refusal,
and the guide's firmware-file snippets against firmware_files.py.

The flash images here are small and assembled field by field in this file (not with
the tool's writer), with the layout OVMF's code image has: a volume whose only file is a
volume image with one LZMA GUID-defined section, holding a PEI volume and a DXE volume,
then a second volume."""

import lzma
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import firmware_files  # noqa: E402
import firmware_image as fw  # noqa: E402
import uefiextract  # noqa: E402

TOOL = os.path.join(HERE, "firmware_image.py")
GUIDE = os.path.join(HERE, "..", "..", "docs", "integration.md")
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"

FFS2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
LZMA_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
DXE_CORE_GUID = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A"
VIDEO_GUID = "E3752948-B9A1-4770-90C4-DF41C38986BE"
PEI_CORE_GUID = "52C05B14-0B98-496C-BC3B-04B50211D680"


def le(text):
    return uuid.UUID(text).bytes_le


# ---- fixture, written from the formats by hand ---------------------------------------

def section(kind, data):
    return (4 + len(data)).to_bytes(3, "little") + bytes([kind]) + data


def sections(*parts):
    out = b""
    for part in parts:
        out += b"\0" * (-len(out) % 4) + part
    return out


def ffs(name, kind, data, erase=0xFF, checksum_attr=False):
    size = 24 + len(data)
    attributes = 0x40 if checksum_attr else 0x00
    header = bytearray(le(name) + bytes([0, 0, kind, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = (-sum(header)) & 0xFF
    header[17] = (-sum(data)) & 0xFF if checksum_attr else 0xAA
    header[23] = 0xF8 if erase == 0xFF else 0x07
    return bytes(header) + data


def volume(length, files, name=None, erase=0xFF, ext_offset=None, ext_size=20):
    """A volume: header with a one-entry block map, optional extended header (its offset
    and size as given, or right after the header and 20 bytes), files at 8-byte offsets,
    the rest erased."""
    attributes = 0x0004FEFF if erase == 0xFF else 0x0004F6FF
    header_length = 0x48
    ext = b""
    if name:
        ext = le(name) + struct.pack("<I", ext_size)
        ext_offset = header_length if ext_offset is None else ext_offset
    else:
        ext_offset = 0
    header = bytearray(b"\0" * 16 + le(FFS2) + struct.pack("<Q", length) + b"_FVH" +
                       struct.pack("<IHHHBB", attributes, header_length, 0, ext_offset, 0, 2) +
                       struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0))
    checksum = (-sum(struct.unpack("<36H", header))) & 0xFFFF
    header[0x32:0x34] = struct.pack("<H", checksum)
    body = bytearray(header + ext)
    for data in files:
        body += bytes([erase]) * (-len(body) % 8)
        body += data
    assert len(body) <= length
    return bytes(body) + bytes([erase]) * (length - len(body))


def pe_image(machine=0x8664, magic=0x20B, subsystem=11, size=0x400):
    image = bytearray(size)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x80)
    image[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", image, 0x84, machine)
    struct.pack_into("<H", image, 0x98, magic)
    struct.pack_into("<H", image, 0x98 + 0x44, subsystem)
    return bytes(image)


def lzma_alone(raw):
    stream = bytearray(lzma.compress(raw, format=lzma.FORMAT_ALONE, filters=fw.LZMA_FILTERS))
    stream[5:13] = struct.pack("<Q", len(raw))
    return bytes(stream)


def dxe_raw(dxe_length=0x10000, extra_dxe_files=(), erase=0xFF, **dxe_header):
    """What the LZMA section of flash_image holds: a raw section, the PEI volume and the
    DXE volume (its erase byte and extended header as volume() takes them; the extra
    files built for that erase byte)."""
    pei = volume(0x1000, [ffs(PEI_CORE_GUID, 0x04, section(0x10, pe_image()))], name=str(uuid.uuid4()))
    dxe = volume(dxe_length, [ffs(DXE_CORE_GUID, 0x05, section(0x10, pe_image()), erase=erase),
                              ffs(VIDEO_GUID, 0x07, sections(section(0x10, pe_image(size=0x333)),
                                                             section(0x15, "QemuVideoDxe\0".encode("utf-16-le"))),
                                  erase=erase),
                              *extra_dxe_files],
                 name="7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1", erase=erase, **dxe_header)
    return sections(section(0x19, b"raw!" * 4), section(0x17, pei), section(0x17, dxe))


def flash_around(stream, outer_length=0x20000):
    """A flash image whose first volume's only file is a volume image holding one LZMA
    section with the given stream, then a second volume."""
    guided = section(0x02, le(LZMA_GUID) + struct.pack("<HH", 0x18, 0x0001) + stream)
    outer_file = ffs("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792", 0x0B, guided)
    outer = volume(outer_length, [outer_file], name="48DB5E17-707C-472D-91CD-1613E7EF51B0")
    sec = volume(0x1000, [ffs("1BA0062E-C779-4582-8566-336AE8F78F09", 0x03, section(0x10, pe_image()))])
    return outer + sec


def flash_image(dxe_length=0x10000, outer_length=0x20000, extra_dxe_files=(), **dxe_header):
    return flash_around(lzma_alone(dxe_raw(dxe_length, extra_dxe_files, **dxe_header)), outer_length)


def with_user_interface(name_bytes):
    """flash_image with one more DXE file whose user-interface section holds these bytes."""
    named = ffs("33333333-3333-3333-3333-333333333333", 0x07,
                sections(section(0x10, pe_image()), section(0x15, name_bytes)))
    return flash_image(extra_dxe_files=[named])


HIDDEN_RAW = b"hidden: nobody listed this" + b"!!"


def with_declared_size(stream, declared):
    patched = bytearray(stream)
    patched[5:13] = struct.pack("<Q", declared)
    return bytes(patched)


def zeros_stream(size):
    """An LZMA stream of `size` zero bytes, its size unknown (all ones) in its header, as
    Python's encoder writes it: a few KiB for 64 MiB with the fast preset."""
    compressor = lzma.LZMACompressor(format=lzma.FORMAT_ALONE, filters=[dict(fw.LZMA_FILTERS[0], preset=0)])
    return compressor.compress(bytes(size)) + compressor.flush()


def nested_volumes(depth):
    """A volume holding a DXE core, inside `depth` volumes, each one's only file a volume
    image whose section holds the next."""
    inner = volume(0x1000, [ffs(DXE_CORE_GUID, 0x05, section(0x10, pe_image()))])
    for level in range(depth):
        holder = ffs(str(uuid.UUID(int=level + 1)).upper(), 0x0B, section(0x17, inner))
        inner = volume(fw.align(0x48 + len(holder), 8), [holder])
    return inner


def entry(name="Test", guid="11111111-2222-3333-4444-555555555555", depex=None):
    return firmware_files.FirmwareFile(name + ".efi", guid, name, "DXE_DRIVER", "DRIVER", depex, False)


def dxe_of(image):
    return fw.locate_dxe_volume(fw.parse_image(image)).dxe


# ---- tests ----------------------------------------------------------------------------

class Reading(unittest.TestCase):
    def test_volumes_files_and_sections(self):
        volumes = fw.parse_image(flash_image())
        self.assertEqual([v.length for v in volumes], [0x20000, 0x1000])
        outer = volumes[0]
        self.assertEqual(outer.guid, "48DB5E17-707C-472D-91CD-1613E7EF51B0")
        self.assertEqual(outer.erase_byte, 0xFF)
        (outer_file,) = outer.files
        self.assertEqual((outer_file.offset, outer_file.type, outer_file.state), (0x60, 0x0B, 0x07))
        (guided,) = outer_file.sections
        self.assertEqual((guided.guid, guided.data_offset, guided.attributes), (LZMA_GUID, 0x18, 1))
        self.assertEqual([s.type for s in guided.children], [0x19, 0x17, 0x17])
        dxe = guided.children[2].volume
        self.assertEqual([f.name for f in dxe.files], [DXE_CORE_GUID, VIDEO_GUID])
        self.assertEqual(fw.ui_name(dxe.files[1]), "QemuVideoDxe")
        # Files at 8-byte offsets: the first file's odd size leaves a gap before the next.
        first = dxe.files[0]
        self.assertEqual(dxe.files[1].offset, fw.align(first.offset + first.size, 8))
        self.assertEqual(dxe.free_start, fw.align(dxe.files[1].offset + dxe.files[1].size, 8))
        self.assertIs(fw.locate_dxe_volume(volumes).dxe, dxe)

    def test_erase_polarity_zero(self):
        data = volume(0x1000, [ffs(VIDEO_GUID, 0x07, section(0x19, b"abcd"), erase=0x00)], erase=0x00)
        (vol,) = fw.parse_image(data)
        self.assertEqual(vol.erase_byte, 0x00)
        self.assertEqual(vol.files[0].state, 0x07)

    def test_large_file_and_extended_section(self):
        # A file above 16 MiB: FFS_ATTRIB_LARGE_FILE, Size 0, the 64-bit size after the
        # header; its section with Size 0xFFFFFF and the 32-bit size after its header.
        payload = bytes(range(256)) * (0x1000000 // 256 + 1)
        raw_section = b"\xff\xff\xff\x19" + struct.pack("<I", 8 + len(payload)) + payload
        size = 32 + len(raw_section)
        header = bytearray(le(VIDEO_GUID) + bytes([0, 0, 0x02, 0x01]) + b"\0\0\0\0" + struct.pack("<Q", size))
        header[16] = (-sum(header)) & 0xFF
        header[17] = 0xAA
        header[23] = 0xF8
        (vol,) = fw.parse_image(volume(fw.align(0x48 + size, 0x1000), [bytes(header) + raw_section]))
        (large,) = vol.files
        self.assertEqual((large.header_size, large.size, large.type), (32, size, 0x02))
        self.assertEqual((large.sections[0].header_size, large.sections[0].data), (8, payload))
        # The tool's writer chooses the same form for a file of that size.
        built = fw.file_bytes(VIDEO_GUID, 0x02, 0, raw_section, True)
        self.assertEqual(built, bytes(header) + raw_section)

    def test_real_ovmf_code_image(self):
        if not os.path.exists(OVMF_CODE):
            self.skipTest("no " + OVMF_CODE)
        with open(OVMF_CODE, "rb") as stream:
            where = fw.locate_dxe_volume(fw.parse_image(stream.read()))
        self.assertEqual(where.dxe.guid, "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1")
        self.assertIn("QemuVideoDxe", [fw.ui_name(f) for f in where.dxe.files])


class Damage(unittest.TestCase):
    """One byte of a checksum changed: the reader refuses."""

    def assert_refused(self, image, offset, words):
        damaged = bytearray(image)
        damaged[offset] ^= 0x01
        with self.assertRaisesRegex(fw.ImageError, words):
            fw.parse_image(bytes(damaged))

    def test_volume_header_checksum(self):
        self.assert_refused(flash_image(), 0x32, "volume header checksum")

    def test_file_header_checksum(self):
        self.assert_refused(flash_image(), 0x60 + 16, "header checksum")

    def test_file_data_checksum(self):
        image = flash_image(extra_dxe_files=[ffs("22222222-2222-2222-2222-222222222222", 0x07,
                                                 section(0x19, b"data"), checksum_attr=True)])
        volumes = fw.parse_image(image)
        where = fw.locate_dxe_volume(volumes)
        raw = bytearray(lzma.decompress(where.guided.body, format=lzma.FORMAT_ALONE))
        target = where.fv_section.offset + where.fv_section.header_size + where.dxe.files[2].offset + 17
        raw[target] ^= 0x01
        damaged = rebuild_outer(image, where, bytes(raw))
        with self.assertRaisesRegex(fw.ImageError, "data checksum wrong"):
            fw.parse_image(damaged)

    def test_lzma_size_unknown(self):
        where = fw.locate_dxe_volume(fw.parse_image(flash_image()))
        raw = lzma.decompress(where.guided.body, format=lzma.FORMAT_ALONE)
        with self.assertRaisesRegex(fw.ImageError, "declares"):
            fw.parse_image(rebuild_outer(flash_image(), where, raw, size_field=b"\xff" * 8))


def rebuild_outer(image, where, raw, size_field=None):
    body = bytearray(lzma_alone(raw))
    if size_field is not None:
        body[5:13] = size_field
    guided = section(0x02, le(LZMA_GUID) + struct.pack("<HH", 0x18, 0x0001) + bytes(body))
    outer_file = ffs(where.outer_file.name, 0x0B, guided)
    return volume(where.outer.length, [outer_file], name=where.outer.guid) + image[where.outer.length:]


class Building(unittest.TestCase):
    def test_depex_compiled(self):
        smm = firmware_files.SMM_BASE_PROTOCOL_GUID
        self.assertEqual(fw.compile_depex(f"PUSH {smm} END"), b"\x02" + le(smm) + b"\x08")
        self.assertEqual(fw.compile_depex("TRUE END"), b"\x06\x08")
        self.assertEqual(fw.compile_depex(f"PUSH {smm} PUSH {VIDEO_GUID} AND TRUE AND END"),
                         b"\x02" + le(smm) + b"\x02" + le(VIDEO_GUID) + b"\x03\x06\x03\x08")

    def test_depex_refused(self):
        for expression in ("PUSH", "PUSH not-a-guid END", "AND END", "TRUE TRUE END", "TRUE",
                           "TRUE END TRUE", "BEFORE x END", "SOR TRUE END", ""):
            with self.subTest(expression=expression):
                with self.assertRaises(fw.ImageError):
                    fw.compile_depex(expression)

    def test_driver_file(self):
        smm = firmware_files.SMM_BASE_PROTOCOL_GUID
        pe = pe_image(size=0x321)
        data = fw.driver_file(entry(depex=f"PUSH {smm} END"), pe)
        (vol,) = fw.parse_image(volume(0x2000, [data]))
        (built,) = vol.files
        self.assertEqual((built.name, built.type, built.attributes), (entry().file_guid, 0x07, 0x40))
        self.assertEqual([s.type for s in built.sections], [0x13, 0x10, 0x15])
        self.assertEqual(built.sections[0].data, b"\x02" + le(smm) + b"\x08")
        self.assertEqual(built.sections[1].data, pe)
        self.assertEqual(fw.ui_name(built), "Test")
        # Without an expression: no dependency section.
        (vol,) = fw.parse_image(volume(0x2000, [fw.driver_file(entry(), pe)]))
        self.assertEqual([s.type for s in vol.files[0].sections], [0x10, 0x15])

    def test_file_types(self):
        """Each file type the tool builds, with the dependency section of its kind; an
        SMM file is what the SMM core dispatches into SMRAM."""
        pe = pe_image(size=0x200)
        depex = f"PUSH {firmware_files.SMM_VARIABLE_PROTOCOL_GUID} END"
        for file_type, type_byte, depex_section in (("DRIVER", 0x07, 0x13), ("SMM", 0x0A, 0x1C)):
            with self.subTest(file_type=file_type):
                built_entry = firmware_files.FirmwareFile("Test.efi", entry().file_guid, "Test",
                                                          "DXE_DRIVER", file_type, depex, False)
                (vol,) = fw.parse_image(volume(0x2000, [fw.driver_file(built_entry, pe)]))
                (built,) = vol.files
                self.assertEqual(built.type, type_byte)
                self.assertEqual([s.type for s in built.sections], [depex_section, 0x10, 0x15])
                self.assertEqual(built.sections[0].data, fw.compile_depex(depex))
        for file_type in ("APPLICATION", "COMBINED_SMM_DXE", ""):
            with self.subTest(refused=file_type):
                refused = firmware_files.FirmwareFile("Test.efi", entry().file_guid, "Test",
                                                      "DXE_DRIVER", file_type, None, False)
                with self.assertRaisesRegex(fw.ImageError, "file type"):
                    fw.driver_file(refused, pe)

    def test_image_refused(self):
        cases = {"machine": pe_image(machine=0x014C), "PE32\\+": pe_image(magic=0x10B),
                 "subsystem 10": pe_image(subsystem=10), "MZ": b"\0" * 0x400,
                 "PE signature": b"MZ" + b"\0" * 0x3E}
        for words, pe in cases.items():
            with self.subTest(words=words):
                with self.assertRaisesRegex(fw.ImageError, words):
                    fw.driver_file(entry(), pe)


class Inserting(unittest.TestCase):
    def test_files_appended_in_order(self):
        image = flash_image()
        before = dxe_of(image)
        first = fw.driver_file(entry("One", "11111111-0000-0000-0000-000000000001",
                                     f"PUSH {firmware_files.SMM_BASE_PROTOCOL_GUID} END"), pe_image(size=0x555))
        second = fw.driver_file(entry("Two", "11111111-0000-0000-0000-000000000002"), pe_image())
        out = fw.insert_files(image, [("11111111-0000-0000-0000-000000000001", first),
                                      ("11111111-0000-0000-0000-000000000002", second)], log=lambda _: None)
        self.assertEqual(len(out), len(image))
        volumes = fw.parse_image(out)
        where = fw.locate_dxe_volume(volumes)
        names = [fw.ui_name(f) for f in where.dxe.files]
        self.assertEqual(names, [None, "QemuVideoDxe", "One", "Two"])
        self.assertEqual(where.dxe.files[2].offset, before.free_start)
        self.assertEqual(where.dxe.files[3].offset % 8, 0)
        # The real size in the LZMA header; the outer file's size and the rest erased.
        self.assertEqual(struct.unpack_from("<Q", where.guided.body, 5)[0], where.guided.raw_size)
        end = where.outer_file.offset + where.outer_file.size
        self.assertTrue(all(b == 0xFF for b in out[end:where.outer.length]))
        # Everything else of the flash image untouched: the second volume.
        self.assertEqual(out[0x20000:], image[0x20000:])
        self.assertEqual(where.dxe.files[2].data, first[24:])

    def test_build_image_writes_output(self):
        with tempfile.TemporaryDirectory() as directory:
            source = os.path.join(directory, "in.fd")
            with open(source, "wb") as stream:
                stream.write(flash_image())
            with open(os.path.join(directory, "LegacyVideo.efi"), "wb") as stream:
                stream.write(pe_image())
            output = os.path.join(directory, "out.fd")
            fw.build_image(source, output, directory, ["LegacyVideo"], log=lambda _: None)
            with open(output, "rb") as stream:
                dxe = dxe_of(stream.read())
            video = firmware_files.by_name("LegacyVideo")
            self.assertEqual([(f.name, fw.ui_name(f)) for f in dxe.files[-1:]],
                             [(video.file_guid, "LegacyVideo")])


class Refusals(unittest.TestCase):
    """Each refusal leaves no output file behind."""

    def refused(self, image, names, words, pe=None):
        with tempfile.TemporaryDirectory() as directory:
            source = os.path.join(directory, "in.fd")
            with open(source, "wb") as stream:
                stream.write(image)
            for entry_ in firmware_files.FILES:
                with open(os.path.join(directory, entry_.image), "wb") as stream:
                    stream.write(pe or pe_image())
            output = os.path.join(directory, "out.fd")
            with self.assertRaisesRegex(fw.ImageError, words):
                fw.build_image(source, output, directory, names, log=lambda _: None)
            self.assertEqual(sorted(os.listdir(directory)),
                             sorted(["in.fd"] + [e.image for e in firmware_files.FILES]))

    def test_unknown_layout(self):
        plain = volume(0x20000, [ffs(DXE_CORE_GUID, 0x05, section(0x10, pe_image()))])
        self.refused(plain, ["LegacyVideo"], "unknown layout")
        self.refused(b"\xff" * 0x1000, ["LegacyVideo"], "no volume signature")

    def test_no_room(self):
        self.refused(flash_image(), ["LegacyVideo"], "no room", pe=pe_image(size=0x10000))

    def test_no_room_in_outer_volume(self):
        # Random bytes do not compress: the compressed file outgrows its volume.
        self.refused(flash_image(dxe_length=0x20000, outer_length=0x10000), ["LegacyVideo"],
                     "no room", pe=pe_image() + os.urandom(0x10000))

    def test_duplicate_file_guid(self):
        video = firmware_files.by_name("LegacyVideo")
        present = flash_image(extra_dxe_files=[ffs(video.file_guid, 0x07, section(0x19, b"abcd"))])
        self.refused(present, ["LegacyVideo"], "already in the image")
        self.refused(flash_image(), ["LegacyVideo", "LegacyVideo"], "given twice")

    def test_wrong_image(self):
        self.refused(flash_image(), ["LegacyVideo"], "subsystem 10", pe=pe_image(subsystem=10))
        self.refused(flash_image(), ["LegacyVideo"], "not x64", pe=pe_image(machine=0xAA64))

    def test_unknown_name(self):
        self.refused(flash_image(), ["NoSuchDriver"], "no firmware file named")


class Hostile(unittest.TestCase):
    """Images built to make a reader run out of memory or stack, or to hide files: the
    command line refuses each with its own message and status 2 and writes nothing."""

    def test_refused_by_the_command_line(self):
        dxe = dxe_raw()
        cases = [
            ("LZMA section declaring 2 GiB",
             flash_around(with_declared_size(lzma_alone(dxe), 2 << 30)),
             "declares 0x80000000 bytes, more than the 0x4000000 left"),
            ("LZMA stream of unknown size expanding past the limit",
             flash_around(zeros_stream(fw.DECOMPRESSED_LIMIT + (1 << 20))),
             "expands beyond 0x4000000 bytes, the room left of the limit"),
            ("LZMA stream holding more than it declares",
             flash_around(with_declared_size(lzma_alone(dxe), len(dxe) // 2)),
             "does not decompress"),
            ("volume images nested 400 deep", nested_volumes(400),
             "nests deeper than 16 compressed and volume-image sections"),
            ("DXE volume's extended header inside its header", flash_image(ext_offset=0x30),
             "extended header at 0x30, inside its 0x48-byte header"),
            ("DXE volume's extended header size past its end", flash_image(ext_size=0x10000),
             "extended header size 0x10000 at 0x48 does not fit"),
            ("DXE volume's extended header size below its own", flash_image(ext_size=0x10),
             "extended header size 0x10 at 0x48 does not fit"),
            # insert used to decompress the section again with a decoder that goes on into
            # what follows the first stream: this RAW section appeared in its output.
            ("second LZMA stream after the first, holding a RAW section",
             flash_around(lzma_alone(dxe) + lzma_alone(section(0x19, HIDDEN_RAW))),
             "bytes after the end of its stream"),
            # ... and this one made it decode 64 MiB more, past the reader's limit.
            ("second LZMA stream of zeros past the limit after the first",
             flash_around(lzma_alone(dxe) + zeros_stream(fw.DECOMPRESSED_LIMIT + (1 << 20))),
             "bytes after the end of its stream"),
            ("stray bytes after the LZMA stream", flash_around(lzma_alone(dxe) + b"\0" * 4),
             "0x4 bytes after the end of its stream"),
            # list stopped with a traceback on these; insert carried them through.
            ("user-interface section of an odd length", with_user_interface("Odd".encode("utf-16-le") + b"\0"),
             "holds 7 bytes, not whole UTF-16 characters"),
            ("user-interface section with a lone surrogate",
             with_user_interface("A".encode("utf-16-le") + b"\x00\xd8" + "B\0".encode("utf-16-le")),
             "is not UTF-16: illegal UTF-16 surrogate at byte 2"),
            ("user-interface section ending in half a surrogate pair",
             with_user_interface("A".encode("utf-16-le") + b"\x00\xd8"),
             "is not UTF-16: unexpected end of data at byte 2"),
        ]
        for case, image, words in cases:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as directory:
                source = os.path.join(directory, "in.fd")
                with open(source, "wb") as stream:
                    stream.write(image)
                with open(os.path.join(directory, "LegacyVideo.efi"), "wb") as stream:
                    stream.write(pe_image())
                output = os.path.join(directory, "out.fd")
                for command in (["list", source],
                                ["insert", source, output, "--images", directory, "LegacyVideo"]):
                    result = subprocess.run([sys.executable, TOOL] + command, capture_output=True,
                                            text=True, timeout=120)
                    self.assertEqual(result.returncode, 2, f"{case}: {command[0]}: {result.stderr}")
                    self.assertRegex(result.stderr, "^firmware_image: refused: .*" + re.escape(words),
                                     f"{case}: {command[0]}")
                    if command[0] == "list":
                        self.assertEqual(result.stdout, "", f"{case}: no listing")
                self.assertEqual(sorted(os.listdir(directory)), ["LegacyVideo.efi", "in.fd"], case)

    def test_insert_into_volume_of_erase_polarity_zero(self):
        """A DXE volume erased to zeros stores file states as they are: the inserted file
        reads back complete and valid (it used to be written as deleted), the gap before
        it and the free space after it zeros, on the command line as in the library."""
        with tempfile.TemporaryDirectory() as directory:
            source = os.path.join(directory, "in.fd")
            with open(source, "wb") as stream:
                stream.write(flash_image(erase=0x00))
            with open(os.path.join(directory, "LegacyVideo.efi"), "wb") as stream:
                stream.write(pe_image(size=0x321))
            output = os.path.join(directory, "out.fd")
            result = subprocess.run([sys.executable, TOOL, "insert", source, output, "--images", directory,
                                     "LegacyVideo"], capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(output, "rb") as stream:
                dxe = dxe_of(stream.read())
            video = firmware_files.by_name("LegacyVideo")
            inserted = dxe.files[-1]
            self.assertEqual(dxe.erase_byte, 0x00)
            self.assertEqual((inserted.name, inserted.type, inserted.state, fw.ui_name(inserted)),
                             (video.file_guid, 0x07, 0x07, "LegacyVideo"))
            listing = subprocess.run([sys.executable, TOOL, "list", output], capture_output=True,
                                     text=True, timeout=120)
            self.assertEqual(listing.returncode, 0, listing.stderr)
            self.assertIn(f'file {video.file_guid} DRIVER at {inserted.offset:#x} size {inserted.size:#x} '
                          f'"LegacyVideo"', listing.stdout)

    def test_read_back_checks_what_was_written(self):
        """A writer that puts a file down otherwise than it was built is caught by the
        read-back: a state for the wrong erase polarity, another type, another size."""
        def state_for_ones(file, erase_polarity):
            return file

        def retyped(file, erase_polarity):
            out = bytearray(file)
            out[18] = 0x02
            out[16] = 0
            out[16] = (-(sum(out[:24]) - out[17] - out[23])) & 0xFF
            return bytes(out)

        def grown(file, erase_polarity):
            out = bytearray(file + b"\0" * 4)
            size = len(out)
            out[20:23] = size.to_bytes(3, "little")
            out[16] = 0
            out[16] = (-(sum(out[:24]) - out[17] - out[23])) & 0xFF
            return bytes(out)

        built = fw.driver_file(entry(), pe_image())
        for plant, image, words in ((state_for_ones, flash_image(erase=0x00), "state .*0xf8, not .*0x7"),
                                    (retyped, flash_image(), "type, size and state 0x.*, 0x2, .* not .*, 0x7,"),
                                    (grown, flash_image(), f"size and state .*{len(built) + 4:#x}, 0x7, not")):
            with self.subTest(plant=plant.__name__):
                original = fw.with_erase_polarity
                fw.with_erase_polarity = plant
                try:
                    with self.assertRaisesRegex(fw.ImageError, "internal error: .*" + words):
                        fw.insert_files(image, [(entry().file_guid, built)], log=lambda _: None)
                finally:
                    fw.with_erase_polarity = original

    def test_nesting_bound(self):
        fw.parse_image(nested_volumes(fw.NESTING_LIMIT))
        with self.assertRaisesRegex(fw.ImageError, "nests deeper"):
            fw.parse_image(nested_volumes(fw.NESTING_LIMIT + 1))

    def test_limit_counts_every_stream_of_an_image(self):
        raw = dxe_raw()
        guided = section(0x02, le(LZMA_GUID) + struct.pack("<HH", 0x18, 0x0001) + lzma_alone(raw))
        cases = [(len(raw), None), (len(raw) - 1, "declares .* more than the 0x.* left"),
                 (0, "declares .* more than the 0x0 left")]
        for room, words in cases:
            with self.subTest(room=room):
                reading = fw.Reading(decompressed=fw.DECOMPRESSED_LIMIT - room)
                if words is None:
                    (read,) = fw.parse_sections(guided, 0, "test", reading)
                    self.assertEqual((read.raw_size, reading.decompressed), (len(raw), fw.DECOMPRESSED_LIMIT))
                else:
                    with self.assertRaisesRegex(fw.ImageError, words):
                        fw.parse_sections(guided, 0, "test", reading)


class IndependentReader(unittest.TestCase):
    """Debian's UEFIExtract reads OVMF's code image with a driver file put in by the tool
    as the tool reads it; a damaged copy makes it speak."""

    def test_uefiextract_agrees_on_ovmf_code_image(self):
        if not os.path.exists(OVMF_CODE):
            self.skipTest("no " + OVMF_CODE)
        try:
            executable = uefiextract.find()
        except uefiextract.Unavailable as error:
            if os.environ.get("CI", "").lower() == "true":
                self.fail(f"{error}: the cross-check cannot run in CI")
            self.skipTest(str(error))
        with open(OVMF_CODE, "rb") as stream:
            image = stream.read()
        video = firmware_files.by_name("LegacyVideo")
        out = fw.insert_files(image, [(video.file_guid, fw.driver_file(video, pe_image(size=0x1234)))],
                              log=lambda _: None)
        where = fw.locate_dxe_volume(fw.parse_image(out))
        inserted = where.dxe.files[-1]
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "out.fd")
            with open(path, "wb") as stream:
                stream.write(out)
            self.assertEqual(uefiextract.cross_check(path, where, [video.file_guid], executable), [])
            report = uefiextract.read(path, executable)
            # The comparison sees a wrong type and a wrong size.
            self.assertEqual(len(uefiextract.disagreements(report, [(inserted.name, 0x0A, inserted.size),
                                                                   (inserted.name, 0x07, inserted.size + 8)])), 2)
            # And UEFIExtract's messages: the volume-image file's header checksum flipped.
            damaged = bytearray(out)
            damaged[where.outer.offset + where.outer_file.offset + 16] ^= 0x01
            with open(path, "wb") as stream:
                stream.write(damaged)
            found = uefiextract.cross_check(path, where, [video.file_guid], executable)
            self.assertTrue(any(line.startswith("UEFIExtract says:") and "checksum" in line for line in found),
                            found)


class Guide(unittest.TestCase):
    """The guide's table, INF files, flash-description lines and dependency bytes show
    the values of firmware_files.py."""

    @classmethod
    def setUpClass(cls):
        with open(GUIDE, encoding="utf-8") as stream:
            cls.text = stream.read()

    def test_table(self):
        for entry_ in firmware_files.FILES:
            if not entry_.shipped:
                continue
            with self.subTest(image=entry_.image):
                row = re.search(r"^\| `" + re.escape(entry_.image) + r"` \| `([0-9A-F-]+)` \| `(\w+)` \| "
                                r"`(\w+)` \| (\w+)", self.text, re.M)
                self.assertIsNotNone(row)
                self.assertEqual(row.groups(), (entry_.file_guid, entry_.ui_name, entry_.module_type,
                                                entry_.file_type))

    def test_inf_files(self):
        for entry_ in firmware_files.FILES:
            if not entry_.shipped:
                continue
            with self.subTest(image=entry_.image):
                inf = re.search(r"BASE_NAME += " + entry_.ui_name + r"\n +FILE_GUID += ([0-9A-F-]+)\n"
                                r" +MODULE_TYPE += (\w+)", self.text)
                self.assertIsNotNone(inf)
                self.assertEqual(inf.groups(), (entry_.file_guid, entry_.module_type))
                has_depex = f"DXE_DEPEX|{entry_.ui_name}.depex" in self.text
                self.assertEqual(has_depex, entry_.depex is not None)

    def test_flash_description(self):
        for entry_ in firmware_files.FILES:
            if not entry_.shipped:
                continue
            with self.subTest(image=entry_.image):
                block = re.search(r"FILE " + entry_.file_type + " = " + entry_.file_guid + r" \{(.*?)\}",
                                  self.text, re.S)
                self.assertIsNotNone(block)
                self.assertIn(f'SECTION UI = "{entry_.ui_name}"', block.group(1))
                self.assertIn(f"SECTION PE32 = ", block.group(1))
                self.assertEqual("SECTION DXE_DEPEX" in block.group(1), entry_.depex is not None)

    def test_dependency_bytes(self):
        printf = re.search(r"printf '((?:\\x[0-9a-f]{2})+)'", self.text)
        self.assertIsNotNone(printf)
        shown = bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", printf.group(1)))
        self.assertEqual(shown, fw.compile_depex(firmware_files.by_name("EcEventSmm").depex))
        self.assertIn(f"{len(shown)} bytes", self.text)


if __name__ == "__main__":
    unittest.main()
