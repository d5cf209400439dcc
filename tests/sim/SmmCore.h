// Model of a Framework SMM core as a driver sees it: the SMM Base protocol, the SMM
// system table with its configuration table, an SMM-capable runtime-services table and
// the dispatch of SMIs to registered callbacks.
//
// Register "loads the image file into SMRAM": it checks that the path names the file
// the test declared as this image's, gives the copy an image handle and loaded image of
// its own and runs the image's entry point as that copy, inside SMM. A loaded copy is
// another instance of the image with its own service globals; on the host both copies
// share the one ServiceGlobals record of the driver library, so the model keeps each
// copy's record apart and swaps it in around everything that runs as that copy.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "Platform.h"
#include "Protocol/SmmBase.h"
#include "Support.h"

namespace sim {

class SmmCore {
 public:
  struct RegisterCall {
    std::vector<UINT8> FilePath;  // the path's bytes up to and including its first end node
    bool PathWasLivePool;         // the path was the caller's live pool buffer at the call
    VOID *SourceBuffer;
    UINTN SourceSize;
    bool HandleOutGiven;  // the ImageHandle argument was non-null
    BOOLEAN LegacyIA32Binary;
    EFI_STATUS Result;
  };

  struct CallbackRegistration {
    EFI_HANDLE SmmImageHandle;
    EFI_SMM_CALLBACK_ENTRY_POINT Callback;
    BOOLEAN MakeLast;
    BOOLEAN FloatingPointSave;
    UINTN PortTraceLength;  // port accesses made before the call
    EFI_STATUS Result;
  };

  // Globals is the image's ServiceGlobals record (the host build's one copy).
  SmmCore(Platform &P, EFI_IMAGE_ENTRY_POINT ImageEntry, ServiceGlobals *Globals);
  ~SmmCore();
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  // Publishes the SMM Base protocol on a handle of its own.
  void Install();
  EFI_SMM_BASE_PROTOCOL *Protocol() { return &Instance.Protocol; }

  // The image file that Register can load: the complete device path (device path
  // followed by the file path, one end node). Register of any other path fails with
  // EFI_NOT_FOUND, as a core that cannot find the file does.
  void SetImageFile(std::vector<UINT8> CompletePath) { ImageFile = std::move(CompletePath); }

  // ---- Behaviour
  // Register fails with Status before loading anything.
  void FailRegister(EFI_STATUS Status) { RegisterFailure = Status; }
  void FailRegisterCallback(EFI_STATUS Status) { CallbackFailure = Status; }
  void FailGetSmstLocation(EFI_STATUS Status) { SmstFailure = Status; }
  // InSmm answers with this status (the BOOLEAN is still written).
  void SetInSmmStatus(EFI_STATUS Status) { InSmmStatus = Status; }

  // The SMM system table's configuration table, in order.
  void SetConfigurationTable(std::vector<EFI_CONFIGURATION_TABLE> Entries);
  // An entry for the SMM runtime-services table below.
  EFI_CONFIGURATION_TABLE RuntimeServicesEntry();
  EFI_SMM_SYSTEM_TABLE *Smst() { return &SystemTable; }

  // The runtime services callable inside SMM, with a variable store of their own (the
  // SMM variable service) so that a test can tell them from the boot-time table.
  VariableStore &SmmVariables() { return Variables; }
  EFI_RUNTIME_SERVICES *SmmRuntimeServices() { return Runtime.Table(); }

  // ---- What the core saw
  const std::vector<RegisterCall> &Registers() const { return RegisterLog; }
  const std::vector<CallbackRegistration> &Callbacks() const { return CallbackLog; }
  UINTN InSmmCalls() const { return InSmmCount; }
  UINTN GetSmstLocationCalls() const { return SmstCount; }
  // The loaded copy: its image handle (null before a successful load), the status its
  // entry point returned, and its globals as the entry left them.
  EFI_HANDLE SmmImageHandle() const { return CopyHandle; }
  std::optional<EFI_STATUS> SmmEntryStatus() const { return CopyEntryStatus; }
  const ServiceGlobals &SmmGlobals() const { return CopyGlobals; }
  bool InsideSmm() const { return InSmmNow; }

