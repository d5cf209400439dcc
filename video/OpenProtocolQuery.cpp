// Who holds what: the firmware's open-protocol information of a controller, read for
// one agent. Stop asks it of a controller's children; the image's Unload of every
// controller it stops.
#include "VideoDriver.h"

OpenState OpensOf(EFI_HANDLE Controller, const EFI_GUID &Protocol, EFI_HANDLE Agent,
                  UINT32 Attributes) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status =
      BootServices()->OpenProtocolInformation(Controller, &Protocol, &Entries, &Count);
  if (Status == EFI_NOT_FOUND) return OpenState::Absent;
  if (EFI_ERROR(Status)) return OpenState::Unknown;
  OpenState State = OpenState::Absent;
  for (UINTN Index = 0; Index < Count; ++Index)
    if (Entries[Index].AgentHandle == Agent && (Entries[Index].Attributes & Attributes) != 0)
      State = OpenState::Held;
  FreePoolIfAny(Entries);
  return State;
}
