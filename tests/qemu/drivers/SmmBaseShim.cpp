// The DXE part of the test-only Framework SMM Base on PI SMM (see SmmBaseShim.h). It
// installs the Framework SMM Base protocol for code outside SMM: Register reads the PE32
// section of the firmware file that FilePath names (or takes the caller's buffer) and
// has the SMM part load and start it inside SMRAM, over the SMM communication protocol;
// InSmm answers FALSE; the services only code inside SMM may call refuse.
//
// The copy is started with the firmware's own system table, so its lookup of the SMM
// Base during its entry finds this instance too. For the time of that entry the SMM
// part names its own instance in InsideSmmBase, and every call then goes there: InSmm
// answers TRUE, GetSmstLocation gives the system table in SMRAM, RegisterCallback
// records the callback. Outside that time no code inside SMM can reach this instance
// (it lives in boot-services memory, which the SMM page tables close after the lock).
//
// Reports on COM1 ("SMMSHIM ..."): each call served and where the copy was loaded.
#include "Protocol/FirmwareVolume2.h"
#include "SmmBaseShim.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

struct ShimDxe {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication;
  EFI_HANDLE ProtocolHandle;
  EFI_SMM_BASE_PROTOCOL SmmBase;
  // Set by the SMM part while a copy's entry runs inside SMM.
  EFI_SMM_BASE_PROTOCOL *InsideSmmBase;
};

ShimDxe gShim;

EFI_BOOT_SERVICES *Boot() { return gShim.SystemTable->BootServices; }

// The PE32 section of the file that Path's last node names, in the firmware volume that
// the rest of Path leads to; the buffer is the caller's to free.
EFI_STATUS ReadImageFile(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_GUID *Name, VOID **Buffer,
                         UINTN *Size) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Volume = nullptr;
  EFI_STATUS Status = Boot()->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Volume);
  if (EFI_ERROR(Status)) return Status;
  if (Remaining->Type != MEDIA_DEVICE_PATH || Remaining->SubType != MEDIA_PIWG_FW_FILE_DP ||
      DevicePathNodeLength(Remaining) != sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID))
    return EFI_NOT_FOUND;
  __builtin_memcpy(Name, reinterpret_cast<const UINT8 *>(Remaining) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                   sizeof(EFI_GUID));
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  Status = Boot()->HandleProtocol(Volume, &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Fv));
  if (EFI_ERROR(Status)) return Status;
  UINT32 Authentication = 0;
  *Buffer = nullptr;
  return Fv->ReadSection(Fv, Name, EFI_SECTION_PE32, 0, Buffer, Size, &Authentication);
}

// Has the SMM part load and start the image; the answers come back in Message.
EFI_STATUS LoadInsideSmm(SMM_SHIM_LOAD_MESSAGE &Message) {
  SMM_SHIM_LOAD_REQUEST *Request = nullptr;
  EFI_STATUS Status = Boot()->AllocatePool(EfiBootServicesData, sizeof(*Request),
                                           reinterpret_cast<VOID **>(&Request));
  if (EFI_ERROR(Status)) return Status;
  Request->Header.HeaderGuid = gSmmShimLoadMessageGuid;
  Request->Header.MessageLength = sizeof(Request->Message);
  Message.Status = EFI_NOT_STARTED;
  Message.InsideSmmBaseSlot = reinterpret_cast<UINT64>(&gShim.InsideSmmBase);
  Request->Message = Message;
  UINTN Size = sizeof(*Request);
  Status = gShim.Communication->Communicate(gShim.Communication, Request, &Size);
  Message = Request->Message;
  Boot()->FreePool(Request);
  return EFI_ERROR(Status) ? Status : Message.Status;
}

void ReportLoad(const SMM_SHIM_LOAD_MESSAGE &Message, EFI_STATUS Status) {
  TestPrint("SMMSHIM Register: SMM copy ");
  TestPrintStatus(Status);
  if (Message.LoadedBase != 0) {
    TestPrint(" at ");
    TestPrintHex(Message.LoadedBase);
    TestPrint(" pages=");
    TestPrintDecimal(Message.LoadedPages);
  }
  TestPrintEnd();
}

