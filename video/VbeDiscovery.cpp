// Mode table of a VBE 2.0+ adapter: the direct-colour linear-frame-buffer modes of the
// BIOS's mode list that suit the monitor (its EDID timings, or three default sizes
// without EDID), with 800x600 set first when offered.
#include "EdidParser.h"
#include "Int10Request.h"

namespace {

#pragma pack(push, 1)
// Size and bit position of one colour field of a direct-colour pixel.
struct VbeColourField {
  UINT8 MaskSize;
  UINT8 FieldPosition;
};
// The four fields in the order the mode information block gives them.
enum VbeColourFieldIndex : UINTN { VbeRedField, VbeGreenField, VbeBlueField, VbeReservedField };
constexpr UINTN VbeColourFieldCount = 4;
using VbeColourFields = VbeColourField[VbeColourFieldCount];

// Controller information returned by VBE function 00h.
struct VbeInfoBlock {
  UINT8 VbeSignature[4];
  UINT16 VbeVersion;  // BCD
  UINT32 OemStringPtr;
  UINT32 Capabilities;
  UINT16 VideoModeOffset;
  UINT16 VideoModeSegment;
  UINT16 TotalMemory;  // 64 KiB blocks
  UINT16 OemSoftwareRev;
  UINT32 OemVendorNamePtr;
  UINT32 OemProductNamePtr;
  UINT32 OemProductRevPtr;
  UINT8 Reserved[222];
  UINT8 OemData[256];
};

// Mode information returned by VBE function 01h.
struct VbeModeInfoBlock {
  UINT16 ModeAttributes;
  UINT8 WinAAttributes;
  UINT8 WinBAttributes;
  UINT16 WinGranularity;
  UINT16 WinSize;
  UINT16 WinASegment;
  UINT16 WinBSegment;
  UINT32 WinFuncPtr;
  UINT16 BytesPerScanLine;
  UINT16 XResolution;
  UINT16 YResolution;
  UINT8 XCharSize;
  UINT8 YCharSize;
  UINT8 NumberOfPlanes;
  UINT8 BitsPerPixel;
  UINT8 NumberOfBanks;
  UINT8 MemoryModel;
  UINT8 BankSize;
  UINT8 NumberOfImagePages;
  UINT8 Reserved0;
  VbeColourFields Colours;  // banked modes, and every mode below VBE 3.0
  UINT8 DirectColorModeInfo;
  UINT32 PhysBasePtr;
  UINT32 Reserved1;
  UINT16 Reserved2;
  UINT16 LinBytesPerScanLine;
  UINT8 BnkNumberOfImagePages;
  UINT8 LinNumberOfImagePages;
  VbeColourFields LinColours;  // linear modes, VBE 3.0 and above
  UINT32 MaxPixelClock;
  UINT8 Reserved3[190];
};
#pragma pack(pop)

static_assert(sizeof(VbeInfoBlock) == LowMemoryBlock::VbeInfoSize);
static_assert(offsetof(VbeInfoBlock, VbeVersion) == 4);
static_assert(offsetof(VbeInfoBlock, VideoModeOffset) == 14);
static_assert(offsetof(VbeInfoBlock, VideoModeSegment) == 16);
static_assert(offsetof(VbeInfoBlock, TotalMemory) == 18);
static_assert(sizeof(VbeModeInfoBlock) == LowMemoryBlock::VbeModeInfoSize);
static_assert(offsetof(VbeModeInfoBlock, BytesPerScanLine) == 16);
static_assert(offsetof(VbeModeInfoBlock, XResolution) == 18);
static_assert(offsetof(VbeModeInfoBlock, BitsPerPixel) == 25);
static_assert(sizeof(VbeColourFields) == 8);
static_assert(offsetof(VbeModeInfoBlock, Colours) == 31);
static_assert(offsetof(VbeModeInfoBlock, PhysBasePtr) == 40);
static_assert(offsetof(VbeModeInfoBlock, LinBytesPerScanLine) == 50);
static_assert(offsetof(VbeModeInfoBlock, LinColours) == 54);
static_assert(__is_standard_layout(VbeInfoBlock) && __is_standard_layout(VbeModeInfoBlock));

// The controller information of a VBE BIOS starts with this signature.
constexpr UINT8 VbeAnswerSignature[4] = {'V', 'E', 'S', 'A'};
constexpr UINT16 VbeVersion2 = 0x0200;
constexpr UINT16 VbeVersion3 = 0x0300;  // and above: the linear-mode fields apply

constexpr UINT16 ModeListEnd = 0xFFFF;
// Real video BIOSes list well under 256 modes. A pointer onto memory that never holds
// the end marker would otherwise cost one INT 10h call per word up to 1 MiB.
constexpr UINT32 ModeListLimit = 1024;
// The list is read in real-mode memory; a word must end below 1 MiB.
constexpr UINTN RealModeLimit = 0x100000;

// Bits of a mode information block's ModeAttributes.
constexpr UINT16 VbeModeAttributeColour = 1U << 3;
constexpr UINT16 VbeModeAttributeGraphics = 1U << 4;
constexpr UINT16 VbeModeAttributeLinearFrameBuffer = 1U << 7;  // available
constexpr UINT16 RequiredModeAttributes =
    VbeModeAttributeColour | VbeModeAttributeGraphics | VbeModeAttributeLinearFrameBuffer;

constexpr UINT32 AssumedRefreshRate = 60;
constexpr UINT32 VbeMemoryBlockSize = 65536;
// PhysBasePtr is a 32-bit address: a frame buffer ends at 4 GiB at the latest.
constexpr UINT64 FrameBufferLimit = 0x100000000;

struct Resolution {
  UINT32 Horizontal;
  UINT32 Vertical;
};
// Sizes every monitor is taken to show when it names none. Aligned as its elements, not
// on the 16-byte boundary the compiler gives larger arrays.
alignas(Resolution) constexpr Resolution DefaultResolutions[] = {
    {1024, 768}, {800, 600}, {640, 480}};
constexpr Resolution PreferredResolution = {800, 600};

template <typename T>
T *FromAddress(EFI_PHYSICAL_ADDRESS Address) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Address));
}

