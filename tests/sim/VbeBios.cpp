/*
 * Emulates VESA BIOS Extension functions 4F00, 4F01, 4F02 and 4F15 for tests, on top of a
 * VideoBios handler table. Each handler takes its buffer from ES:DI, writes little-endian VBE
 * structures into low memory, sets AX to Success or Failure and appends the call to a log. Modes
 * come from VbeModeSpec entries. A single frame buffer below 4 GiB is allocated on first use and
 * shared by every mode. Test switches change the answers: refusal sets, a placed or repeating mode
 * list, and a hook that runs after each mode switch.
 */
#include "VbeBios.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sim {

namespace {

// VbeInfoBlock offsets (VBE 2.0/3.0).
constexpr UINTN InfoSignature = 0;
constexpr UINTN InfoVersion = 4;
constexpr UINTN InfoOemStringPtr = 6;
constexpr UINTN InfoCapabilities = 10;
constexpr UINTN InfoVideoModePtr = 14;
constexpr UINTN InfoTotalMemory = 18;
constexpr UINTN InfoOemSoftwareRev = 20;
constexpr UINTN InfoOemVendorNamePtr = 22;
constexpr UINTN InfoOemProductNamePtr = 26;
constexpr UINTN InfoOemProductRevPtr = 30;
constexpr UINTN InfoReserved = 34;  // 222 bytes
constexpr UINTN InfoReservedSize = 222;
constexpr UINTN InfoOemData = 256;  // 256 bytes, VBE 2.0 block only
constexpr UINTN InfoBlockSize1x = 256;
constexpr UINTN InfoBlockSize2 = 512;

// ModeInfoBlock offsets.
constexpr UINTN ModeAttributesAt = 0;
constexpr UINTN WinAAttributesAt = 2;
constexpr UINTN WinGranularityAt = 4;
constexpr UINTN WinSizeAt = 6;
constexpr UINTN WinASegmentAt = 8;
constexpr UINTN BytesPerScanLineAt = 16;
constexpr UINTN XResolutionAt = 18;
constexpr UINTN YResolutionAt = 20;
constexpr UINTN XCharSizeAt = 22;
constexpr UINTN YCharSizeAt = 23;
constexpr UINTN NumberOfPlanesAt = 24;
constexpr UINTN BitsPerPixelAt = 25;
constexpr UINTN NumberOfBanksAt = 26;
constexpr UINTN MemoryModelAt = 27;
constexpr UINTN ReservedOneAt = 30;
constexpr UINTN BankedColourAt = 31;  // 8 bytes: size/position of R, G, B, reserved
constexpr UINTN DirectColorModeInfoAt = 39;
constexpr UINTN PhysBasePtrAt = 40;
constexpr UINTN LinBytesPerScanLineAt = 50;
constexpr UINTN LinColourAt = 54;  // 8 bytes
constexpr UINTN ModeInfoBlockSize = 256;

constexpr UINTN CrtcInfoBlockSize = 59;
constexpr UINTN EdidSize = 128;

constexpr UINT16 SetModeNumberMask = 0x01FF;  // D0-D8
constexpr UINT16 SetModeLinear = 0x4000;      // D14
constexpr UINT16 SetModeKeepMemory = 0x8000;  // D15
constexpr UINT16 LinearAvailableAttribute = 0x0080;

constexpr UINT8 MemoryModelPackedPixel = 4;
constexpr UINT8 MemoryModelDirectColour = 6;

const char OemString[] = "SIM VBE ADAPTER";

// Little-endian stores, in the byte order of VBE blocks: Put16 of 0x1234 writes 0x34, then 0x12.
void Put16(UINT8 *Block, UINTN At, UINT16 Value) {
  Block[At] = static_cast<UINT8>(Value);
  Block[At + 1] = static_cast<UINT8>(Value >> 8);
}
void Put32(UINT8 *Block, UINTN At, UINT32 Value) {
  for (int I = 0; I < 4; ++I) Block[At + I] = static_cast<UINT8>(Value >> (8 * I));
}
// Writes four mask-size/position byte pairs (red, green, blue, reserved), 8 bytes in all.
void PutLayout(UINT8 *Block, UINTN At, const VbeColourLayout &L) {
  const VbeColourField Fields[] = {L.Red, L.Green, L.Blue, L.Reserved};
  for (const VbeColourField &F : Fields) {
    Block[At++] = F.MaskSize;
    Block[At++] = F.FieldPosition;
  }
}

// The real-mode ES:DI address that every function reads or writes.
EFI_PHYSICAL_ADDRESS BufferAddress(const EFI_IA32_REGISTER_SET &Regs) {
  return LowMemory::SegmentOffset(Regs.X.ES, Regs.X.DI);
}

// Bit depths without a layout here return nothing; modes at those depths are then reported with
// the packed-pixel memory model.
std::optional<VbeColourLayout> DefaultLayout(UINT8 BitsPerPixel) {
  switch (BitsPerPixel) {
    case 32: return VbeLayoutXRGB8888;
    case 24: return VbeLayoutRGB888;
    case 16: return VbeLayoutRGB565;
    case 15: return VbeColourLayout{{5, 10}, {5, 5}, {5, 0}, {1, 15}};
    default: return std::nullopt;
  }
}

}  // namespace

