// The console on firmware whose PCI I/O accepts pass-through accesses to the text buffer
// and the CRT controller, and on firmware that refuses them (its root bridge takes memory
// and port accesses only inside its own windows). Each operation must draw the same
// screen and place the same hardware cursor on both; the PCI I/O calls are the same,
// refused on the second, where the text buffer and the ports are reached directly.
// Where no direct way exists, the caller is told.
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ConsoleFixture.h"
#include "ForeignMiniPort.h"

namespace console_test {
namespace {

using sim::PciIoFunction;
using Out_t = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// The memory window of the measured firmware: 0xC0000000 up to 0xFC000000; an I/O
// window from 0x1000 up, which leaves out the legacy VGA ports.
constexpr UINT64 RootBridgeWindowBase = 0xC0000000;
constexpr UINT64 RootBridgeWindowLimit = 0xFC000000;
constexpr UINT64 RootBridgeIoBase = 0x1000;
constexpr UINT64 RootBridgeIoLimit = 0x10000;

constexpr UINT8 YellowOnBlue = 0x1E;
constexpr UINT8 WhiteOnRed = 0x4F;
const std::map<UINT8, char> Legend = {{WhiteOnBlack, ' '}, {YellowOnBlue, 'Y'}, {WhiteOnRed, 'R'}};

// Rows lines of 80 times Mark.
std::string EveryCell(char Mark, UINTN Rows) {
  std::string Joined;
  for (UINTN Row = 0; Row < Rows; ++Row) Joined += (Row == 0 ? "" : "\n") + std::string(80, Mark);
  return Joined;
}

EFI_STATUS Print(Out_t *Out, const char16_t *Text) { return Out->OutputString(Out, Text); }

// Runs steps in order and stops at the first failure, whose status it returns.
EFI_STATUS Steps(std::initializer_list<std::function<EFI_STATUS()>> List) {
  for (const auto &Step : List) {
    const EFI_STATUS Status = Step();
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

struct OperationCase {
  const char *Name;
  // Arranges the screen beforehand (not counted); may be empty.
  std::function<void(Out_t *, sim::VgaTextScreen &)> Arrange;
  std::function<EFI_STATUS(Out_t *)> Run;
  UINTN Rows;
  std::string Text;        // VgaTextScreen::Text()
  std::string Attributes;  // VgaTextScreen::Attributes(Legend)
  UINTN CursorColumn, CursorRow;
  UINTN TextBufferCalls;   // Mem.Write and CopyMem calls the operation makes
  // Io.Write and Io.Read calls: two writes per cursor register; a mode switch writes
  // the graphics controller's index and reads the register that says text or graphics.
  UINTN PortCalls;
};

const OperationCase Operations[] = {
    {"OneCell", nullptr, [](Out_t *O) { return Print(O, u"A"); }, 25, "A", "", 1, 0, 1, 4},
    // The wrap at the last column places the cursor, and so does the end of the string.
    {"WrapAcrossRows", nullptr,
     [](Out_t *O) { return Print(O, std::u16string(85, u'w').c_str()); }, 25,
     std::string(80, 'w') + "\n" + std::string(5, 'w'), "", 5, 1, 85, 8},
    {"ColouredBoxDrawing", nullptr,
     [](Out_t *O) {
       return Steps({[O] { return O->SetAttribute(O, YellowOnBlue); },
                     [O] { return Print(O, u"╔═╗\r\n║x║\r\n╚═╝"); }});
     },
     25, "╔═╗\n║x║\n╚═╝", "YYY\nYYY\nYYY", 3, 2, 9, 4},
    {"Scroll80x25",
     [](Out_t *O, sim::VgaTextScreen &) { (void)Print(O, u"one\r\ntwo"); },
     [](Out_t *O) {
       return Steps({[O] { return O->SetCursorPosition(O, 0, 24); },
                     [O] { return O->SetAttribute(O, YellowOnBlue); },
                     [O] { return Print(O, u"last\n"); }});
     },
     25, Picture({{0, "two"}, {23, "last"}}),
     Picture({{23, "YYYY"}, {24, std::string(80, 'Y')}}), 4, 24, 4 + 2, 4 + 4},
    {"Scroll80x50",
     [](Out_t *O, sim::VgaTextScreen &) {
       (void)O->SetMode(O, 1);
       (void)Print(O, u"one\r\ntwo");
     },
     [](Out_t *O) {
       return Steps({[O] { return O->SetCursorPosition(O, 0, 49); },
                     [O] { return O->SetAttribute(O, YellowOnBlue); },
                     [O] { return Print(O, u"last\n"); }});
     },
     50, Picture({{0, "two"}, {48, "last"}}),
     Picture({{48, "YYYY"}, {49, std::string(80, 'Y')}}), 4, 49, 4 + 2, 4 + 4},
    {"ClearScreenWithBackground",
     [](Out_t *O, sim::VgaTextScreen &) { (void)Print(O, u"gone"); },
     [](Out_t *O) {
       return Steps({[O] { return O->SetAttribute(O, WhiteOnRed); },
                     [O] { return O->ClearScreen(O); }});
     },
     25, "", EveryCell('R', 25), 0, 0, 1, 4},
    {"SetMode1LeavesNoStaleRows",
     [](Out_t *, sim::VgaTextScreen &S) {
       for (UINTN Row = 0; Row < 50; ++Row)
         for (UINTN Column = 0; Column < 80; ++Column) S.Put(Column, Row, 0x4E41);
     },
     // The mode switch's check, the clear homes the cursor, then the cursor shape: two
     // registers each.
     [](Out_t *O) { return O->SetMode(O, 1); }, 50, "", "", 0, 0, 1, 2 + 4 + 4},
    {"ResetFrom80x50", [](Out_t *O, sim::VgaTextScreen &) {
       (void)O->SetMode(O, 1);
       (void)Print(O, u"text");
     },
     [](Out_t *O) { return O->Reset(O, FALSE); }, 25, "", "", 0, 0, 1, 2 + 4 + 4},
};

enum class Firmware { Accepting, Refusing };

void PrintTo(const OperationCase &Case, std::ostream *Os) { *Os << Case.Name; }

using OperationOnFirmware = std::tuple<OperationCase, Firmware>;

class RefusedVgaMemoryTest : public ConsoleFixture,
                             public ::testing::WithParamInterface<OperationOnFirmware> {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    if (HasFatalFailure()) return;
    if (std::get<1>(GetParam()) == Firmware::Refusing) {
      Adapter.RefusePassThroughMemoryOutside(RootBridgeWindowBase, RootBridgeWindowLimit);
      Adapter.RefusePassThroughIoOutside(RootBridgeIoBase, RootBridgeIoLimit);
    }
    ConnectAll();
  }
};

TEST_P(RefusedVgaMemoryTest, DrawsTheSameScreenWhetherPciIoAcceptsOrRefuses) {
  const auto &[Case, Kind] = GetParam();
  const bool Refusing = Kind == Firmware::Refusing;
  Out_t *Out = TextOut();
  if (Case.Arrange) Case.Arrange(Out, Screen);
  Adapter.ClearCalls();

  ASSERT_EQ(Case.Run(Out), EFI_SUCCESS) << Case.Name;

  EXPECT_EQ(Screen.Rows(), Case.Rows) << Case.Name;
  EXPECT_EQ(Screen.Text(), Case.Text) << Case.Name;
  EXPECT_EQ(Screen.Attributes(Legend), Case.Attributes) << Case.Name;
  EXPECT_EQ(Out->Mode->CursorColumn, static_cast<INT32>(Case.CursorColumn)) << Case.Name;
  EXPECT_EQ(Out->Mode->CursorRow, static_cast<INT32>(Case.CursorRow)) << Case.Name;
  EXPECT_EQ(Screen.CursorLocation(), Case.CursorRow * 80 + Case.CursorColumn) << Case.Name;

  // The PCI I/O calls stay what they are on accepting firmware; refusing firmware sees
  // the same calls, each refused.
  std::vector<sim::PciIoCall> Calls = Adapter.CallsOf(PciIoFunction::MemWrite);
  for (const sim::PciIoCall &C : Adapter.CallsOf(PciIoFunction::CopyMem)) Calls.push_back(C);
  EXPECT_EQ(Calls.size(), Case.TextBufferCalls) << Case.Name;
  std::vector<sim::PciIoCall> Ports = Adapter.CallsOf(PciIoFunction::IoWrite);
  for (const sim::PciIoCall &C : Adapter.CallsOf(PciIoFunction::IoRead)) Ports.push_back(C);
  EXPECT_EQ(Ports.size(), Case.PortCalls) << Case.Name;
  for (const sim::PciIoCall &C : Ports) Calls.push_back(C);
  for (const sim::PciIoCall &C : Calls)
    EXPECT_EQ(C.Status, Refusing ? EFI_INVALID_PARAMETER : EFI_SUCCESS)
        << Case.Name << ": " << sim::PciIoFunctionName(C.Function);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RefusedVgaMemoryTest,
    ::testing::Combine(::testing::ValuesIn(Operations),
                       ::testing::Values(Firmware::Accepting, Firmware::Refusing)),
    [](const auto &Info) {
      return std::string(std::get<0>(Info.param).Name) +
             (std::get<1>(Info.param) == Firmware::Refusing ? "_Refused" : "_Accepted");
    });

// ---- No second way: the mini port names a memory BAR, not the pass-through one.

class NoDirectWayTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    if (HasFatalFailure()) return;
    ConnectAll();
    if (HasFatalFailure()) return;
    Out = TextOut();
    ASSERT_EQ(Print(Out, u"kept"), EFI_SUCCESS);
    // The adapter declares no BAR 0: every text buffer access through it is refused.
    MiniPort()->VgaMemoryBar = 0;
    Adapter.ClearCalls();
  }
  void TearDown() override {
    MiniPort()->VgaMemoryBar = EFI_PCI_IO_PASS_THROUGH_BAR;
    ConsoleFixture::TearDown();
  }
  Out_t *Out = nullptr;
};

TEST_F(NoDirectWayTest, EveryDrawingOperationReportsTheRefusal) {
  const struct {
    const char *Name;
    std::function<EFI_STATUS()> Run;
  } Cases[] = {
      {"OutputString", [this] { return Print(Out, u"lost"); }},
      {"Scroll", [this] {
         return Steps({[this] { return Out->SetCursorPosition(Out, 0, 24); },
                       [this] { return Print(Out, u"\n"); }});
       }},
      {"ClearScreen", [this] { return Out->ClearScreen(Out); }},
      {"SetMode", [this] { return Out->SetMode(Out, 1); }},
      {"Reset", [this] { return Out->Reset(Out, FALSE); }},
  };
  for (const auto &Case : Cases) {
    const UINTN WritesBefore = Screen.CellWrites();
    EXPECT_EQ(Case.Run(), EFI_DEVICE_ERROR) << Case.Name;
    EXPECT_EQ(Screen.CellWrites(), WritesBefore) << Case.Name << ": the text buffer was written";
    EXPECT_EQ(Screen.Text(), "kept") << Case.Name;
  }
  EXPECT_FALSE(Adapter.CallsOf(PciIoFunction::MemWrite).empty());
}

// ---- A memory BAR that reaches the text buffer but refuses the copy a scroll makes:
// there is no second way for the scroll either.

class NoCopyThroughBarTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    if (HasFatalFailure()) return;
    ConnectAll();
    if (HasFatalFailure()) return;
    Out = TextOut();
    Adapter.SetBar(0, false, sim::VgaTextScreen::TextBufferBase,
                   sim::VgaTextScreen::TextBufferLength);
    MiniPort()->VgaMemoryBar = 0;
    MiniPort()->VgaMemoryOffset = 0;
    Adapter.FailCallsFrom(PciIoFunction::CopyMem, 1, EFI_UNSUPPORTED);
  }
  void TearDown() override {
    Adapter.ClearFailures();
    MiniPort()->VgaMemoryBar = EFI_PCI_IO_PASS_THROUGH_BAR;
    MiniPort()->VgaMemoryOffset = sim::VgaTextScreen::TextBufferBase;
    ConsoleFixture::TearDown();
  }
  Out_t *Out = nullptr;
};

