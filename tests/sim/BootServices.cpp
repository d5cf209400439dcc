#include "BootServices.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "LowMemory.h"

namespace sim {
namespace {

constexpr const char *ServiceNames[] = {
    "RaiseTPL",
    "RestoreTPL",
    "AllocatePages",
    "FreePages",
    "AllocatePool",
    "FreePool",
    "InstallProtocolInterface",
    "ReinstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "LocateHandle",
    "LocateDevicePath",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces",
    "CopyMem",
    "SetMem",
};
static_assert(sizeof(ServiceNames) / sizeof(ServiceNames[0]) ==
              static_cast<unsigned>(Service::Count));

// Memory types a caller may ask for: the defined ones below EfiMaxMemoryType (but not
// persistent memory, which is never allocated) and the OEM/OS ranges.
bool ValidMemoryType(EFI_MEMORY_TYPE Type) {
  UINT32 T = Type;
  if (T == EfiConventionalMemory || T == EfiPersistentMemory) return false;
  return T < EfiMaxMemoryType || T >= 0x70000000u;
}

bool IsLow(EFI_PHYSICAL_ADDRESS A) { return A < LowMemory::ArenaEnd; }

std::string Hex(UINT64 V) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(V));
  return Text;
}

}  // namespace

const char *ServiceName(Service S) {
  unsigned I = static_cast<unsigned>(S);
  return I < static_cast<unsigned>(Service::Count) ? ServiceNames[I] : "?";
}

BootServices::BootServices() { LowMemory::EnsureMapped(); }

BootServices::~BootServices() {
  for (auto &[Buffer, A] : Pool) std::free(const_cast<void *>(Buffer));
  for (auto &[Address, A] : PagesLive) ReleasePageMemory(A);
}

// ---- Failure injection

void BootServices::FailCall(Service S, UINTN Nth, EFI_STATUS Status) {
  unsigned I = static_cast<unsigned>(S);
  Failures[I].Once[CallCounts[I] + (Nth == 0 ? 1 : Nth)] = Status;
}

void BootServices::FailCallsFrom(Service S, UINTN Nth, EFI_STATUS Status) {
  unsigned I = static_cast<unsigned>(S);
  Failures[I].From = CallCounts[I] + (Nth == 0 ? 1 : Nth);
  Failures[I].FromStatus = Status;
}

void BootServices::ClearFailures() {
  for (auto &F : Failures) F = Failure{};
}

bool BootServices::ShouldFail(Service S, EFI_STATUS *Status) {
  unsigned I = static_cast<unsigned>(S);
  UINTN Call = ++CallCounts[I];
  Failure &F = Failures[I];
  if (auto It = F.Once.find(Call); It != F.Once.end()) {
    *Status = It->second;
    F.Once.erase(It);
    return true;
  }
  if (F.From != 0 && Call >= F.From) {
    *Status = F.FromStatus;
    return true;
  }
  return false;
}

// ---- Pool

VOID *BootServices::NewPool(EFI_MEMORY_TYPE Type, UINTN Size) {
  // Pool is 8-byte aligned in firmware; malloc gives at least that.
  void *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (Buffer == nullptr) return nullptr;
  std::memset(Buffer, GarbageByte, Size);
  Pool[Buffer] = PoolAllocation{Buffer, Size, Type, ++PoolSequence};
  std::erase(FreedPool, Buffer);
  return Buffer;
}

EFI_STATUS BootServices::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status;
  if (ShouldFail(Service::AllocatePool, &Status)) return Status;
  if (Buffer == nullptr || !ValidMemoryType(Type)) return EFI_INVALID_PARAMETER;
  VOID *P = NewPool(Type, Size);
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = P;
  return EFI_SUCCESS;
}

VOID *BootServices::AllocateFirmwarePool(UINTN Size) { return NewPool(EfiBootServicesData, Size); }

EFI_STATUS BootServices::FreePool(VOID *Buffer) {
  EFI_STATUS Status;
  if (ShouldFail(Service::FreePool, &Status)) return Status;
  auto It = Pool.find(Buffer);
  if (It == Pool.end()) {
    bool Double = std::find(FreedPool.begin(), FreedPool.end(), Buffer) != FreedPool.end();
    ADD_FAILURE() << "FreePool(" << Buffer << "): "
                  << (Double ? "double free" : "not pool memory that is allocated");
    return EFI_INVALID_PARAMETER;
  }
  // Freed pool gets garbage too, so a use after free reads nonsense.
  std::memset(Buffer, GarbageByte, It->second.Size);
  std::free(Buffer);
  Pool.erase(It);
  FreedPool.push_back(Buffer);
  if (FreedPool.size() > 4096) FreedPool.erase(FreedPool.begin());
  return EFI_SUCCESS;
}