// At 8 bits per pixel, Banked stays empty, so ModeInfo reports packed pixel and no colour fields.
VbeModeSpec DirectColourMode(UINT16 Number, UINT16 X, UINT16 Y, UINT8 BitsPerPixel) {
  VbeModeSpec Mode;
  Mode.Number = Number;
  Mode.XResolution = X;
  Mode.YResolution = Y;
  Mode.BitsPerPixel = BitsPerPixel;
  Mode.Banked = DefaultLayout(BitsPerPixel);
  return Mode;
}

// Each handler captures this, so the destructor clears all four before the model goes away.
VbeBios::VbeBios(VideoBios &B) : Bios(B) {
  Bios.SetHandler(0x4F00, [this](EFI_IA32_REGISTER_SET &R) { ControllerInfo(R); });
  Bios.SetHandler(0x4F01, [this](EFI_IA32_REGISTER_SET &R) { ModeInfo(R); });
  Bios.SetHandler(0x4F02, [this](EFI_IA32_REGISTER_SET &R) { SetMode(R); });
  Bios.SetHandler(0x4F15, [this](EFI_IA32_REGISTER_SET &R) { Ddc(R); });
}

VbeBios::~VbeBios() {
  for (UINT16 F : {0x4F00, 0x4F01, 0x4F02, 0x4F15}) Bios.ClearHandler(F);
}

// A ModeList override is returned exactly as set, terminator or not. Otherwise modes 0x101 and
// 0x112 give {0x101, 0x112, 0xFFFF}.
std::vector<UINT16> VbeBios::ReportedList() const {
  if (ModeList) return *ModeList;
  std::vector<UINT16> List;
  for (const VbeModeSpec &M : Modes) List.push_back(M.Number);
  List.push_back(0xFFFF);
  return List;
}

const VbeModeSpec *VbeBios::FindMode(UINT16 Number) const {
  for (const VbeModeSpec &M : Modes)
    if (M.Number == Number) return &M;
  return nullptr;
}

// Sized once, on first use, to the largest backed mode's FrameBytes with a 4096-byte floor, so it
// reflects the modes present at that moment.
void VbeBios::EnsureFrameBuffer() {
  if (Memory) return;
  UINTN Size = 4096;
  for (const VbeModeSpec &M : Modes)
    if (Backed(M) && M.FrameBytes() > Size) Size = M.FrameBytes();
  Memory = std::make_unique<Below4GiBBuffer>(Size);
}

UINT8 *VbeBios::FrameBuffer() {
  EnsureFrameBuffer();
  return Memory->Data();
}
UINT32 VbeBios::FrameBufferAddress() {
  EnsureFrameBuffer();
  return Memory->Address();
}
UINTN VbeBios::FrameBufferSize() {
  EnsureFrameBuffer();
  return Memory->Size();
}

// Writes the list now and again on every ControllerInfo, so later changes to the modes reach
// memory when the controller info is next read.
void VbeBios::PlaceModeListAt(UINT16 Segment, UINT16 Offset) {
  ModeListAt.emplace(Segment, Offset);
  WriteFixedList();
}

void VbeBios::WriteFixedList() const {
  // Word by word: a list that runs to the end of real-mode memory stops where memory
  // does (the rest of an unterminated list simply is not there).
  const EFI_PHYSICAL_ADDRESS Start = LowMemory::SegmentOffset(ModeListAt->first, ModeListAt->second);
  const std::vector<UINT16> List = ReportedList();
  std::vector<UINT8> Bytes;
  // With RepeatModeList the index wraps to 0 after the last word, so the list repeats until memory
  // ends. Without it, writing stops after the last word or at the end of memory, whichever comes
  // first.
  for (size_t I = 0; I < List.size() && LowMemory::Contains(Start + Bytes.size(), 2);) {
    Bytes.push_back(static_cast<UINT8>(List[I]));
    Bytes.push_back(static_cast<UINT8>(List[I] >> 8));
    if (++I == List.size() && RepeatModeList) I = 0;
  }
  if (!Bytes.empty()) LowMemory::Write(Start, Bytes.data(), Bytes.size());
}

