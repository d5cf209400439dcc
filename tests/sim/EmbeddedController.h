// Model of an ACPI embedded controller behind its mailbox: EC_SC at 0x66 (status read,
// command write) and EC_DATA at 0x62. A byte written to either port sets IBF until the
// controller takes it; an answer byte sets OBF until the host reads EC_DATA.
//
// The controller understands three commands of this platform: 0x88 (no data, no
// answer), 0x89 (two data bytes, one answer byte) and 0x8A (three data bytes, no
// answer). Any other command byte is taken and recorded with no data.
#pragma once
#include <vector>

#include "PortBus.h"

namespace sim {

class EmbeddedController : public PortDevice {
 public:
  static constexpr UINT16 DataPort = 0x62;
  static constexpr UINT16 CommandStatusPort = 0x66;
  static constexpr UINT8 Obf = 0x01;
  static constexpr UINT8 Ibf = 0x02;
  static constexpr UINT8 Cmd = 0x08;  // the last byte written went to the command port

  // A command as the controller received it: the command byte and the data bytes taken
  // after it (up to the number the command expects).
  struct Command {
    UINT8 Code;
    std::vector<UINT8> Data;
    bool operator==(const Command &) const = default;
  };

  // Every byte the controller took, in order, with the port it arrived on.
  struct Received {
    enum Kind { CommandByte, DataByte } Kind;
    UINT8 Value;
    bool operator==(const Received &) const = default;
  };

  // ---- Behaviour
  // Status reads that still show IBF set after each byte written, and that still show
  // OBF clear before an answer appears (0: the controller is immediate).
  void SetBusyPolls(UINTN Polls) { BusyPolls = Polls; }
  // The byte answered to command 0x89.
  void SetReadAnswer(UINT8 Answer) { ReadAnswer = Answer; }
  // No controller on the ports: EC_SC and EC_DATA float to 0xFF (IBF and OBF read 1)
  // and whatever is written is lost.
  void SetDead(bool IsDead) { Dead = IsDead; }
  // The controller stops taking bytes: the Nth byte written from now on (1 = the next
  // one, command or data) is left in the input buffer and IBF stays set for good.
  // 0 switches this off.
  void StallAtByte(UINTN Nth) { StallAt = Nth == 0 ? 0 : BytesWritten + Nth; }
  // The controller takes command 0x89 and its data but never answers.
  void SetNeverAnswer(bool Never) { NeverAnswer = Never; }

  // ---- What the controller saw
  const std::vector<Command> &Commands() const { return CommandLog; }
  const std::vector<Received> &Bytes() const { return ByteLog; }
  // Bytes the host wrote while IBF was set: they overwrote a byte the controller had
  // not yet taken (a host protocol error; the overwritten byte is lost).
  UINTN Overruns() const { return OverrunCount; }
  // Reads of EC_DATA while OBF was clear (nothing to read; a stale latch value).
  UINTN EmptyDataReads() const { return EmptyReads; }
  UINT8 Status() const;  // as the next status read would see it, without a poll

  // ---- The two ports (the port bus reaches the model here).
  UINT8 ReadStatus();
  UINT8 ReadData();
  void WriteCommand(UINT8 Value);
  void WriteData(UINT8 Value);

  // Claims ports 0x62 and 0x66 on Bus; each is a byte port, a wider access to either
  // is a test failure.
  void Attach(PortBus &Bus);
  UINT32 PortRead(UINT16 Port, UINT8 Width) override;
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override;

 private:
  enum class Pending { None, Command, Data };
  static UINTN ExpectedData(UINT8 Code);
  void Take();  // the controller takes the byte in its input buffer
  void Accept(UINT8 Value, Pending Kind);

  UINTN BusyPolls = 0;
  UINT8 ReadAnswer = 0;
  bool Dead = false;
  bool NeverAnswer = false;
  UINTN StallAt = 0;

  // Input buffer: a byte waiting to be taken, and the status reads left until it is.
  Pending Input = Pending::None;
  UINT8 InputByte = 0;
  UINTN InputPolls = 0;
  bool LastWriteWasCommand = false;
  UINTN BytesWritten = 0;
  bool Stalled = false;

  // Output buffer.
  bool OutputFull = false;
  UINT8 OutputByte = 0;
  bool AnswerDue = false;
  UINTN AnswerPolls = 0;

  // Command in progress: data bytes still expected.
  bool InCommand = false;
  UINTN DataLeft = 0;

  std::vector<Command> CommandLog;
  std::vector<Received> ByteLog;
  UINTN OverrunCount = 0;
  UINTN EmptyReads = 0;
};

}  // namespace sim
