/*
 * Drives the host side of EC mailbox transactions as a small state machine. Begin resets the step
 * cursor and operands, each Step runs one operation from the table Steps returns for the current
 * kind, and Finish keeps calling Step until the transaction ends. Waits poll the status port
 * through the PortBus, and writes put the command on the status port and the address or value on
 * the data port. A new driver starts in Done, so Step does nothing until Begin has been called.
 */
#include "OsEcDriver.h"

#include "EmbeddedController.h"

namespace sim {

namespace {
using EC = EmbeddedController;
}

// The tables are function-local statics built once and shared by every driver, and any kind other
// than Read and Write gets the query table.
const std::vector<OsEcDriver::Op> &OsEcDriver::Steps(Kind What) {
  static const std::vector<Op> Read = {Op::WaitInputEmpty, Op::WriteCommand,   Op::WaitInputEmpty,
                                       Op::WriteAddress,   Op::WaitOutputFull, Op::ReadAnswer};
  static const std::vector<Op> Write = {Op::WaitInputEmpty, Op::WriteCommand,   Op::WaitInputEmpty,
                                        Op::WriteAddress,   Op::WaitInputEmpty, Op::WriteValue,
                                        Op::WaitInputEmpty};
  static const std::vector<Op> Query = {Op::WaitInputEmpty, Op::WriteCommand, Op::WaitOutputFull,
                                        Op::ReadAnswer};
  switch (What) {
    case Kind::Read: return Read;
    case Kind::Write: return Write;
    default: return Query;
  }
}

UINTN OsEcDriver::StepCount(Kind What) { return Steps(What).size(); }

std::string OsEcDriver::StepName(Kind What, UINTN Index) {
  // Command only picks the label for the WriteCommand step, and these labels must match the bytes
  // Step writes.
  const UINT8 Command = What == Kind::Read ? EC::RdEc : What == Kind::Write ? EC::WrEc : EC::QrEc;
  switch (Steps(What)[Index]) {
    case Op::WaitInputEmpty: return "wait IBF=0";
    case Op::WaitOutputFull: return "wait OBF=1";
    case Op::WriteCommand:
      return Command == EC::RdEc   ? "0x80 to EC_SC"
             : Command == EC::WrEc ? "0x81 to EC_SC"
                                   : "0x84 to EC_SC";
    case Op::WriteAddress: return "address to EC_DATA";
    case Op::WriteValue: return "value to EC_DATA";
    default: return "read EC_DATA";
  }
}

void OsEcDriver::Begin(Kind What, UINT8 At, UINT8 ToWrite) {
  Current = What;
  Address = At;
  Data = ToWrite;
  Value = 0;
  Next = 0;
  State = Result::Running;
}

// Returns true as soon as one status read masked by Mask equals Wanted, so IBF=0 is Mask Ibf with
// Wanted 0 and OBF=1 is Obf with Obf; after PollLimit misses it returns false.
bool OsEcDriver::Wait(UINT8 Mask, UINT8 Wanted) {
  for (UINTN Poll = 0; Poll < PollLimit; ++Poll) {
    if ((Bus.Read(EC::CommandStatusPort, 1) & Mask) == Wanted) return true;
  }
  return false;
}

bool OsEcDriver::Step() {
  if (State != Result::Running) return false;
  const std::vector<Op> &All = Steps(Current);
  bool Ok = true;
  switch (All[Next]) {
    case Op::WaitInputEmpty: Ok = Wait(EC::Ibf, 0); break;
    case Op::WaitOutputFull: Ok = Wait(EC::Obf, EC::Obf); break;
    case Op::WriteCommand:
      Bus.Write(EC::CommandStatusPort, 1,
                Current == Kind::Read    ? EC::RdEc
                : Current == Kind::Write ? EC::WrEc
                                         : EC::QrEc);
      break;
    case Op::WriteAddress: Bus.Write(EC::DataPort, 1, Address); break;
    case Op::WriteValue: Bus.Write(EC::DataPort, 1, Data); break;
    case Op::ReadAnswer: Value = static_cast<UINT8>(Bus.Read(EC::DataPort, 1)); break;
  }
  // Next advances even past a failed wait, so StepsDone includes the step that timed out; once
  // State leaves Running, further Step calls return false at once.
  ++Next;
  if (!Ok) {
    State = Result::Timeout;
  } else if (Next == All.size()) {
    State = Result::Done;
  }
  return State == Result::Running;
}

// Ends with Outcome either Done or Timeout, or at once if no transaction is running.
void OsEcDriver::Finish() {
  while (Step()) {
  }
}

}  // namespace sim
