/*
 * Implements the planar VGA model. Attach claims the window and the register ports; after that,
 * bus accesses arrive through MemoryRead/MemoryWrite and PortRead/PortWrite and are split into
 * single bytes. Port bytes either select an index or store into the graphics or sequencer register
 * file. Memory bytes are decoded against the Miscellaneous memory map, and each decoded read loads
 * the four latches that later writes combine with. The mode-set helpers load register tables, and
 * the inspection side turns plane bits into colour indices, RGB and PPM files, while counters and
 * the graphics log record bus activity until ResetCounters.
 */
#include "VgaPlanes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "Platform.h"
#include "VideoBios.h"

namespace sim {

namespace {

constexpr UINT8 AllPlanes = 0x0F;

// Planes 0 and 1: characters and attributes in the text modes.
constexpr UINT8 TextPlanes = 0x03;

// Graphics Mode register fields.
constexpr UINT8 WriteModeField = 0x03;
constexpr UINT8 ReadModeBit = 0x08;
constexpr UINT8 OddEvenBit = 0x10;
// Miscellaneous register: bit 0 graphics (1) or alphanumeric (0), bit 1 chain odd/even,
// memory map select in bits 3-2.
constexpr UINT8 MemoryMapShift = 2;
constexpr UINT8 MemoryMapA0000_128K = 0;
constexpr UINT8 MemoryMapA0000_64K = 1;
constexpr UINT8 MemoryMapB8000_32K = 3;
constexpr UINT8 GraphicsModeBit = 0x01;
constexpr UINT8 ChainOddEvenBit = 0x02;

// Data Rotate register: rotate count in bits 2-0, logical function in bits 4-3.
enum LogicalFunction : UINT8 { Replace = 0, And = 1, Or = 2, Xor = 3 };

// Rotates right by Count modulo 8, as the Data Rotate register does: 0x81 rotated by 1 gives 0x40
// | 0x80 = 0xC0.
UINT8 RotateRight(UINT8 Value, unsigned Count) {
  Count &= 7;
  if (Count == 0) return Value;
  return static_cast<UINT8>((Value >> Count) | (Value << (8 - Count)));
}

// Spreads one bit over all eight pixels of a byte; set/reset, write mode 2 and the colour compare
// use it this way.
UINT8 Expand(bool Bit) { return Bit ? 0xFF : 0x00; }

}  // namespace

// Registers and latches start at zero from their member initialisers, so the map mask is 0 and no
// plane stores a write until it is set.
VgaPlanes::VgaPlanes() {
  for (auto &Plane : Planes) Plane.assign(PlaneSize, 0);
}

// Claims exist only if Attach ran; the platform must still be alive here for the releases to reach
// its buses.
VgaPlanes::~VgaPlanes() {
  if (AttachedTo != nullptr) {
    AttachedTo->Memory().Release(this);
    AttachedTo->Ports().Release(this);
  }
}

// Each port claim spans an index port and its data port, so both bytes of a 16-bit OUT to an index
// port land in this device.
void VgaPlanes::Attach(Platform &Owner) {
  Owner.Memory().Claim(WindowBase, WindowSize, static_cast<MemoryDevice *>(this));
  Owner.Ports().Claim(SequencerIndexPort, SequencerDataPort, static_cast<PortDevice *>(this));
  Owner.Ports().Claim(GraphicsIndexPort, GraphicsDataPort, static_cast<PortDevice *>(this));
  AttachedTo = &Owner;
}

// Both handlers ignore the registers; either one counts as a mode set and records mode 12h.
void VgaPlanes::AnswerModeSet(VideoBios &Bios) {
  // AL bit 7 asks the BIOS to keep display memory as it is.
  Bios.SetAxHandler(0x0000 | Mode12, [this](EFI_IA32_REGISTER_SET &) { SetMode12(true); });
  Bios.SetAxHandler(0x0080 | Mode12, [this](EFI_IA32_REGISTER_SET &) { SetMode12(false); });
}

void VgaPlanes::SetMode12(bool ClearMemory) {
  // In register order: set/reset, enable set/reset, compare, rotate, read map and graphics mode
  // all 0; Miscellaneous (1 << 2) | 1 = 0x05; colour don't care 0x0F, so read mode 1 compares all
  // four planes; bit mask 0xFF.
  static constexpr UINT8 Mode12Graphics[GraphicsRegisterCount] = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      static_cast<UINT8>((MemoryMapA0000_64K << MemoryMapShift) | GraphicsModeBit), 0x0F, 0xFF};
  for (UINTN I = 0; I < GraphicsRegisterCount; ++I) GraphicsRegisters[I] = Mode12Graphics[I];
  SequencerRegisters[MapMask] = AllPlanes;
  // Clearing zeroes the planes but leaves the latches as they were.
  if (ClearMemory) {
    for (auto &Plane : Planes) Plane.assign(PlaneSize, 0);
  }
  CurrentBiosMode = Mode12;
  ++ModeSetCount;
}

