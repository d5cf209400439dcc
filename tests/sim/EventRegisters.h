// Models of the platform's GPI event block and of the byte port at 0x810.
//
// Event block: four 16-bit registers. The status words (0x82A, 0x83A) latch events
// and are write-1-to-clear, as chipset status registers are: a bit written as 1 clears
// that pending event, a 0 leaves it alone; writing never sets a bit. The enable words
// (0x82E, 0x838) are plain read/write. Every write is recorded with the value as
// written, so a test can tell an acknowledgement from a plain write-back.
//
// The words are the upper halves of the chipset's general-purpose event registers, one
// bit per GPI n: 0x82A/0x82E are GPI status and enable, 0x83A/0x838 the alternate GPI
// SMI status and enable. A GPI raises SMI# only while the LPC bridge routes it to SMI
// (field 2n+1:2n of the GPI routing register reads 01) and its status bit and enable
// bit of either pair are both set; the chipset asserts SMI# again after every return
// from SMM for as long as that holds. Inputs routed to SCI are the operating system's
// business and raise no SMI.
#pragma once
#include <optional>
#include <vector>

#include "PortBus.h"

namespace sim {

class EventRegisters : public PortDevice {
 public:
  static constexpr UINT16 StatusPort = 0x82A;
  static constexpr UINT16 EnablePort = 0x82E;
  static constexpr UINT16 Enable2Port = 0x838;
  static constexpr UINT16 Status2Port = 0x83A;

  // Latches events: ORs Bits into a status word (as the hardware does when an input fires).
  void Raise(UINT16 Port, UINT16 Bits);
  // Register contents as the next read would see them.
  UINT16 Value(UINT16 Port) const;
  // Enable words only: sets the contents directly (a test's starting state).
  void SetEnable(UINT16 Port, UINT16 Value);
  // Every value written to Port, in order.
  const std::vector<UINT16> &Writes(UINT16 Port) const;

  // GPIs whose pending and enabled events raise SMI# under GpiRouting (the LPC bridge's
  // routing register); nonzero means the SMI condition holds.
  UINT16 SmiSources(UINT32 GpiRouting) const;

  // Claims the four words (two ports each); accesses other than 16 bits at a word's
  // even port are test failures.
  void Attach(PortBus &Bus);
  UINT32 PortRead(UINT16 Port, UINT8 Width) override;
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override;

 private:
  struct Word {
    UINT16 Port;
    bool WriteOneToClear;
    UINT16 Contents;
    std::vector<UINT16> Written;
  };
  Word *Find(UINT16 Port);
  const Word *Find(UINT16 Port) const;
  Word Words[4] = {{StatusPort, true, 0, {}},
                   {EnablePort, false, 0, {}},
                   {Enable2Port, false, 0, {}},
                   {Status2Port, true, 0, {}}};
};

// The byte port at 0x810: keeps what is written, and reads back either that or a value
// the device behind it substitutes.
class BytePort : public PortDevice {
 public:
  static constexpr UINT16 Port = 0x810;

  // The value every read returns; nullopt (the default) reads back the last byte written.
  void SetReadBack(std::optional<UINT8> Value) { ReadBack = Value; }
  const std::vector<UINT8> &Writes() const { return Written; }
  UINTN Reads() const { return ReadCount; }

  void Attach(PortBus &Bus);
  UINT32 PortRead(UINT16 Port, UINT8 Width) override;
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override;

 private:
  std::optional<UINT8> ReadBack;
  UINT8 Latch = 0xFF;
  std::vector<UINT8> Written;
  UINTN ReadCount = 0;
};

}  // namespace sim