std::vector<PoolAllocation> BootServices::LivePool() const {
  std::vector<PoolAllocation> Out;
  for (auto &[Buffer, A] : Pool) Out.push_back(A);
  std::sort(Out.begin(), Out.end(),
            [](const PoolAllocation &L, const PoolAllocation &R) { return L.Sequence < R.Sequence; });
  return Out;
}

const PoolAllocation *BootServices::FindPool(const void *Buffer) const {
  auto It = Pool.find(Buffer);
  return It == Pool.end() ? nullptr : &It->second;
}

// ---- Pages

void BootServices::ReserveLowRange(EFI_PHYSICAL_ADDRESS Address, UINTN Length) {
  if (Length == 0) return;
  for (EFI_PHYSICAL_ADDRESS Page = Address & ~(EFI_PAGE_SIZE - 1); Page < Address + Length;
       Page += EFI_PAGE_SIZE)
    if (!LowPageReserved(Page)) ReservedLowPages.push_back(Page);
}

bool BootServices::LowPageReserved(EFI_PHYSICAL_ADDRESS PageAddress) const {
  return std::find(ReservedLowPages.begin(), ReservedLowPages.end(), PageAddress) !=
         ReservedLowPages.end();
}

bool BootServices::LowRangeFree(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) const {
  if (!LowMemory::Contains(Address, Pages * EFI_PAGE_SIZE)) return false;
  EFI_PHYSICAL_ADDRESS End = Address + Pages * EFI_PAGE_SIZE;
  for (EFI_PHYSICAL_ADDRESS P = Address; P < End; P += EFI_PAGE_SIZE)
    if (LowPageReserved(P)) return false;
  for (auto &[Start, A] : PagesLive) {
    EFI_PHYSICAL_ADDRESS AEnd = Start + A.Pages * EFI_PAGE_SIZE;
    if (Start < End && Address < AEnd) return false;
  }
  return true;
}

