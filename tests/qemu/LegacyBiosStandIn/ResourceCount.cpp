// Allocation counting for the real-firmware soak and unload tests (test-only). The
// boot services table is the firmware's own: its entries are swapped for the counting
// ones and its CRC brought up to date, and swapped back at the end.
#include "ResourceCount.h"

#include "SerialLog.h"

#include "Protocol/LoadedImage.h"

namespace {

struct Allocation {
  UINT64 Address;
  UINT64 Size;  // bytes for pool, pages for pages
  bool Pages;
  bool Live;
};

constexpr UINTN Capacity = 1024;
Allocation Table[Capacity];
bool Overflowed;

EFI_BOOT_SERVICES *Bs;
UINTN ImageStart, ImageEnd;
decltype(EFI_BOOT_SERVICES::AllocatePool) FirmwareAllocatePool;
decltype(EFI_BOOT_SERVICES::FreePool) FirmwareFreePool;
decltype(EFI_BOOT_SERVICES::AllocatePages) FirmwareAllocatePages;
decltype(EFI_BOOT_SERVICES::FreePages) FirmwareFreePages;

bool FromImage(const void *ReturnAddress) {
  const UINTN Address = reinterpret_cast<UINTN>(ReturnAddress);
  return Address >= ImageStart && Address < ImageEnd;
}

// The table is changed at TPL_HIGH_LEVEL: a timer event's notify function may allocate
// or free while the tool is inside one of these calls.
void Remember(UINT64 Address, UINT64 Size, bool Pages) {
  const EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  UINTN Index = 0;
  while (Index < Capacity && Table[Index].Live) ++Index;
  if (Index == Capacity)
    Overflowed = true;
  else
    Table[Index] = {Address, Size, Pages, true};
  Bs->RestoreTPL(Old);
}

void Forget(UINT64 Address, bool Pages) {
  const EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  for (Allocation &A : Table)
    if (A.Live && A.Address == Address && A.Pages == Pages) {
      A.Live = false;
      break;
    }
  Bs->RestoreTPL(Old);
}

EFI_STATUS EFIAPI CountedAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  const void *Caller = __builtin_return_address(0);
  const EFI_STATUS Status = FirmwareAllocatePool(Type, Size, Buffer);
  if (!EFI_ERROR(Status) && FromImage(Caller)) Remember(reinterpret_cast<UINTN>(*Buffer), Size, false);
  return Status;
}

EFI_STATUS EFIAPI CountedFreePool(VOID *Buffer) {
  const EFI_STATUS Status = FirmwareFreePool(Buffer);
  if (!EFI_ERROR(Status)) Forget(reinterpret_cast<UINTN>(Buffer), false);
  return Status;
}

EFI_STATUS EFIAPI CountedAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  const void *Caller = __builtin_return_address(0);
  const EFI_STATUS Status = FirmwareAllocatePages(Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR(Status) && FromImage(Caller)) Remember(*Memory, Pages, true);
  return Status;
}

EFI_STATUS EFIAPI CountedFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  const EFI_STATUS Status = FirmwareFreePages(Memory, Pages);
  if (!EFI_ERROR(Status)) Forget(Memory, true);
  return Status;
}

void UpdateCrc() {
  Bs->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  Bs->CalculateCrc32(Bs, Bs->Hdr.HeaderSize, &Crc);
  Bs->Hdr.CRC32 = Crc;
}

}  // namespace

bool StartCounting(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Image) {
  Bs = BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid,
                                   reinterpret_cast<VOID **>(&Loaded))))
    return false;
  ImageStart = reinterpret_cast<UINTN>(Loaded->ImageBase);
  ImageEnd = ImageStart + Loaded->ImageSize;
  for (Allocation &A : Table) A.Live = false;
  Overflowed = false;

  const EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  FirmwareAllocatePool = Bs->AllocatePool;
  FirmwareFreePool = Bs->FreePool;
  FirmwareAllocatePages = Bs->AllocatePages;
  FirmwareFreePages = Bs->FreePages;
  Bs->AllocatePool = CountedAllocatePool;
  Bs->FreePool = CountedFreePool;
  Bs->AllocatePages = CountedAllocatePages;
  Bs->FreePages = CountedFreePages;
  UpdateCrc();
  Bs->RestoreTPL(Old);
  return true;
}

LiveAllocations CountedLive() {
  LiveAllocations Live = {0, 0, 0, 0, Overflowed};
  const EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  for (const Allocation &A : Table) {
    if (!A.Live) continue;
    if (A.Pages) {
      ++Live.PageRuns;
      Live.Pages += A.Size;
    } else {
      ++Live.PoolBuffers;
      Live.PoolBytes += A.Size;
    }
  }
  Bs->RestoreTPL(Old);
  return Live;
}

void StopCounting() {
  const EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  Bs->AllocatePool = FirmwareAllocatePool;
  Bs->FreePool = FirmwareFreePool;
  Bs->AllocatePages = FirmwareAllocatePages;
  Bs->FreePages = FirmwareFreePages;
  UpdateCrc();
  Bs->RestoreTPL(Old);
}

UINTN CountHandles(EFI_BOOT_SERVICES *BootServices) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles)))
    return 0;
  BootServices->FreePool(Handles);
  return Count;
}

UINTN BootServicesCodePages(EFI_BOOT_SERVICES *BootServices) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  (void)BootServices->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  // Room for the descriptors the allocation below may add.
  Size += 8 * DescriptorSize;
  VOID *Map = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiLoaderData, Size, &Map))) return 0;
  UINTN Pages = 0;
  if (!EFI_ERROR(BootServices->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key,
                                            &DescriptorSize, &Version)))
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      const auto *D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(static_cast<UINT8 *>(Map) + Offset);
      if (D->Type == EfiBootServicesCode) Pages += D->NumberOfPages;
    }
  BootServices->FreePool(Map);
  return Pages;
}

void LogLiveAndHandles(const LiveAllocations &Live, EFI_BOOT_SERVICES *BootServices) {
  LogText(" live pool=");
  LogDecimal(Live.PoolBuffers);
  LogText("/");
  LogDecimal(Live.PoolBytes);
  LogText(" pages=");
  LogDecimal(Live.PageRuns);
  LogText("/");
  LogDecimal(Live.Pages);
  LogText(Live.Overflowed ? " overflowed" : "");
  LogText(" handles=");
  LogDecimal(CountHandles(BootServices));
}