// (1 << Size) - 1 in eight bits: 8 and more give a full byte.
constexpr UINT8 FieldMask(UINT8 Size) {
  return Size >= 8 ? 0xFF : static_cast<UINT8>((1U << Size) - 1);
}
static_assert(FieldMask(0) == 0x00 && FieldMask(5) == 0x1F && FieldMask(6) == 0x3F &&
              FieldMask(8) == 0xFF && FieldMask(9) == 0xFF);

constexpr UINT32 MaskAt(UINT8 Mask, UINT8 Position) {
  return Position < 32 ? static_cast<UINT32>(Mask) << Position : 0;
}

// The next mode number of the list, or the end marker once the list would run past real-
// mode memory: a list without its marker ends there. Out of line: several callers.
OUT_OF_LINE UINT16 ReadModeNumber(UINTN Address) {
  if (Address >= RealModeLimit || RealModeLimit - Address < sizeof(UINT16)) return ModeListEnd;
  const UINT8 *Word = FromAddress<const UINT8>(Address);
  return static_cast<UINT16>(Word[0] | (Word[1] << 8));
}

// TRUE when the word at Index already stood earlier in the list: the same BIOS mode must
// not become a second graphics mode, nor cost a second request.
bool ListedBefore(UINTN List, UINT32 Index, UINT16 ModeNumber) {
  for (UINT32 Earlier = 0; Earlier < Index; ++Earlier)
    if (ReadModeNumber(List + Earlier * sizeof(UINT16)) == ModeNumber) return true;
  return false;
}

bool KeyListed(const EdidTimingList &List, EdidTimingKey Key) {
  for (UINT32 I = 0; I < List.Count; ++I)
    if (List.Keys[I] == Key) return true;
  return false;
}

bool IsDefaultSize(UINT32 Horizontal, UINT32 Vertical) {
  for (const Resolution &Size : DefaultResolutions)
    if (Horizontal == Size.Horizontal && Vertical == Size.Vertical) return true;
  return false;
}

EFI_STATUS CopyEdid(const VOID *Block, EFI_EDID_PROTOCOL &Edid) {
  EFI_STATUS Status = AllocatePool(EdidBlockSize, Edid.Edid);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(Edid.Edid, Block, EdidBlockSize);
  Edid.SizeOfEdid = EdidBlockSize;
  return EFI_SUCCESS;
}

