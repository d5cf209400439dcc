// Model of a VGA adapter's planar memory and the two register files that reach it: the
// sequencer (Map Mask) and the graphics controller (set/reset, rotate and logical
// function, read map, read/write mode, colour compare, bit mask). Written from the
// register-level description of the VGA:
//
//  - four planes of 64 KiB sit behind the window at 0xA0000 (64 KiB, memory map 01);
//  - every byte read of the window loads the four latches from the four planes at that
//    offset and returns plane "Read Map Select" (read mode 0) or the colour-compare
//    result (read mode 1);
//  - every byte written goes through the write mode: 0 (rotated data or set/reset),
//    1 (the latches), 2 (bits 0-3 of the data spread over the planes) or 3; then the
//    logical function against the latches, then the bit mask (bits outside it take the
//    latched value), then the sequencer's map mask chooses the planes that store it.
//
// Odd/even and chain-4 addressing are not modelled: the model covers the planar
// graphics modes. The DAC is fixed at its power-on 16-colour palette.
//
// Ports: sequencer 0x3C4/0x3C5, graphics controller 0x3CE/0x3CF. A 16-bit write to an
// index port writes the index (low byte) and the data port (high byte) in one access.
#pragma once
#include <string>
#include <vector>

#include "MemoryBus.h"
#include "PortBus.h"
#include "Uefi/Base.h"

namespace sim {

class Platform;
class VideoBios;

class VgaPlanes : public MemoryDevice, public PortDevice {
 public:
  static constexpr EFI_PHYSICAL_ADDRESS WindowBase = 0xA0000;
  static constexpr UINT64 WindowSize = 0x10000;
  static constexpr UINTN PlaneSize = 0x10000;
  static constexpr UINTN PlaneCount = 4;
  static constexpr UINT16 SequencerIndexPort = 0x3C4;
  static constexpr UINT16 SequencerDataPort = 0x3C5;
  static constexpr UINT16 GraphicsIndexPort = 0x3CE;
  static constexpr UINT16 GraphicsDataPort = 0x3CF;

  // Geometry of BIOS mode 12h: 640 x 480, 80 bytes a line in every plane.
  static constexpr UINT8 Mode12 = 0x12;
  static constexpr UINTN ScreenWidth = 640;
  static constexpr UINTN ScreenHeight = 480;
  static constexpr UINTN BytesPerLine = ScreenWidth / 8;

  enum GraphicsRegister : UINT8 {
    SetReset = 0,
    EnableSetReset = 1,
    ColorCompare = 2,
    DataRotate = 3,
    ReadMapSelect = 4,
    GraphicsMode = 5,
    Miscellaneous = 6,
    ColorDontCare = 7,
    BitMask = 8,
    GraphicsRegisterCount = 9,
  };
  enum SequencerRegister : UINT8 {
    MapMask = 2,
    SequencerRegisterCount = 5,
  };

  struct RegisterWrite {
    UINT8 Index;
    UINT8 Value;
    bool operator==(const RegisterWrite &) const = default;
  };

  struct Counters {
    UINTN GraphicsRegisterWrites = 0;   // values stored into a graphics register
    UINTN SequencerRegisterWrites = 0;  // values stored into a sequencer register
    UINTN MemoryReads = 0;              // byte reads of the window
    UINTN MemoryWrites = 0;             // byte writes of the window
    UINTN PerGraphicsRegister[GraphicsRegisterCount] = {};
  };

  // Power-on state: registers 0 (map mask included), planes 0, no mode set.
  VgaPlanes();
  ~VgaPlanes() override;
  VgaPlanes(const VgaPlanes &) = delete;
  VgaPlanes &operator=(const VgaPlanes &) = delete;

  // Claims the window on the platform's memory bus and the register ports on its port
  // bus. The model must be destroyed before the platform (it releases its claims).
  void Attach(Platform &Owner);
  // Makes the video BIOS answer AH 00 "set video mode" for mode 12h (AL 0x12, or 0x92
  // to keep display memory) by putting this model into that mode. Other modes are left
  // to whatever else the BIOS model serves.
  void AnswerModeSet(VideoBios &Bios);

