// The image's entry point, run twice: once as a boot-service driver, which only has the
// SMM Base protocol load this same file into SMRAM, and once inside SMM as that copy,
// which registers the SMI callback and sets up the event.
#include "EcEventSmm.h"
#include "Protocol/LoadedImage.h"

namespace {

EFI_STATUS LoadCopyIntoSmram(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = BootServices()->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                     reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  Status = BootServices()->HandleProtocol(LoadedImage->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&DevicePath));
  if (EFI_ERROR(Status)) return Status;

  EFI_DEVICE_PATH_PROTOCOL *ImagePath = AppendDevicePath(DevicePath, LoadedImage->FilePath);
  if (ImagePath == nullptr) return EFI_OUT_OF_RESOURCES;
  // The SMM core starts the copy through this same entry point before Register
  // returns; the copy's handle is of no further use here.
  EFI_HANDLE SmmImage = nullptr;
  Status = gServiceGlobals.SmmBase->Register(gServiceGlobals.SmmBase, ImagePath, nullptr, 0,
                                             &SmmImage, FALSE);
  BootServices()->FreePool(ImagePath);
  return Status;
}

EFI_STATUS PrepareInsideSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                            SmmInitializeRoutine Routine) {
  EFI_STATUS Status = gServiceGlobals.SmmBase->GetSmstLocation(gServiceGlobals.SmmBase,
                                                               &gServiceGlobals.SmmSystemTable);
  if (EFI_ERROR(Status)) return Status;
  // Only the SMM runtime-services table may be called once an SMI is being served;
  // when the SMM core offers none, no runtime service is used at all (the SMI callback
  // then treats the Setup option as off).
  gServiceGlobals.RuntimeServices = static_cast<EFI_RUNTIME_SERVICES *>(
      FindSmmConfigurationTable(&gEfiSmmRuntimeServicesTableGuid));
  return Routine(ImageHandle, SystemTable);
}

}  // namespace

VOID *FindSmmConfigurationTable(const EFI_GUID *Guid) {
  const EFI_SMM_SYSTEM_TABLE *Smst = gServiceGlobals.SmmSystemTable;
  if (Smst == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Smst->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE &Entry = Smst->SmmConfigurationTable[Index];
    if (CompareBytes(&Entry.VendorGuid, Guid, sizeof(EFI_GUID)) == 0) return Entry.VendorTable;
  }
  return nullptr;
}

EFI_STATUS LoadIntoSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                       SmmInitializeRoutine Routine) {
  EFI_STATUS Status = BootServices()->LocateProtocol(
      &gEfiSmmBaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gServiceGlobals.SmmBase));
  if (EFI_ERROR(Status)) return Status;
  // Only the answer decides the path; the status of InSmm carries nothing more.
  BOOLEAN InSmm = FALSE;
  (void)gServiceGlobals.SmmBase->InSmm(gServiceGlobals.SmmBase, &InSmm);
  if (!InSmm) return LoadCopyIntoSmram(ImageHandle);
  return PrepareInsideSmm(ImageHandle, SystemTable, Routine);
}

EFI_STATUS InitializeInSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  EFI_SMM_BASE_PROTOCOL *SmmBase = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gEfiSmmBaseProtocolGuid, nullptr,
                                                     reinterpret_cast<VOID **>(&SmmBase));
  if (EFI_ERROR(Status)) return Status;
  // The callback goes in before GPI 1 is routed, so the first SMI the input raises
  // already finds it. Without a callback GPI 1 is still routed and the controller
  // notified, but its enable bits stay clear: an event nobody services would otherwise
  // raise SMIs for good.
  Status = SmmBase->RegisterCallback(SmmBase, ImageHandle, EcSmiCallback, FALSE, FALSE);
  RouteGpiToSmi(EFI_ERROR(Status) ? FALSE : TRUE);
  // A controller that does not answer only loses this notification; the driver still
  // loads and serves later events.
  (void)EcCommand88();
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI SmmDriverEntry(EFI_HANDLE ImageHandle,
                                            EFI_SYSTEM_TABLE *SystemTable) {
  InitializeServiceGlobals(ImageHandle, SystemTable);
  return LoadIntoSmm(ImageHandle, SystemTable, InitializeInSmm);
}

// The SMM core relocates this image into SMRAM, and a loader may take a PE image without
// a base-relocation directory for one whose relocations were stripped. Nothing else in
// this image holds an absolute address, so this one reference keeps the directory there.
extern "C" [[gnu::used]] EFI_IMAGE_ENTRY_POINT const SmmRelocatableEntry = SmmDriverEntry;
