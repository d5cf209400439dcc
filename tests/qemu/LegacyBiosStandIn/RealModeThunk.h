// A call from long mode into 16-bit real-mode code below 1 MiB and back, for the
// test-only legacy BIOS stand-in. The thunk's code, its data, three temporary page
// tables and the real-mode stack share one fixed block of low memory, all inside the
// first 64 KiB so that segment 0 reaches every byte of it.
#pragma once
#include "Protocol/LegacyBios.h"

namespace RealMode {

constexpr UINT32 BlockBase = 0x8000;   // first byte of the block
constexpr UINT32 BlockPages = 8;       // 0x8000 - 0xFFFF
constexpr UINT32 CodeBase = 0x8000;    // the thunk's code, copied from the image
constexpr UINT32 CodeLimit = 0x9000;
constexpr UINT32 Pml4Base = 0x9000;    // temporary identity map of the first 2 MiB,
constexpr UINT32 PdptBase = 0xA000;    // used only between 32-bit protected mode and
constexpr UINT32 PdBase = 0xB000;      // the reload of the firmware's CR3
constexpr UINT32 DataBase = 0xC000;    // ThunkData
constexpr UINT32 FxSaveBase = 0xC400;  // FXSAVE area of the caller's x87/SSE state
constexpr UINT32 StackTop = 0xFFF0;    // SS = 0; grows down towards 0xD000

// Selectors of the thunk's own descriptor table.
constexpr UINT16 Code32Selector = 0x08;
constexpr UINT16 Data32Selector = 0x10;
constexpr UINT16 Code16Selector = 0x18;
constexpr UINT16 Data16BigSelector = 0x20;  // 4 GiB limit, 16-bit: "big real mode"
constexpr UINT16 Code64Selector = 0x28;

enum class CallKind : UINT8 { Interrupt = 0, FarCall = 1 };

constexpr UINT8 NoFault = 0xFF;

// Everything the assembly reads and writes at fixed addresses. The offsets are
// repeated as constants in the assembly; the static_asserts below pin them.
struct ThunkData {
  UINT8 ThunkGdtr[16];     // 0x00: limit, then a 64-bit base
  UINT8 SavedGdtr[16];     // 0x10
  UINT8 SavedIdtr[16];     // 0x20
  UINT8 RealIdtr[16];      // 0x30: the interrupt vector table, 0x3FF at 0
  UINT64 SavedCr0;         // 0x40
  UINT64 SavedCr3;         // 0x48
  UINT64 SavedCr4;         // 0x50
  UINT64 SavedEfer;        // 0x58
  UINT64 SavedFsBase;      // 0x60
  UINT64 SavedGsBase;      // 0x68
  UINT64 SavedRsp;         // 0x70
  UINT16 SavedCs;          // 0x78
  UINT16 SavedDs;          // 0x7A
  UINT16 SavedEs;          // 0x7C
  UINT16 SavedFs;          // 0x7E
  UINT16 SavedGs;          // 0x80
  UINT16 SavedSs;          // 0x82
  UINT16 TargetOffset;     // 0x84: far pointer of the real-mode code to call
  UINT16 TargetSegment;    // 0x86
  UINT8 Kind;              // 0x88: CallKind
  UINT8 FaultVector;       // 0x89: NoFault, or the exception vector that ended the call
  UINT16 FaultIp;          // 0x8A
  UINT16 FaultCs;          // 0x8C
  UINT16 BlockMoves;       // 0x8E: INT 15h AH=87h requests served
  UINT64 Gdt[6];           // 0x90
  EFI_IA32_REGISTER_SET Registers;  // 0xC0
  UINT16 OtherInt15;       // 0xF0: INT 15h requests other than AH=87h
  UINT16 IretVectors;      // 0xF2: interrupts that reached the bare IRET handler
};
static_assert(offsetof(ThunkData, SavedGdtr) == 0x10);
static_assert(offsetof(ThunkData, RealIdtr) == 0x30);
static_assert(offsetof(ThunkData, SavedCr0) == 0x40);
static_assert(offsetof(ThunkData, SavedRsp) == 0x70);
static_assert(offsetof(ThunkData, SavedCs) == 0x78);
static_assert(offsetof(ThunkData, SavedSs) == 0x82);
static_assert(offsetof(ThunkData, TargetOffset) == 0x84);
static_assert(offsetof(ThunkData, Kind) == 0x88);
static_assert(offsetof(ThunkData, FaultVector) == 0x89);
static_assert(offsetof(ThunkData, FaultIp) == 0x8A);
static_assert(offsetof(ThunkData, BlockMoves) == 0x8E);
static_assert(offsetof(ThunkData, Gdt) == 0x90);
static_assert(offsetof(ThunkData, Registers) == 0xC0);
static_assert(offsetof(ThunkData, OtherInt15) == 0xF0);
static_assert(offsetof(ThunkData, IretVectors) == 0xF2);
static_assert(DataBase + sizeof(ThunkData) <= FxSaveBase);

// Real-mode addresses (segment 0) of the handlers the thunk's code carries, for the
// interrupt vector table that the stand-in builds.
struct Handlers {
  UINT16 Iret;            // returns at once
  UINT16 Int15;           // block move (AH=87h); anything else: CF set, AH=86h
  UINT16 Invalid;         // an invalid instruction (UD2), to exercise the fault path
  UINT16 Faults[32];      // per exception vector; 0 where the vector keeps Iret
};

// Copies the thunk's code into the block and builds its tables. The block must be
// allocated by the caller.
void Install(Handlers *Out);

// Runs the real-mode code at Segment:Offset with the given registers, as an
// interrupt (flags pushed, return by IRET) or as a far call (return by RETF), with
// interrupts masked throughout. The registers are replaced by what the code left.
// Returns the exception vector that aborted the call, or NoFault.
UINT8 Call(CallKind Kind, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Registers);

ThunkData *Data();

}  // namespace RealMode