void VgaPlanes::SetTextMode3() {
  // Miscellaneous works out to (3 << 2) | 2 = 0x0E; memory map 3 makes Decodes reject every window
  // address until a later set restores map 0 or 1.
  static constexpr UINT8 Mode3Graphics[GraphicsRegisterCount] = {
      0x00, 0x00, 0x00, 0x00, 0x00, OddEvenBit,
      static_cast<UINT8>((MemoryMapB8000_32K << MemoryMapShift) | ChainOddEvenBit), 0x00, 0xFF};
  for (UINTN I = 0; I < GraphicsRegisterCount; ++I) GraphicsRegisters[I] = Mode3Graphics[I];
  SequencerRegisters[MapMask] = TextPlanes;
}

// Only bit 0 changes, so a memory map left at 0xB8000 by SetTextMode3 keeps the window undecoded.
void VgaPlanes::SetOtherGraphicsMode() { GraphicsRegisters[Miscellaneous] |= GraphicsModeBit; }

bool VgaPlanes::Decodes(EFI_PHYSICAL_ADDRESS Address, UINTN *Offset) const {
  // Maps 0 and 1 both start at 0xA0000; even with map 0 the model answers only its 64 KiB
  // WindowSize. Under maps 2 and 3 nothing decodes, so reads give 0xFF and writes are dropped.
  const UINT8 Map = (GraphicsRegisters[Miscellaneous] >> MemoryMapShift) & 3;
  if (Map != MemoryMapA0000_128K && Map != MemoryMapA0000_64K) return false;
  if (Address < WindowBase || Address >= WindowBase + WindowSize) return false;
  *Offset = static_cast<UINTN>(Address - WindowBase);
  return true;
}

// Every decoded read, in either read mode, loads all four latches first; write mode 1, the logical
// functions and the bit mask use these values, so a read must come before a write that relies on
// them.
UINT8 VgaPlanes::ReadByte(UINTN Offset) {
  for (UINTN P = 0; P < PlaneCount; ++P) Latches[P] = Planes[P][Offset];
  if ((GraphicsRegisters[GraphicsMode] & ReadModeBit) == 0) {
    return Latches[GraphicsRegisters[ReadMapSelect] & 3];
  }
  // Read mode 1: a bit is set where every plane that takes part matches the compare colour.
  UINT8 Mismatch = 0;
  // Example: don't care 0x0F, compare 0x05, latches FF, 00, F0, 00 give mismatches 00, 00, 0F, 00,
  // so the read returns 0xF0. Planes excluded by don't care count as matching; with it at 0, the
  // read returns 0xFF.
  for (UINTN P = 0; P < PlaneCount; ++P) {
    if ((GraphicsRegisters[ColorDontCare] >> P) & 1) {
      Mismatch |= Latches[P] ^ Expand((GraphicsRegisters[ColorCompare] >> P) & 1);
    }
  }
  return static_cast<UINT8>(~Mismatch);
}

void VgaPlanes::WriteByte(UINTN Offset, UINT8 Data) {
  const UINT8 Mode = GraphicsRegisters[GraphicsMode] & WriteModeField;
  const UINT8 Rotated = RotateRight(Data, GraphicsRegisters[DataRotate] & 7);
  const auto Function = static_cast<LogicalFunction>((GraphicsRegisters[DataRotate] >> 3) & 3);
  UINT8 Mask = GraphicsRegisters[BitMask];
  // In write mode 3 the rotated data is ANDed into the bit mask, so with mask 0xFF and data 0x0F
  // only the low four pixels take the set/reset colour.
  if (Mode == 3) Mask &= Rotated;

  for (UINTN P = 0; P < PlaneCount; ++P) {
    // Planes outside the map mask keep their byte; write mode 1 then stores the latch untouched by
    // the function and bit mask.
    if (((SequencerRegisters[MapMask] >> P) & 1) == 0) continue;
    const UINT8 Latch = Latches[P];
    if (Mode == 1) {
      Planes[P][Offset] = Latch;
      continue;
    }
    const bool SetResetBit = (GraphicsRegisters[SetReset] >> P) & 1;
    UINT8 Source;
    switch (Mode) {
      case 0:
        Source = ((GraphicsRegisters[EnableSetReset] >> P) & 1) ? Expand(SetResetBit) : Rotated;
        break;
      case 2:
        Source = Expand((Data >> P) & 1);
        break;
      default:
        Source = Expand(SetResetBit);
        break;
    }
    UINT8 Result;
    switch (Function) {
      case And: Result = Source & Latch; break;
      case Or: Result = Source | Latch; break;
      case Xor: Result = Source ^ Latch; break;
      default: Result = Source; break;
    }
    // Bits outside the mask take the latch, not the stored byte: mask 0x0F, result 0xAA, latch
    // 0x55 give 0x0A | 0x50 = 0x5A.
    Planes[P][Offset] = static_cast<UINT8>((Result & Mask) | (Latch & ~Mask));
  }
}

