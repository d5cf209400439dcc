// AdapterControl's subcommands for the unload and soak tests (test-only): census,
// unload, soak. The allocations are counted by ResourceCount.cpp.
#include "AdapterControl.h"

#include "AdapterQueries.h"
#include "ResourceCount.h"
#include "SerialLog.h"
#include "Soak.h"
#include "TestConsole.h"

namespace AdapterControl {

namespace {

void LogStatus(EFI_STATUS Status) {
  LogText("0x");
  LogHex(Status, 16);
}

// One cycle's mode sets: the modes after the current one in table order, the last set
// back to the mode the cycle started in (so that every cycle ends holding the same
// buffers), a fill of the whole screen after each. Returns how many set and filled
// without an error.
UINTN SetModesAndFill(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINTN Count, UINTN Cycle) {
  UINTN Good = 0;
  const UINT32 Start = Gop->Mode->Mode;
  for (UINTN I = 1; I <= Count; ++I) {
    const UINT32 Mode = I == Count ? Start : static_cast<UINT32>((Start + I) % Gop->Mode->MaxMode);
    if (EFI_ERROR(Gop->SetMode(Gop, Mode))) continue;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = {static_cast<UINT8>(I * 40), static_cast<UINT8>(Cycle * 8),
                                            0x80, 0};
    if (!EFI_ERROR(Gop->Blt(Gop, &Colour, EfiBltVideoFill, 0, 0, 0, 0,
                            Gop->Mode->Info->HorizontalResolution,
                            Gop->Mode->Info->VerticalResolution, 0)))
      ++Good;
  }
  return Good;
}

}  // namespace

EFI_STATUS Census() {
  Line("census handles=");
  TestPrintDecimal(CountHandles(gBS));
  TestPrint(" bs-code-pages=");
  TestPrintDecimal(BootServicesCodePages(gBS));
  TestPrint(" legacyvideo-copies=");
  TestPrintDecimal(LegacyVideoCopies(gBS));
  TestPrintEnd();
  return EFI_SUCCESS;
}

EFI_STATUS Unload() {
  EFI_HANDLE Image = LegacyVideoImage(gBS);
  if (Image == nullptr) {
    Line("LegacyVideo's image not found");
    TestPrintEnd();
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS Status = gBS->UnloadImage(Image);
  PrintStatusLine("unload LegacyVideo:", Status);
  return Status;
}

EFI_STATUS Soak(EFI_HANDLE Controller, UINTN Cycles, UINTN ModeSets) {
  const EFI_HANDLE Driver = FindVideoDriver(gBS);
  const EFI_HANDLE Image = LegacyVideoImage(gBS);
  if (Driver == nullptr || Image == nullptr || !StartCounting(gBS, Image)) {
    Line("LegacyVideo not found");
    TestPrintEnd();
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Disconnect = EFI_SUCCESS, Connect = EFI_SUCCESS;
  UINTN Good = 0;
  const bool AllWell = RunSoakCycles(
      gBS, "AdapterControl: ", Cycles,
      [&](UINTN Cycle) {
        Disconnect = gBS->DisconnectController(Controller, Driver, nullptr);
        EFI_HANDLE Drivers[2] = {Driver, nullptr};
        Connect = gBS->ConnectController(Controller, Drivers, nullptr, TRUE);
        EFI_HANDLE Child = nullptr;
        EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ChildGraphicsOutput(Controller, &Child);
        Good = 0;
        if (Gop != nullptr) {
          // Nothing but this loop draws until the next cycle connects the console again.
          (void)gBS->DisconnectController(Child, nullptr, nullptr);
          Good = SetModesAndFill(Gop, ModeSets, Cycle);
        }
        return !EFI_ERROR(Disconnect) && !EFI_ERROR(Connect) && Good == ModeSets;
      },
      [&] {
        LogText(" disconnect=");
        LogStatus(Disconnect);
        LogText(" connect=");
        LogStatus(Connect);
        LogText(" mode-sets=");
        LogDecimal(Good);
      });
  const EFI_STATUS Worst = AllWell ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  PrintStatusLine("soak:", Worst);
  return Worst;
}

}  // namespace AdapterControl