  // What the BIOS mode set leaves: planar graphics at 0xA0000 (64 KiB), read mode 0,
  // write mode 0, no rotation, replace, bit mask 0xFF, all four planes enabled.
  void SetMode12(bool ClearMemory);
  // What a BIOS set of colour text mode 3 leaves in the registers this model holds, from
  // the VGA's mode 3 register table: graphics controller 00 00 00 00 00 10 0E 00 FF (odd/
  // even addressing; Miscellaneous alphanumeric, chained odd/even, memory map 0xB8000
  // 32 KiB) and map mask 03 (planes 0 and 1, characters and attributes). The window at
  // 0xA0000 is then not decoded. Plane contents stay; the mode number is not recorded.
  void SetTextMode3();
  // What a BIOS set of a graphics mode this model has no table for leaves in it: the
  // graphics bit of Miscellaneous (bit 0) set, the rest as it was.
  void SetOtherGraphicsMode();
  // 0x12 after SetMode12; 0 before.
  UINT8 BiosMode() const { return CurrentBiosMode; }
  unsigned ModeSets() const { return ModeSetCount; }

  // ---- The bus side (what the processor sees).
  UINT64 MemoryRead(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) override;
  void MemoryWrite(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value) override;
  UINT32 PortRead(UINT16 Port, UINT8 Width) override;
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override;

  // ---- Inspection and set-up for tests: no side effects, not counted.
  UINT8 Graphics(GraphicsRegister Index) const { return GraphicsRegisters[Index]; }
  UINT8 Sequencer(SequencerRegister Index) const { return SequencerRegisters[Index]; }
  UINT8 Latch(UINTN Plane) const { return Latches[Plane]; }
  UINT8 PlaneByte(UINTN Plane, UINTN Offset) const { return Planes[Plane][Offset]; }
  void SetPlaneByte(UINTN Plane, UINTN Offset, UINT8 Value) { Planes[Plane][Offset] = Value; }
  void SetGraphics(GraphicsRegister Index, UINT8 Value) { GraphicsRegisters[Index] = Value; }

  // Colour index of pixel (X, Y) in the mode 12h layout.
  UINT8 PixelIndex(UINTN X, UINTN Y) const;
  void SetPixelIndex(UINTN X, UINTN Y, UINT8 Index);
  // The 640 x 480 screen as indices and as 0x00RRGGBB through the palette, row by row.
  std::vector<UINT8> ScreenIndices() const;
  std::vector<UINT32> ScreenRgb() const;
  // The power-on DAC colours of the sixteen attribute-mapped indices, 0x00RRGGBB.
  static UINT32 PaletteRgb(UINT8 Index);
  // Binary PPM (P6) of the screen; false when the file cannot be written.
  bool WritePpm(const std::string &Path) const;
  // Writes <dir>/<Name>.ppm when the environment names a dump directory in
  // VGA_SCREEN_DUMP_DIR; for looking at a test's screen. Does nothing otherwise.
  void DumpScreenIfRequested(const std::string &Name) const;

  // ---- What the adapter saw.
  const Counters &Count() const { return Seen; }
  const std::vector<RegisterWrite> &GraphicsWrites() const { return GraphicsLog; }
  // The graphics-register writes of one register, in order.
  std::vector<UINT8> GraphicsWritesOf(GraphicsRegister Index) const;
  void ResetCounters();

 private:
  UINT8 ReadByte(UINTN Offset);
  void WriteByte(UINTN Offset, UINT8 Data);
  bool Decodes(EFI_PHYSICAL_ADDRESS Address, UINTN *Offset) const;
  void WriteGraphicsRegister(UINT8 Value);
  void WriteSequencerRegister(UINT8 Value);
  void PortWrite8(UINT16 Port, UINT8 Value);
  UINT8 PortRead8(UINT16 Port) const;

  std::vector<UINT8> Planes[PlaneCount];
  UINT8 Latches[PlaneCount] = {};
  UINT8 GraphicsRegisters[GraphicsRegisterCount] = {};
  UINT8 SequencerRegisters[SequencerRegisterCount] = {};
  UINT8 GraphicsIndex = 0;
  UINT8 SequencerIndex = 0;
  UINT8 CurrentBiosMode = 0;
  unsigned ModeSetCount = 0;
  Counters Seen;
  std::vector<RegisterWrite> GraphicsLog;
  Platform *AttachedTo = nullptr;
};

}  // namespace sim
