// Byte comparison for both images.
#include "Support.h"

INTN CompareBytes(const VOID *First, const VOID *Second, UINTN Length) {
  // Read as signed bytes, 0x80 sorts below 0x01: there the result is -128 - 1 = -129.
  const auto *A = static_cast<const INT8 *>(First);
  const auto *B = static_cast<const INT8 *>(Second);
  for (UINTN I = 0; I < Length; ++I)
    if (A[I] != B[I]) return static_cast<INTN>(A[I]) - static_cast<INTN>(B[I]);
  // A Length of 0 ends here without reading either buffer.
  return 0;
}