// Low pages are taken from the top down, as firmware does for a highest-address request.
EFI_STATUS BootServices::AllocateLow(EFI_PHYSICAL_ADDRESS Max, UINTN Pages,
                                     EFI_PHYSICAL_ADDRESS *Memory) {
  UINT64 Bytes = Pages * EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS Top = std::min<EFI_PHYSICAL_ADDRESS>(Max + 1, LowMemory::ArenaEnd);
  Top &= ~(EFI_PAGE_SIZE - 1);
  for (EFI_PHYSICAL_ADDRESS Start = Top - Bytes; Start >= LowMemory::ArenaStart && Start < Top;
       Start -= EFI_PAGE_SIZE) {
    if (LowRangeFree(Start, Pages)) {
      *Memory = Start;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS BootServices::AllocateHost(EFI_PHYSICAL_ADDRESS Max, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS *Memory) {
  UINT64 Bytes = Pages * EFI_PAGE_SIZE;
  int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (Max <= 0xFFFFFFFFull) Flags |= MAP_32BIT;
  void *P = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, Flags, -1, 0);
  if (P == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS A = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(P);
  if (A + Bytes - 1 > Max) {
    munmap(P, Bytes);
    return EFI_NOT_FOUND;
  }
  *Memory = A;
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                       UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  EFI_STATUS Status;
  if (ShouldFail(Service::AllocatePages, &Status)) return Status;
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidMemoryType(MemoryType))
    return EFI_INVALID_PARAMETER;
  if (Pages == 0 || Pages > (1ull << 36)) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS Limit = *Memory;
  EFI_PHYSICAL_ADDRESS Result = 0;
  switch (Type) {
    case AllocateAnyPages:
      Status = AllocateHost(~0ull, Pages, &Result);
      break;
    case AllocateMaxAddress:
      if (IsLow(Limit))
        Status = AllocateLow(Limit, Pages, &Result);
      else
        Status = AllocateHost(Limit, Pages, &Result);
      break;
    case AllocateAddress: {
      if ((Limit & (EFI_PAGE_SIZE - 1)) != 0) return EFI_NOT_FOUND;
      if (IsLow(Limit)) {
        Status = LowRangeFree(Limit, Pages) ? EFI_SUCCESS : EFI_NOT_FOUND;
        Result = Limit;
      } else {
        void *Want = reinterpret_cast<void *>(Limit);
        void *P = mmap(Want, Pages * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (P == Want) {
          Status = EFI_SUCCESS;
          Result = Limit;
        } else {
          if (P != MAP_FAILED) munmap(P, Pages * EFI_PAGE_SIZE);
          Status = EFI_NOT_FOUND;
        }
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) return Status;
  if (!KeepContents) std::memset(reinterpret_cast<void *>(Result), GarbageByte, Pages * EFI_PAGE_SIZE);
  PagesLive[Result] = PageAllocation{Result, Pages, MemoryType, Type, Limit};
  *Memory = Result;
  return EFI_SUCCESS;
}

void BootServices::ReleasePageMemory(const PageAllocation &A) {
  void *P = reinterpret_cast<void *>(A.Address);
  if (!IsLow(A.Address))
    munmap(P, A.Pages * EFI_PAGE_SIZE);
  else if (!KeepContents)
    std::memset(P, GarbageByte, A.Pages * EFI_PAGE_SIZE);
}

EFI_STATUS BootServices::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  EFI_STATUS Status;
  if (ShouldFail(Service::FreePages, &Status)) return Status;
  auto It = PagesLive.find(Memory);
  if (It == PagesLive.end()) {
    ADD_FAILURE() << "FreePages(" << Hex(Memory) << ", " << Pages
                  << "): no page allocation starts there";
    return EFI_NOT_FOUND;
  }
  if (It->second.Pages != Pages) {
    ADD_FAILURE() << "FreePages(" << Hex(Memory) << ", " << Pages << "): the allocation has "
                  << It->second.Pages << " pages";
    return EFI_INVALID_PARAMETER;
  }
  ReleasePageMemory(It->second);
  PagesLive.erase(It);
  return EFI_SUCCESS;
}

std::vector<PageAllocation> BootServices::LivePages() const {
  std::vector<PageAllocation> Out;
  for (auto &[Address, A] : PagesLive) Out.push_back(A);
  return Out;
}

void BootServices::ExpectNoLeaks() const {
  for (const PoolAllocation &A : LivePool())
    ADD_FAILURE() << "pool leaked: " << A.Size << " bytes of type " << A.Type
                  << " at " << A.Buffer << " (allocation #" << A.Sequence << ")";
  for (auto &[Address, A] : PagesLive)
    ADD_FAILURE() << "pages leaked: " << A.Pages << " at " << Hex(Address);
}

// ---- Task priority

EFI_TPL BootServices::RaiseTPL(EFI_TPL NewTpl) {
  Count(Service::RaiseTPL);
  if (NewTpl < Tpl)
    ADD_FAILURE() << "RaiseTPL(" << NewTpl << ") below the current level " << Tpl;
  if (NewTpl > TPL_HIGH_LEVEL) ADD_FAILURE() << "RaiseTPL(" << NewTpl << ") above TPL_HIGH_LEVEL";
  EFI_TPL Old = Tpl;
  TplChanges.push_back({TplChange::Raise, Old, NewTpl});
  Tpl = NewTpl;
  return Old;
}

void BootServices::RestoreTPL(EFI_TPL OldTpl) {
  Count(Service::RestoreTPL);
  if (OldTpl > Tpl)
    ADD_FAILURE() << "RestoreTPL(" << OldTpl << ") above the current level " << Tpl;
  TplChanges.push_back({TplChange::Restore, Tpl, OldTpl});
  Tpl = OldTpl;
}

void BootServices::ExpectTplAtApplication() const {
  EXPECT_EQ(Tpl, TPL_APPLICATION) << "task priority level not restored at the end";
}

// ---- Memory utilities

void BootServices::CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  Count(Service::CopyMem);
  CopiedBytes += Length;
  if (Length != 0) std::memmove(Destination, Source, Length);
}

void BootServices::SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Count(Service::SetMem);
  SetBytes += Size;
  if (Size != 0) std::memset(Buffer, Value, Size);
}

}  // namespace sim
