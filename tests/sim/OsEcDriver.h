// The operating system's ACPI embedded-controller driver, as an actor that shares the
// mailbox at 0x62/0x66 with the firmware. It runs one transaction at a time, one step
// per call, so that a test can stop it between any two steps (where an SMI may land)
// and let it go on afterwards.
//
// The steps are the host's side of the ACPI EC protocol: every byte is written only
// after IBF reads 0, and an answer is read only after OBF reads 1. Each wait reads the
// status port at most PollLimit times and then gives the transaction up (a timeout);
// nothing more is written for a transaction that timed out.
//   read:  wait IBF=0, 0x80 to EC_SC, wait IBF=0, address to EC_DATA, wait OBF=1, read EC_DATA
//   write: wait IBF=0, 0x81 to EC_SC, wait IBF=0, address to EC_DATA, wait IBF=0,
//          value to EC_DATA, wait IBF=0
//   query: wait IBF=0, 0x84 to EC_SC, wait OBF=1, read EC_DATA
#pragma once
#include <string>
#include <vector>

#include "PortBus.h"

namespace sim {

class OsEcDriver {
 public:
  enum class Kind { Read, Write, Query };
  enum class Result { Running, Done, Timeout };
  static constexpr UINTN PollLimit = 1000;

  explicit OsEcDriver(PortBus &Ports) : Bus(Ports) {}

  // Starts a transaction (Address and Value as the kind needs them).
  void Begin(Kind What, UINT8 Address = 0, UINT8 Value = 0);
  // Runs the next step; false once the transaction has ended (done or timed out).
  bool Step();
  // Runs the remaining steps.
  void Finish();

  // Steps of a transaction of this kind, and a short name of each (for tables).
  static UINTN StepCount(Kind What);
  static std::string StepName(Kind What, UINTN Index);
  UINTN StepsDone() const { return Next; }
  Result Outcome() const { return State; }
  // The byte read at the end of a read or query.
  UINT8 Answer() const { return Value; }

 private:
  enum class Op { WaitInputEmpty, WaitOutputFull, WriteCommand, WriteAddress, WriteValue,
                  ReadAnswer };
  static const std::vector<Op> &Steps(Kind What);
  bool Wait(UINT8 Mask, UINT8 Wanted);

  PortBus &Bus;
  Kind Current = Kind::Read;
  UINT8 Address = 0;
  UINT8 Data = 0;
  UINT8 Value = 0;
  UINTN Next = 0;
  Result State = Result::Done;
};

}  // namespace sim