// Each byte counts as one read and is decoded on its own; an undecoded byte reads 0xFF and leaves
// the latches alone.
UINT64 VgaPlanes::MemoryRead(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) {
  // A wider access reaches the adapter as consecutive byte accesses, lowest first.
  UINT64 Value = 0;
  for (UINT8 I = 0; I < Width; ++I) {
    ++Seen.MemoryReads;
    UINTN Offset;
    const UINT8 Byte = Decodes(Address + I, &Offset) ? ReadByte(Offset) : 0xFF;
    Value |= static_cast<UINT64>(Byte) << (8 * I);
  }
  return Value;
}

// Bytes go out lowest first, and each one is counted even when it is not decoded and is dropped.
void VgaPlanes::MemoryWrite(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value) {
  for (UINT8 I = 0; I < Width; ++I) {
    ++Seen.MemoryWrites;
    UINTN Offset;
    if (Decodes(Address + I, &Offset)) WriteByte(Offset, static_cast<UINT8>(Value >> (8 * I)));
  }
}

// The log and GraphicsRegisterWrites take every data-port write, including indices 9 to 15 that
// store nothing; only stored writes raise PerGraphicsRegister.
void VgaPlanes::WriteGraphicsRegister(UINT8 Value) {
  ++Seen.GraphicsRegisterWrites;
  GraphicsLog.push_back({GraphicsIndex, Value});
  if (GraphicsIndex < GraphicsRegisterCount) {
    GraphicsRegisters[GraphicsIndex] = Value;
    ++Seen.PerGraphicsRegister[GraphicsIndex];
  }
}

void VgaPlanes::WriteSequencerRegister(UINT8 Value) {
  ++Seen.SequencerRegisterWrites;
  if (SequencerIndex < SequencerRegisterCount) SequencerRegisters[SequencerIndex] = Value;
}

// The graphics index keeps 4 bits and the sequencer index 3, so graphics index 0x15 selects 5, and
// sequencer indices 5 to 7 store nothing and read 0xFF.
void VgaPlanes::PortWrite8(UINT16 Port, UINT8 Value) {
  switch (Port) {
    case GraphicsIndexPort: GraphicsIndex = Value & 0x0F; break;
    case GraphicsDataPort: WriteGraphicsRegister(Value); break;
    case SequencerIndexPort: SequencerIndex = Value & 0x07; break;
    case SequencerDataPort: WriteSequencerRegister(Value); break;
    default: break;  // a byte of a wide access that falls outside these ports
  }
}

UINT8 VgaPlanes::PortRead8(UINT16 Port) const {
  switch (Port) {
    case GraphicsIndexPort: return GraphicsIndex;
    case GraphicsDataPort:
      return GraphicsIndex < GraphicsRegisterCount ? GraphicsRegisters[GraphicsIndex] : 0xFF;
    case SequencerIndexPort: return SequencerIndex;
    case SequencerDataPort:
      return SequencerIndex < SequencerRegisterCount ? SequencerRegisters[SequencerIndex] : 0xFF;
    default: return 0xFF;
  }
}

// Consecutive ports supply the bytes lowest first; any port outside the four reads 0xFF.
UINT32 VgaPlanes::PortRead(UINT16 Port, UINT8 Width) {
  UINT32 Value = 0;
  for (UINT8 I = 0; I < Width; ++I) {
    Value |= static_cast<UINT32>(PortRead8(static_cast<UINT16>(Port + I))) << (8 * I);
  }
  return Value;
}

void VgaPlanes::PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  // A 16-bit OUT to an index port is the index followed by the data port's byte.
  for (UINT8 I = 0; I < Width; ++I) {
    PortWrite8(static_cast<UINT16>(Port + I), static_cast<UINT8>(Value >> (8 * I)));
  }
}

