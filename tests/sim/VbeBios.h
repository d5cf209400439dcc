// Model of the VBE 2.0/3.0 functions of an adapter's video BIOS, served through the
// VideoBios dispatch of the compatibility-layer model:
//  - 4F00 Return VBE Controller Information: the 512-byte VbeInfoBlock at ES:DI (only the
//    256-byte VBE 1.x part unless "VBE2" is in the buffer on the way in), with the mode
//    list placed in low memory and its segment:offset in VideoModePtr;
//  - 4F01 Return VBE Mode Information: the 256-byte ModeInfoBlock at ES:DI;
//  - 4F02 Set VBE Mode: switches the model's current mode, clears the frame buffer unless
//    bit 15 of BX is set; every call is recorded with BX and the CRTC block at ES:DI;
//  - 4F15 VBE/DDC: BL 1 (read EDID) copies the configured 128-byte block to ES:DI.
// Buffers are always found through ES:DI as a real-mode BIOS finds them (ES x 16 + DI).
// Every mode's linear frame buffer is the same host memory below 4 GiB, as on an adapter
// whose modes all start at its BAR; the model maps no more than FrameBufferCap bytes, and
// a mode larger than that is answered as unsupported.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "LowMemory.h"
#include "VideoBios.h"

namespace sim {

// Size and position in bits of one colour field of a direct-colour pixel.
struct VbeColourField {
  UINT8 MaskSize;
  UINT8 FieldPosition;
};

struct VbeColourLayout {
  VbeColourField Red, Green, Blue, Reserved;
};

// Common direct-colour layouts.
constexpr VbeColourLayout VbeLayoutXRGB8888 = {{8, 16}, {8, 8}, {8, 0}, {8, 24}};
constexpr VbeColourLayout VbeLayoutRGB888 = {{8, 16}, {8, 8}, {8, 0}, {0, 0}};
constexpr VbeColourLayout VbeLayoutRGB565 = {{5, 11}, {6, 5}, {5, 0}, {0, 0}};

struct VbeModeSpec {
  UINT16 Number = 0;
  UINT16 XResolution = 0;
  UINT16 YResolution = 0;
  UINT8 BitsPerPixel = 0;
  // Supported, optional info, colour, graphics, not VGA-compatible windowed... as a
  // typical linear mode reports it: bits 0, 1, 3, 4, 5 and 7.
  UINT16 ModeAttributes = 0x00BB;
  // 0: XResolution x bytes per pixel.
  UINT16 BytesPerScanLine = 0;
  // 0: the same as BytesPerScanLine (VBE 3.0 field).
  UINT16 LinBytesPerScanLine = 0;
  // Banked and linear colour layouts; when Linear is absent it equals Banked.
  std::optional<VbeColourLayout> Banked;
  std::optional<VbeColourLayout> Linear;
  // PhysBasePtr; absent: the model's frame buffer.
  std::optional<UINT32> PhysBasePtr;

  UINT16 BankedScanLine() const {
    return BytesPerScanLine != 0 ? BytesPerScanLine
                                 : static_cast<UINT16>(XResolution * ((BitsPerPixel + 7) / 8));
  }
  UINT16 LinearScanLine() const {
    return LinBytesPerScanLine != 0 ? LinBytesPerScanLine : BankedScanLine();
  }
  // Bytes of display memory the mode needs (the larger of its two scan-line lengths).
  UINTN FrameBytes() const {
    UINTN Line = BankedScanLine() > LinearScanLine() ? BankedScanLine() : LinearScanLine();
    return Line * YResolution;
  }
};

// A direct-colour mode with the usual layout for its depth (8:8:8:8 or 8:8:8 with red at
// 16, green at 8, blue at 0; 5:6:5 for 16 bits).
VbeModeSpec DirectColourMode(UINT16 Number, UINT16 X, UINT16 Y, UINT8 BitsPerPixel);

class VbeBios {
 public:
  static constexpr UINT16 Success = 0x004F;
  static constexpr UINT16 Failure = 0x014F;  // supported, call failed
  static constexpr UINTN DefaultFrameBufferCap = 8 * 1024 * 1024;

  // Registers the four VBE functions with the given video BIOS; unregisters them on
  // destruction.
  explicit VbeBios(VideoBios &Bios);
  ~VbeBios();
  VbeBios(const VbeBios &) = delete;
  VbeBios &operator=(const VbeBios &) = delete;

