#include "Support.h"

namespace {

// Unaligned 8-byte loads through a fixed-size builtin: one move each.
inline UINT64 Load64(const UINT8 *P) {
  UINT64 V;
  __builtin_memcpy(&V, P, 8);
  return V;
}

}  // namespace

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
  const auto *A = static_cast<const UINT8 *>(First);
  const auto *B = static_cast<const UINT8 *>(Second);
  UINTN I = 0;
  if (Length >= 8) {
    const UINTN ARem = reinterpret_cast<UINTN>(A) & 7;
    if (ARem != 0 && ARem == (reinterpret_cast<UINTN>(B) & 7))
      for (; (reinterpret_cast<UINTN>(A + I) & 7) != 0 && A[I] == B[I]; ++I) {
      }
    if ((reinterpret_cast<UINTN>(A + I) & 7) == 0 || ARem != (reinterpret_cast<UINTN>(B) & 7))
      for (; Length - I >= 8 && Load64(A + I) == Load64(B + I); I += 8) {
      }
  }
  for (; I < Length; ++I)
    if (A[I] != B[I])
      return static_cast<INTN>(static_cast<INT8>(A[I])) - static_cast<INTN>(static_cast<INT8>(B[I]));
  return 0;
}
