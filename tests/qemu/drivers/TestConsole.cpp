#include "TestConsole.h"
#include "NumberText.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleTextOutput.h"
#include "Support.h"
#include "Uefi/DevicePath.h"

namespace {

// Device path to text (UEFI 2.x), for reporting the path that Register received.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode,
                                            BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
};

inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gConOut;
bool gSerial;
constexpr UINTN LineCapacity = 400;
CHAR16 gLine[LineCapacity + 3];
UINTN gLength;

void Append(CHAR16 Character) {
  if (gLength < LineCapacity) gLine[gLength++] = Character;
}

struct StatusNameEntry {
  EFI_STATUS Status;
  const char *Name;
};

constexpr StatusNameEntry StatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_SECURITY_VIOLATION, "Security Violation"},
};

constexpr UINT16 ComBase = 0x3F8;
constexpr UINT16 LineStatus = ComBase + 5;
constexpr UINT8 TransmitterEmpty = 0x20;
// Media device path node of a file in a firmware volume (PI).
constexpr UINT8 MediaPiwgFirmwareFile = 0x06;

void SerialLine(const CHAR16 *Line) {
  for (; *Line != 0; ++Line) {
    // A bound on the wait keeps a missing UART from hanging the firmware.
    for (int Spin = 0; Spin < 100000; ++Spin)
      if ((PortRead8(LineStatus) & TransmitterEmpty) != 0) break;
    PortWrite8(ComBase, static_cast<UINT8>(*Line < 0x80 ? *Line : '?'));
  }
}

}  // namespace

void TestConsoleInit(EFI_SYSTEM_TABLE *SystemTable) { gConOut = SystemTable->ConOut; }

void TestConsoleUseSerial() { gSerial = true; }

bool TestImageFromFirmwareVolume(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(SystemTable->BootServices->HandleProtocol(
          ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))) ||
      Loaded->FilePath == nullptr)
    return false;
  return Loaded->FilePath->Type == MEDIA_DEVICE_PATH &&
         Loaded->FilePath->SubType == MediaPiwgFirmwareFile;
}

void TestPrint(const char *Text) {
  while (*Text != '\0') Append(static_cast<CHAR16>(static_cast<UINT8>(*Text++)));
}

void TestPrintWide(const CHAR16 *Text) {
  while (Text != nullptr && *Text != 0) Append(*Text++);
}

void TestPrintHex(UINT64 Value) {
  TestPrint("0x");
  PutHex(Value, 0, [](char Digit) { Append(static_cast<CHAR16>(Digit)); });
}

void TestPrintDecimal(UINT64 Value) {
  PutDecimal(Value, [](char Digit) { Append(static_cast<CHAR16>(Digit)); });
}

void TestPrintGuid(const EFI_GUID &Guid) {
  PutGuid(Guid, [](char Digit) { Append(static_cast<CHAR16>(Digit)); });
}

const char *StatusName(EFI_STATUS Status) {
  for (const StatusNameEntry &Entry : StatusNames)
    if (Entry.Status == Status) return Entry.Name;
  return "unknown";
}

void TestPrintStatus(EFI_STATUS Status) {
  TestPrintHex(Status);
  TestPrint(" (");
  TestPrint(StatusName(Status));
  TestPrint(")");
}

void TestPrintEnd() {
  gLine[gLength++] = u'\r';
  gLine[gLength++] = u'\n';
  gLine[gLength] = 0;
  if (gSerial)
    SerialLine(gLine);
  else if (gConOut != nullptr)
    gConOut->OutputString(gConOut, gLine);
  gLength = 0;
}

void TestPrintDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_BOOT_SERVICES *Boot) {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (Path == nullptr) {
    TestPrint("null");
    return;
  }
  if (EFI_ERROR(Boot->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                     reinterpret_cast<VOID **>(&ToText)))) {
    TestPrint("(no device-path text protocol)");
    return;
  }
  CHAR16 *Text = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
  TestPrintWide(Text);
  if (Text != nullptr) Boot->FreePool(Text);
}