void VbeBios::ControllerInfo(EFI_IA32_REGISTER_SET &Regs) {
  const EFI_PHYSICAL_ADDRESS Address = BufferAddress(Regs);
  // "VBE2" on the way in asks for the 512-byte block with the OEM data area.
  const bool Vbe2Block = LowMemory::Contains(Address, InfoBlockSize2) &&
                         std::memcmp(LowMemory::Pointer(Address, 4), "VBE2", 4) == 0;
  // Logged before any refusal, so a refused call still shows its buffer address and which block
  // size it asked for.
  ControllerInfoLog.push_back({Regs.X.ES, Regs.X.DI, Vbe2Block});
  // Only a 256-byte block outside memory fails here. A VBE2 request whose 512 bytes do not fit
  // falls back to the 256-byte block.
  if (RefuseControllerInfo || !LowMemory::Contains(Address, InfoBlockSize1x)) {
    Regs.X.AX = Failure;
    return;
  }
  const UINTN Size = Vbe2Block ? InfoBlockSize2 : InfoBlockSize1x;
  UINT8 *Block = LowMemory::Pointer(Address, Size);
  std::memset(Block, 0, Size);

  std::memcpy(Block + InfoSignature, Signature.data(), 4);
  Put16(Block, InfoVersion, Version);
  Put32(Block, InfoCapabilities, 0);
  Put16(Block, InfoTotalMemory, TotalMemory);
  if (Vbe2Block) {
    // OEM strings live in the caller's own block, as VBE 2.0 allows.
    const UINT32 OemFar = (static_cast<UINT32>(Regs.X.ES) << 16) | static_cast<UINT16>(Regs.X.DI + InfoOemData);
    std::memcpy(Block + InfoOemData, OemString, sizeof(OemString));
    Put32(Block, InfoOemStringPtr, OemFar);
    Put16(Block, InfoOemSoftwareRev, 0x0100);
    Put32(Block, InfoOemVendorNamePtr, OemFar);
    Put32(Block, InfoOemProductNamePtr, OemFar);
    Put32(Block, InfoOemProductRevPtr, OemFar);
  }

  const std::vector<UINT16> List = ReportedList();
  UINT16 ListSegment, ListOffset;
  // A placed list is rewritten where it was placed. Otherwise the list goes into the 222-byte
  // reserved area, which holds at most 111 words, for example 110 modes plus the terminator.
  if (ModeListAt) {
    ListSegment = ModeListAt->first;
    ListOffset = ModeListAt->second;
    WriteFixedList();
  } else {
    if (List.size() * 2 > InfoReservedSize) {
      ADD_FAILURE() << "VBE model: a list of " << List.size()
                    << " words does not fit the info block; place it with PlaceModeListAt";
      Regs.X.AX = Failure;
      return;
    }
    for (size_t I = 0; I < List.size(); ++I) Put16(Block, InfoReserved + 2 * I, List[I]);
    ListSegment = Regs.X.ES;
    ListOffset = static_cast<UINT16>(Regs.X.DI + InfoReserved);
  }
  // The far pointer is stored offset first, then segment.
  Put16(Block, InfoVideoModePtr, ListOffset);
  Put16(Block, InfoVideoModePtr + 2, ListSegment);
  Regs.X.AX = Success;
}

void VbeBios::ModeInfo(EFI_IA32_REGISTER_SET &Regs) {
  const UINT16 Number = Regs.X.CX;
  ModeInfoLog.push_back(Number);
  const VbeModeSpec *Mode = FindMode(Number);
  const EFI_PHYSICAL_ADDRESS Address = BufferAddress(Regs);
  // The number is logged before the checks. An unknown, refused or unbacked mode, or a block
  // outside memory, fails.
  if (Mode == nullptr || RefuseModeInfo.count(Number) != 0 || !Backed(*Mode) ||
      !LowMemory::Contains(Address, ModeInfoBlockSize)) {
    Regs.X.AX = Failure;
    return;
  }
  UINT8 *Block = LowMemory::Pointer(Address, ModeInfoBlockSize);
  std::memset(Block, 0, ModeInfoBlockSize);
  Put16(Block, ModeAttributesAt, Mode->ModeAttributes);
  Block[WinAAttributesAt] = 0x07;  // window exists, readable, writable
  // The window fields are fixed for every mode, regardless of its resolution or depth.
  Put16(Block, WinGranularityAt, 64);
  Put16(Block, WinSizeAt, 64);
  Put16(Block, WinASegmentAt, 0xA000);
  Put16(Block, BytesPerScanLineAt, Mode->BankedScanLine());
  Put16(Block, XResolutionAt, Mode->XResolution);
  Put16(Block, YResolutionAt, Mode->YResolution);
  Block[XCharSizeAt] = 8;
  Block[YCharSizeAt] = 16;
  Block[NumberOfPlanesAt] = 1;
  Block[BitsPerPixelAt] = Mode->BitsPerPixel;
  Block[NumberOfBanksAt] = 1;
  Block[MemoryModelAt] = Mode->Banked ? MemoryModelDirectColour : MemoryModelPackedPixel;
  Block[ReservedOneAt] = 1;
  if (Mode->Banked) {
    PutLayout(Block, BankedColourAt, *Mode->Banked);
    // 0x02 is set only when the layout has reserved bits: 1 bit for the 15-bit layout, none for
    // RGB565.
    Block[DirectColorModeInfoAt] = Mode->Banked->Reserved.MaskSize != 0 ? 0x02 : 0x00;
  }
  // A spec without PhysBasePtr reports the shared frame buffer, which allocates it if needed.
  Put32(Block, PhysBasePtrAt, Mode->PhysBasePtr ? *Mode->PhysBasePtr : FrameBufferAddress());
  // The linear-mode fields exist from VBE 3.0 on; an older BIOS leaves them reserved (0).
  if (Version >= 0x0300) {
    Put16(Block, LinBytesPerScanLineAt, Mode->LinearScanLine());
    // The linear layout falls back to the banked one; with neither, the colour fields stay zero.
    if (const auto &Layout = Mode->Linear ? Mode->Linear : Mode->Banked) PutLayout(Block, LinColourAt, *Layout);
  }
  Regs.X.AX = Success;
}