// The string ends in the last cell of the last row: the wrap after it must scroll, the
// copy is refused, and no later character is left to be refused in its place.
TEST_F(NoCopyThroughBarTest, AWrapWhoseScrollIsRefusedIsReported) {
  ASSERT_EQ(Out->SetCursorPosition(Out, 0, 24), EFI_SUCCESS);

  EXPECT_EQ(Print(Out, std::u16string(80, u'w').c_str()), EFI_DEVICE_ERROR);

  EXPECT_EQ(Screen.TextLines()[24], std::string(80, 'w')) << "the row itself was drawn";
  EXPECT_FALSE(Adapter.CallsOf(PciIoFunction::CopyMem).empty());
}

// ---- No second way to the CRT controller: the mini port names an I/O BAR the adapter
// does not have, for one port of the pair or for both.

enum class Unreachable { IndexPort, DataPort, Both };

class NoDirectCrtcWayTest : public ConsoleFixture {
 protected:
  void Unreach(Unreachable Which) {
    // No BAR 0 is declared: every access through it is refused.
    if (Which != Unreachable::DataPort) MiniPort()->CrtcAddressRegisterBar = 0;
    if (Which != Unreachable::IndexPort) MiniPort()->CrtcDataRegisterBar = 0;
  }
  void TearDown() override {
    MiniPort()->CrtcAddressRegisterBar = EFI_PCI_IO_PASS_THROUGH_BAR;
    MiniPort()->CrtcDataRegisterBar = EFI_PCI_IO_PASS_THROUGH_BAR;
    ConsoleFixture::TearDown();
  }
};

