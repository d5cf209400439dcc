// Records shared by every part of the video BIOS graphics driver: the per-controller
// VideoDevice, the mode table entry, the real-mode register record, and the layout of
// the page below 1 MiB that the BIOS shares.
#pragma once
#include "Protocol/DriverBinding.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/LegacyBios.h"
#include "Protocol/PciIo.h"
#include "Protocol/VgaMiniPort.h"
#include "Support.h"
#include "Vga.h"

// "BVMp" in the low four bytes.
constexpr UINT64 VideoDeviceSignature = 0x704D5642;

struct VideoModeEntry {
  UINT16 BiosModeNumber;  // the video BIOS's number: a VBE mode, or VGA BIOS mode 0x12 (planar)
  UINT16 BytesPerScanLine;
  UINT64 FrameBufferBase;
  UINT64 FrameBufferSize;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  UINT32 RefreshRate;
  UINT32 BitsPerPixel;
  UINT8 RedPosition;
  UINT8 RedMask;  // right-aligned field mask, (1 << size) - 1
  UINT8 GreenPosition;
  UINT8 GreenMask;
  UINT8 BluePosition;
  UINT8 BlueMask;
  UINT8 ReservedPosition;
  UINT8 ReservedMask;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelBitMask;
};
static_assert(__is_standard_layout(VideoModeEntry));

// What the colour fields of a mode amount to: 8-bit fields with green at bit 8, and red
// and blue at 16 and 0 (blue, green, red in memory, the layout of a Blt pixel) or at 0
// and 16; any other fields are a bit-mask layout.
enum class ColourLayout { BlueGreenRed8, RedGreenBlue8, BitMask };
inline ColourLayout ColourLayoutOf(const VideoModeEntry &Entry) {
  if (Entry.RedMask != 0xFF || Entry.GreenMask != 0xFF || Entry.BlueMask != 0xFF ||
      Entry.GreenPosition != 8)
    return ColourLayout::BitMask;
  if (Entry.RedPosition == 16 && Entry.BluePosition == 0) return ColourLayout::BlueGreenRed8;
  if (Entry.RedPosition == 0 && Entry.BluePosition == 16) return ColourLayout::RedGreenBlue8;
  return ColourLayout::BitMask;
}

// The scan-line buffer holds BytesPerScanLine bytes and this much more, so that the
// linear Blt can pack a row at the same offset within a cache line as the row's place
// on the screen.
constexpr UINTN ScanLineSlack = 64;

// The state of the mode has one home per question:
// - is any mode set? ModeNotSet (Mode.Mode then names an entry of the table);
// - which one? Mode.Mode, with Mode.Info;
// - are the per-mode buffers that mode's? ModeBuffersStale, below.
// Once a mode is set and its buffers are not stale, every buffer that mode draws
// through is present: the Blt functions test nothing more.
struct VideoDevice {
  UINT64 Signature;
  // Serves two cases: the graphics child's own handle (created by the graphics install)
  // when GraphicsReady, the controller's handle when the record is published as a VGA
  // mini port. Either way, the handle that carries the record's protocols.
  EFI_HANDLE Handle;
  EFI_PCI_IO_PROTOCOL *PciIo;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios;
  EFI_GRAPHICS_OUTPUT_PROTOCOL GraphicsOutput;
  EFI_EDID_DISCOVERED_PROTOCOL EdidDiscovered;
  EFI_EDID_ACTIVE_PROTOCOL EdidActive;
  EFI_VGA_MINI_PORT_PROTOCOL VgaMiniPort;
  BOOLEAN IsVgaClass;
  // TRUE from creation; cleared when neither table builder produced a mode table. It
  // decides how the record is published and torn down: as a graphics child (TRUE) or
  // as a VGA mini port on the controller (FALSE).
  BOOLEAN GraphicsReady;
  // TRUE from creation until the first SetMode that succeeds; a failed switch leaves it
  // as it was.
  BOOLEAN ModeNotSet;
  VideoModeEntry *ModeTable;
  // Per-mode buffers, allocated by SetMode for the mode it sets: the scan line for
  // either kind of mode (BytesPerScanLine + ScanLineSlack bytes), the frame-buffer shadow
  // for a VBE mode, the planar shadow for the planar mode.
  UINT8 *ScanLineBuffer;
  UINT8 *FrameBufferShadow;
  UINT8 *PlanarShadow;
  UINTN LowPageCount;
  EFI_PHYSICAL_ADDRESS LowMemory;
  VOID *VbeInfo;
  VOID *VbeModeInfo;
  VOID *VbeEdid;
  VOID *VbeCrtcInfo;
  EFI_DEVICE_PATH_PROTOCOL *ChildDevicePath;
  // TRUE from the moment SetMode releases the previous mode's buffers until a SetMode
  // succeeds. Our own state, as nothing else can say it: a failed switch leaves Mode.Mode,
  // Mode.Info and ModeNotSet as they were, while the buffers present (kept for the next
  // SetMode or the teardown to release) are sized for the mode that failed. Drawing
  // through them with Mode.Mode's layout would run past them.
  BOOLEAN ModeBuffersStale;
};
static_assert(__is_standard_layout(VideoDevice));

