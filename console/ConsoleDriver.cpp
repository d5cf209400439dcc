// The VGA text console driver's binding: it takes a controller that carries a VGA mini
// port and PCI I/O, and publishes simple text output on the controller handle itself.
#include "ConsoleDriver.h"

#include "Protocol/PciIo.h"
#include "Protocol/VgaMiniPort.h"
#include "TextConsole.h"

constexpr UINT32 ConsoleDriverVersion = 0x10;

// The entry point fills in both handles.
EFI_DRIVER_BINDING_PROTOCOL ConsoleDriverBinding = {.Supported = ConsoleSupported,
                                                    .Start = ConsoleStart,
                                                    .Stop = ConsoleStop,
                                                    .Version = ConsoleDriverVersion,
                                                    .ImageHandle = nullptr,
                                                    .DriverBindingHandle = nullptr};

namespace {

EFI_HANDLE Agent() { return ConsoleDriverBinding.DriverBindingHandle; }

// The binding's opens and closes on the controller. Out of line (both): several callers.
OUT_OF_LINE EFI_STATUS OpenOn(EFI_HANDLE Controller, const EFI_GUID &Protocol, VOID **Interface,
                              UINT32 Attributes) {
  return BootServices()->OpenProtocol(Controller, &Protocol, Interface, Agent(), Controller,
                                      Attributes);
}

OUT_OF_LINE EFI_STATUS CloseOn(EFI_HANDLE Controller, const EFI_GUID &Protocol) {
  return BootServices()->CloseProtocol(Controller, &Protocol, Agent(), Controller);
}

void FillConsoleDevice(TextConsoleDevice *Device, EFI_HANDLE Controller,
                       EFI_VGA_MINI_PORT_PROTOCOL *MiniPort, EFI_PCI_IO_PROTOCOL *PciIo,
                       EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  *Device = {
      .Signature = TextConsoleSignature,
      .Handle = Controller,
      .SimpleTextOutput = {.Reset = ConsoleReset,
                           .OutputString = ConsoleOutputString,
                           .TestString = ConsoleTestString,
                           .QueryMode = ConsoleQueryMode,
                           .SetMode = ConsoleSetMode,
                           .SetAttribute = ConsoleSetAttribute,
                           .ClearScreen = ConsoleClearScreen,
                           .SetCursorPosition = ConsoleSetCursorPosition,
                           .EnableCursor = ConsoleEnableCursor,
                           .Mode = &Device->TextMode},
      // Mode 0, attribute 0 and the cursor home until the screen is initialised.
      .TextMode = {.MaxMode = MiniPort->MaxMode, .CursorVisible = TRUE},
      .VgaMiniPort = MiniPort,
      .PciIo = PciIo,
      .DevicePath = DevicePath,
  };
}

// White on black, 80x25 cleared, cursor home and visible (the reset's mode switch
// applies the CursorVisible the record starts with).
EFI_STATUS InitialiseScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  constexpr UINTN WhiteOnBlack = 0x0F;
  EFI_STATUS Status = Out->SetAttribute(Out, WhiteOnBlack);
  if (EFI_ERROR(Status)) return Status;
  return Out->Reset(Out, FALSE);
}

}  // namespace

EFI_STATUS EFIAPI ConsoleSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE ControllerHandle,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status =
      OpenOn(ControllerHandle, gEfiVgaMiniPortProtocolGuid, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  return OpenOn(ControllerHandle, gEfiPciIoProtocolGuid, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI ConsoleStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE ControllerHandle,
                               EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  EFI_STATUS Status = BootServices()->HandleProtocol(
      ControllerHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath));
  if (EFI_ERROR(Status)) return Status;

  // A GET_PROTOCOL open: nothing to undo on the failures below.
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  Status = OpenOn(ControllerHandle, gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo),
                  EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;

  EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = nullptr;
  Status = OpenOn(ControllerHandle, gEfiVgaMiniPortProtocolGuid,
                  reinterpret_cast<VOID **>(&MiniPort), EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;

  TextConsoleDevice *Device = nullptr;
  if (EFI_ERROR(AllocateZeroedPool(sizeof(TextConsoleDevice), Device))) {
    (void)CloseOn(ControllerHandle, gEfiVgaMiniPortProtocolGuid);
    return EFI_OUT_OF_RESOURCES;
  }
  FillConsoleDevice(Device, ControllerHandle, MiniPort, PciIo, DevicePath);

  Status = InitialiseScreen(&Device->SimpleTextOutput);
  if (!EFI_ERROR(Status)) {
    Status = BootServices()->InstallMultipleProtocolInterfaces(
        &Device->Handle, &gEfiSimpleTextOutProtocolGuid, &Device->SimpleTextOutput, nullptr);
  }
  if (EFI_ERROR(Status)) {
    // No record and no BY_DRIVER open may outlive a failed Start; the screen keeps
    // whatever the set-up drew.
    FreePoolIfAny(Device);
    (void)CloseOn(ControllerHandle, gEfiVgaMiniPortProtocolGuid);
  }
  return Status;
}

EFI_STATUS EFIAPI ConsoleStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE ControllerHandle, UINTN,
                              EFI_HANDLE *) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
  EFI_STATUS Status = OpenOn(ControllerHandle, gEfiSimpleTextOutProtocolGuid,
                             reinterpret_cast<VOID **>(&Out), EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;

  // A consumer that holds the interface makes this fail; the binding then stays whole.
  Status = BootServices()->UninstallProtocolInterface(ControllerHandle,
                                                      &gEfiSimpleTextOutProtocolGuid, Out);
  if (EFI_ERROR(Status)) return Status;

  (void)CloseOn(ControllerHandle, gEfiPciIoProtocolGuid);
  (void)CloseOn(ControllerHandle, gEfiVgaMiniPortProtocolGuid);
  FreePoolIfAny(ConsoleFromTextOutput(Out));
  return EFI_SUCCESS;
}
