// The simple text output operations on a started console: what they draw on the VGA
// text screen, where the hardware cursor goes, which BIOS requests they make, and how
// many PCI I/O calls the text buffer costs.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ConsoleFixture.h"
#include "ForeignMiniPort.h"

namespace console_test {
namespace {

using sim::PciIoFunction;
using W = sim::VgaTextScreen::CrtcWrite;

std::u16string Repeat(char16_t Char, UINTN Count) { return std::u16string(Count, Char); }
std::string Repeat(char Char, UINTN Count) { return std::string(Count, Char); }

class TextOutputTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    if (HasFatalFailure()) return;
    ConnectAll();
    if (HasFatalFailure()) return;
    Out = TextOut();
    Bios.ClearLogs();
    Adapter.ClearCalls();
    Screen.ClearCrtcWrites();
  }

  EFI_STATUS Print(const std::u16string &Text) { return Out->OutputString(Out, Text.c_str()); }
  const SIMPLE_TEXT_OUTPUT_MODE &Mode() const { return *Out->Mode; }
  std::vector<sim::PciIoCall> CallsOf(PciIoFunction F) const { return Adapter.CallsOf(F); }

  ::testing::AssertionResult CursorAt(UINTN Column, UINTN Row) const {
    const UINTN Columns = 80;
    if (static_cast<UINTN>(Mode().CursorColumn) != Column ||
        static_cast<UINTN>(Mode().CursorRow) != Row)
      return ::testing::AssertionFailure() << "logical cursor at (" << Mode().CursorColumn << ", "
                                           << Mode().CursorRow << ")";
    if (Screen.CursorLocation() != Row * Columns + Column)
      return ::testing::AssertionFailure() << "hardware cursor at cell " << Screen.CursorLocation();
    return ::testing::AssertionSuccess();
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
};

// ---- Strings and the screens they produce.

struct ScreenCase {
  const char *Name;
  UINTN StartColumn, StartRow;
  std::vector<std::u16string> Strings;
  std::string Expected;  // VgaTextScreen::Text()
  UINTN CursorColumn, CursorRow;
};

class OutputStringScreenTest : public TextOutputTest,
                               public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(OutputStringScreenTest, DrawsTheExpectedScreen) {
  const ScreenCase &Case = GetParam();
  ASSERT_EQ(Out->SetCursorPosition(Out, Case.StartColumn, Case.StartRow), EFI_SUCCESS) << Case.Name;
  for (const std::u16string &S : Case.Strings) EXPECT_EQ(Print(S), EFI_SUCCESS) << Case.Name;
  EXPECT_EQ(Screen.Text(), Case.Expected) << Case.Name << "\n--- screen:\n" << Screen.Text();
  EXPECT_TRUE(CursorAt(Case.CursorColumn, Case.CursorRow)) << Case.Name;
  EXPECT_EQ(Screen.Attributes({{WhiteOnBlack, ' '}}), "") << Case.Name;
}

const std::u16string ToLastRow = u"top\r" + Repeat(u'\n', 24);

INSTANTIATE_TEST_SUITE_P(
    Strings, OutputStringScreenTest,
    ::testing::Values(
        ScreenCase{"BoxWithWrappedText",
                   0, 0,
                   {u"╔══════════╗\r\n║ Settings ║\r\n╚══════════╝\r\n",
                    u"└─► " + Repeat(u'=', 76) + u"wrapped"},
                   "╔══════════╗\n║ Settings ║\n╚══════════╝\n└─► " + Repeat('=', 76) +
                       "\nwrapped",
                   7, 4},
        ScreenCase{"SingleLinesBlocksAndShapes", 0, 0,
                   {u"┌─┬─┐\r\n├─┼─┤\r\n└─┴─┘ █░ ▲►▼◄"},
                   "┌─┬─┐\n├─┼─┤\n└─┴─┘ █░ ▲►▼◄", 13, 2},
        ScreenCase{"ArrowsLeftAndRightAreLessAndGreater", 0, 0, {u"←↑→↓"}, "<↑>↓", 4, 0},
        ScreenCase{"CodesWithoutGlyphAreQuestionMarks", 0, 0,
                   {u"a\tb\u2580c\u0141d\u0001e\u007F"}, "a?b?c?d?e⌂", 10, 0},
        ScreenCase{"WrapWhenTheLastColumnIsWritten", 0, 3, {Repeat(u'x', 80)},
                   Picture({{3, Repeat('x', 80)}}), 0, 4},
        ScreenCase{"WrapThenCrLfMovesTwoRows", 0, 3, {Repeat(u'x', 80) + u"\r\n"},
                   Picture({{3, Repeat('x', 80)}}), 0, 5},
        ScreenCase{"WrapInTheMiddleOfAString", 75, 0, {u"0123456789"},
                   Repeat(' ', 75) + "01234\n56789", 5, 1},
        ScreenCase{"LastCellOfTheLastRowScrolls", 0, 0, {ToLastRow + Repeat(u'z', 80)},
                   Picture({{23, Repeat('z', 80)}}), 0, 24},
        ScreenCase{"LineFeedOnTheLastRowScrollsAndKeepsTheColumn", 0, 0,
                   {ToLastRow + u"abc\n"}, Picture({{23, "abc"}}), 3, 24},
        ScreenCase{"LineFeedElsewhereKeepsTheColumn", 0, 0, {u"ab\ncd"}, "ab\n  cd", 4, 1},
        ScreenCase{"BackspaceMovesLeftWithoutErasing", 0, 0, {u"abc\b\bX"}, "aXc", 2, 0},
        ScreenCase{"BackspaceAtColumn0StaysOnTheRow", 0, 1, {u"\b\bX"}, "\nX", 1, 1},
        ScreenCase{"CarriageReturnOverwrites", 0, 0, {u"hello\rJ"}, "Jello", 1, 0},
        ScreenCase{"EmptyStringOnlyPlacesTheCursor", 7, 3, {u""}, "", 7, 3}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TextOutputTest, EveryMappedCharacterShowsItsCodePage437Glyph) {
  // The screen model draws glyphs with the character ROM's code page; only the left and
  // right arrows come out as < and >.
  const std::u16string All =
      u"─│┌┐└┘├┤┬┴┼═║╒╓╔╕╖╗╘╙╚╛╜╝╞╟╠╡╢╣╤╥╦╧╨╩╪╫╬█░▲►▼◄←↑→↓";
  ASSERT_EQ(All.size(), CodePage437Rows);
  ASSERT_EQ(Print(All), EFI_SUCCESS);
  EXPECT_EQ(Screen.Text(), "─│┌┐└┘├┤┬┴┼═║╒╓╔╕╖╗╘╙╚╛╜╝╞╟╠╡╢╣╤╥╦╧╨╩╪╫╬█░▲►▼◄<↑>↓");
  EXPECT_EQ(Screen.Glyph(15, 0), 0xC9) << "U+2554";
  EXPECT_EQ(Screen.Glyph(48, 0), 0x3E) << "U+2192";
}

TEST_F(TextOutputTest, ScrollBlanksTheLastRowInTheCurrentAttribute) {
  ASSERT_EQ(Print(u"white\r\n"), EFI_SUCCESS);
  ASSERT_EQ(Out->SetAttribute(Out, 0x1E), EFI_SUCCESS);
  ASSERT_EQ(Print(u"yellow on blue"), EFI_SUCCESS);
  ASSERT_EQ(Out->SetCursorPosition(Out, 2, 24), EFI_SUCCESS);
  ASSERT_EQ(Print(u"\n"), EFI_SUCCESS);

  EXPECT_EQ(Screen.Text(), "yellow on blue");
  EXPECT_EQ(Screen.Attributes({{WhiteOnBlack, ' '}, {0x1E, 'Y'}}),
            Picture({{0, Repeat('Y', 14)}, {24, Repeat('Y', 80)}}));
  EXPECT_TRUE(CursorAt(2, 24));
}

TEST_F(TextOutputTest, NullStringIsRefusedAndNothingIsDrawn) {
  EXPECT_EQ(Out->OutputString(Out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Out->TestString(Out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Adapter.Calls().empty());
}

TEST_F(TextOutputTest, UnusableCurrentModeStopsTheDrawingOperations) {
  // Mode is the published record; a consumer scribbling on it must not make us draw.
  ASSERT_EQ(Print(u"kept"), EFI_SUCCESS);
  Adapter.ClearCalls();
  Out->Mode->Mode = 7;
  EXPECT_EQ(Print(u"lost"), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->ClearScreen(Out), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->SetCursorPosition(Out, 0, 0), EFI_UNSUPPORTED);
  EXPECT_TRUE(Adapter.Calls().empty());
  Out->Mode->Mode = 0;
  EXPECT_EQ(Screen.Text(), "kept");
}

// ---- PCI I/O costs.

TEST_F(TextOutputTest, EachCharacterIsOne16BitWriteAndTheCursorFourPortWrites) {
  ASSERT_EQ(Out->SetCursorPosition(Out, 10, 2), EFI_SUCCESS);
  Adapter.ClearCalls();
  Screen.ClearCrtcWrites();
  ASSERT_EQ(Print(u"Hi╬"), EFI_SUCCESS);

  const auto Writes = CallsOf(PciIoFunction::MemWrite);
  ASSERT_EQ(Writes.size(), 3u);
  const UINT8 Glyphs[] = {'H', 'i', 0xCE};
  for (UINTN I = 0; I < Writes.size(); ++I) {
    EXPECT_EQ(Writes[I].Width, EfiPciIoWidthUint16) << "character " << I;
    EXPECT_EQ(Writes[I].BarIndex, 0xFF) << "character " << I;
    EXPECT_EQ(Writes[I].Offset, 0xB8000u + (2 * 80 + 10 + I) * 2) << "character " << I;
    EXPECT_EQ(Writes[I].Count, 1u) << "character " << I;
    EXPECT_EQ(Writes[I].Data, (std::vector<UINT8>{Glyphs[I], WhiteOnBlack})) << "character " << I;
  }
  const auto Ports = CallsOf(PciIoFunction::IoWrite);
  ASSERT_EQ(Ports.size(), 4u);
  for (const auto &P : Ports) {
    EXPECT_EQ(P.Width, EfiPciIoWidthUint8);
    EXPECT_EQ(P.BarIndex, 0xFF);
    EXPECT_EQ(P.Count, 1u);
  }
  EXPECT_EQ(Ports[0].Offset, 0x3D4u);
  EXPECT_EQ(Ports[1].Offset, 0x3D5u);
  EXPECT_EQ(Screen.CrtcWrites(), (std::vector<W>{{0x0E, 0x00}, {0x0F, 173}}));
  EXPECT_TRUE(CallsOf(PciIoFunction::CopyMem).empty());
}

struct GeometryCase {
  const char *Name;
  UINTN Mode;
  UINTN Rows;
  UINTN ClearUnits;   // 32-bit units of a clear
  UINTN ScrollUnits;  // 32-bit units moved by a scroll
};

class GeometryTest : public TextOutputTest, public ::testing::WithParamInterface<GeometryCase> {
 protected:
  void SetUp() override {
    TextOutputTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Out->SetMode(Out, GetParam().Mode), EFI_SUCCESS);
    ASSERT_EQ(Out->SetAttribute(Out, 0x1E), EFI_SUCCESS);
    Adapter.ClearCalls();
    Screen.ClearCrtcWrites();
  }
};

TEST_P(GeometryTest, ClearIsOneFillOfTheWholeScreen) {
  const GeometryCase &Case = GetParam();
  ASSERT_EQ(Print(u"text"), EFI_SUCCESS);
  Adapter.ClearCalls();
  ASSERT_EQ(Out->ClearScreen(Out), EFI_SUCCESS);

  const auto Writes = CallsOf(PciIoFunction::MemWrite);
  ASSERT_EQ(Writes.size(), 1u) << Case.Name;
  EXPECT_EQ(Writes[0].Width, EfiPciIoWidthFillUint32) << Case.Name;
  EXPECT_EQ(Writes[0].BarIndex, 0xFF) << Case.Name;
  EXPECT_EQ(Writes[0].Offset, 0xB8000u) << Case.Name;
  EXPECT_EQ(Writes[0].Count, Case.ClearUnits) << Case.Name;
  EXPECT_EQ(Writes[0].Data, (std::vector<UINT8>{0x20, 0x1E, 0x20, 0x1E})) << Case.Name;
  EXPECT_EQ(CallsOf(PciIoFunction::IoWrite).size(), 4u) << Case.Name;
  EXPECT_EQ(Screen.Rows(), Case.Rows) << Case.Name;
  EXPECT_TRUE(ScreenIsAll(0x1E20)) << Case.Name;
  EXPECT_TRUE(CursorAt(0, 0)) << Case.Name;
}

TEST_P(GeometryTest, ScrollIsOneCopyAndOneFill) {
  const GeometryCase &Case = GetParam();
  ASSERT_EQ(Print(u"first\r\nsecond"), EFI_SUCCESS);
  ASSERT_EQ(Out->SetCursorPosition(Out, 0, Case.Rows - 1), EFI_SUCCESS);
  ASSERT_EQ(Print(u"last"), EFI_SUCCESS);
  Adapter.ClearCalls();

  ASSERT_EQ(Print(u"\n"), EFI_SUCCESS);

  const auto Copies = CallsOf(PciIoFunction::CopyMem);
  ASSERT_EQ(Copies.size(), 1u) << Case.Name;
  EXPECT_EQ(Copies[0].Width, EfiPciIoWidthUint32) << Case.Name;
  EXPECT_EQ(Copies[0].BarIndex, 0xFF) << Case.Name;
  EXPECT_EQ(Copies[0].Offset, 0xB8000u) << Case.Name;
  EXPECT_EQ(Copies[0].SourceBarIndex, 0xFF) << Case.Name;
  EXPECT_EQ(Copies[0].SourceOffset, 0xB8000u + 160) << Case.Name;
  EXPECT_EQ(Copies[0].Count, Case.ScrollUnits) << Case.Name;
  const auto Fills = CallsOf(PciIoFunction::MemWrite);
  ASSERT_EQ(Fills.size(), 1u) << Case.Name;
  EXPECT_EQ(Fills[0].Width, EfiPciIoWidthFillUint32) << Case.Name;
  EXPECT_EQ(Fills[0].Offset, 0xB8000u + (Case.Rows - 1) * 160) << Case.Name;
  EXPECT_EQ(Fills[0].Count, 40u) << Case.Name;

  EXPECT_EQ(Screen.Text(), Picture({{0, "second"}, {Case.Rows - 2, "last"}})) << Case.Name;
  EXPECT_TRUE(CursorAt(4, Case.Rows - 1)) << Case.Name;
}

TEST_P(GeometryTest, WrapOnTheLastRowScrollsAsTheLastColumnIsWritten) {
  const GeometryCase &Case = GetParam();
  ASSERT_EQ(Out->SetCursorPosition(Out, 0, Case.Rows - 1), EFI_SUCCESS);
  Adapter.ClearCalls();
  ASSERT_EQ(Print(Repeat(u'#', 80)), EFI_SUCCESS);
  EXPECT_EQ(CallsOf(PciIoFunction::CopyMem).size(), 1u) << Case.Name;
  EXPECT_EQ(Screen.Text(), Picture({{Case.Rows - 2, Repeat('#', 80)}})) << Case.Name;
  EXPECT_TRUE(CursorAt(0, Case.Rows - 1)) << Case.Name;
  // The hardware cursor: once for the nested wrap, once at the end of the string.
  EXPECT_EQ(CallsOf(PciIoFunction::IoWrite).size(), 8u) << Case.Name;
}

INSTANTIATE_TEST_SUITE_P(Modes, GeometryTest,
                         ::testing::Values(GeometryCase{"Mode0_80x25", 0, 25, 1000, 960},
                                           GeometryCase{"Mode1_80x50", 1, 50, 2000, 1960}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// ---- TestString.

struct TestStringCase {
  const char *Name;
  std::u16string Text;
  EFI_STATUS Expected;
};

class TestStringTest : public TextOutputTest, public ::testing::WithParamInterface<TestStringCase> {};

TEST_P(TestStringTest, AcceptsExactlyWhatOutputStringCanDraw) {
  const TestStringCase &Case = GetParam();
  const SIMPLE_TEXT_OUTPUT_MODE Before = Mode();
  EXPECT_EQ(Out->TestString(Out, Case.Text.c_str()), Case.Expected) << Case.Name;
  EXPECT_TRUE(Adapter.Calls().empty()) << Case.Name << ": TestString drew";
  EXPECT_EQ(std::memcmp(&Before, &Mode(), sizeof(Before)), 0) << Case.Name;
}

std::u16string PrintableAscii() {
  std::u16string S;
  for (char16_t C = 0x20; C <= 0x7F; ++C) S += C;
  return S;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TestStringTest,
    ::testing::Values(
        TestStringCase{"Empty", u"", EFI_SUCCESS},
        TestStringCase{"PrintableAsciiWith7F", PrintableAscii(), EFI_SUCCESS},
        TestStringCase{"BackspaceLineFeedCarriageReturn", u"\b\n\r", EFI_SUCCESS},
        TestStringCase{"EveryMappedCode",
                       u"─│┌┐└┘├┤┬┴┼═║╒╓╔╕╖╗╘╙╚╛╜╝╞╟╠╡╢╣╤╥╦╧╨╩╪╫╬█░▲►▼◄←↑→↓", EFI_SUCCESS},
        TestStringCase{"Tab", u"ok\tok", EFI_UNSUPPORTED},
        TestStringCase{"UnmappedBlockU2580", u"\u2580", EFI_UNSUPPORTED},
        TestStringCase{"LatinLU0141", u"\u0141", EFI_UNSUPPORTED},
        TestStringCase{"ControlCode1F", u"\u001F", EFI_UNSUPPORTED},
        TestStringCase{"Latin1_80", u"\u0080", EFI_UNSUPPORTED},
        TestStringCase{"UnmappedArrowU2194", u"\u2194", EFI_UNSUPPORTED}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// ---- Modes.

TEST_F(TextOutputTest, QueryModeReportsTheTwoTextModes) {
  struct {
    UINTN Mode;
    EFI_STATUS Status;
    UINTN Columns, Rows;
  } const Cases[] = {{0, EFI_SUCCESS, 80, 25}, {1, EFI_SUCCESS, 80, 50}, {2, EFI_UNSUPPORTED, 0, 0},
                     {~static_cast<UINTN>(0), EFI_UNSUPPORTED, 0, 0}};
  for (const auto &Case : Cases) {
    UINTN Columns = 123, Rows = 456;
    EXPECT_EQ(Out->QueryMode(Out, Case.Mode, &Columns, &Rows), Case.Status) << "mode " << Case.Mode;
    EXPECT_EQ(Columns, Case.Columns) << "mode " << Case.Mode;
    EXPECT_EQ(Rows, Case.Rows) << "mode " << Case.Mode;
  }
}

TEST_F(TextOutputTest, SetMode1SwitchesTo80x50AndClearsEveryRowOfIt) {
  Screen.Fill(0x4E41);
  // Beyond the 80x25 screen, in the buffer an 80x50 one shows; the BIOS keeps memory.
  for (UINTN Row = 25; Row < 50; ++Row) Screen.Put(79, Row, 0x4E41);
  ASSERT_EQ(Out->SetCursorPosition(Out, 9, 9), EFI_SUCCESS);
  Screen.ClearCrtcWrites();
  Adapter.ClearCalls();

  EXPECT_EQ(Out->SetMode(Out, 1), EFI_SUCCESS);

  EXPECT_EQ(Mode().Mode, 1);
  EXPECT_EQ(Bios.AxSequence(), (std::vector<UINT16>{0x0083, 0x1112, 0x1130}));
  EXPECT_EQ(Screen.Rows(), 50u);
  // One clear of 80x50 cells, after the switch.
  const auto Fills = CallsOf(PciIoFunction::MemWrite);
  ASSERT_EQ(Fills.size(), 1u);
  EXPECT_EQ(Fills[0].Count, 2000u);
  EXPECT_TRUE(ScreenIsAll(BlankWhite));
  // Cursor homed, then its visibility and the 8x8 shape put back over the BIOS's.
  EXPECT_TRUE(CursorAt(0, 0));
  EXPECT_EQ(Screen.CrtcWrites(),
            (std::vector<W>{{0x0E, 0x00}, {0x0F, 0x00}, {0x0A, 0x06}, {0x0B, 0x07}}));
  EXPECT_EQ(Mode().CursorVisible, TRUE);

  // The whole 80x50 screen is now addressable.
  EXPECT_EQ(Out->SetCursorPosition(Out, 79, 49), EFI_SUCCESS);
  EXPECT_EQ(Screen.CursorLocation(), 3999);
  ASSERT_EQ(Print(u"!"), EFI_SUCCESS);
  EXPECT_EQ(Screen.Glyph(79, 48), '!');
}

TEST_F(TextOutputTest, FailedModeSwitchLeavesModeAndScreenAsTheyWere) {
  ASSERT_EQ(Print(u"stay"), EFI_SUCCESS);
  EFI_VGA_MINI_PORT_PROTOCOL *Port = MiniPort();
  const EFI_VGA_MINI_PORT_SET_MODE Saved = Port->SetMode;
  Port->SetMode = [](EFI_VGA_MINI_PORT_PROTOCOL *, UINTN) EFIAPI -> EFI_STATUS {
    return EFI_DEVICE_ERROR;
  };
  EXPECT_EQ(Out->SetMode(Out, 1), EFI_DEVICE_ERROR);
  Port->SetMode = Saved;
  EXPECT_EQ(Mode().Mode, 0);
  EXPECT_EQ(Screen.Text(), "stay");
}

// A BIOS that takes the 8x8 font request and does nothing keeps 25 rows: the switch is
// refused, nothing is written below them, and the console goes on at 80x25.
TEST_F(TextOutputTest, SetMode1OnABiosWithoutThe8x8FontStaysAt80x25) {
  ASSERT_EQ(Print(u"stay"), EFI_SUCCESS);
  Bios.Video().SetAxHandler(0x1112, [](EFI_IA32_REGISTER_SET &) {});

  EXPECT_EQ(Out->SetMode(Out, 1), EFI_DEVICE_ERROR);

  EXPECT_EQ(Mode().Mode, 0);
  EXPECT_EQ(Screen.Rows(), 25u);
  EXPECT_EQ(Screen.Text(), "stay");
  EXPECT_TRUE(Screen.StrayAccesses().empty());
  // The BIOS's mode 3 set gave the cursor its own shape and put it home: the console's
  // shape and place are back.
  EXPECT_TRUE(CursorAt(4, 0));
  EXPECT_EQ(Screen.CrtcRegister(0x0A), 0x0E);
  EXPECT_EQ(Screen.CrtcRegister(0x0B), 0x0F);
  ASSERT_EQ(Print(u"\r\nusable"), EFI_SUCCESS);
  EXPECT_EQ(Screen.Text(), "stay\nusable");
  EXPECT_TRUE(CursorAt(6, 1));
}

// The BIOS mode switch turns the cursor on with its own shape; the console's state wins.
TEST_F(TextOutputTest, CursorAgreesWithTheConsoleAfterSetModeAndReset) {
  struct {
    const char *Name;
    BOOLEAN Visible;
    std::function<EFI_STATUS()> Switch;
    bool Enabled;
    UINT8 Start, End;
  } const Cases[] = {
      {"hidden, SetMode(1)", FALSE, [this] { return Out->SetMode(Out, 1); }, false, 0, 0},
      {"hidden, SetMode(0)", FALSE, [this] { return Out->SetMode(Out, 0); }, false, 0, 0},
      {"hidden, Reset", FALSE, [this] { return Out->Reset(Out, FALSE); }, false, 0, 0},
      {"shown, SetMode(1)", TRUE, [this] { return Out->SetMode(Out, 1); }, true, 0x06, 0x07},
      {"shown, SetMode(0)", TRUE, [this] { return Out->SetMode(Out, 0); }, true, 0x0E, 0x0F},
      {"shown, Reset", TRUE, [this] { return Out->Reset(Out, FALSE); }, true, 0x0E, 0x0F},
  };
  for (const auto &Case : Cases) {
    ASSERT_EQ(Out->EnableCursor(Out, Case.Visible), EFI_SUCCESS) << Case.Name;
    EXPECT_EQ(Case.Switch(), EFI_SUCCESS) << Case.Name;
    EXPECT_EQ(Mode().CursorVisible, Case.Visible) << Case.Name;
    EXPECT_EQ(Screen.CursorEnabled(), Case.Enabled) << Case.Name;
    if (Case.Enabled) {
      EXPECT_EQ(Screen.CrtcRegister(0x0A), Case.Start) << Case.Name;
      EXPECT_EQ(Screen.CrtcRegister(0x0B), Case.End) << Case.Name;
    }
    EXPECT_TRUE(CursorAt(0, 0)) << Case.Name;
  }
}

TEST_F(TextOutputTest, SetModeBeyondMaxModeIsRefusedAndTouchesNothing) {
  ASSERT_EQ(Print(u"stay"), EFI_SUCCESS);
  ASSERT_EQ(Out->SetCursorPosition(Out, 5, 5), EFI_SUCCESS);
  Adapter.ClearCalls();
  for (UINTN Number : {UINTN{2}, ~UINTN{0}}) {
    EXPECT_EQ(Out->SetMode(Out, Number), EFI_UNSUPPORTED) << "mode " << Number;
    EXPECT_EQ(Mode().Mode, 0) << "mode " << Number;
    EXPECT_TRUE(CursorAt(5, 5)) << "mode " << Number;
  }
  EXPECT_TRUE(Bios.Int86Calls().empty());
  EXPECT_TRUE(Adapter.Calls().empty());
  EXPECT_EQ(Screen.Text(), "stay");
}

// ---- Another driver's mini port that counts three modes: the console has a geometry
// for two.

class ForeignMiniPortTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    if (HasFatalFailure()) return;
    Sim.Handles().Install(Controller, gEfiVgaMiniPortProtocolGuid, &Foreign.Protocol);
    ASSERT_EQ(StartConsole(), EFI_SUCCESS);
    Out = TextOut();
  }
  sim::ForeignMiniPort Foreign{3};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
};

TEST_F(ForeignMiniPortTest, AModeWithoutGeometryIsRefusedBeforeTheMiniPortSeesIt) {
  ASSERT_EQ(Out->Mode->MaxMode, 3);
  ASSERT_EQ(Out->OutputString(Out, u"stay"), EFI_SUCCESS);
  ASSERT_EQ(Out->SetCursorPosition(Out, 5, 5), EFI_SUCCESS);
  Foreign.SetModeCalls.clear();

  EXPECT_EQ(Out->SetMode(Out, 2), EFI_UNSUPPORTED);

  EXPECT_TRUE(Foreign.SetModeCalls.empty());
  EXPECT_EQ(Out->Mode->Mode, 0);
  EXPECT_EQ(Out->Mode->CursorColumn, 5);
  EXPECT_EQ(Out->Mode->CursorRow, 5);
  EXPECT_EQ(Screen.Text(), "stay");
  // The console goes on drawing in the mode it was in.
  EXPECT_EQ(Out->ClearScreen(Out), EFI_SUCCESS);
  EXPECT_EQ(Out->OutputString(Out, u"still drawing"), EFI_SUCCESS);
  EXPECT_EQ(Screen.Text(), "still drawing");
}

// ---- Attributes, cursor, reset.

TEST_F(TextOutputTest, SetAttributeAcceptsUpTo7FAndChangesNoCell) {
  ASSERT_EQ(Print(u"a"), EFI_SUCCESS);
  Adapter.ClearCalls();
  EXPECT_EQ(Out->SetAttribute(Out, 0x7F), EFI_SUCCESS);
  EXPECT_EQ(Mode().Attribute, 0x7F);
  EXPECT_EQ(Out->SetAttribute(Out, 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(Mode().Attribute, 0x7F);
  EXPECT_TRUE(Adapter.Calls().empty()) << "a new attribute changed the screen";
  ASSERT_EQ(Print(u"b"), EFI_SUCCESS);
  EXPECT_EQ(Screen.Attributes({{WhiteOnBlack, ' '}, {0x7F, '7'}}), " 7");
}

TEST_F(TextOutputTest, SetCursorPositionProgramsTheCellIndex) {
  struct {
    UINTN Column, Row;
    EFI_STATUS Status;
    std::vector<W> Writes;
  } const Cases[] = {
      {79, 24, EFI_SUCCESS, {{0x0E, 0x07}, {0x0F, 0xCF}}},  // cell 1999
      {0, 1, EFI_SUCCESS, {{0x0E, 0x00}, {0x0F, 0x50}}},
      {80, 0, EFI_UNSUPPORTED, {}},
      {0, 25, EFI_UNSUPPORTED, {}},
      {~UINTN{0}, 0, EFI_UNSUPPORTED, {}},
  };
  ASSERT_EQ(Out->SetCursorPosition(Out, 3, 4), EFI_SUCCESS);
  for (const auto &Case : Cases) {
    const SIMPLE_TEXT_OUTPUT_MODE Before = Mode();
    Screen.ClearCrtcWrites();
    EXPECT_EQ(Out->SetCursorPosition(Out, Case.Column, Case.Row), Case.Status)
        << "(" << Case.Column << ", " << Case.Row << ")";
    EXPECT_EQ(Screen.CrtcWrites(), Case.Writes) << "(" << Case.Column << ", " << Case.Row << ")";
    if (Case.Status == EFI_SUCCESS)
      EXPECT_TRUE(CursorAt(Case.Column, Case.Row));
    else
      EXPECT_EQ(std::memcmp(&Before, &Mode(), sizeof(Before)), 0)
          << "(" << Case.Column << ", " << Case.Row << ") changed the mode record";
  }
}

TEST_F(TextOutputTest, EnableCursorProgramsTheShapeOfTheMode) {
  struct {
    const char *Name;
    UINTN Mode;
    BOOLEAN Visible;
    std::vector<W> Writes;
  } const Cases[] = {
      {"mode 0 on", 0, TRUE, {{0x0A, 0x0E}, {0x0B, 0x0F}}},
      {"mode 0 off", 0, FALSE, {{0x0A, 0x20}}},
      {"mode 1 on", 1, TRUE, {{0x0A, 0x06}, {0x0B, 0x07}}},
      {"mode 1 off", 1, FALSE, {{0x0A, 0x20}}},
  };
  for (const auto &Case : Cases) {
    ASSERT_EQ(Out->SetMode(Out, Case.Mode), EFI_SUCCESS) << Case.Name;
    Screen.ClearCrtcWrites();
    EXPECT_EQ(Out->EnableCursor(Out, Case.Visible), EFI_SUCCESS) << Case.Name;
    EXPECT_EQ(Screen.CrtcWrites(), Case.Writes) << Case.Name;
    EXPECT_EQ(Mode().CursorVisible, Case.Visible) << Case.Name;
    EXPECT_EQ(Screen.CursorEnabled(), Case.Visible == TRUE) << Case.Name;
  }
}

TEST_F(TextOutputTest, ResetAfterAttribute1EKeepsTheForegroundOnABlank80x25Screen) {
  ASSERT_EQ(Out->SetMode(Out, 1), EFI_SUCCESS);
  ASSERT_EQ(Print(u"some text"), EFI_SUCCESS);
  ASSERT_EQ(Out->SetAttribute(Out, 0x1E), EFI_SUCCESS);
  Bios.ClearLogs();

  EXPECT_EQ(Out->Reset(Out, TRUE), EFI_SUCCESS);

  EXPECT_EQ(Mode().Attribute, 0x0E);
  EXPECT_EQ(Mode().Mode, 0);
  EXPECT_EQ(Bios.AxSequence(), (std::vector<UINT16>{0x0083, 0x1114}));
  EXPECT_EQ(Screen.Rows(), 25u);
  EXPECT_TRUE(ScreenIsAll(0x0E20));
  EXPECT_TRUE(CursorAt(0, 0));
}

// ---- The operations reach one another only through the instance's slots.

class SlotSpy {
 public:
  explicit SlotSpy(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) : Out(Out), Saved(*Out) {
    Active = this;
    Out->Reset = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T, BOOLEAN E) EFIAPI {
      return Active->Log("Reset"), Active->Saved.Reset(T, E);
    };
    Out->OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T, const CHAR16 *S) EFIAPI {
      return Active->Log("OutputString"), Active->Saved.OutputString(T, S);
    };
    Out->QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T, UINTN M, UINTN *C, UINTN *R) EFIAPI {
      return Active->Log("QueryMode"), Active->Saved.QueryMode(T, M, C, R);
    };
    Out->SetMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T, UINTN M) EFIAPI {
      return Active->Log("SetMode"), Active->Saved.SetMode(T, M);
    };
    Out->SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T, UINTN A) EFIAPI {
      return Active->Log("SetAttribute"), Active->Saved.SetAttribute(T, A);
    };
    Out->ClearScreen = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T) EFIAPI {
      return Active->Log("ClearScreen"), Active->Saved.ClearScreen(T);
    };
    Out->SetCursorPosition = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T, UINTN C, UINTN R) EFIAPI {
      return Active->Log("SetCursorPosition"), Active->Saved.SetCursorPosition(T, C, R);
    };
    Out->EnableCursor = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *T, BOOLEAN V) EFIAPI {
      return Active->Log("EnableCursor"), Active->Saved.EnableCursor(T, V);
    };
  }
  ~SlotSpy() {
    *Out = Saved;
    Active = nullptr;
  }
  void Log(const char *Slot) { Calls.push_back(Slot); }
  std::vector<std::string> Calls;

 private:
  static inline SlotSpy *Active = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Saved;
};

TEST_F(TextOutputTest, OperationsCallEachOtherThroughTheInstancesSlots) {
  using Calls = std::vector<std::string>;
  {
    SlotSpy Spy(Out);
    ASSERT_EQ(Out->Reset(Out, FALSE), EFI_SUCCESS);
    EXPECT_EQ(Spy.Calls, (Calls{"Reset", "SetAttribute", "SetMode", "ClearScreen", "QueryMode",
                                "SetCursorPosition", "QueryMode", "EnableCursor"}));
  }
  {
    SlotSpy Spy(Out);
    ASSERT_EQ(Print(Repeat(u'w', 80)), EFI_SUCCESS);
    // The wrap goes back through the slot with a carriage return and line feed.
    EXPECT_EQ(Spy.Calls, (Calls{"OutputString", "QueryMode", "OutputString", "QueryMode"}));
  }
}

}  // namespace
}  // namespace console_test