// Pixel X sits in byte X / 8 of its line, with the leftmost pixel in bit 7, and plane P gives bit
// P of the index; for (10, 2) that is offset 161, bit 5.
UINT8 VgaPlanes::PixelIndex(UINTN X, UINTN Y) const {
  const UINTN Offset = Y * BytesPerLine + X / 8;
  const unsigned Bit = 7 - (X & 7);
  UINT8 Index = 0;
  for (UINTN P = 0; P < PlaneCount; ++P) {
    Index |= static_cast<UINT8>(((Planes[P][Offset] >> Bit) & 1) << P);
  }
  return Index;
}

void VgaPlanes::SetPixelIndex(UINTN X, UINTN Y, UINT8 Index) {
  const UINTN Offset = Y * BytesPerLine + X / 8;
  const UINT8 Bit = static_cast<UINT8>(0x80 >> (X & 7));
  for (UINTN P = 0; P < PlaneCount; ++P) {
    if ((Index >> P) & 1)
      Planes[P][Offset] |= Bit;
    else
      Planes[P][Offset] &= static_cast<UINT8>(~Bit);
  }
}

std::vector<UINT8> VgaPlanes::ScreenIndices() const {
  std::vector<UINT8> Screen(ScreenWidth * ScreenHeight);
  for (UINTN Y = 0; Y < ScreenHeight; ++Y)
    for (UINTN X = 0; X < ScreenWidth; ++X) Screen[Y * ScreenWidth + X] = PixelIndex(X, Y);
  return Screen;
}

UINT32 VgaPlanes::PaletteRgb(UINT8 Index) {
  // The attribute controller's power-on map (0-5, 0x14, 7, 0x38-0x3F) through the DAC's
  // power-on colours: the familiar sixteen, brown at 6.
  static constexpr UINT32 Colours[16] = {
      0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
      0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
  };
  // Only the low four bits choose the colour, so an index of 0x13 shows colour 3.
  return Colours[Index & 0x0F];
}

std::vector<UINT32> VgaPlanes::ScreenRgb() const {
  std::vector<UINT32> Screen;
  Screen.reserve(ScreenWidth * ScreenHeight);
  for (UINT8 Index : ScreenIndices()) Screen.push_back(PaletteRgb(Index));
  return Screen;
}

// The P6 header gives width, height and maxval 255, followed by three bytes per pixel in R, G, B
// order taken from 0x00RRGGBB; the file is closed even after a short write, and either failure
// returns false.
bool VgaPlanes::WritePpm(const std::string &Path) const {
  std::FILE *File = std::fopen(Path.c_str(), "wb");
  if (File == nullptr) return false;
  std::fprintf(File, "P6\n%zu %zu\n255\n", static_cast<size_t>(ScreenWidth),
               static_cast<size_t>(ScreenHeight));
  std::vector<unsigned char> Bytes;
  Bytes.reserve(ScreenWidth * ScreenHeight * 3);
  for (UINT32 Rgb : ScreenRgb()) {
    Bytes.push_back(static_cast<unsigned char>(Rgb >> 16));
    Bytes.push_back(static_cast<unsigned char>(Rgb >> 8));
    Bytes.push_back(static_cast<unsigned char>(Rgb));
  }
  const bool Written = std::fwrite(Bytes.data(), 1, Bytes.size(), File) == Bytes.size();
  return std::fclose(File) == 0 && Written;
}

// An unset or empty variable does nothing; a failed write records a non-fatal test failure naming
// the path, and the test continues.
void VgaPlanes::DumpScreenIfRequested(const std::string &Name) const {
  const char *Directory = std::getenv("VGA_SCREEN_DUMP_DIR");
  if (Directory == nullptr || *Directory == '\0') return;
  const std::string Path = std::string(Directory) + "/" + Name + ".ppm";
  EXPECT_TRUE(WritePpm(Path)) << "screen dump " << Path;
}

std::vector<UINT8> VgaPlanes::GraphicsWritesOf(GraphicsRegister Index) const {
  std::vector<UINT8> Values;
  for (const RegisterWrite &W : GraphicsLog)
    if (W.Index == Index) Values.push_back(W.Value);
  return Values;
}

// Only the counters and the graphics log are reset; registers, planes, latches, the BIOS mode and
// ModeSets stay.
void VgaPlanes::ResetCounters() {
  Seen = Counters{};
  GraphicsLog.clear();
}

}  // namespace sim