  // ---- Controller information (4F00).
  std::array<char, 4> Signature = {'V', 'E', 'S', 'A'};
  UINT16 Version = 0x0300;
  UINT16 TotalMemory = 0x0100;  // 64 KiB blocks
  bool RefuseControllerInfo = false;

  // ---- Modes, in list order. The list the BIOS reports is ModeList when set (written
  // verbatim: a missing 0xFFFF leaves the list unterminated), otherwise the numbers of
  // Modes followed by 0xFFFF.
  std::vector<VbeModeSpec> Modes;
  std::optional<std::vector<UINT16>> ModeList;
  // Where the list is placed. By default inside the caller's VbeInfoBlock (the reserved
  // area at offset 34), as many real BIOSes do. PlaceModeListAt puts it at a fixed
  // real-mode address instead: written at once (reserving its pages, so no page
  // allocation lands on it; configure the modes first) and again at every 4F00. Words
  // that would lie at or above 1 MiB are not there.
  void PlaceModeListAt(UINT16 Segment, UINT16 Offset);
  // With a list placed by PlaceModeListAt: the reported list is written over and over,
  // up to where mapped real-mode memory ends, as a BIOS whose pointer lands on memory
  // full of repeated words. Set before placing the list.
  bool RepeatModeList = false;
  std::vector<UINT16> ReportedList() const;

  // Modes whose 4F01 or 4F02 request is answered with AX 0x014F.
  std::set<UINT16> RefuseModeInfo;
  std::set<UINT16> RefuseSetMode;
  // Modes whose next 4F02 is refused; later ones succeed.
  std::set<UINT16> RefuseSetModeOnce;

  // ---- EDID (4F15). Absent: read EDID fails with AX 0x014F.
  std::optional<std::array<UINT8, 128>> Edid;
  // Read EDID answers AX 0x004F and writes nothing, as some BIOSes without a DDC
  // channel do (Edid is then not consulted).
  bool DdcSucceedsWithoutWriting = false;

  // ---- Set mode (4F02).
  struct SetModeCall {
    UINT16 Bx;
    UINT16 Es;
    UINT16 Di;
    std::vector<UINT8> Crtc;  // the 59 bytes at ES:DI as the call found them
    bool Succeeded;
  };
  const std::vector<SetModeCall> &SetModeCalls() const { return SetModeLog; }
  std::optional<UINT16> CurrentMode() const { return Current; }
  // Runs after each successful switch, after the clear: lets a test paint what the BIOS
  // leaves on the screen.
  std::function<void(UINT8 *FrameBuffer, const VbeModeSpec &Mode)> AfterSwitch;

  // ---- Requests seen (4F00 buffers, mode numbers of 4F01, registers of 4F15).
  struct ControllerInfoCall {
    UINT16 Es, Di;
    bool Vbe2;  // "VBE2" was in the buffer on the way in
  };
  const std::vector<ControllerInfoCall> &ControllerInfoCalls() const { return ControllerInfoLog; }
  const std::vector<UINT16> &ModeInfoRequests() const { return ModeInfoLog; }
  struct DdcCall {
    UINT16 Bx, Cx, Dx, Es, Di;
  };
  const std::vector<DdcCall> &DdcCalls() const { return DdcLog; }

  // ---- The frame buffer shared by every mode. Mapped on first need, sized to the
  // largest mode that fits FrameBufferCap.
  UINTN FrameBufferCap = DefaultFrameBufferCap;
  UINT8 *FrameBuffer();
  UINT32 FrameBufferAddress();
  UINTN FrameBufferSize();

  const VbeModeSpec *FindMode(UINT16 Number) const;

 private:
  void ControllerInfo(EFI_IA32_REGISTER_SET &Regs);
  void ModeInfo(EFI_IA32_REGISTER_SET &Regs);
  void SetMode(EFI_IA32_REGISTER_SET &Regs);
  void Ddc(EFI_IA32_REGISTER_SET &Regs);
  bool Backed(const VbeModeSpec &Mode) const { return Mode.FrameBytes() <= FrameBufferCap; }
  void EnsureFrameBuffer();
  void WriteFixedList() const;

  std::optional<std::pair<UINT16, UINT16>> ModeListAt;  // segment, offset
  std::vector<ControllerInfoCall> ControllerInfoLog;

  VideoBios &Bios;
  std::unique_ptr<Below4GiBBuffer> Memory;
  std::optional<UINT16> Current;
  std::vector<SetModeCall> SetModeLog;
  std::vector<UINT16> ModeInfoLog;
  std::vector<DdcCall> DdcLog;
};

}  // namespace sim
