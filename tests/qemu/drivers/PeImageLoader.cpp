#include "PeImageLoader.h"

namespace {

constexpr UINT16 MachineX64 = 0x8664;
constexpr UINT16 Pe32PlusMagic = 0x20B;
constexpr UINT32 CoffHeaderSize = 20;
constexpr UINT32 SectionHeaderSize = 40;
constexpr UINT32 BaseRelocationDirectory = 5;
constexpr UINT16 RelocationAbsolute = 0;  // padding that ends a block
constexpr UINT16 RelocationDir64 = 10;

UINT16 Read16(const UINT8 *At) { return static_cast<UINT16>(At[0] | At[1] << 8); }
UINT32 Read32(const UINT8 *At) { return Read16(At) | static_cast<UINT32>(Read16(At + 2)) << 16; }
UINT64 Read64(const UINT8 *At) { return Read32(At) | static_cast<UINT64>(Read32(At + 4)) << 32; }

// Offsets of the headers within the file, checked against its size.
struct Headers {
  UINT32 Coff;
  UINT32 Optional;
  UINT32 Sections;
  UINT16 SectionCount;
};

bool FindHeaders(const UINT8 *File, UINTN FileSize, Headers *Found) {
  if (FileSize < 0x40 || File[0] != 'M' || File[1] != 'Z') return false;
  const UINT32 Pe = Read32(File + 0x3C);
  if (Pe > FileSize || FileSize - Pe < 4 + CoffHeaderSize) return false;
  if (Read32(File + Pe) != 0x00004550) return false;  // "PE\0\0"
  Found->Coff = Pe + 4;
  if (Read16(File + Found->Coff) != MachineX64) return false;
  Found->SectionCount = Read16(File + Found->Coff + 2);
  const UINT16 OptionalSize = Read16(File + Found->Coff + 16);
  Found->Optional = Found->Coff + CoffHeaderSize;
  Found->Sections = Found->Optional + OptionalSize;
  if (OptionalSize < 112 || Found->Sections > FileSize ||
      (FileSize - Found->Sections) / SectionHeaderSize < Found->SectionCount)
    return false;
  return Read16(File + Found->Optional) == Pe32PlusMagic;
}

}  // namespace

EFI_STATUS PeImageInspect(const UINT8 *File, UINTN FileSize, PE_IMAGE_INFO *Info) {
  Headers Found;
  if (!FindHeaders(File, FileSize, &Found)) return EFI_UNSUPPORTED;
  const UINT8 *Optional = File + Found.Optional;
  Info->EntryPointRva = Read32(Optional + 16);
  Info->PreferredBase = Read64(Optional + 24);
  Info->SizeOfImage = Read32(Optional + 56);
  Info->SizeOfHeaders = Read32(Optional + 60);
  if (Info->SizeOfHeaders > FileSize || Info->SizeOfHeaders > Info->SizeOfImage ||
      Info->EntryPointRva >= Info->SizeOfImage)
    return EFI_UNSUPPORTED;
  for (UINT16 Index = 0; Index < Found.SectionCount; ++Index) {
    const UINT8 *Section = File + Found.Sections + Index * SectionHeaderSize;
    const UINT64 VirtualAddress = Read32(Section + 12);
    const UINT64 RawSize = Read32(Section + 16);
    const UINT64 RawOffset = Read32(Section + 20);
    if (RawOffset + RawSize > FileSize || VirtualAddress + RawSize > Info->SizeOfImage ||
        VirtualAddress + Read32(Section + 8) > Info->SizeOfImage)
      return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeImageLoad(const UINT8 *File, UINTN FileSize, const PE_IMAGE_INFO &Info,
                       UINT8 *Destination) {
  Headers Found;
  if (!FindHeaders(File, FileSize, &Found)) return EFI_UNSUPPORTED;
  __builtin_memset(Destination, 0, Info.SizeOfImage);
  __builtin_memcpy(Destination, File, Info.SizeOfHeaders);
  for (UINT16 Index = 0; Index < Found.SectionCount; ++Index) {
    const UINT8 *Section = File + Found.Sections + Index * SectionHeaderSize;
    const UINT32 VirtualSize = Read32(Section + 8);
    const UINT32 RawSize = Read32(Section + 16);
    // Raw data beyond the section's size in memory is file alignment padding.
    const UINT32 Copied = RawSize < VirtualSize || VirtualSize == 0 ? RawSize : VirtualSize;
    __builtin_memcpy(Destination + Read32(Section + 12), File + Read32(Section + 20), Copied);
  }

  const UINT8 *Optional = File + Found.Optional;
  if (Read32(Optional + 108) <= BaseRelocationDirectory) return EFI_SUCCESS;
  const UINT32 Table = Read32(Optional + 112 + 8 * BaseRelocationDirectory);
  const UINT32 TableSize = Read32(Optional + 112 + 8 * BaseRelocationDirectory + 4);
  if (static_cast<UINT64>(Table) + TableSize > Info.SizeOfImage) return EFI_UNSUPPORTED;
  const UINT64 Delta = reinterpret_cast<UINT64>(Destination) - Info.PreferredBase;
  UINT32 Block = 0;
  while (TableSize - Block >= 8) {
    const UINT8 *Header = Destination + Table + Block;
    const UINT32 Page = Read32(Header);
    const UINT32 BlockSize = Read32(Header + 4);
    if (BlockSize < 8 || BlockSize > TableSize - Block) return EFI_UNSUPPORTED;
    for (UINT32 Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
      const UINT16 Word = Read16(Header + Entry);
      const UINT16 Kind = Word >> 12;
      const UINT64 Target = static_cast<UINT64>(Page) + (Word & 0xFFF);
      if (Kind == RelocationAbsolute) continue;
      if (Kind != RelocationDir64 || Target + 8 > Info.SizeOfImage) return EFI_UNSUPPORTED;
      UINT64 Value;
      __builtin_memcpy(&Value, Destination + Target, sizeof(Value));
      Value += Delta;
      __builtin_memcpy(Destination + Target, &Value, sizeof(Value));
    }
    Block += BlockSize;
  }
  return EFI_SUCCESS;
}