// One colour field of an entry: where it sits, its right-aligned mask and the mask in
// place.
void FillColourField(const VbeColourField &Field, UINT8 &Position, UINT8 &Mask, UINT32 &InPlace) {
  Position = Field.FieldPosition;
  Mask = FieldMask(Field.MaskSize);
  InPlace = MaskAt(Mask, Position);
}

void FillColourFields(VideoModeEntry &Entry, const VbeColourFields &Fields) {
  FillColourField(Fields[VbeRedField], Entry.RedPosition, Entry.RedMask,
                  Entry.PixelBitMask.RedMask);
  FillColourField(Fields[VbeGreenField], Entry.GreenPosition, Entry.GreenMask,
                  Entry.PixelBitMask.GreenMask);
  FillColourField(Fields[VbeBlueField], Entry.BluePosition, Entry.BlueMask,
                  Entry.PixelBitMask.BlueMask);
  FillColourField(Fields[VbeReservedField], Entry.ReservedPosition, Entry.ReservedMask,
                  Entry.PixelBitMask.ReservedMask);
}

// Out of line: once per accepted mode, out of the mode loop.
OUT_OF_LINE void FillEntry(VideoModeEntry &Entry, UINT16 ModeNumber, const VbeModeInfoBlock &Info,
                           bool LinearFields, UINT16 TotalMemory) {
  Entry.VbeModeNumber = ModeNumber;
  Entry.BytesPerScanLine = LinearFields ? Info.LinBytesPerScanLine : Info.BytesPerScanLine;
  FillColourFields(Entry, LinearFields ? Info.LinColours : Info.Colours);

  // The two 8-bit layouts have formats of their own in 32 bits per pixel only.
  Entry.PixelFormat = PixelBitMask;
  if (Info.BitsPerPixel == 32 && ColourLayoutOf(Entry) == ColourLayout::RedGreenBlue8)
    Entry.PixelFormat = PixelRedGreenBlueReserved8BitPerColor;
  else if (Info.BitsPerPixel == 32 && ColourLayoutOf(Entry) == ColourLayout::BlueGreenRed8)
    Entry.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;

  Entry.FrameBufferBase = Info.PhysBasePtr;
  // The adapter's whole video memory, reported alike for every mode.
  Entry.FrameBufferSize = static_cast<UINT64>(TotalMemory) * VbeMemoryBlockSize;
  Entry.HorizontalResolution = Info.XResolution;
  Entry.VerticalResolution = Info.YResolution;
  Entry.RefreshRate = AssumedRefreshRate;
  Entry.BitsPerPixel = Info.BitsPerPixel;
}

// Appends one entry, growing the table by a new array; the old one is released only
// once its entries are copied, so a failure leaves the table as it was.
EFI_STATUS AppendEntry(VideoDevice *Device, UINT32 Count, VideoModeEntry *&Entry) {
  VideoModeEntry *Table = nullptr;
  EFI_STATUS Status = AllocatePool((static_cast<UINTN>(Count) + 1) * sizeof(VideoModeEntry), Table);
  if (EFI_ERROR(Status)) return Status;
  if (Device->ModeTable != nullptr) {
    CopyMem(Table, Device->ModeTable, Count * sizeof(VideoModeEntry));
    FreePoolIfAny(Device->ModeTable);
  }
  Device->ModeTable = Table;
  Entry = &Table[Count];
  return EFI_SUCCESS;
}

// Tests of a mode's information that do not depend on the monitor.
bool UsableLinearMode(const VbeModeInfoBlock &Info, bool LinearFields, UINT16 TotalMemory) {
  if ((Info.ModeAttributes & RequiredModeAttributes) != RequiredModeAttributes) return false;
  if (Info.BitsPerPixel != 24 && Info.BitsPerPixel != 32) return false;
  if (Info.PhysBasePtr == 0) return false;
  // A scan line shorter than a row of pixels would make rows overlap, and drawing the
  // last row would run past the frame buffer and its shadow.
  const UINT32 ScanLine = LinearFields ? Info.LinBytesPerScanLine : Info.BytesPerScanLine;
  if (ScanLine < static_cast<UINT32>(Info.XResolution) * (Info.BitsPerPixel / 8)) return false;
  // The shadow copy and every Blt row reach the whole frame: it must lie within the
  // adapter's memory and below 4 GiB, or they would run into whatever lies behind.
  const UINT64 FrameBytes = static_cast<UINT64>(ScanLine) * Info.YResolution;
  if (FrameBytes > static_cast<UINT64>(TotalMemory) * VbeMemoryBlockSize) return false;
  return Info.PhysBasePtr + FrameBytes <= FrameBufferLimit;
}

