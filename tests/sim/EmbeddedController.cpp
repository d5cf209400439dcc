#include "EmbeddedController.h"

#include <gtest/gtest.h>

namespace sim {

UINTN EmbeddedController::ExpectedData(UINT8 Code) {
  switch (Code) {
    case 0x89: return 2;
    case 0x8A: return 3;
    default: return 0;
  }
}

UINT8 EmbeddedController::Status() const {
  if (Dead) return 0xFF;
  UINT8 Value = 0;
  if (OutputFull) Value |= Obf;
  if (Input != Pending::None) Value |= Ibf;
  if (LastWriteWasCommand) Value |= Cmd;
  return Value;
}

void EmbeddedController::Take() {
  const Pending Kind = Input;
  const UINT8 Value = InputByte;
  Input = Pending::None;
  if (Kind == Pending::Command) {
    ByteLog.push_back({Received::CommandByte, Value});
    // A command byte always starts afresh, whatever the previous command still expected.
    CommandLog.push_back({Value, {}});
    DataLeft = ExpectedData(Value);
    InCommand = DataLeft != 0;
    AnswerDue = false;
    return;
  }
  ByteLog.push_back({Received::DataByte, Value});
  if (!InCommand) return;  // a stray data byte: taken and ignored
  CommandLog.back().Data.push_back(Value);
  if (--DataLeft != 0) return;
  InCommand = false;
  if (CommandLog.back().Code == 0x89) {
    AnswerDue = true;
    AnswerPolls = BusyPolls;
  }
}

UINT8 EmbeddedController::ReadStatus() {
  if (Dead) return 0xFF;
  // Time moves on with each status read: first an answer already due, then the byte in
  // the input buffer, so that an answer never shows on the read that takes its last
  // data byte.
  if (AnswerDue && !NeverAnswer) {
    if (AnswerPolls == 0) {
      AnswerDue = false;
      OutputFull = true;
      OutputByte = ReadAnswer;
    } else {
      --AnswerPolls;
    }
  }
  if (Input != Pending::None && !Stalled) {
    if (InputPolls == 0) {
      Take();
    } else {
      --InputPolls;
    }
  }
  return Status();
}

UINT8 EmbeddedController::ReadData() {
  if (Dead) return 0xFF;
  if (!OutputFull) {
    ++EmptyReads;
    return OutputByte;
  }
  OutputFull = false;
  return OutputByte;
}

void EmbeddedController::Accept(UINT8 Value, Pending Kind) {
  if (Dead) return;
  ++BytesWritten;
  if (Input != Pending::None) ++OverrunCount;
  Input = Kind;
  InputByte = Value;
  InputPolls = BusyPolls;
  LastWriteWasCommand = Kind == Pending::Command;
  if (StallAt != 0 && BytesWritten == StallAt) Stalled = true;
}

void EmbeddedController::WriteCommand(UINT8 Value) { Accept(Value, Pending::Command); }
void EmbeddedController::WriteData(UINT8 Value) { Accept(Value, Pending::Data); }

void EmbeddedController::Attach(PortBus &Bus) {
  Bus.Claim(DataPort, DataPort, this);
  Bus.Claim(CommandStatusPort, CommandStatusPort, this);
}

UINT32 EmbeddedController::PortRead(UINT16 Port, UINT8 Width) {
  if (Width != 1) {
    ADD_FAILURE() << "embedded controller: " << int(Width) << "-byte read of port 0x" << std::hex
                  << Port;
    return 0xFFFFFFFFu;
  }
  return Port == DataPort ? ReadData() : ReadStatus();
}

void EmbeddedController::PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  if (Width != 1) {
    ADD_FAILURE() << "embedded controller: " << int(Width) << "-byte write of port 0x" << std::hex
                  << Port;
    return;
  }
  if (Port == DataPort) {
    WriteData(static_cast<UINT8>(Value));
  } else {
    WriteCommand(static_cast<UINT8>(Value));
  }
}

}  // namespace sim
