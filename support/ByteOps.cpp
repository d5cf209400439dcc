#include "Support.h"

namespace {

// Unaligned 4- and 8-byte accesses through fixed-size builtins: one move each.
inline UINT32 Load32(const UINT8 *P) {
  UINT32 V;
  __builtin_memcpy(&V, P, 4);
  return V;
}
inline void Store32(UINT8 *P, UINT32 V) { __builtin_memcpy(P, &V, 4); }
inline UINT64 Load64(const UINT8 *P) {
  UINT64 V;
  __builtin_memcpy(&V, P, 8);
  return V;
}

}  // namespace

void CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *D = static_cast<UINT8 *>(Destination);
  const auto *S = static_cast<const UINT8 *>(Source);
  const UINTN DAddr = reinterpret_cast<UINTN>(D);
  const UINTN SAddr = reinterpret_cast<UINTN>(S);
  // Backward only when the source lies below the destination and runs into it.
  const bool Backward = SAddr < DAddr && SAddr + Length >= DAddr;
  const UINTN Distance = Backward ? DAddr - SAddr : SAddr - DAddr;

  if (!Backward) {
    UINTN I = 0;
    if (Length >= 4 && Distance >= 4) {
      UINTN SRem = SAddr & 3, DRem = DAddr & 3;
      if (SRem == DRem && SRem != 0)
        for (UINTN Lead = 4 - SRem; Lead != 0; --Lead, ++I) D[I] = S[I];
      for (; Length - I >= 4; I += 4) Store32(D + I, Load32(S + I));
    }
    for (; I < Length; ++I) D[I] = S[I];
    return;
  }

  UINTN Left = Length;  // bytes [0, Left) remain, moved from the top down
  if (Length >= 4 && Distance >= 4) {
    UINTN SRem = (SAddr + Length) & 3, DRem = (DAddr + Length) & 3;
    if (SRem == DRem && SRem != 0)
      for (UINTN Lead = SRem; Lead != 0; --Lead) --Left, D[Left] = S[Left];
    for (; Left >= 4; Left -= 4) Store32(D + Left - 4, Load32(S + Left - 4));
  }
  while (Left != 0) --Left, D[Left] = S[Left];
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
