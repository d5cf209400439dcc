// The few routines that the compiler may emit calls to on its own (block copies and
// fills of records). The images link no C library, so they live here. String
// instructions keep them free of loops that the optimiser could turn back into calls.
#include "Uefi/Base.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *D = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(D), "+S"(Source), "+c"(Length) : : "memory");
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  auto *D = static_cast<unsigned char *>(Destination);
  auto *S = static_cast<const unsigned char *>(Source);
  if (D <= S || D >= S + Length) return memcpy(Destination, Source, Length);
  // Overlap with the destination above: copy from the top down, then clear the
  // direction flag again.
  D += Length - 1;
  S += Length - 1;
  __asm__ __volatile__("std\n\trep movsb\n\tcld" : "+D"(D), "+S"(S), "+c"(Length) : : "memory");
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *D = Buffer;
  __asm__ __volatile__("rep stosb" : "+D"(D), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}

}  // extern "C"
