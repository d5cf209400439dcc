// Boot-services model: pool and page memory with ownership tracking, task priority
// levels, CopyMem/SetMem and per-service failure injection. The EFI_BOOT_SERVICES table
// that drivers receive is built by sim::Platform; its entries land here and in the
// handle database and dispatcher.
#pragma once
#include <map>
#include <vector>

#include "Uefi/SystemTable.h"

namespace sim {

// The boot services whose calls are counted and can be made to fail.
enum class Service : unsigned {
  RaiseTPL,
  RestoreTPL,
  AllocatePages,
  FreePages,
  AllocatePool,
  FreePool,
  InstallProtocolInterface,
  ReinstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  ConnectController,
  DisconnectController,
  OpenProtocol,
  CloseProtocol,
  OpenProtocolInformation,
  ProtocolsPerHandle,
  LocateHandleBuffer,
  LocateProtocol,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  CopyMem,
  SetMem,
  Count
};
const char *ServiceName(Service S);

struct PoolAllocation {
  void *Buffer;
  UINTN Size;
  EFI_MEMORY_TYPE Type;
  UINTN Sequence;  // 1 for the platform's first successful pool allocation
};

struct PageAllocation {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Pages;
  EFI_MEMORY_TYPE Type;
  EFI_ALLOCATE_TYPE AllocateType;
  EFI_PHYSICAL_ADDRESS Limit;  // the Memory argument of AllocateMaxAddress/AllocateAddress
};

// One RaiseTPL or RestoreTPL as the firmware saw it: the level before and after.
struct TplChange {
  enum Kind { Raise, Restore } Kind;
  EFI_TPL From;
  EFI_TPL To;
  bool operator==(const TplChange &) const = default;
};

class BootServices {
 public:
  // Real pool memory is not cleared; new pool and pages are filled with this byte so
  // that a missing zero-fill shows.
  static constexpr UINT8 GarbageByte = 0xA5;

  BootServices();
  ~BootServices();  // releases whatever is still allocated (no test failure here)
  BootServices(const BootServices &) = delete;
  BootServices &operator=(const BootServices &) = delete;

  // ---- Failure injection, per service. Counting starts with the next call: Nth = 1
  // makes the very next call fail. A failing call changes nothing and is counted.
  void FailCall(Service S, UINTN Nth = 1, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void FailCallsFrom(Service S, UINTN Nth = 1, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void ClearFailures();
  // Shorthands for AllocatePool returning EFI_OUT_OF_RESOURCES.
  void FailAllocation(UINTN Nth = 1) { FailCall(Service::AllocatePool, Nth); }
  void FailAllocationsFrom(UINTN Nth = 1) { FailCallsFrom(Service::AllocatePool, Nth); }
  // Consumes one call of S: true and *Status set when that call must fail. Used by the
  // models behind every counted service.
  bool ShouldFail(Service S, EFI_STATUS *Status);
  UINTN Calls(Service S) const { return CallCounts[static_cast<unsigned>(S)]; }

  // ---- Pool
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  std::vector<PoolAllocation> LivePool() const;
  const PoolAllocation *FindPool(const void *Buffer) const;  // null when not live pool
  UINTN PoolAllocationsMade() const { return PoolSequence; }

  // ---- Pages. Below 1 MiB the pages are real host memory at that very address
  // (sim::LowMemory); 0xA0000-0xBFFFF is never handed out.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  std::vector<PageAllocation> LivePages() const;
  // Real firmware neither clears nor fills pages it hands back or takes back: what a
  // page held stays until somebody writes it. With this switch on, freed and new pages
  // below 1 MiB keep their contents instead of being filled with GarbageByte.
  void KeepPageContents(bool Keep) { KeepContents = Keep; }

  // Pool the firmware itself hands out (LocateHandleBuffer and the like): tracked and
  // freed with FreePool like any other, but neither counted as AllocatePool nor failed.
  VOID *AllocateFirmwarePool(UINTN Size);

  // Low pages that tests filled with data: page allocation never hands them out.
  void ReserveLowRange(EFI_PHYSICAL_ADDRESS Address, UINTN Length);
  bool LowPageReserved(EFI_PHYSICAL_ADDRESS PageAddress) const;

  // Test failure (ADD_FAILURE) for every pool or page allocation still live.
  void ExpectNoLeaks() const;

  // ---- Task priority
  EFI_TPL RaiseTPL(EFI_TPL NewTpl);
  void RestoreTPL(EFI_TPL OldTpl);
  EFI_TPL CurrentTpl() const { return Tpl; }
  const std::vector<TplChange> &TplHistory() const { return TplChanges; }
  void ClearTplHistory() { TplChanges.clear(); }
  void ExpectTplAtApplication() const;

  // ---- Memory utilities
  void CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
  void SetMem(VOID *Buffer, UINTN Size, UINT8 Value);
  UINTN CopyMemBytes() const { return CopiedBytes; }
  UINTN SetMemBytes() const { return SetBytes; }

  // Counts a call of S without any failure check (services that cannot fail).
  void Count(Service S) { ++CallCounts[static_cast<unsigned>(S)]; }

 private:
  struct Failure {
    std::map<UINTN, EFI_STATUS> Once;  // absolute call number -> status it fails with
    UINTN From = 0;                    // absolute call number from which all fail; 0 = never
    EFI_STATUS FromStatus = EFI_OUT_OF_RESOURCES;
  };
  void ReleasePageMemory(const PageAllocation &A);
  VOID *NewPool(EFI_MEMORY_TYPE Type, UINTN Size);
  bool LowRangeFree(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) const;
  EFI_STATUS AllocateLow(EFI_PHYSICAL_ADDRESS Max, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS AllocateHost(EFI_PHYSICAL_ADDRESS Max, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);

  UINTN CallCounts[static_cast<unsigned>(Service::Count)] = {};
  Failure Failures[static_cast<unsigned>(Service::Count)];
  std::map<const void *, PoolAllocation> Pool;
  std::map<EFI_PHYSICAL_ADDRESS, PageAllocation> PagesLive;
  std::vector<EFI_PHYSICAL_ADDRESS> ReservedLowPages;
  std::vector<const void *> FreedPool;  // recently freed, to name a double free as such
  UINTN PoolSequence = 0;
  bool KeepContents = false;
  EFI_TPL Tpl = TPL_APPLICATION;
  std::vector<TplChange> TplChanges;
  UINTN CopiedBytes = 0;
  UINTN SetBytes = 0;
};

// Restores the task priority level on scope exit; for tests that call Blt-like code
// directly at a raised level.
class TplGuard {
 public:
  TplGuard(BootServices &B, EFI_TPL Level) : Boot(B), Old(B.RaiseTPL(Level)) {}
  ~TplGuard() { Boot.RestoreTPL(Old); }

 private:
  BootServices &Boot;
  EFI_TPL Old;
};

}  // namespace sim
