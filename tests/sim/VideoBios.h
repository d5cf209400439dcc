// Model of an adapter's video BIOS as INT 10h reaches it through the compatibility
// layer. The model has no services of its own: each test (or a richer model built on
// top, such as a VBE or VGA model) registers the functions its adapter offers. A
// request nobody answers leaves every register as it was, which is what a BIOS without
// that function does: a VBE request then "fails" because AX stays != 0x004F.
//
// One service every VGA BIOS has is built in: AH=0Fh "get current video mode" answers
// from the BIOS data area (AL the mode byte, bit 7 the no-clear flag of the last mode
// set; AH the mode's columns; BH the active page, always 0 here). The mode byte starts
// at 03h, colour text after POST, and changes only when a registered handler answers
// an AH=00h "set video mode" request: a BIOS without the requested mode keeps its byte.
// A test may still register its own AH=0Fh handler in place of the built-in one.
#pragma once
#include <functional>
#include <map>
#include <vector>

#include "Protocol/LegacyBios.h"

namespace sim {

class VideoBios {
 public:
  // Receives the registers as the caller set them and leaves the answer in them.
  using Handler = std::function<void(EFI_IA32_REGISTER_SET &Regs)>;

  // Function keys:
  //  - 0x4F00..0x4FFF (VBE): matched against the whole of AX;
  //  - 0x00..0xFF (classic VGA BIOS): matched against AH whatever AL holds.
  // Registering a key again replaces its handler.
  void SetHandler(UINT16 Function, Handler H);
  // Matched against the whole of AX for any function, and tried before the AH key: lets
  // several models share one AH (for example AX 0x0012 planar mode beside AX 0x0003 text).
  void SetAxHandler(UINT16 Ax, Handler H);
  void ClearHandler(UINT16 Function);
  void ClearAxHandler(UINT16 Ax);

  // One INT 10h. Returns true when a handler answered; false leaves Regs untouched.
  bool Serve(EFI_IA32_REGISTER_SET &Regs) const;

  // Every request served or not, with the registers as they came in.
  struct Request {
    EFI_IA32_REGISTER_SET In;
    bool Answered;
  };
  const std::vector<Request> &Requests() const { return Log; }
  void ClearLog() { Log.clear(); }

  // The BIOS data area's mode byte (0040:0049 with the no-clear flag of 0040:0087).
  UINT8 CurrentMode() const { return ModeByte; }

 private:
  void AnswerGetVideoMode(EFI_IA32_REGISTER_SET &Regs) const;

  mutable UINT8 ModeByte = 0x03;
  std::map<UINT16, Handler> ByAx;
  std::map<UINT8, Handler> ByAh;
  mutable std::vector<Request> Log;
};

}  // namespace sim
