"""Debian's UEFIExtract (package uefitool-cli) as a second, independent reader of the
images the firmware-image tool writes. `UEFIExtract IMAGE report` writes IMAGE.report.txt,
a table of the volumes, files and sections it found (type, subtype, base, size, CRC32,
name with one dash per level), and prints a line for each thing it finds wrong (a
checksum, a size, an unknown layout) on its standard output; it exits 0 either way.

Agreement means: no message at all, and each file the tool wrote found exactly once with
the GUID, type and size (header included) the tool's own reader reports for it.
"""

import dataclasses
import os
import shutil
import subprocess
import tempfile

EXECUTABLE = "UEFIExtract"
PACKAGE = "uefitool-cli"

# UEFIExtract's words for the firmware file types, as its reports of Debian's OVMF code
# images (the plain and the secure-boot build) show them.
FILE_TYPES = {0x01: "Raw", 0x02: "Freeform", 0x03: "SEC core", 0x04: "PEI core",
              0x05: "DXE core", 0x06: "PEI module", 0x07: "DXE driver", 0x09: "Application",
              0x0A: "SMM module", 0x0B: "Volume image", 0x0D: "SMM core", 0xF0: "Pad"}


class Unavailable(Exception):
    """UEFIExtract is not installed."""


@dataclasses.dataclass
class Row:
    kind: str           # Image, Volume, File, Section
    subtype: str
    size: int
    depth: int          # the dashes before the name
    name: str           # a GUID, or UEFIExtract's description ("Padding file")
    text: str           # a file's UI name, when it has one


@dataclasses.dataclass
class Report:
    messages: list      # lines UEFIExtract printed
    rows: list


def find():
    path = shutil.which(EXECUTABLE)
    if path is None:
        raise Unavailable(f"no {EXECUTABLE} (Debian package {PACKAGE})")
    return path


def parse_report(text):
    rows = []
    for line in text.splitlines()[1:]:
        fields = [field.strip() for field in line.split("|")]
        if len(fields) < 6:
            continue
        dashes, _, name = fields[5].partition(" ")
        rows.append(Row(fields[0], fields[1], int(fields[3], 16), len(dashes), name,
                        fields[6] if len(fields) > 6 else ""))
    return rows


def read(image_path, executable=None):
    """UEFIExtract's report of the image, written in a directory of its own."""
    executable = executable or find()
    with tempfile.TemporaryDirectory(prefix="uefiextract-") as directory:
        image = os.path.join(directory, "image.fd")
        shutil.copyfile(image_path, image)
        result = subprocess.run([executable, image, "report"], cwd=directory, capture_output=True,
                                text=True, errors="replace", timeout=300)
        messages = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
        if result.returncode != 0:
            messages.append(f"{EXECUTABLE} exited with status {result.returncode}")
        try:
            with open(image + ".report.txt", encoding="utf-8", errors="replace") as stream:
                rows = parse_report(stream.read())
        except OSError as error:
            messages.append(f"no report: {error.strerror}")
            rows = []
    return Report(messages, rows)


def disagreements(report, files):
    """What UEFIExtract's report says against the tool's reading: its messages, and each
    of `files` (GUID, file type, size) not found once with that type and size."""
    found = [f"{EXECUTABLE} says: {message}" for message in report.messages]
    for guid, file_type, size in files:
        rows = [row for row in report.rows if row.kind == "File" and row.name == guid]
        expected = FILE_TYPES.get(file_type, f"type {file_type:#04x}")
        seen = [(row.subtype, hex(row.size)) for row in rows]
        if len(rows) != 1 or rows[0].subtype != expected or rows[0].size != size:
            found.append(f"file {guid}: the tool reads {expected} of {size:#x} bytes, "
                         f"{EXECUTABLE} finds {seen or 'nothing'}")
    return found


def cross_check(image_path, where, file_guids, executable=None):
    """Disagreements between UEFIExtract and the tool's reading of an image it wrote:
    `where` is the tool's DxeLocation of the image, `file_guids` the files it put into
    the DXE volume; the volume-image file that holds that volume, rewritten by the tool,
    is checked too. An empty list: they agree."""
    read_by_tool = {ffs.name: ffs for ffs in where.dxe.files}
    missing = [guid for guid in file_guids if guid not in read_by_tool]
    if missing:
        return [f"file {guid}: not in the tool's reading of its DXE volume" for guid in missing]
    files = [(where.outer_file.name, where.outer_file.type, where.outer_file.size)]
    files += [(guid, read_by_tool[guid].type, read_by_tool[guid].size) for guid in file_guids]
    return disagreements(read(image_path, executable), files)