void VbeBios::SetMode(EFI_IA32_REGISTER_SET &Regs) {
  const UINT16 Bx = Regs.X.BX;
  const EFI_PHYSICAL_ADDRESS Address = BufferAddress(Regs);
  // The 59 bytes at ES:DI are copied whenever they lie in memory, whatever BX asks for.
  SetModeCall Call{Bx, Regs.X.ES, Regs.X.DI, {}, false};
  if (LowMemory::Contains(Address, CrtcInfoBlockSize)) {
    const UINT8 *Crtc = LowMemory::Pointer(Address, CrtcInfoBlockSize);
    Call.Crtc.assign(Crtc, Crtc + CrtcInfoBlockSize);
  }

  // BX 0xC112 selects mode 0x112, linear, with memory kept.
  const UINT16 Number = Bx & SetModeNumberMask;
  const VbeModeSpec *Mode = FindMode(Number);
  const bool Linear = (Bx & SetModeLinear) != 0;
  // Evaluated on every call, so a one-shot refusal is used up by the next set of that number, even
  // when another check also fails.
  const bool RefusedOnce = RefuseSetModeOnce.erase(Number) != 0;
  if (Mode == nullptr || RefusedOnce || RefuseSetMode.count(Number) != 0 || !Backed(*Mode) ||
      (Linear && (Mode->ModeAttributes & LinearAvailableAttribute) == 0)) {
    SetModeLog.push_back(Call);
    Regs.X.AX = Failure;
    return;
  }
  // Current changes only on success. Unless D15 is set, the mode's FrameBytes are zeroed before
  // AfterSwitch gets the buffer.
  Current = Number;
  if ((Bx & SetModeKeepMemory) == 0) std::memset(FrameBuffer(), 0, Mode->FrameBytes());
  if (AfterSwitch) AfterSwitch(FrameBuffer(), *Mode);
  Call.Succeeded = true;
  SetModeLog.push_back(Call);
  Regs.X.AX = Success;
}

void VbeBios::Ddc(EFI_IA32_REGISTER_SET &Regs) {
  DdcLog.push_back({Regs.X.BX, Regs.X.CX, Regs.X.DX, Regs.X.ES, Regs.X.DI});
  switch (Regs.H.BL) {
    case 0x00:  // report capabilities: DDC2, one second per block
      Regs.X.AX = Success;
      Regs.X.BX = 0x0102;
      return;
    case 0x01: {  // read EDID: controller unit CX, block DX
      const EFI_PHYSICAL_ADDRESS Address = BufferAddress(Regs);
      // Reports success and leaves the caller's buffer as it was.
      if (DdcSucceedsWithoutWriting) {
        Regs.X.AX = Success;
        return;
      }
      // Only controller 0, block 0 and a full 128-byte buffer inside memory receive the EDID.
      if (!Edid || Regs.X.CX != 0 || Regs.X.DX != 0 || !LowMemory::Contains(Address, EdidSize)) {
        Regs.X.AX = Failure;
        return;
      }
      std::memcpy(LowMemory::Pointer(Address, EdidSize), Edid->data(), EdidSize);
      Regs.X.AX = Success;
      return;
    }
    default:
      Regs.X.AX = Failure;
      return;
  }
}

}  // namespace sim