inline VideoDevice *DeviceFromGraphicsOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  return RecordFromInterface<VideoDevice, offsetof(VideoDevice, GraphicsOutput)>(This);
}
inline VideoDevice *DeviceFromMiniPort(EFI_VGA_MINI_PORT_PROTOCOL *This) {
  return RecordFromInterface<VideoDevice, offsetof(VideoDevice, VgaMiniPort)>(This);
}

// The page below 1 MiB shared with the video BIOS.
struct LowMemoryBlock {
  static constexpr UINTN VbeInfoOffset = 0x000;      // VbeInfoBlock (4F00)
  static constexpr UINTN VbeInfoSize = 512;
  static constexpr UINTN VbeModeInfoOffset = 0x200;  // ModeInfoBlock (4F01)
  static constexpr UINTN VbeModeInfoSize = 256;
  static constexpr UINTN VbeEdidOffset = 0x300;      // 128-byte EDID block (4F15)
  static constexpr UINTN VbeCrtcInfoOffset = 0x300;  // CRTCInfoBlock (4F02), same bytes
  static constexpr UINTN CrtcInfoSize = 59;
  static constexpr UINTN Pages = 1;
  static constexpr EFI_PHYSICAL_ADDRESS HighestAddress = 0xFFFFF;
};
static_assert(LowMemoryBlock::VbeInfoOffset + LowMemoryBlock::VbeInfoSize <=
                  LowMemoryBlock::VbeModeInfoOffset &&
              LowMemoryBlock::VbeModeInfoOffset + LowMemoryBlock::VbeModeInfoSize <=
                  LowMemoryBlock::VbeEdidOffset);

// Real-mode registers of an INT 10h request; the requests themselves are the functions
// of Int10Request.h.
using Int10Registers = EFI_IA32_REGISTER_SET;

// Key of a timing: horizontal x 2 + vertical + refresh.
using EdidTimingKey = UINT32;
constexpr EdidTimingKey MakeEdidTimingKey(UINT32 Horizontal, UINT32 Vertical, UINT32 Refresh) {
  return Horizontal * 2 + Vertical + Refresh;
}

constexpr UINT32 EdidBlockSize = 128;  // the base block, the one that is read

struct EdidTimingList {
  UINT32 Count;
  UINT32 Keys[17];
};

// Mode.Mode before the first SetMode: a number no entry has, so that the first SetMode
// never takes its same-mode exit. Whether a mode is set is ModeNotSet's to say.
constexpr UINT32 ModeNumberNone = 0xFFFF;

// Record lifecycle (video driver binding).
void FreeVideoDevice(VideoDevice *Device);
// Releases the mode table and the Mode record with its Info, whichever are present.
void ReleaseModeTable(VideoDevice *Device);
// Releases the per-mode buffers that SetMode allocates (mode query and set).
void ReleaseModeBuffers(VideoDevice *Device);
// Releases the page below 1 MiB, if present, and clears the pointers into it.
void ReleaseLowMemory(VideoDevice *Device);
// Releases both EDID copies, if present; both protocols then describe no EDID.
void ReleaseEdid(VideoDevice *Device);

// The Mode record with its Info, both zeroed, for a table of Count modes and no mode set
// yet. On failure whatever it allocated is left in GraphicsOutput.Mode for
// ReleaseModeTable.
EFI_STATUS CreateModeRecord(VideoDevice *Device, UINT32 Count);

// Mode table builders: on failure the record references no mode table and no Mode record.
EFI_STATUS DiscoverVbeModes(VideoDevice *Device);
EFI_STATUS SetupVgaFallbackMode(VideoDevice *Device);

// EDID timings of a 128-byte base block; TRUE when at least one key was stored. The
// block's checksum is tested, nothing else of it: a block that fails leaves List as it
// was.
BOOLEAN ParseEdidTimings(const UINT8 *Edid, EdidTimingList *List);
// The same for a block as the monitor's channel returned it, which counts only when it
// also starts with the EDID header.
BOOLEAN ParseReadEdid(const UINT8 *Edid, EdidTimingList *List);

// Graphics output functions. QueryMode and SetMode serve both kinds of mode table, the
// VBE modes and the planar mode: the entry's BiosModeNumber picks the INT 10h request.
EFI_STATUS EFIAPI GraphicsQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                    UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
EFI_STATUS EFIAPI GraphicsSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
EFI_STATUS EFIAPI LinearBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                            UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                            UINTN Height, UINTN Delta);
EFI_STATUS EFIAPI PlanarBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                            UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                            UINTN Height, UINTN Delta);

// VGA mini port.
EFI_STATUS EFIAPI MiniPortSetMode(EFI_VGA_MINI_PORT_PROTOCOL *This, UINTN ModeNumber);