// The data port writes whichever register the index port selected: a pair whose index
// did not arrive must not send its value, and a pair that did not complete is reported.
TEST_F(NoDirectCrtcWayTest, ACursorPairThatFailsChangesNoRegisterAndIsReported) {
  ConnectAll();
  Out_t *Out = TextOut();
  ASSERT_EQ(Out->SetCursorPosition(Out, 7, 3), EFI_SUCCESS);
  const struct {
    const char *Name;
    std::function<EFI_STATUS()> Run;
  } Operations[] = {
      {"SetCursorPosition", [Out] { return Out->SetCursorPosition(Out, 5, 5); }},
      {"EnableCursor(FALSE)", [Out] { return Out->EnableCursor(Out, FALSE); }},
      {"EnableCursor(TRUE)", [Out] { return Out->EnableCursor(Out, TRUE); }},
  };
  const Unreachable Ports[] = {Unreachable::IndexPort, Unreachable::DataPort};
  for (const Unreachable Which : Ports) {
    const char *Port = Which == Unreachable::IndexPort ? "index port" : "data port";
    for (const auto &Operation : Operations) {
      Unreach(Which);
      Out->Mode->CursorVisible = TRUE;
      Screen.ClearCrtcWrites();
      EXPECT_EQ(Operation.Run(), EFI_DEVICE_ERROR) << Operation.Name << ", " << Port;
      EXPECT_TRUE(Screen.CrtcWrites().empty())
          << Operation.Name << ", " << Port << ": register 0x" << std::hex
          << int(Screen.CrtcWrites().front().Index) << " written";
      EXPECT_EQ(Screen.CursorLocation(), 3u * 80 + 7) << Operation.Name << ", " << Port;
      EXPECT_EQ(Out->Mode->CursorColumn, 7) << Operation.Name << ", " << Port;
      EXPECT_EQ(Out->Mode->CursorRow, 3) << Operation.Name << ", " << Port;
      EXPECT_EQ(Out->Mode->CursorVisible, TRUE) << Operation.Name << ", " << Port;
      MiniPort()->CrtcAddressRegisterBar = EFI_PCI_IO_PASS_THROUGH_BAR;
      MiniPort()->CrtcDataRegisterBar = EFI_PCI_IO_PASS_THROUGH_BAR;
    }
  }
}