// The graphics output of a VBE mode table; Mode comes with the table.
constexpr EFI_GRAPHICS_OUTPUT_PROTOCOL LinearGraphicsOutput = {
    .QueryMode = GraphicsQueryMode, .SetMode = GraphicsSetMode, .Blt = LinearBlt, .Mode = nullptr};

// Undoes what discovery built of the table and the Mode record; the page below 1 MiB and
// the EDID copies stay with the record until its teardown.
EFI_STATUS DiscoveryFailed(VideoDevice *Device, EFI_STATUS Status) {
  ReleaseModeTable(Device);
  return Status;
}

// The page below 1 MiB that the VBE requests answer in, and the device's pointers to its
// blocks.
EFI_STATUS AllocateLowMemory(VideoDevice *Device) {
  Device->LowPageCount = LowMemoryBlock::Pages;
  EFI_PHYSICAL_ADDRESS Low = LowMemoryBlock::HighestAddress;
  EFI_STATUS Status = BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData,
                                                    LowMemoryBlock::Pages, &Low);
  if (EFI_ERROR(Status)) return Status;
  Device->LowMemory = Low;
  Device->VbeInfo = FromAddress<VOID>(Low + LowMemoryBlock::VbeInfoOffset);
  Device->VbeModeInfo = FromAddress<VOID>(Low + LowMemoryBlock::VbeModeInfoOffset);
  Device->VbeEdid = FromAddress<VOID>(Low + LowMemoryBlock::VbeEdidOffset);
  Device->VbeCrtcInfo = FromAddress<VOID>(Low + LowMemoryBlock::VbeCrtcInfoOffset);
  return EFI_SUCCESS;
}

// What the controller information tells the mode walk.
struct VbeController {
  UINTN ModeList;       // real-mode address of the BIOS's mode list, read in place
  UINT16 TotalMemory;   // 64 KiB blocks
  bool LinearFields;    // VBE 3.0 and above: the linear-mode fields apply
};

// The controller information of a BIOS of VBE 2.0 or later; FALSE for any other answer.
bool ReadController(VideoDevice *Device, VbeController *Controller) {
  if (!VbeGetControllerInfo(Device)) return false;
  const auto *Info = static_cast<const VbeInfoBlock *>(Device->VbeInfo);
  if (CompareBytes(Info->VbeSignature, VbeAnswerSignature, sizeof(VbeAnswerSignature)) != 0 ||
      Info->VbeVersion < VbeVersion2)
    return false;
  *Controller = {static_cast<UINTN>(Info->VideoModeSegment) * 16 + Info->VideoModeOffset,
                 Info->TotalMemory, Info->VbeVersion >= VbeVersion3};
  return true;
}

// The monitor's timings, when its EDID could be read and was accepted.
struct MonitorTimings {
  EdidTimingList List;
  bool Known;
};

// EDID through VBE/DDC; an accepted block is copied for both EDID protocols. An
// unreadable or rejected block only means the default sizes decide.
EFI_STATUS ReadMonitorTimings(VideoDevice *Device, MonitorTimings *Monitor) {
  Monitor->Known = false;
  if (!VbeReadEdid(Device) ||
      !ParseReadEdid(static_cast<const UINT8 *>(Device->VbeEdid), &Monitor->List))
    return EFI_SUCCESS;
  Monitor->Known = true;
  EFI_STATUS Status = CopyEdid(Device->VbeEdid, Device->EdidDiscovered);
  if (EFI_ERROR(Status)) return Status;
  return CopyEdid(Device->VbeEdid, Device->EdidActive);
}

