// The records every part of the video BIOS graphics driver works on: the per-controller
// VideoDevice with its state, the mode table entry, the real-mode register record, and
// the layout of the page below 1 MiB that the BIOS shares; then the functions on the
// record, each under the file that defines it.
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
  UINT16 VbeModeNumber;  // the video BIOS's number: a VBE mode, or VGA BIOS mode 0x12 (planar)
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

  // The record's state, one home per question:
  // - graphics or text? GraphicsReady: TRUE from creation, cleared when neither table
  //   builder produced a mode table. It decides how the record is published and torn
  //   down: as a graphics child (TRUE) or as a VGA mini port on the controller (FALSE).
  // - is any mode set? ModeNotSet: TRUE from creation until the first SetMode that
  //   succeeds; a failed switch leaves it as it was. While it is TRUE a Mode record
  //   holds ModeNumberNone; once it is FALSE, Mode.Mode (with Mode.Info) names the mode
  //   set, an entry of the table.
  // - are the per-mode buffers that mode's? ModeBuffersStale: TRUE from the moment
  //   SetMode releases the previous mode's buffers until a SetMode succeeds. Our own
  //   state, as nothing else can say it: a failed switch leaves Mode.Mode, Mode.Info and
  //   ModeNotSet as they were, while the buffers present (kept for the next SetMode or
  //   the teardown to release) are sized for the mode that failed. Drawing through them
  //   with Mode.Mode's layout would run past them.
  // Once a mode is set and its buffers are not stale, every buffer that mode draws
  // through is present: the Blt functions test nothing more.
  BOOLEAN GraphicsReady;
  BOOLEAN ModeNotSet;
  BOOLEAN ModeBuffersStale;

  VideoModeEntry *ModeTable;
  // Per-mode buffers, allocated by SetMode for the mode it sets: the scan line for
  // either kind of mode (BytesPerScanLine + ScanLineSlack bytes), the frame-buffer shadow
  // for a VBE mode, the planar shadow for the planar mode.
  UINT8 *ScanLineBuffer;
  UINT8 *FrameBufferShadow;
  UINT8 *PlanarShadow;
  // The page below 1 MiB (LowMemoryBlock) and the blocks in it that the VBE requests
  // answer in; all null while no page is held.
  UINTN LowPageCount;
  EFI_PHYSICAL_ADDRESS LowMemory;
  VOID *VbeInfo;
  VOID *VbeModeInfo;
  VOID *VbeEdid;
  VOID *VbeCrtcInfo;
  EFI_DEVICE_PATH_PROTOCOL *ChildDevicePath;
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

// Mode.Mode before the first SetMode: a number no entry has, so that the first SetMode
// never takes its same-mode exit. Whether a mode is set is ModeNotSet's to say.
constexpr UINT32 ModeNumberNone = 0xFFFF;

// ---- The functions that work on the record, by the file that defines them ---------

// VideoDeviceTeardown.cpp, as the three below: the record's teardown, releasing whatever is present.
void FreeVideoDevice(VideoDevice *Device);
// The mode table and the Mode record with its Info, whichever are
// present.
void ReleaseModeTable(VideoDevice *Device);
// The page below 1 MiB, if present, and the pointers into it cleared.
void ReleaseLowMemory(VideoDevice *Device);
// Both EDID copies, if present; both protocols then describe no EDID.
void ReleaseEdid(VideoDevice *Device);

// GraphicsMode.cpp: the per-mode buffers that SetMode allocates.
void ReleaseModeBuffers(VideoDevice *Device);
// GraphicsMode.cpp: the Mode record with its Info, both zeroed, for a table of Count
// modes and no mode set yet. On failure whatever it allocated is left in
// GraphicsOutput.Mode for ReleaseModeTable.
EFI_STATUS CreateModeRecord(VideoDevice *Device, UINT32 Count);
// GraphicsMode.cpp: QueryMode and SetMode of the graphics output protocol. They serve
// both kinds of mode table, the VBE modes and the planar mode: the entry's
// VbeModeNumber picks the INT 10h request.
EFI_STATUS EFIAPI GraphicsQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                    UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
EFI_STATUS EFIAPI GraphicsSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);

// The mode table builders: on failure the record references no mode table and no Mode
// record. VbeDiscovery.cpp: the VBE linear modes that suit the monitor.
EFI_STATUS DiscoverVbeModes(VideoDevice *Device);
// VgaFallbackMode.cpp: the one planar mode of a VGA-compatible adapter.
EFI_STATUS SetupVgaFallbackMode(VideoDevice *Device);

// LinearBlt.cpp: Blt of a VBE mode, through the frame-buffer shadow.
EFI_STATUS EFIAPI LinearBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                            UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                            UINTN Height, UINTN Delta);
// PlanarBlt.cpp: Blt of the planar mode, on the VGA bit planes.
EFI_STATUS EFIAPI PlanarBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                            UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                            UINTN Height, UINTN Delta);

// MiniPort.cpp: the VGA mini port as a controller without graphics publishes it (its
// text modes counted in MaxMode), and its SetMode.
extern const EFI_VGA_MINI_PORT_PROTOCOL VgaMiniPortInstance;
EFI_STATUS EFIAPI MiniPortSetMode(EFI_VGA_MINI_PORT_PROTOCOL *This, UINTN ModeNumber);
