// Blt calls as a hostile caller makes them, what the rectangle rules say about them,
// and the caller's buffer such a call needs. Shared by the Blt and discovery targets.
#pragma once
#include "FuzzHarness.h"
#include "Protocol/GraphicsOutput.h"

namespace fuzz {

// A whole 640x480 screen of Blt pixels fits.
constexpr UINTN MaxCallerBuffer = 2 * 1024 * 1024;
constexpr UINTN RefusedBufferPixels = 64;
constexpr UINT8 CallerFill = 0x5C;

inline UINT8 FieldMask(UINT8 Size) { return Size >= 8 ? 0xFF : static_cast<UINT8>((1u << Size) - 1); }

// Bytes = Start x Pitch + End x 4 without wrapping; false when beyond the cap.
inline bool CallerBytes(UINTN Row, UINTN Pitch, UINTN Column, UINTN *Out) {
  UINTN RowBytes, ColumnBytes, Sum;
  if (__builtin_mul_overflow(Row, Pitch, &RowBytes) || __builtin_mul_overflow(Column, 4, &ColumnBytes) ||
      __builtin_add_overflow(RowBytes, ColumnBytes, &Sum) || Sum > MaxCallerBuffer)
    return false;
  *Out = Sum;
  return true;
}

inline bool Fits(UINTN Start, UINTN Length, UINTN Limit) { return Length <= Limit && Start <= Limit - Length; }

struct Call {
  UINT32 Operation;
  UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta;
};

inline Call DrawCall(Input &In, UINTN Columns, UINTN Rows) {
  Call C;
  const UINT8 Op = In.Byte();
  C.Operation = Op < 240 ? Op % 4 : (Op % 2 ? In.Dword() : 4);
  C.SourceX = In.Extent(Columns);
  C.SourceY = In.Extent(Rows);
  C.DestinationX = In.Extent(Columns);
  C.DestinationY = In.Extent(Rows);
  C.Width = In.Extent(Columns);
  C.Height = In.Extent(Rows);
  switch (In.Byte() % 4) {
    case 0: C.Delta = 0; break;
    case 1: C.Delta = C.Width * 4 + In.Range<UINTN>(0, 16); break;
    case 2: C.Delta = In.Range<UINTN>(0, 64); break;
    default: C.Delta = In.Extent(4 * Columns); break;
  }
  return C;
}

// What the rectangle rules say about a call in a mode of Columns x Rows.
inline bool Acceptable(const Call &C, UINTN Columns, UINTN Rows) {
  if (C.Operation >= EfiGraphicsOutputBltOperationMax || C.Width == 0 || C.Height == 0) return false;
  const bool Reads = C.Operation == EfiBltVideoToBltBuffer || C.Operation == EfiBltVideoToVideo;
  const bool Writes = C.Operation != EfiBltVideoToBltBuffer;
  if (Reads && (!Fits(C.SourceY, C.Height, Rows) || !Fits(C.SourceX, C.Width, Columns))) return false;
  if (Writes && (!Fits(C.DestinationY, C.Height, Rows) || !Fits(C.DestinationX, C.Width, Columns))) return false;
  return true;
}

// The caller's buffer for an accepted call: every pixel the call may touch, or nothing
// when no caller could hold such a buffer.
inline bool SizeCallerBuffer(const Call &C, UINTN *Size) {
  if (C.Operation == EfiBltVideoFill || C.Operation == EfiBltVideoToVideo) {
    *Size = sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
    return true;
  }
  // The buffer coordinates are the destination's when the screen is read, else the
  // source's; a rectangle whose far corner cannot even be written as a number lies in
  // no buffer.
  const bool IntoBuffer = C.Operation == EfiBltVideoToBltBuffer;
  const UINTN X = IntoBuffer ? C.DestinationX : C.SourceX;
  const UINTN Y = IntoBuffer ? C.DestinationY : C.SourceY;
  UINTN Pitch, EndX, LastY;
  if (__builtin_mul_overflow(C.Width, 4, &Pitch) || __builtin_add_overflow(X, C.Width, &EndX) ||
      __builtin_add_overflow(Y, C.Height - 1, &LastY))
    return false;
  return CallerBytes(LastY, C.Delta != 0 ? C.Delta : Pitch, EndX, Size);
}

}  // namespace fuzz