// Without a hardware cursor the console still draws: Start succeeds, a wrapping string
// is drawn whole and reported at its end, the clear homes the logical cursor.
TEST_F(NoDirectCrtcWayTest, TheConsoleDrawsWithoutAHardwareCursor) {
  StartVideoOnly();
  Unreach(Unreachable::Both);
  Screen.Fill(0x4E41);
  ASSERT_EQ(StartConsole(), EFI_SUCCESS);
  Out_t *Out = TextOut();
  ASSERT_NE(Out, nullptr);
  EXPECT_TRUE(ScreenIsAll(BlankWhite));
  EXPECT_TRUE(Screen.CrtcWrites().empty());

  EXPECT_EQ(Print(Out, std::u16string(85, u'w').c_str()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Screen.Text(), std::string(80, 'w') + "\n" + std::string(5, 'w'));
  EXPECT_EQ(Out->Mode->CursorColumn, 5);
  EXPECT_EQ(Out->Mode->CursorRow, 1);

  EXPECT_EQ(Out->SetCursorPosition(Out, 9, 9), EFI_DEVICE_ERROR);
  EXPECT_EQ(Out->Mode->CursorRow, 1) << "the record claims a position the hardware lacks";

  EXPECT_EQ(Out->ClearScreen(Out), EFI_SUCCESS);
  EXPECT_TRUE(ScreenIsAll(BlankWhite));
  EXPECT_EQ(Out->Mode->CursorColumn, 0);
  EXPECT_EQ(Out->Mode->CursorRow, 0);
  EXPECT_EQ(Print(Out, u"home"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Screen.Text(), "home");
  EXPECT_TRUE(Screen.CrtcWrites().empty());
}

// ---- Another driver's mini port that names, through the pass-through BAR, what the
// direct way does not reach: memory outside the legacy VGA range (0xA0000 up to
// 0xC0000), or an access that runs across its edge, and offsets past the last port
// (0xFFFF). The root bridge refuses them, rightly; the console must report the failure
// and nothing may be written anywhere. Port 0xFFFF itself is a port.

class ForeignOffsetsTest : public ConsoleFixture {
 protected:
  // A root bridge whose I/O window (0x1000 up to 0x8000) leaves out the legacy ports and
  // the top of the port space.
  static constexpr UINT64 NarrowIoLimit = 0x8000;

  void SetUp() override {
    ConsoleFixture::SetUp();
    if (HasFatalFailure()) return;
    Adapter.RefusePassThroughMemoryOutside(RootBridgeWindowBase, RootBridgeWindowLimit);
    Adapter.RefusePassThroughIoOutside(RootBridgeIoBase, NarrowIoLimit);
    Sim.Handles().Install(Controller, gEfiVgaMiniPortProtocolGuid, &Foreign.Protocol);
    ASSERT_EQ(StartConsole(), EFI_SUCCESS);
    Out = TextOut();
    ASSERT_EQ(Print(Out, u"kept"), EFI_SUCCESS);
  }
  void TearDown() override {
    Foreign.Protocol.VgaMemoryOffset = sim::VgaTextScreen::TextBufferBase;
    Foreign.Protocol.CrtcAddressRegisterOffset = 0x3D4;
    Foreign.Protocol.CrtcDataRegisterOffset = 0x3D5;
    ConsoleFixture::TearDown();
  }

  sim::ForeignMiniPort Foreign;
  Out_t *Out = nullptr;
};

TEST_F(ForeignOffsetsTest, TextMemoryOutsideTheVgaRangeIsNeverWrittenDirectly) {
  enum Operation : unsigned { Cell = 1, Fill = 2, Scroll = 4 };
  const struct {
    const char *Name;
    UINT64 Offset;
    unsigned Operations;  // the ones whose accesses all lie outside or run across an edge
  } Cases[] = {
      {"at 1 MiB", 0x100000, Cell | Fill | Scroll},
      {"below the range", 0x90000, Cell | Fill | Scroll},
      {"a cell across the range's start", 0x9FFFF, Cell | Fill | Scroll},
      {"a cell across the range's end", 0xBFFFF, Cell | Fill | Scroll},
      // The first cell lies inside; the fill and the scroll's copy run past the end (the
      // copy's source only: its destination ends at 0xC0000 exactly).
      {"the screen across the range's end", 0xBF100, Fill | Scroll},
  };
  const struct {
    Operation Kind;
    const char *Name;
    std::function<EFI_STATUS()> Run;
  } Operations[] = {
      {Cell, "OutputString", [this] { return Print(Out, u"A"); }},
      {Fill, "ClearScreen", [this] { return Out->ClearScreen(Out); }},
      {Scroll, "scroll", [this] {
         return Steps({[this] { return Out->SetCursorPosition(Out, 0, 24); },
                       [this] { return Print(Out, u"\n"); }});
       }},
  };
  UINTN Runs = 0;
  for (const auto &Case : Cases) {
    for (const auto &Operation : Operations) {
      if ((Case.Operations & Operation.Kind) == 0) continue;
      SCOPED_TRACE(std::string(Case.Name) + ", " + Operation.Name);
      Foreign.Protocol.VgaMemoryOffset = Case.Offset;
      ASSERT_EQ(Out->SetCursorPosition(Out, 0, 0), EFI_SUCCESS);
      Sim.Memory().ClearTrace();
      Sim.Memory().Record(true);
      Adapter.ClearCalls();

      EXPECT_EQ(Operation.Run(), EFI_DEVICE_ERROR);

      Sim.Memory().Record(false);
      EXPECT_FALSE(Adapter.Calls().empty()) << "PCI I/O was not asked first";
      for (const sim::PciIoCall &C : Adapter.Calls())
        if (C.Function != PciIoFunction::IoWrite) EXPECT_EQ(C.Status, EFI_INVALID_PARAMETER);
      EXPECT_TRUE(Sim.Memory().Trace().empty())
          << Sim.Memory().Trace().size() << " accesses, first " << Sim.Memory().Trace().front();
      EXPECT_EQ(Screen.Text(), "kept");
      ++Runs;
    }
  }
  EXPECT_EQ(Runs, 14u);
}

TEST_F(ForeignOffsetsTest, OnlyOffsetsUpToFFFFAreWrittenDirectlyAsPorts) {
  // SetCursorPosition(5, 5): cell 405 = 0x0195, high byte to register 0x0E, low to 0x0F.
  const struct {
    const char *Name;
    UINT64 IndexPort, DataPort;
    EFI_STATUS Status;
    std::vector<sim::PortAccess> Writes;
  } Cases[] = {
      {"both past the last port", 0x103D4, 0x103D5, EFI_DEVICE_ERROR, {}},
      {"the index at the last port, the data past it", 0xFFFF, 0x10000, EFI_DEVICE_ERROR,
       {sim::Out(0xFFFF, 1, 0x0E)}},
      {"both at the top of the port space", 0xFFFE, 0xFFFF, EFI_SUCCESS,
       {sim::Out(0xFFFE, 1, 0x0E), sim::Out(0xFFFF, 1, 0x01), sim::Out(0xFFFE, 1, 0x0F),
        sim::Out(0xFFFF, 1, 0x95)}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Foreign.Protocol.CrtcAddressRegisterOffset = Case.IndexPort;
    Foreign.Protocol.CrtcDataRegisterOffset = Case.DataPort;
    Sim.Ports().ClearTrace();
    Adapter.ClearCalls();

    EXPECT_EQ(Out->SetCursorPosition(Out, 5, 5), Case.Status);

    EXPECT_EQ(Sim.Ports().Trace(), Case.Writes);
    const std::vector<sim::PciIoCall> Calls = Adapter.CallsOf(PciIoFunction::IoWrite);
    ASSERT_FALSE(Calls.empty()) << "PCI I/O was not asked first";
    for (const sim::PciIoCall &C : Calls) EXPECT_TRUE(EFI_ERROR(C.Status));
  }
}

}  // namespace
}  // namespace console_test
