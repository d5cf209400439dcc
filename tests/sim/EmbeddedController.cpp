#include "EmbeddedController.h"

#include <gtest/gtest.h>

namespace sim {

UINTN EmbeddedController::ExpectedData(UINT8 Code) {
  switch (Code) {
    case RdEc: return 1;
    case WrEc: return 2;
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
  if (BurstMode) Value |= Burst;
  if (!Events.empty()) Value |= SciEvt;
  return Value;
}

void EmbeddedController::Answer(UINT8 Value) {
  AnswerDue = true;
  DueAnswer = Value;
  AnswerPolls = BusyPolls;
}

bool EmbeddedController::SignalPlatformEvent() {
  if (NewCommand != NewCommandPolicy::SuspendsForThePlatformExchange) return true;
  if (OutputFull) return false;
  PlatformExchange = true;
  return true;
}

void EmbeddedController::Begin(UINT8 Code) {
  const bool InProgress = InCommand || AnswerDue;
  if (InProgress && NewCommand == NewCommandPolicy::IgnoredUntilTheOldEnds) {
    ++IgnoredCount;
    return;
  }
  if (InProgress && PlatformExchange && Code == 0x89 && !Suspended) {
    Suspended = Suspension{CurrentCommand, InCommand, DataLeft, AnswerDue, DueAnswer};
  } else if (InProgress) {
    ++AbortedCount;
  }
  CommandLog.push_back({Code, {}});
  CurrentCommand = CommandLog.size() - 1;
  DataLeft = ExpectedData(Code);
  InCommand = DataLeft != 0;
  AnswerDue = false;
  if (InCommand) return;
  switch (Code) {
    case BeEc:
      BurstMode = true;
      Answer(BurstAcknowledge);
      break;
    case BdEc: BurstMode = false; break;
    case QrEc: {
      UINT8 Query = 0;
      if (!Events.empty()) {
        Query = Events.front();
        Events.erase(Events.begin());
      }
      Answer(Query);
      break;
    }
    default: break;
  }
}

void EmbeddedController::Complete() {
  InCommand = false;
  const Command &Current = CommandLog[CurrentCommand];
  switch (Current.Code) {
    case RdEc: Answer(Memory[Current.Data[0]]); break;
    case WrEc: Memory[Current.Data[0]] = Current.Data[1]; break;
    case 0x89: Answer(ReadAnswer); break;
    case 0x8A:
      if (!PlatformExchange) break;
      // The serialised exchange has ended: the host's command goes on where it stood.
      PlatformExchange = false;
      if (Suspended) {
        CurrentCommand = Suspended->Command;
        InCommand = Suspended->InCommand;
        DataLeft = Suspended->DataLeft;
        AnswerDue = Suspended->AnswerDue;
        DueAnswer = Suspended->DueAnswer;
        Suspended.reset();
      }
      break;
    default: break;
  }
}

void EmbeddedController::Take() {
  const Pending Kind = Input;
  const UINT8 Value = InputByte;
  Input = Pending::None;
  if (Kind == Pending::Command) {
    ByteLog.push_back({Received::CommandByte, Value});
    Begin(Value);
    return;
  }
  ByteLog.push_back({Received::DataByte, Value});
  if (!InCommand) return;  // a stray data byte: taken and ignored
  CommandLog[CurrentCommand].Data.push_back(Value);
  if (--DataLeft == 0) Complete();
}

bool EmbeddedController::PlaceAnswer() {
  if (!AnswerDue || NeverAnswer || OutputFull) return false;
  // During the serialised exchange only 0x89's answer is given.
  if (PlatformExchange && CommandLog[CurrentCommand].Code != 0x89) return false;
  AnswerDue = false;
  OutputFull = true;
  OutputByte = DueAnswer;
  return true;
}

bool EmbeddedController::Advance() {
  if (Dead) return false;
  if (Input != Pending::None && !Stalled) {
    Take();
    return true;
  }
  return PlaceAnswer();
}

UINT8 EmbeddedController::ReadStatus() {
  if (Dead) return 0xFF;
  // Time moves on with each status read: first an answer already due, then the byte in
  // the input buffer, so that an answer never shows on the read that takes its last
  // data byte.
  if (AnswerDue && !NeverAnswer && !OutputFull) {
    if (AnswerPolls == 0) {
      PlaceAnswer();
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
