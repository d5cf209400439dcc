// Test-only driver of the real-firmware unload tests: a consumer of LegacyVideo's
// outputs, as the firmware's console drivers are. It takes, BY_DRIVER, the graphics
// output of a handle with a device path (LegacyVideo's graphics child) and the simple
// text output of a handle that also carries a VGA mini port (the controller on the text
// console path). Its Stop refuses while the volatile variable RefusingConsumerRefuse
// (vendor 7D1E4C2A-5B3F-4E8D-9C6A-1F2B3D4E5F60) holds "yes":
//
//   setvar RefusingConsumerRefuse -guid 7D1E4C2A-5B3F-4E8D-9C6A-1F2B3D4E5F60 -bs ="yes"
//
// and lets go once it holds anything else. Its Version is the highest there is, so that
// a connect offers it a new output before the firmware's console drivers. Load it
// before the adapter is handed to LegacyVideo.
//
// Every Start and Stop is reported on the serial port: "RefusingConsumer: ...".
#include "Protocol/DriverBinding.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/SimpleTextOutput.h"
#include "Protocol/VgaMiniPort.h"
#include "SerialLog.h"

namespace {

EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;

constexpr EFI_GUID RefuseVendor = {
    0x7D1E4C2A, 0x5B3F, 0x4E8D, {0x9C, 0x6A, 0x1F, 0x2B, 0x3D, 0x4E, 0x5F, 0x60}};
constexpr EFI_GUID SimpleTextOutGuid = gEfiSimpleTextOutProtocolGuid;

// The output this driver takes on a controller: the text output where a mini port sits,
// else the graphics output of a handle with a device path; null for anything else.
const EFI_GUID *OutputOf(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiVgaMiniPortProtocolGuid, nullptr, Agent,
                                   Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return &SimpleTextOutGuid;
  if (!EFI_ERROR(gBS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, nullptr, Agent,
                                   Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL)))
    return &gEfiGraphicsOutputProtocolGuid;
  return nullptr;
}

const char *NameOf(const EFI_GUID *Output) {
  return Output == &SimpleTextOutGuid ? "text output" : "graphics output";
}

bool Refusing() {
  UINT8 Value[8] = {};
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  const EFI_STATUS Status = gRT->GetVariable(u"RefusingConsumerRefuse", &RefuseVendor,
                                             &Attributes, &Size, Value);
  return !EFI_ERROR(Status) && Size >= 1 && Value[0] == 'y';
}

void Report(const char *What, const EFI_GUID *Output, EFI_STATUS Status) {
  LogText("RefusingConsumer: ");
  LogText(What);
  LogText(" ");
  LogText(NameOf(Output));
  LogText(" 0x");
  LogHex(Status, 16);
  LogEnd();
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  const EFI_GUID *Output = OutputOf(Controller, This->DriverBindingHandle);
  if (Output == nullptr) return EFI_UNSUPPORTED;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, Output, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, Output, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  const EFI_GUID *Output = OutputOf(Controller, This->DriverBindingHandle);
  if (Output == nullptr) return EFI_UNSUPPORTED;
  VOID *Interface = nullptr;
  const EFI_STATUS Status = gBS->OpenProtocol(Controller, Output, &Interface,
                                              This->DriverBindingHandle, Controller,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  Report("start on the", Output, Status);
  return Status;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                       EFI_HANDLE *) {
  if (Refusing()) {
    LogText("RefusingConsumer: stop refused");
    LogEnd();
    return EFI_DEVICE_ERROR;
  }
  // Whichever output it holds there: the mini port may be on its way out already.
  const EFI_GUID *Output = &SimpleTextOutGuid;
  EFI_STATUS Status = gBS->CloseProtocol(Controller, Output, This->DriverBindingHandle, Controller);
  if (Status == EFI_NOT_FOUND) {
    Output = &gEfiGraphicsOutputProtocolGuid;
    Status = gBS->CloseProtocol(Controller, Output, This->DriverBindingHandle, Controller);
  }
  Report("stop released the", Output, Status);
  return Status;
}

EFI_DRIVER_BINDING_PROTOCOL Binding = {Supported, Start, Stop, 0xFFFFFFEF, nullptr, nullptr};

}  // namespace

extern "C" EFI_STATUS EFIAPI RefusingConsumerEntry(EFI_HANDLE ImageHandle,
                                                   EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  Binding.ImageHandle = ImageHandle;
  Binding.DriverBindingHandle = ImageHandle;
  return gBS->InstallProtocolInterface(&Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &Binding);
}