EFI_STATUS EFIAPI ShimRegister(EFI_SMM_BASE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                               VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                               BOOLEAN LegacyIA32Binary) {
  if (EFI_SMM_BASE_PROTOCOL *Inside = gShim.InsideSmmBase)
    return Inside->Register(Inside, FilePath, SourceBuffer, SourceSize, ImageHandle, LegacyIA32Binary);
  TestPrint("SMMSHIM Register: path=");
  TestPrintDevicePath(FilePath, Boot());
  TestPrint(" source-buffer=");
  TestPrint(SourceBuffer == nullptr ? "null" : "given");
  TestPrint(" source-size=");
  TestPrintDecimal(SourceSize);
  TestPrint(" legacy-ia32=");
  TestPrintDecimal(LegacyIA32Binary);
  TestPrint(" in-smm=0");
  TestPrintEnd();
  if (FilePath == nullptr && SourceBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (LegacyIA32Binary) return EFI_UNSUPPORTED;

  SMM_SHIM_LOAD_MESSAGE Message = {};
  VOID *FileBuffer = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  if (SourceBuffer != nullptr) {
    Message.ImageBuffer = reinterpret_cast<UINT64>(SourceBuffer);
    Message.ImageSize = SourceSize;
  } else {
    UINTN FileSize = 0;
    Status = ReadImageFile(FilePath, &Message.FileName, &FileBuffer, &FileSize);
    Message.ImageBuffer = reinterpret_cast<UINT64>(FileBuffer);
    Message.ImageSize = FileSize;
  }
  if (!EFI_ERROR(Status)) Status = LoadInsideSmm(Message);
  if (FileBuffer != nullptr) Boot()->FreePool(FileBuffer);
  ReportLoad(Message, Status);
  if (ImageHandle != nullptr && !EFI_ERROR(Status))
    *ImageHandle = reinterpret_cast<EFI_HANDLE>(Message.CopyHandle);
  return Status;
}

EFI_STATUS EFIAPI ShimUnRegister(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE ImageHandle) {
  if (EFI_SMM_BASE_PROTOCOL *Inside = gShim.InsideSmmBase) return Inside->UnRegister(Inside, ImageHandle);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ShimCommunicate(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE ImageHandle, VOID *Buffer,
                                  UINTN *BufferSize) {
  if (EFI_SMM_BASE_PROTOCOL *Inside = gShim.InsideSmmBase)
    return Inside->Communicate(Inside, ImageHandle, Buffer, BufferSize);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ShimRegisterCallback(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE SmmImageHandle,
                                       EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress, BOOLEAN MakeLast,
                                       BOOLEAN FloatingPointSave) {
  if (EFI_SMM_BASE_PROTOCOL *Inside = gShim.InsideSmmBase)
    return Inside->RegisterCallback(Inside, SmmImageHandle, CallbackAddress, MakeLast, FloatingPointSave);
  TestPrint("SMMSHIM RegisterCallback from outside SMM: refused");
  TestPrintEnd();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ShimInSmm(EFI_SMM_BASE_PROTOCOL *, BOOLEAN *InSmm) {
  if (EFI_SMM_BASE_PROTOCOL *Inside = gShim.InsideSmmBase) {
    TestPrint("SMMSHIM InSmm called inside SMM: passed to the instance in SMRAM at ");
    TestPrintHex(reinterpret_cast<UINT64>(Inside));
    TestPrintEnd();
    return Inside->InSmm(Inside, InSmm);
  }
  if (InSmm == nullptr) return EFI_INVALID_PARAMETER;
  *InSmm = FALSE;
  TestPrint("SMMSHIM InSmm: FALSE");
  TestPrintEnd();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShimAllocatePool(EFI_SMM_BASE_PROTOCOL *, EFI_MEMORY_TYPE PoolType, UINTN Size,
                                   VOID **Buffer) {
  if (EFI_SMM_BASE_PROTOCOL *Inside = gShim.InsideSmmBase)
    return Inside->SmmAllocatePool(Inside, PoolType, Size, Buffer);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ShimFreePool(EFI_SMM_BASE_PROTOCOL *, VOID *Buffer) {
  if (EFI_SMM_BASE_PROTOCOL *Inside = gShim.InsideSmmBase) return Inside->SmmFreePool(Inside, Buffer);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ShimGetSmstLocation(EFI_SMM_BASE_PROTOCOL *, EFI_SMM_SYSTEM_TABLE **Smst) {
  if (EFI_SMM_BASE_PROTOCOL *Inside = gShim.InsideSmmBase) return Inside->GetSmstLocation(Inside, Smst);
  TestPrint("SMMSHIM GetSmstLocation from outside SMM: refused");
  TestPrintEnd();
  return EFI_UNSUPPORTED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmBaseShimEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  TestConsoleInit(SystemTable);
  if (TestImageFromFirmwareVolume(ImageHandle, SystemTable)) TestConsoleUseSerial();
  gShim.SystemTable = SystemTable;
  EFI_STATUS Status = Boot()->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr,
                                             reinterpret_cast<VOID **>(&gShim.Communication));
  if (!EFI_ERROR(Status)) {
    gShim.SmmBase = {ShimRegister,         ShimUnRegister, ShimCommunicate,
                     ShimRegisterCallback, ShimInSmm,      ShimAllocatePool,
                     ShimFreePool,         ShimGetSmstLocation};
    Status = Boot()->InstallProtocolInterface(&gShim.ProtocolHandle, &gEfiSmmBaseProtocolGuid,
                                              EFI_NATIVE_INTERFACE, &gShim.SmmBase);
  }
  TestPrint("SMMSHIM DXE part installed: ");
  TestPrintStatus(Status);
  TestPrintEnd();
  return Status;
}