// The monitor's timings decide, or without them the default sizes.
bool SuitsMonitor(const MonitorTimings &Monitor, const VbeModeInfoBlock &Info) {
  if (Monitor.Known)
    return KeyListed(Monitor.List,
                     MakeEdidTimingKey(Info.XResolution, Info.YResolution, AssumedRefreshRate));
  return IsDefaultSize(Info.XResolution, Info.YResolution);
}

// The modes the table holds, and the one to set first.
struct CollectedModes {
  UINT32 Count;
  UINT32 Preferred;  // the last 800x600 mode accepted, else the first mode
};

// Walks the BIOS's mode list and appends each usable linear mode that suits the monitor
// to the mode table, in list order; EFI_DEVICE_ERROR when none does.
EFI_STATUS CollectModes(VideoDevice *Device, const VbeController &Controller,
                        const MonitorTimings &Monitor, CollectedModes *Modes) {
  const UINTN List = Controller.ModeList;
  if (ReadModeNumber(List) == ModeListEnd) return EFI_DEVICE_ERROR;

  const auto *ModeInfo = static_cast<const VbeModeInfoBlock *>(Device->VbeModeInfo);
  *Modes = {0, 0};
  for (UINT32 Index = 0; Index < ModeListLimit; ++Index) {
    const UINT16 ModeNumber = ReadModeNumber(List + Index * sizeof(UINT16));
    if (ModeNumber == ModeListEnd) break;
    // Numbers below 0x100 are VGA BIOS modes: no VBE mode information to ask for.
    if (!IsVbeModeNumber(ModeNumber)) continue;
    if (ListedBefore(List, Index, ModeNumber)) continue;

    if (!VbeGetModeInfo(Device, ModeNumber)) continue;
    if (!UsableLinearMode(*ModeInfo, Controller.LinearFields, Controller.TotalMemory)) continue;
    if (!SuitsMonitor(Monitor, *ModeInfo)) continue;
    // With several 800x600 modes the last one accepted is preferred.
    if (ModeInfo->XResolution == PreferredResolution.Horizontal &&
        ModeInfo->YResolution == PreferredResolution.Vertical)
      Modes->Preferred = Modes->Count;

    VideoModeEntry *Entry = nullptr;
    EFI_STATUS Status = AppendEntry(Device, Modes->Count, Entry);
    if (EFI_ERROR(Status)) return Status;
    FillEntry(*Entry, ModeNumber, *ModeInfo, Controller.LinearFields, Controller.TotalMemory);
    ++Modes->Count;
  }
  return Modes->Count == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The preferred mode first, then every mode in table order (the preferred one is tried
// again in its place); the last failure's status when none can be set.
EFI_STATUS SetFirstMode(VideoDevice *Device, const CollectedModes &Modes) {
  EFI_STATUS Status = GraphicsSetMode(&Device->GraphicsOutput, Modes.Preferred);
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;
  for (UINT32 Index = 0; Index < Modes.Count; ++Index) {
    Status = GraphicsSetMode(&Device->GraphicsOutput, Index);
    if (!EFI_ERROR(Status)) return EFI_SUCCESS;
  }
  return Status;
}

}  // namespace

// Out of line: a large function with one caller (the binding's Start).
OUT_OF_LINE EFI_STATUS DiscoverVbeModes(VideoDevice *Device) {
  EFI_STATUS Status = AllocateLowMemory(Device);
  if (EFI_ERROR(Status)) return Status;
  Device->GraphicsOutput = LinearGraphicsOutput;

  VbeController Controller;
  if (!ReadController(Device, &Controller)) return EFI_DEVICE_ERROR;

  MonitorTimings Monitor;
  Status = ReadMonitorTimings(Device, &Monitor);
  if (EFI_ERROR(Status)) return DiscoveryFailed(Device, Status);

  CollectedModes Modes;
  Status = CollectModes(Device, Controller, Monitor, &Modes);
  if (EFI_ERROR(Status)) return DiscoveryFailed(Device, Status);

  Status = CreateModeRecord(Device, Modes.Count);
  if (EFI_ERROR(Status)) return DiscoveryFailed(Device, Status);

  Status = SetFirstMode(Device, Modes);
  if (EFI_ERROR(Status)) return DiscoveryFailed(Device, Status);
  return EFI_SUCCESS;
}