  // The chipset's SMI# line as the core sees it on return from SMM; without one, every
  // SMI ends with its first pass over the callbacks.
  void SetSmiCondition(std::function<bool()> Condition) { SmiCondition = std::move(Condition); }

  // One SMI of some source: every callback registered successfully, in order, as the
  // loaded copy. While the SMI condition still holds when the callbacks have returned,
  // the processor re-enters SMM at once and the callbacks run again; more than
  // SmiStormLimit entries for one SMI is a test failure (the machine would never leave
  // SMM). Returns the statuses of every callback run, over all entries.
  std::vector<EFI_STATUS> TriggerSmi();
  static constexpr UINTN SmiStormLimit = 8;
  // Entries into SMM over all SMIs triggered so far.
  UINTN SmiEntries() const { return EntryCount; }

 private:
  struct ProtocolInstance {
    EFI_SMM_BASE_PROTOCOL Protocol;
    SmmCore *Core;
  };
  static SmmCore &From(EFI_SMM_BASE_PROTOCOL *This);
  static EFI_STATUS EFIAPI RegisterEntry(EFI_SMM_BASE_PROTOCOL *This,
                                         EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                                         UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                         BOOLEAN LegacyIA32Binary);
  static EFI_STATUS EFIAPI UnRegisterEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE ImageHandle);
  static EFI_STATUS EFIAPI CommunicateEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE ImageHandle,
                                            VOID *CommunicationBuffer, UINTN *SourceSize);
  static EFI_STATUS EFIAPI RegisterCallbackEntry(EFI_SMM_BASE_PROTOCOL *This,
                                                 EFI_HANDLE SmmImageHandle,
                                                 EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                                 BOOLEAN MakeLast, BOOLEAN FloatingPointSave);
  static EFI_STATUS EFIAPI InSmmEntry(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *InSmm);
  static EFI_STATUS EFIAPI SmmAllocatePoolEntry(EFI_SMM_BASE_PROTOCOL *This,
                                                EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                VOID **Buffer);
  static EFI_STATUS EFIAPI SmmFreePoolEntry(EFI_SMM_BASE_PROTOCOL *This, VOID *Buffer);
  static EFI_STATUS EFIAPI GetSmstLocationEntry(EFI_SMM_BASE_PROTOCOL *This,
                                                EFI_SMM_SYSTEM_TABLE **Smst);

  EFI_STATUS Register(EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer, UINTN SourceSize,
                      EFI_HANDLE *ImageHandle, BOOLEAN LegacyIA32Binary);
  EFI_STATUS RegisterCallback(EFI_HANDLE SmmImageHandle, EFI_SMM_CALLBACK_ENTRY_POINT Callback,
                              BOOLEAN MakeLast, BOOLEAN FloatingPointSave);

  // Runs Body as the loaded copy: its globals swapped in, InSmm answering TRUE.
  template <typename F>
  void AsSmmCopy(F Body);

  Platform &Sim;
  EFI_IMAGE_ENTRY_POINT Entry;
  ServiceGlobals *Globals;
  ProtocolInstance Instance;
  EFI_HANDLE ProtocolHandle = nullptr;
  EFI_SMM_SYSTEM_TABLE SystemTable;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTable;
  VariableStore Variables;
  RuntimeServices Runtime;
  std::vector<UINT8> ImageFile;

  std::optional<EFI_STATUS> RegisterFailure;
  std::optional<EFI_STATUS> CallbackFailure;
  std::optional<EFI_STATUS> SmstFailure;
  EFI_STATUS InSmmStatus = EFI_SUCCESS;

  bool InSmmNow = false;
  EFI_HANDLE CopyHandle = nullptr;
  std::vector<UINT8> CopyFilePath;
  std::optional<EFI_STATUS> CopyEntryStatus;
  ServiceGlobals CopyGlobals = {};

  std::vector<RegisterCall> RegisterLog;
  std::vector<CallbackRegistration> CallbackLog;
  std::function<bool()> SmiCondition;
  UINTN EntryCount = 0;
  UINTN InSmmCount = 0;
  UINTN SmstCount = 0;
};

// Bytes of a device path up to and including its first end-of-entire-path node; a node
// of length under 4 ends the walk with a test failure, as does a walk past 4 KiB.
std::vector<UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace sim
