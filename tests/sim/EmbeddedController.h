// Model of an ACPI embedded controller behind its mailbox: EC_SC at 0x66 (status read,
// command write) and EC_DATA at 0x62. A byte written to either port sets IBF until the
// controller takes it; an answer byte sets OBF until the host reads EC_DATA.
//
// Status register (EC_SC read): bit 0 OBF, bit 1 IBF, bit 3 CMD (the byte last written
// went to EC_SC: a command, not data; the controller's own bookkeeping, and it stays as
// it is until the next byte is written), bit 4 BURST (burst mode), bit 5 SCI_EVT (an
// event waits for a query). Bits 2, 6 and 7 read 0.
//
// Commands, each a command byte to EC_SC followed by its data bytes to EC_DATA:
//   0x80 RD_EC   one data byte (address); answers the byte at that address
//   0x81 WR_EC   two data bytes (address, value); stores the value; no answer
//   0x82 BE_EC   no data; enters burst mode (BURST set) and answers 0x90
//   0x83 BD_EC   no data; leaves burst mode; no answer
//   0x84 QR_EC   no data; answers the oldest queued event (0 when none) and removes it;
//                SCI_EVT stays set while events remain queued
//   0x88         no data, no answer (this platform's notification)
//   0x89         two data bytes; answers one byte (SetReadAnswer)
//   0x8A         three data bytes; no answer
// Any other command byte is taken and recorded with no data.
//
// An answer is placed in the output buffer only while it is empty: the controller never
// overwrites a byte the host has not read. A data byte with no command waiting for data
// is taken and thrown away.
//
// A command byte that arrives while another command is still in progress (waiting for
// data bytes, or with its answer not yet placed in the output buffer) is a choice of the
// controller's firmware; both usual behaviours are offered (SetNewCommandPolicy), and a
// third that serialises the platform's own exchange with the operating system's. A
// byte already in the output buffer stays there in every case: only the host's read
// of EC_DATA empties it.
#pragma once
#include <optional>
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
  static constexpr UINT8 Burst = 0x10;
  static constexpr UINT8 SciEvt = 0x20;

  // The ACPI commands.
  static constexpr UINT8 RdEc = 0x80;
  static constexpr UINT8 WrEc = 0x81;
  static constexpr UINT8 BeEc = 0x82;
  static constexpr UINT8 BdEc = 0x83;
  static constexpr UINT8 QrEc = 0x84;
  static constexpr UINT8 BurstAcknowledge = 0x90;

  // What a command byte does when it arrives while another command is in progress.
  enum class NewCommandPolicy {
    AbortsTheOld,  // the old command is dropped, its answer too if not yet given
    IgnoredUntilTheOldEnds,  // the new byte is taken and thrown away; the old goes on
    // A controller that serialises its own event with the host's commands: from
    // signalling its event (SignalPlatformEvent) until it has taken the last byte of
    // 0x8A, it places no answer but 0x89's, and a 0x89 that arrives in the middle of
    // another command suspends that command, which goes on where it stood once 0x8A
    // has ended. Any other command in the middle of another aborts it.
    SuspendsForThePlatformExchange,
  };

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
  // The controller takes every command and its data but never answers.
  void SetNeverAnswer(bool Never) { NeverAnswer = Never; }
  void SetNewCommandPolicy(NewCommandPolicy Policy) { NewCommand = Policy; }
  // The controller's address space (RD_EC and WR_EC).
  void SetMemory(UINT8 Address, UINT8 Value) { Memory[Address] = Value; }
  UINT8 MemoryAt(UINT8 Address) const { return Memory[Address]; }
  // Queues an event for QR_EC and sets SCI_EVT.
  void QueueEvent(UINT8 Query) { Events.push_back(Query); }
  const std::vector<UINT8> &QueuedEvents() const { return Events; }

  // The controller signals its event (raises its event line): under
  // SuspendsForThePlatformExchange this starts the serialised exchange. A serialising
  // controller signals only while its output buffer is empty: false, and nothing
  // starts, when it is full.
  bool SignalPlatformEvent();

  // The controller does its next piece of work now, whatever the busy reads left: takes
  // the byte in its input buffer, or else places a due answer in the empty output
  // buffer. False when there was nothing it could do. (Status reads move the same work
  // on, one read at a time.)
  bool Advance();

  // ---- What the controller saw
  const std::vector<Command> &Commands() const { return CommandLog; }
  const std::vector<Received> &Bytes() const { return ByteLog; }
  // Bytes the host wrote while IBF was set: they overwrote a byte the controller had
  // not yet taken (a host protocol error; the overwritten byte is lost).
  UINTN Overruns() const { return OverrunCount; }
  // Reads of EC_DATA while OBF was clear (nothing to read; a stale latch value).
  UINTN EmptyDataReads() const { return EmptyReads; }
  // Command bytes taken and thrown away under IgnoredUntilTheOldEnds.
  UINTN IgnoredCommands() const { return IgnoredCount; }
  // Commands dropped by a new command under AbortsTheOld.
  UINTN AbortedCommands() const { return AbortedCount; }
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
  void Begin(UINT8 Code);  // a command byte taken
  void Complete();         // the last data byte of the current command taken
  void Answer(UINT8 Value);
  bool PlaceAnswer();  // the due answer into the output buffer, when it is empty
  void Accept(UINT8 Value, Pending Kind);

  UINTN BusyPolls = 0;
  UINT8 ReadAnswer = 0;
  bool Dead = false;
  bool NeverAnswer = false;
  UINTN StallAt = 0;
  NewCommandPolicy NewCommand = NewCommandPolicy::AbortsTheOld;
  // The command whose data bytes are being taken (an index into CommandLog).
  size_t CurrentCommand = 0;
  // The serialised exchange: signalled and not yet ended by 0x8A; the host's command
  // it suspended, if any.
  bool PlatformExchange = false;
  struct Suspension {
    size_t Command;
    bool InCommand;
    UINTN DataLeft;
    bool AnswerDue;
    UINT8 DueAnswer;
  };
  std::optional<Suspension> Suspended;
  UINT8 Memory[256] = {};
  std::vector<UINT8> Events;
  bool BurstMode = false;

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
  UINT8 DueAnswer = 0;
  UINTN AnswerPolls = 0;

  // Command in progress: data bytes still expected.
  bool InCommand = false;
  UINTN DataLeft = 0;

  std::vector<Command> CommandLog;
  std::vector<Received> ByteLog;
  UINTN OverrunCount = 0;
  UINTN EmptyReads = 0;
  UINTN IgnoredCount = 0;
  UINTN AbortedCount = 0;
};

}  // namespace sim
