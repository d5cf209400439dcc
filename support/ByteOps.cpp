#include "Support.h"

// String moves: forward unless the source lies below the destination and runs into it;
// then from the top down, with the direction flag cleared again before returning.
void CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *D = static_cast<UINT8 *>(Destination);
  const auto *S = static_cast<const UINT8 *>(Source);
  if (D <= S || D >= S + Length) {
    __asm__ __volatile__("rep movsb" : "+D"(D), "+S"(S), "+c"(Length) : : "memory");
    return;
  }
  D += Length - 1;
  S += Length - 1;
  __asm__ __volatile__("std\n\trep movsb\n\tcld" : "+D"(D), "+S"(S), "+c"(Length) : : "memory");
}

INTN CompareBytes(const VOID *First, const VOID *Second, UINTN Length) {
  const auto *A = static_cast<const INT8 *>(First);
  const auto *B = static_cast<const INT8 *>(Second);
  for (UINTN I = 0; I < Length; ++I)
    if (A[I] != B[I]) return static_cast<INTN>(A[I]) - static_cast<INTN>(B[I]);
  return 0;
}
