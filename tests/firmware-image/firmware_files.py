"""The firmware files of the images: file GUID, user-interface name, module type, firmware
file type and dependency expression of each. The firmware-image tool builds the files
from this table, and the platform builder's guide (docs/integration.md) shows the same
values; test_firmware_image_tool.py checks the guide against it.

The two shipped images come first. The test-only stand-ins (never shipped) follow: they
go into a test firmware image to play the parts of a platform that OVMF lacks.
"""

import dataclasses

# Framework SMM Base protocol (include/Protocol/SmmBase.h).
SMM_BASE_PROTOCOL_GUID = "1390954D-DA95-4227-9328-7282C217DAA8"
# PI SMM protocols (include/Protocol/PiSmm.h): the SMM variable service inside SMM, and the
# communication protocol into SMM.
SMM_VARIABLE_PROTOCOL_GUID = "ED32D533-99E6-4209-9CC0-2D72CDD998A7"
SMM_COMMUNICATION_PROTOCOL_GUID = "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"
# Installed by the SMM part of the Framework SMM Base on PI SMM once it can take
# requests (tests/qemu/drivers/SmmBaseShim.h).
SMM_SHIM_READY_GUID = "9E47B1C3-2D58-4A96-8F0B-61E35C27D48A"


@dataclasses.dataclass(frozen=True)
class FirmwareFile:
    image: str              # the .efi file's name in the image directory
    file_guid: str
    ui_name: str
    module_type: str        # module type of its module information file
    file_type: str          # firmware file type, as the tool builds it: DRIVER or SMM
    depex: str | None       # dependency expression (DXE, or SMM for an SMM file); None: no
                            # dependency section
    shipped: bool


FILES = (
    FirmwareFile("LegacyVideo.efi", "605C7A7A-5FDE-4F1D-A491-241B2AECF5C6", "LegacyVideo",
                 "UEFI_DRIVER", "DRIVER", None, True),
    FirmwareFile("EcEventSmm.efi", "E289ED50-1DB7-45E4-8DE8-86F65895A8CF", "EcEventSmm",
                 "DXE_DRIVER", "DRIVER", f"PUSH {SMM_BASE_PROTOCOL_GUID} END", True),
    FirmwareFile("LegacyBiosStandIn.efi", "3F6B1C52-8D0A-4E27-B6A9-52C1D7E04A13",
                 "LegacyBiosStandIn", "DXE_DRIVER", "DRIVER", None, False),
    FirmwareFile("SmmBaseStandIn.efi", "A4D2E6F1-0B7C-4C35-9E18-6F3A2B5D8C90", "SmmBaseStandIn",
                 "DXE_DRIVER", "DRIVER", None, False),
    # The Framework SMM Base on the firmware's PI SMM: the SMM part, dispatched into SMRAM
    # by the SMM core once the SMM variable service is there, and the DXE part, which
    # waits for it and for the communication protocol.
    FirmwareFile("SmmBaseShimSmm.efi", "0C4E8A27-6B31-4D95-A2F8-3E7D19B6C054", "SmmBaseShimSmm",
                 "DXE_SMM_DRIVER", "SMM", f"PUSH {SMM_VARIABLE_PROTOCOL_GUID} END", False),
    FirmwareFile("SmmBaseShim.efi", "7B95D3E2-48AC-4F17-8E60-C21A5F9B3D74", "SmmBaseShim",
                 "DXE_DRIVER", "DRIVER",
                 f"PUSH {SMM_COMMUNICATION_PROTOCOL_GUID} PUSH {SMM_SHIM_READY_GUID} AND END", False),
    # A Framework SMM driver whose SMI callback calls outside SMRAM on one SMI.
    FirmwareFile("SmmCalloutProbe.efi", "E61F7C38-95B2-4A0D-B3C4-8D2E5A7F1069", "SmmCalloutProbe",
                 "DXE_DRIVER", "DRIVER", f"PUSH {SMM_BASE_PROTOCOL_GUID} END", False),
)


def by_name(name):
    """The entry whose UI name or image file name is `name`."""
    for entry in FILES:
        if name in (entry.ui_name, entry.image, entry.image.removesuffix(".efi")):
            return entry
    raise KeyError(f"no firmware file named {name!r}; known: "
                   + ", ".join(entry.ui_name for entry in FILES))
