// VBE mode discovery against the VBE BIOS model: the requests it makes, the modes it
// keeps, the first mode it sets, and what stays with the record when it fails.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "VbeTestRig.h"

namespace vbe_test {
namespace {

using sim::DirectColourMode;
using sim::EdidBuilder;

// Fixture adding helpers over the VBE rig; most tests free Device and build a new one for each
// case, so every case starts from an empty record.
class VbeDiscoveryTest : public VbeRig {
 protected:
  // 640x480, 800x600, 1024x768 and 1280x1024, each at 16, 24 and 32 bits per pixel,
  // numbered 0x110 up.
  static std::vector<sim::VbeModeSpec> TwelveModes() {
    std::vector<sim::VbeModeSpec> Modes;
    // Numbers run 0x110 to 0x11B in size-then-depth order. 640x480 takes 0x110, 0x111 and 0x112
    // for 16, 24 and 32 bits, 800x600 takes 0x113 to 0x115, 1024x768 0x116 to 0x118 and 1280x1024
    // 0x119 to 0x11B. Within a size the 32-bit mode carries the highest number.
    const UINT16 Sizes[4][2] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}};
    // Starting at 0x110 keeps bit 8 set on every number; discovery skips a number without bit 8
    // before asking for its mode information, as ModesFailingATestAreSkipped shows.
    UINT16 Number = 0x110;
    for (const auto &S : Sizes)
      for (UINT8 Bpp : {16, 24, 32}) Modes.push_back(DirectColourMode(Number++, S[0], S[1], Bpp));
    return Modes;
  }
  void OfferTwelveModes() { Vbe.Modes = TwelveModes(); }

  // Reads the VBE number of each table entry up to MaxMode. A failed discovery leaves ModeTable or
  // Mode null, and the helper then returns an empty list, which the case tables use to mean no
  // mode was offered.
  std::vector<UINT16> TableModeNumbers() const {
    std::vector<UINT16> Numbers;
    if (Device->ModeTable == nullptr || Device->GraphicsOutput.Mode == nullptr) return Numbers;
    for (UINT32 I = 0; I < Device->GraphicsOutput.Mode->MaxMode; ++I) Numbers.push_back(Device->ModeTable[I].VbeModeNumber);
    return Numbers;
  }

  // Collects BX of each set-mode call in order. A value such as 0x4115 is mode 0x115 plus 0x4000,
  // bit 14, the VBE request for the linear frame buffer.
  std::vector<UINT16> SetModeNumbers() const {
    std::vector<UINT16> Numbers;
    for (const auto &C : Vbe.SetModeCalls()) Numbers.push_back(C.Bx);
    return Numbers;
  }

  // A failed discovery must leave both the table and the Mode record null, so no caller can see a
  // half-built mode list.
  void ExpectFailureLeavesNoTable(const char *Case) {
    EXPECT_EQ(Device->ModeTable, nullptr) << Case;
    EXPECT_EQ(Device->GraphicsOutput.Mode, nullptr) << Case;
  }
};

// Without EDID only the three default sizes are offered, each at 24 and 32 bits, with the 16-bit
// modes dropped; that gives 0x111, 0x112, 0x114, 0x115, 0x117 and 0x118.
TEST_F(VbeDiscoveryTest, SixModesWithoutEdidAnd800x600SetFirst) {
  OfferTwelveModes();
  ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS);
  EXPECT_EQ(TableModeNumbers(), (std::vector<UINT16>{0x111, 0x112, 0x114, 0x115, 0x117, 0x118}));
  EXPECT_EQ(Gop()->Mode->MaxMode, 6u);
  // Of the two 800x600 entries, 0x114 sits at index 2 and 0x115 at index 3; the later one is
  // chosen.
  EXPECT_EQ(Gop()->Mode->Mode, 3u) << "800x600 at 32 bits, the later of the two";
  // A single switch attempt shows the preferred mode was set on the first try, with no retry.
  EXPECT_EQ(SetModeNumbers(), std::vector<UINT16>{0x4115});
  EXPECT_EQ(Vbe.CurrentMode(), 0x115);
  EXPECT_FALSE(Device->ModeNotSet);
  // After success the protocol's QueryMode, SetMode and Blt point at this driver's functions, and
  // Blt is the linear-frame-buffer one.
  EXPECT_EQ(Gop()->QueryMode, GraphicsQueryMode);
  EXPECT_EQ(Gop()->SetMode, GraphicsSetMode);
  EXPECT_EQ(Gop()->Blt, LinearBlt);
  // The model is given no EDID here, so both EDID records stay empty.
  EXPECT_EQ(Device->EdidDiscovered.SizeOfEdid, 0u);
  EXPECT_EQ(Device->EdidDiscovered.Edid, nullptr);
  EXPECT_EQ(Device->EdidActive.SizeOfEdid, 0u);
  EXPECT_EQ(Device->EdidActive.Edid, nullptr);
  // 16-bit modes get their mode information asked for and are then dropped.
  EXPECT_EQ(Vbe.ModeInfoRequests().size(), 12u);
}

TEST_F(VbeDiscoveryTest, RequestsFollowTheRegisterRules) {
  OfferTwelveModes();
  ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS);
  // Discovery holds exactly one page, taken with AllocateMaxAddress under 0xFFFFF so that it lies
  // below 1 MiB, where the real-mode BIOS can reach it. Its address and page count are recorded on
  // the device.
  const std::vector<sim::PageAllocation> Pages = Sim.Boot().LivePages();
  ASSERT_EQ(Pages.size(), 1u);
  EXPECT_EQ(Pages[0].AllocateType, AllocateMaxAddress);
  EXPECT_EQ(Pages[0].Limit, 0xFFFFFu);
  EXPECT_EQ(Pages[0].Pages, 1u);
  EXPECT_EQ(Pages[0].Type, EfiBootServicesData);
  EXPECT_EQ(Device->LowMemory, Pages[0].Address);
  EXPECT_EQ(Device->LowPageCount, 1u);

  // The page is split into areas: controller information at offset 0, mode information at 0x200
  // and the EDID block at 0x300.
  const EFI_PHYSICAL_ADDRESS Low = LowMemory();
  ASSERT_GE(Int86Calls().size(), 3u);
  struct Expected {
    const char *Name;
    UINT16 Ax, Bx, Cx, Dx;
    EFI_PHYSICAL_ADDRESS Buffer;
  } Requests[] = {
      {"controller information", 0x4F00, 0, 0, 0, Low},
      {"read EDID", 0x4F15, 1, 0, 0, Low + 0x300},
      {"first mode information", 0x4F01, 0, 0x110, 0, Low + 0x200},
  };
  // The first three interrupts are compared whole through memcmp, so any register other than AX,
  // BX, CX, DX, ES and DI left nonzero fails the case.
  for (UINTN I = 0; I < 3; ++I) {
    const EFI_IA32_REGISTER_SET &In = Int86Calls()[I].Before;
    const Expected &E = Requests[I];
    EFI_IA32_REGISTER_SET Want;
    std::memset(&Want, 0, sizeof(Want));
    Want.X.AX = E.Ax;
    Want.X.BX = E.Bx;
    Want.X.CX = E.Cx;
    Want.X.DX = E.Dx;
    // ES:DI addresses the buffer as a 64 KiB-aligned segment plus a 16-bit offset. For a page at
    // 0x9A000, the EDID area 0x9A300 gives ES 0x9000 and DI 0xA300, and 0x9000 times 16 plus
    // 0xA300 is 0x9A300 again.
    Want.X.ES = static_cast<UINT16>((E.Buffer >> 4) & 0xF000);
    Want.X.DI = static_cast<UINT16>(E.Buffer & 0xFFFF);
    EXPECT_EQ(std::memcmp(&In, &Want, sizeof(Want)), 0) << E.Name << ": every other register 0";
    EXPECT_EQ(Int86Calls()[I].Interrupt, 0x10) << E.Name;
  }
  // There is only one controller-information call, and it must find the VBE2 signature already in
  // the buffer, which asks the BIOS for VBE 2.0 information.
  ASSERT_EQ(Vbe.ControllerInfoCalls().size(), 1u);
  EXPECT_TRUE(Vbe.ControllerInfoCalls()[0].Vbe2) << "\"VBE2\" in the buffer on the way in";
}

// Each case fails at the first request. A version below 0x0200, a signature other than VESA, a
// signature the BIOS left unchanged, or a refused call all give EFI_DEVICE_ERROR.
TEST_F(VbeDiscoveryTest, ControllerInformationThatIsNotVbe2IsADeviceError) {
  struct Case {
    const char *Name;
    bool Refuse;
    std::array<char, 4> Signature;
    UINT16 Version;
  } Cases[] = {
      {"VBE 1.2", false, {'V', 'E', 'S', 'A'}, 0x0102},
      {"VBE 1.99", false, {'V', 'E', 'S', 'A'}, 0x0199},
      {"signature VESB", false, {'V', 'E', 'S', 'B'}, 0x0300},
      {"signature left as VBE2", false, {'V', 'B', 'E', '2'}, 0x0300},
      {"4F00 refused", true, {'V', 'E', 'S', 'A'}, 0x0300},
  };
  OfferTwelveModes();
  // A valid EDID is offered so that a discovery that went on past 4F00 would show a 4F15 in the AX
  // log.
  Vbe.Edid = EdidBuilder().Established(0x21, 0x08, 0x00).Build();
  for (const Case &C : Cases) {
    // Each case gets a new record and a cleared BIOS log, so AxSequence holds only this case's
    // requests.
    FreeVideoDevice(Device);
    Device = NewDevice();
    Bios.ClearLogs();
    Vbe.RefuseControllerInfo = C.Refuse;
    Vbe.Signature = C.Signature;
    Vbe.Version = C.Version;
    EXPECT_EQ(DiscoverVbeModes(Device), EFI_DEVICE_ERROR) << C.Name;
    EXPECT_EQ(AxSequence(), std::vector<UINT16>{0x4F00}) << C.Name << ": nothing asked after 4F00";
    // The low page is not released on this failure; it stays recorded on the device.
    EXPECT_NE(Device->LowMemory, 0u) << C.Name << ": the page stays with the record";
    EXPECT_EQ(Device->EdidDiscovered.Edid, nullptr) << C.Name;
    ExpectFailureLeavesNoTable(C.Name);
  }
  // Restores a controller that succeeds; version 0x0200 exactly is accepted, the lowest version
  // the cases allow.
  Vbe.RefuseControllerInfo = false;
  Vbe.Signature = {'V', 'E', 'S', 'A'};
  Vbe.Version = 0x0200;
  FreeVideoDevice(Device);
  Device = NewDevice();
  EXPECT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << "VBE 2.0 is enough";
}

TEST_F(VbeDiscoveryTest, NoPageBelow1MiBReturnsTheStatusBeforeAnyRequest) {
  OfferTwelveModes();
  // Fails the first AllocatePages call. Discovery passes that status back unchanged and makes no
  // BIOS request, since it has no buffer below 1 MiB to hand the BIOS.
  Sim.Boot().FailCall(sim::Service::AllocatePages, 1, EFI_NOT_FOUND);
  EXPECT_EQ(DiscoverVbeModes(Device), EFI_NOT_FOUND);
  EXPECT_EQ(Device->LowMemory, 0u);
  EXPECT_TRUE(Int86Calls().empty());
}

TEST_F(VbeDiscoveryTest, AnEmptyModeListIsADeviceErrorAndKeepsTheEdidCopies) {
  // The end marker 0xFFFF comes first, so 0x110 after it is never read and no mode information is
  // asked for.
  Vbe.ModeList = std::vector<UINT16>{0xFFFF, 0x110};
  Vbe.Modes = {DirectColourMode(0x110, 640, 480, 32)};
  Vbe.Edid = EdidBuilder().Established(0x21, 0x08, 0x00).Build();
  // No modes means EFI_DEVICE_ERROR, yet the EDID is read before the mode list, so both 128-byte
  // copies remain on the record.
  EXPECT_EQ(DiscoverVbeModes(Device), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Vbe.ModeInfoRequests().empty());
  ExpectFailureLeavesNoTable("empty list");
  EXPECT_EQ(Device->EdidDiscovered.SizeOfEdid, 128u);
  EXPECT_EQ(Device->EdidActive.SizeOfEdid, 128u);
}

// Each case gives an EDID and the modes it leaves. First is the index that ends up current: 3 when
// 800x600 at 32 bits is present, 0 otherwise.
TEST_F(VbeDiscoveryTest, EdidTimingsDecideWhichModesStay) {
  struct Case {
    const char *Name;
    sim::EdidBlock Edid;
    std::vector<UINT16> Table;
    UINT32 First;
  } Cases[] = {
      {"640x480 and 1024x768 at 60 Hz", EdidBuilder().Established(0x20, 0x08, 0x00).Build(),
       {0x111, 0x112, 0x117, 0x118}, 0},
      {"the three default sizes at 60 Hz", EdidBuilder().Established(0x21, 0x08, 0x00).Build(),
       {0x111, 0x112, 0x114, 0x115, 0x117, 0x118}, 3},
      {"1280x1024 at 60 Hz, a size the defaults lack",
       EdidBuilder().Standard(0, 1280, sim::EdidAspect::Ratio5x4, 60).Build(), {0x11A, 0x11B}, 0},
      {"800x600 at 75 Hz only: every mode is taken at 60", EdidBuilder().Established(0x00, 0x40, 0x00).Build(), {}, 0},
      {"a bad checksum: the defaults apply",
       EdidBuilder().Established(0x20, 0x00, 0x00).BreakChecksum().Build(),
       {0x111, 0x112, 0x114, 0x115, 0x117, 0x118}, 3},
  };
  OfferTwelveModes();
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    Vbe.Edid = C.Edid;
    const EFI_STATUS Status = DiscoverVbeModes(Device);
    // An empty expected table marks a case where nothing matched; that case must fail and leave no
    // table.
    if (C.Table.empty()) {
      EXPECT_EQ(Status, EFI_DEVICE_ERROR) << C.Name;
      ExpectFailureLeavesNoTable(C.Name);
    } else {
      ASSERT_EQ(Status, EFI_SUCCESS) << C.Name;
      EXPECT_EQ(TableModeNumbers(), C.Table) << C.Name;
      EXPECT_EQ(Gop()->Mode->Mode, C.First) << C.Name;
    }
    // A block counts as valid when EdidBuilder::Sum over its bytes gives zero. With a broken
    // checksum the block is ignored and the defaults apply, as in the last case.
    const bool Valid = EdidBuilder::Sum(C.Edid) == 0;
    // The copies stay with the record even when no mode matched.
    for (const EFI_EDID_PROTOCOL *Edid : {&Device->EdidDiscovered, &Device->EdidActive}) {
      EXPECT_EQ(Edid->SizeOfEdid, Valid ? 128u : 0u) << C.Name;
      if (Valid) {
        // Each copy is a 128-byte pool allocation holding the block byte for byte.
        ASSERT_EQ(PoolSize(Edid->Edid), 128u) << C.Name;
        EXPECT_EQ(std::memcmp(Edid->Edid, C.Edid.data(), 128), 0) << C.Name;
      } else {
        EXPECT_EQ(Edid->Edid, nullptr) << C.Name;
      }
    }
    // Discovered and active EDID are separate allocations, so freeing one cannot free the other.
    if (Valid) EXPECT_NE(Device->EdidDiscovered.Edid, Device->EdidActive.Edid) << C.Name << ": a copy each";
  }
}

// BIOSes without a DDC channel that still answer read EDID with success: whatever the
// block then holds, without the EDID header it is no EDID, exactly as a refused 4F15.
TEST_F(VbeDiscoveryTest, AnAnsweredBlockWithoutTheEdidHeaderIsNoEdid) {
  // Good serves as the stale block planted in the page in the untouched case.
  const sim::EdidBlock Good = EdidBuilder().Established(0x20, 0x00, 0x00).Build();
  sim::EdidBlock BadHeader = EdidBuilder().Established(0x20, 0x00, 0x00).Byte(0, 0x01).Build();
  // Setting byte 0 alone would break the sum, so the header is left as the only thing that can
  // reject this block.
  ASSERT_EQ(EdidBuilder::Sum(BadHeader), 0) << "the builder fixes the checksum after the header byte";
  struct Case {
    const char *Name;
    std::optional<sim::EdidBlock> Edid;
    bool Untouched;
  } Cases[] = {
      {"128 zero bytes (checksum valid, 00 00 standard timings)", EdidBuilder::Zeros(), false},
      {"128 bytes of FF", [] { sim::EdidBlock B; B.fill(0xFF); return B; }(), false},
      {"header byte 0 is 01, checksum valid", BadHeader,
       false},
      {"header byte 7 is FF, checksum valid", EdidBuilder().Established(0x20, 0x00, 0x00).Byte(7, 0xFF).Build(),
       false},
      {"a stale valid EDID in the page, the buffer left untouched", std::nullopt, true},
      {"4F15 refused", std::nullopt, false},
  };
  OfferTwelveModes();
  const std::vector<UINT16> Defaults = {0x111, 0x112, 0x114, 0x115, 0x117, 0x118};
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    EFI_PHYSICAL_ADDRESS EarlierPage = 0;
    // The untouched case needs the page discovery will get. A first run finds its address with
    // page contents kept, then the record is freed. A valid EDID is then written where the 4F15
    // answer goes, so discovery must not take what the page held before the request.
    if (C.Untouched) {
      // Firmware hands the page back as the last owner left it: a valid EDID where
      // discovery reads the 4F15 answer, which this BIOS reports without writing.
      Sim.Boot().KeepPageContents(true);
      ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << C.Name;
      EarlierPage = Device->LowMemory;
      FreeVideoDevice(Device);
      Device = NewDevice();
      std::memcpy(reinterpret_cast<void *>(EarlierPage + LowMemoryBlock::VbeEdidOffset), Good.data(),
                  Good.size());
    }
    // Edid nullopt with DdcSucceedsWithoutWriting unset is the refused case; with the flag set,
    // 4F15 succeeds but writes nothing.
    Vbe.Edid = C.Edid;
    Vbe.DdcSucceedsWithoutWriting = C.Untouched;
    ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << C.Name;
    // Kept page contents are switched off after the run, so later cases do not inherit this page's
    // bytes.
    Sim.Boot().KeepPageContents(false);
    // If the firmware handed out a different page, the planted EDID would not be where discovery
    // looks and the case would prove nothing.
    if (C.Untouched) ASSERT_EQ(Device->LowMemory, EarlierPage) << C.Name << ": the fixture needs the same page";
    // Every case must match the no-EDID outcome: the six default modes, 800x600 at 32 bits at
    // index 3, and both EDID records empty.
    EXPECT_EQ(TableModeNumbers(), Defaults) << C.Name << ": the no-EDID sizes";
    EXPECT_EQ(Gop()->Mode->Mode, 3u) << C.Name << ": 800x600 first";
    for (const EFI_EDID_PROTOCOL *Edid : {&Device->EdidDiscovered, &Device->EdidActive}) {
      EXPECT_EQ(Edid->SizeOfEdid, 0u) << C.Name;
      EXPECT_EQ(Edid->Edid, nullptr) << C.Name;
    }
  }
  // Restores the model flag that the loop set.
  Vbe.DdcSucceedsWithoutWriting = false;
}

// Each case spoils the 800x600x32 mode 0x120, which would otherwise be preferred, so only 0x101 at
// index 0 may remain. Requested tells whether 4F01 is asked for the spoilt mode, separating checks
// made on its number from those made on its mode information.
TEST_F(VbeDiscoveryTest, ModesFailingATestAreSkipped) {
  struct Case {
    const char *Name;
    void (*Spoil)(sim::VbeModeSpec &M, sim::VbeBios &Vbe);
    bool Requested;  // 4F01 asked for
  } Cases[] = {
      {"no linear frame buffer (attribute bit 7)", [](sim::VbeModeSpec &M, sim::VbeBios &) { M.ModeAttributes &= ~0x80; }, true},
      {"not colour (attribute bit 3)", [](sim::VbeModeSpec &M, sim::VbeBios &) { M.ModeAttributes &= ~0x08; }, true},
      {"text mode (attribute bit 4)", [](sim::VbeModeSpec &M, sim::VbeBios &) { M.ModeAttributes &= ~0x10; }, true},
      {"16 bits per pixel", [](sim::VbeModeSpec &M, sim::VbeBios &) { M = DirectColourMode(M.Number, 800, 600, 16); }, true},
      {"8 bits per pixel", [](sim::VbeModeSpec &M, sim::VbeBios &) { M = DirectColourMode(M.Number, 800, 600, 8); }, true},
      {"PhysBasePtr 0", [](sim::VbeModeSpec &M, sim::VbeBios &) { M.PhysBasePtr = 0; }, true},
      {"mode information refused", [](sim::VbeModeSpec &M, sim::VbeBios &V) { V.RefuseModeInfo = {M.Number}; }, true},
      {"scan line shorter than a row of pixels",
       [](sim::VbeModeSpec &M, sim::VbeBios &) { M.BytesPerScanLine = 800 * 4 - 4; }, true},
      {"a VGA mode number without bit 8", [](sim::VbeModeSpec &M, sim::VbeBios &) { M.Number = 0x0012; }, false},
      {"1280x1024 without EDID", [](sim::VbeModeSpec &M, sim::VbeBios &) { M = DirectColourMode(M.Number, 1280, 1024, 32); }, true},
  };
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    // The checks below read this model's logs, so it is the BIOS answering discovery in this case.
    sim::VbeBios Model(Bios.Video());
    // 640x480 at 32 bits passes every check without EDID, so each case succeeds with it.
    sim::VbeModeSpec Good = DirectColourMode(0x101, 640, 480, 32);
    sim::VbeModeSpec Spoilt = DirectColourMode(0x120, 800, 600, 32);
    C.Spoil(Spoilt, Model);
    Model.Modes = {Good, Spoilt};
    ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(TableModeNumbers(), std::vector<UINT16>{0x101}) << C.Name;
    EXPECT_EQ(Gop()->Mode->Mode, 0u) << C.Name;
    const std::vector<UINT16> Asked = Model.ModeInfoRequests();
    // There are two requests when the spoilt mode is rejected after its mode information, and one
    // when its number alone rules it out, as with VGA number 0x0012.
    EXPECT_EQ(Asked.size(), C.Requested ? 2u : 1u) << C.Name;
  }
}

// A clear attribute bit 0 does not drop mode 0x101. Of the two 800x600 modes, the later in the
// list, 0x103 at index 2, is preferred over 0x101 at 24 bits.
TEST_F(VbeDiscoveryTest, AttributeBit0IsNotTestedAndTheLast800x600IsPreferred) {
  Vbe.Modes = {DirectColourMode(0x101, 800, 600, 24), DirectColourMode(0x102, 640, 480, 32),
               DirectColourMode(0x103, 800, 600, 32)};
  Vbe.Modes[0].ModeAttributes = 0x98;  // colour, graphics, linear; bit 0 clear
  ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS);
  EXPECT_EQ(TableModeNumbers(), (std::vector<UINT16>{0x101, 0x102, 0x103}));
  EXPECT_EQ(Gop()->Mode->Mode, 2u);
}

// The version decides which scan-line length and colour layout are read. From 3.0 these are the
// linear fields, 2600 bytes with red at 0. Below 3.0 they are the banked ones DirectColourMode
// fills, 2560 bytes for 640 pixels at 4 bytes with red at 16.
TEST_F(VbeDiscoveryTest, VbeVersionChoosesBetweenLinearAndBankedFields) {
  struct Case {
    const char *Name;
    UINT16 Version;
    UINT16 ScanLine;
    UINT8 RedPosition, BluePosition;
    EFI_GRAPHICS_PIXEL_FORMAT Format;
  } Cases[] = {
      {"VBE 3.0 takes the linear fields", 0x0300, 2600, 0, 16, PixelRedGreenBlueReserved8BitPerColor},
      {"VBE 2.0 takes the banked fields", 0x0200, 2560, 16, 0, PixelBlueGreenRedReserved8BitPerColor},
  };
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    sim::VbeBios Model(Bios.Video());
    sim::VbeModeSpec M = DirectColourMode(0x142, 640, 480, 32);
    M.LinBytesPerScanLine = 2600;
    M.Linear = sim::VbeColourLayout{{8, 0}, {8, 8}, {8, 16}, {8, 24}};
    Model.Modes = {M};
    Model.Version = C.Version;
    ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << C.Name;
    const VideoModeEntry &E = Device->ModeTable[0];
    EXPECT_EQ(E.BytesPerScanLine, C.ScanLine) << C.Name;
    EXPECT_EQ(E.RedPosition, C.RedPosition) << C.Name;
    EXPECT_EQ(E.BluePosition, C.BluePosition) << C.Name;
    EXPECT_EQ(E.PixelFormat, C.Format) << C.Name;
    // PixelsPerScanLine is the scan-line length over 4 bytes per pixel: 2600 gives 650 and 2560
    // gives 640.
    EXPECT_EQ(Gop()->Mode->Info->PixelsPerScanLine, C.ScanLine / 4u) << C.Name;
  }
}

// In these cases the RGB or BGR reserved 8-bit format appears only for 32 bits with bytes at 0, 8,
// 16 or 16, 8, 0 and reserved at 24. Other layouts, 24 bits included, give PixelBitMask.
TEST_F(VbeDiscoveryTest, PixelFormatsAndMasksFromTheColourLayout) {
  struct Case {
    const char *Name;
    UINT8 Bpp;
    sim::VbeColourLayout Layout;
    EFI_GRAPHICS_PIXEL_FORMAT Format;
    EFI_PIXEL_BITMASK Masks;
    // Each mask has at most 8 one-bits shifted to the field position: red of 10 bits at 20 gives
    // 0xFF shifted by 20, 0x0FF00000. RedMask and GreenMask hold the unshifted value, 0x1F and
    // 0x3F for 5:6:5.
    UINT8 RedMask, GreenMask;
  } Cases[] = {
      {"32: red 16 green 8 blue 0", 32, sim::VbeLayoutXRGB8888, PixelBlueGreenRedReserved8BitPerColor,
       {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, 0xFF, 0xFF},
      {"32: red 0 green 8 blue 16", 32, {{8, 0}, {8, 8}, {8, 16}, {8, 24}}, PixelRedGreenBlueReserved8BitPerColor,
       {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}, 0xFF, 0xFF},
      {"32: red 24 green 16 blue 8", 32, {{8, 24}, {8, 16}, {8, 8}, {8, 0}}, PixelBitMask,
       {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF}, 0xFF, 0xFF},
      {"24: red 16 green 8 blue 0", 24, sim::VbeLayoutRGB888, PixelBitMask,
       {0x00FF0000, 0x0000FF00, 0x000000FF, 0}, 0xFF, 0xFF},
      {"32: 5:6:5 fields", 32, sim::VbeLayoutRGB565, PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 0x1F, 0x3F},
      {"32: 10-bit fields cap at 8 bits", 32, {{10, 20}, {10, 10}, {10, 0}, {2, 30}}, PixelBitMask,
       {0x0FF00000, 0x0003FC00, 0x000000FF, 0xC0000000}, 0xFF, 0xFF},
  };
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    sim::VbeBios Model(Bios.Video());
    sim::VbeModeSpec M = DirectColourMode(0x142, 640, 480, C.Bpp);
    M.Banked = C.Layout;
    Model.Modes = {M};
    ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << C.Name;
    const VideoModeEntry &E = Device->ModeTable[0];
    EXPECT_EQ(E.PixelFormat, C.Format) << C.Name;
    EXPECT_EQ(std::memcmp(&E.PixelBitMask, &C.Masks, sizeof(C.Masks)), 0)
        << C.Name << ": red " << Hex(E.PixelBitMask.RedMask) << " green " << Hex(E.PixelBitMask.GreenMask) << " blue "
        << Hex(E.PixelBitMask.BlueMask) << " reserved " << Hex(E.PixelBitMask.ReservedMask);
    EXPECT_EQ(E.RedMask, C.RedMask) << C.Name;
    EXPECT_EQ(E.GreenMask, C.GreenMask) << C.Name;
    // The protocol's mode information carries the same masks as the table entry.
    EXPECT_EQ(std::memcmp(&Gop()->Mode->Info->PixelInformation, &C.Masks, sizeof(C.Masks)), 0) << C.Name;
    EXPECT_EQ(E.RefreshRate, 60u) << C.Name;
    EXPECT_EQ(E.BitsPerPixel, C.Bpp) << C.Name;
    EXPECT_EQ(E.FrameBufferBase, Model.FrameBufferAddress()) << C.Name;
  }
}

// FrameBufferSize is TotalMemory times 64 KiB for every entry, not the size of one frame. 0x0100
// blocks give 0x1000000, and 0xFFFF blocks give 0xFFFF0000, still below 4 GiB.
TEST_F(VbeDiscoveryTest, FrameBufferSizeIsTheWholeVideoMemory) {
  struct Case {
    UINT16 TotalMemory;
    UINT64 Size;
  } Cases[] = {{0x0100, 0x1000000}, {0x8000, 0x80000000}, {0xFFFF, 0xFFFF0000}};
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    OfferTwelveModes();
    Vbe.TotalMemory = C.TotalMemory;
    ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS);
    for (UINT32 I = 0; I < Gop()->Mode->MaxMode; ++I)
      EXPECT_EQ(Device->ModeTable[I].FrameBufferSize, C.Size) << "TotalMemory " << Hex(C.TotalMemory) << " entry " << I;
    EXPECT_EQ(Gop()->Mode->FrameBufferSize, C.Size);
  }
}

// After the preferred mode is refused, discovery tries the table from index 0 up, the preferred
// index included. The first switch that is accepted becomes the current mode.
TEST_F(VbeDiscoveryTest, RefusedSwitchesAreRetriedFromIndexZero) {
  // Table: 0x111 0x112 0x114 0x115 0x117 0x118; 0x115 (index 3) is preferred.
  struct Case {
    const char *Name;
    std::set<UINT16> Refused;
    // The model refuses the first switch to a number in RefusedOnce and accepts later ones, so
    // 0x115 succeeds on its second try at index 3.
    std::set<UINT16> RefusedOnce;
    std::vector<UINT16> Attempts;
    EFI_STATUS Status;
    UINT32 Current;
  } Cases[] = {
      {"preferred refused", {0x115}, {}, {0x4115, 0x4111}, EFI_SUCCESS, 0},
      {"preferred and index 0 refused", {0x115, 0x111}, {}, {0x4115, 0x4111, 0x4112}, EFI_SUCCESS, 1},
      {"preferred refused once, tried again in its place",
       {0x111, 0x112, 0x114},
       {0x115},
       {0x4115, 0x4111, 0x4112, 0x4114, 0x4115},
       EFI_SUCCESS,
       3},
      {"every switch refused",
       {0x111, 0x112, 0x114, 0x115, 0x117, 0x118},
       {},
       {0x4115, 0x4111, 0x4112, 0x4114, 0x4115, 0x4117, 0x4118},
       EFI_DEVICE_ERROR,
       0},
  };
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    sim::VbeBios Model(Bios.Video());
    Model.Modes = TwelveModes();
    Model.RefuseSetMode = C.Refused;
    Model.RefuseSetModeOnce = C.RefusedOnce;
    EXPECT_EQ(DiscoverVbeModes(Device), C.Status) << C.Name;
    std::vector<UINT16> Attempts;
    for (const auto &Call : Model.SetModeCalls()) Attempts.push_back(Call.Bx);
    EXPECT_EQ(Attempts, C.Attempts) << C.Name;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Gop()->Mode->Mode, C.Current) << C.Name;
      // The model's current mode is the last attempt without its flag bits: 0x4112 masked with
      // 0x1FF gives 0x112.
      EXPECT_EQ(Model.CurrentMode(), C.Attempts.back() & 0x1FF) << C.Name;
    } else {
      // Only the table and Mode record are undone on this failure; the low page stays recorded.
      ExpectFailureLeavesNoTable(C.Name);
      EXPECT_NE(Device->LowMemory, 0u) << C.Name;
      EXPECT_NE(Device->FrameBufferShadow, nullptr) << C.Name << ": the last attempt's buffers stay";
    }
  }
}

TEST_F(VbeDiscoveryTest, PoolExhaustionAtEachAllocationUnwindsTheTableAndModeRecord) {
  // With a valid EDID: two EDID copies, one table growth per accepted mode, Mode, Info,
  // then the first switch's buffers (whose failure only leads to the next mode).
  OfferTwelveModes();
  Vbe.Edid = EdidBuilder().Established(0x21, 0x08, 0x00).Build();
  // Failing is the index of the AllocatePool call made to fail. The loop stops at the first index
  // that discovery survives, and every earlier index must return EFI_OUT_OF_RESOURCES with no
  // table.
  UINTN Failing = 1;
  for (;; ++Failing) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    Sim.Boot().FailCall(sim::Service::AllocatePool, Failing, EFI_OUT_OF_RESOURCES);
    const EFI_STATUS Status = DiscoverVbeModes(Device);
    Sim.Boot().ClearFailures();
    const std::string Case = "allocation " + std::to_string(Failing);
    if (Status == EFI_SUCCESS) break;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Case;
    ExpectFailureLeavesNoTable(Case.c_str());
    EXPECT_NE(Device->LowMemory, 0u) << Case;
    // The discovered copy is allocation 1, so only failing it leaves that copy empty. The active
    // copy is allocation 2, so failing 1 or 2 leaves it empty.
    EXPECT_EQ(Device->EdidDiscovered.SizeOfEdid, Failing == 1 ? 0u : 128u) << Case;
    EXPECT_EQ(Device->EdidActive.SizeOfEdid, Failing <= 2 ? 0u : 128u) << Case;
    // Bounds the loop in case discovery never succeeds.
    ASSERT_LT(Failing, 20u);
  }
  // Two EDID copies, six table growths, Mode and Info make ten allocations. The eleventh, the
  // preferred mode's switch buffers, is the first whose failure only moves discovery on.
  EXPECT_EQ(Failing, 2u + 6 + 2 + 1) << "the first allocation whose failure discovery survives is the first switch's";
  EXPECT_EQ(Gop()->Mode->Mode, 0u) << "the preferred mode could not be set; index 0 was";
}

// A real-mode address is segment times 16 plus offset: 0xC000 gives 0xC0000 plus 0x1234, and
// 0x9F01 gives 0x9F010 plus 0x10, which is 0x9F020.
TEST_F(VbeDiscoveryTest, ModeListIsReadAtSegmentTimes16PlusOffset) {
  struct Case {
    UINT16 Segment, Offset;
    EFI_PHYSICAL_ADDRESS Address;
  } Cases[] = {{0xC000, 0x1234, 0xC1234}, {0x9F01, 0x0010, 0x9F020}};
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    sim::VbeBios Model(Bios.Video());
    Model.Modes = {DirectColourMode(0x101, 640, 480, 32), DirectColourMode(0x102, 800, 600, 24)};
    Model.PlaceModeListAt(C.Segment, C.Offset);
    // Confirms the model placed the list where the case expects before discovery runs.
    ASSERT_EQ(sim::LowMemory::ReadValue<UINT16>(C.Address), 0x101);
    ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << Hex(C.Address);
    EXPECT_EQ(Model.ModeInfoRequests(), (std::vector<UINT16>{0x101, 0x102})) << Hex(C.Address);
  }
}

// The walk reads only whole words ending at or below 0xFFFFF. 0xFFFF:0000 is 0xFFFF0, leaving 16
// bytes or eight words, and 0xF000:FFFE is 0xFFFFE, one word. 0xFFFF:000F is 0xFFFFF, whose second
// byte would lie at 1 MiB, so no word is read and, with no modes, discovery fails.
TEST_F(VbeDiscoveryTest, TheModeListWalkStopsAtTheEndOfRealModeMemory) {
  struct Case {
    const char *Name;
    UINT16 Segment, Offset;
    std::vector<UINT16> Asked;
    EFI_STATUS Status;
  } Cases[] = {
      {"eight words up to 0xFFFFF, no end marker", 0xFFFF, 0x0000,
       {0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108}, EFI_SUCCESS},
      {"one word at 0xFFFFE", 0xF000, 0xFFFE, {0x101}, EFI_SUCCESS},
      {"a word straddling 1 MiB at 0xFFFFF", 0xFFFF, 0x000F, {}, EFI_DEVICE_ERROR},
      {"a list at 1 MiB", 0xFFFF, 0x0010, {}, EFI_DEVICE_ERROR},
      {"a list above 1 MiB", 0xFFFF, 0x8000, {}, EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    sim::VbeBios Model(Bios.Video());
    // Sixteen modes, 0x101 to 0x110, with no end marker: more words than any case can reach below
    // 1 MiB.
    for (UINT16 N = 0x101; N <= 0x110; ++N) Model.Modes.push_back(DirectColourMode(N, 640, 480, 32));
    std::vector<UINT16> Unterminated;
    for (const auto &M : Model.Modes) Unterminated.push_back(M.Number);
    Model.ModeList = Unterminated;
    Model.PlaceModeListAt(C.Segment, C.Offset);
    EXPECT_EQ(DiscoverVbeModes(Device), C.Status) << C.Name;
    EXPECT_EQ(Model.ModeInfoRequests(), C.Asked) << C.Name;
  }
}

// The scan-line guard at its edge: one byte short of a row of pixels is refused, exactly a
// row is taken, for the field the VBE version says applies (banked below 3.0, linear from
// 3.0 on; the other field is left generous so that only the one read decides).
TEST_F(VbeDiscoveryTest, ScanLineGuardAtItsBoundary) {
  // Row is 800 times bytes per pixel, 2400 at 24 bits and 3200 at 32. Slack -1 makes the tested
  // field one byte short, and 0 makes it exactly a row.
  struct Case {
    UINT8 Bpp;
    UINT16 Version;
    int Slack;  // bytes added to a row of pixels
    bool Kept;
  } Cases[] = {
      {24, 0x0200, -1, false}, {24, 0x0200, 0, true}, {32, 0x0200, -1, false}, {32, 0x0200, 0, true},
      {24, 0x0300, -1, false}, {24, 0x0300, 0, true}, {32, 0x0300, -1, false}, {32, 0x0300, 0, true},
  };
  for (const Case &C : Cases) {
    const std::string Name = std::to_string(C.Bpp) + " bpp, VBE " + Hex(C.Version) + ", row " +
                             (C.Slack < 0 ? "minus one byte" : "exactly");
    FreeVideoDevice(Device);
    Device = NewDevice();
    sim::VbeBios Model(Bios.Video());
    Model.Version = C.Version;
    sim::VbeModeSpec Good = DirectColourMode(0x101, 640, 480, 32);
    sim::VbeModeSpec Edge = DirectColourMode(0x120, 800, 600, C.Bpp);
    const UINT16 Row = static_cast<UINT16>(800 * C.Bpp / 8);
    const UINT16 Tested = static_cast<UINT16>(Row + C.Slack);
    // The field that should not be read gets 64 bytes spare, so reading the wrong field would keep
    // the short modes and fail those cases.
    const UINT16 Generous = static_cast<UINT16>(Row + 64);
    Edge.BytesPerScanLine = C.Version >= 0x0300 ? Generous : Tested;
    Edge.LinBytesPerScanLine = C.Version >= 0x0300 ? Tested : Generous;
    Model.Modes = {Good, Edge};
    ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << Name;
    EXPECT_EQ(TableModeNumbers(), C.Kept ? (std::vector<UINT16>{0x101, 0x120}) : std::vector<UINT16>{0x101}) << Name;
    // A kept mode records the tested field's length, exactly one row.
    if (C.Kept) EXPECT_EQ(Device->ModeTable[1].BytesPerScanLine, Tested) << Name;
  }
}

// A mode whose frame (scan line x lines) does not fit the adapter's memory, or would end
// above 4 GiB, is not offered: SetMode's shadow copy and every Blt row would run past it.
TEST_F(VbeDiscoveryTest, ModesBeyondVideoMemoryOr4GiBAreSkipped) {
  constexpr UINT64 Frame640x480 = 640 * 480 * 4;  // 0x12C000
  // TotalMemory counts 64 KiB blocks. 1024x768x32 takes 3,145,728 bytes, which is 48 blocks or
  // 0x30, so 0x2F is too small, and a 4100-byte scan line over 768 lines, 3,148,800 bytes, does
  // not fit 48 blocks. 0x100000000 minus 0x12C000 is 0xFFED4000, whose frame ends exactly at 4 GiB
  // and is kept.
  struct Case {
    const char *Name;
    UINT16 TotalMemory;           // 64 KiB blocks
    UINT16 ScanLine;              // of the 1024x768x32 mode; 0: a row of pixels
    std::optional<UINT32> Base;   // PhysBasePtr of the 640x480x32 mode, whose switch is refused
    std::vector<UINT16> Table;
  } Cases[] = {
      {"64 KiB of memory: nothing fits", 0x0001, 0, std::nullopt, {}},
      {"1024x768x32 needs exactly 48 blocks", 0x0030, 0, std::nullopt, {0x101, 0x102, 0x103}},
      {"one block short of 1024x768x32", 0x002F, 0, std::nullopt, {0x101, 0x102}},
      {"a padded scan line needs more than 48 blocks", 0x0030, 4100, std::nullopt, {0x101, 0x102}},
      {"frame ending exactly at 4 GiB", 0x0100, 0, static_cast<UINT32>(0x100000000 - Frame640x480),
       {0x101, 0x102, 0x103}},
      {"frame ending one byte beyond 4 GiB", 0x0100, 0, static_cast<UINT32>(0x100000000 - Frame640x480 + 1),
       {0x102, 0x103}},
      {"frame starting just below 4 GiB", 0x0100, 0, 0xFFFFF000, {0x102, 0x103}},
  };
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    sim::VbeBios Model(Bios.Video());
    Model.TotalMemory = C.TotalMemory;
    sim::VbeModeSpec Small = DirectColourMode(0x101, 640, 480, 32);
    Small.PhysBasePtr = C.Base;
    // A frame buffer near 4 GiB is not host memory: that mode is never switched to.
    if (C.Base) Model.RefuseSetMode.insert(0x101);
    sim::VbeModeSpec Preferred = DirectColourMode(0x102, 800, 600, 32);
    sim::VbeModeSpec Large = DirectColourMode(0x103, 1024, 768, 32);
    Large.BytesPerScanLine = C.ScanLine;
    Model.Modes = {Small, Preferred, Large};

    const EFI_STATUS Status = DiscoverVbeModes(Device);
    EXPECT_EQ(Status, C.Table.empty() ? EFI_DEVICE_ERROR : EFI_SUCCESS) << C.Name;
    EXPECT_EQ(TableModeNumbers(), C.Table) << C.Name;
    // All three modes get their mode information asked for in every case, because the size checks
    // come after the request.
    EXPECT_EQ(Model.ModeInfoRequests(), (std::vector<UINT16>{0x101, 0x102, 0x103})) << C.Name;
    // Whenever anything is offered, 0x102, the preferred 800x600 mode, is set first and stays
    // current.
    if (!C.Table.empty()) EXPECT_EQ(Model.CurrentMode(), 0x102) << C.Name;
  }
}

// A mode list that never ends: the walk looks at no more than 1,024 words, and a number
// seen earlier in the list is neither asked for again nor offered twice.
TEST_F(VbeDiscoveryTest, TheModeListWalkIsBoundedAndSkipsRepeatedNumbers) {
  struct Case {
    const char *Name;
    std::vector<UINT16> List;
    // Repeat makes the model write the list over and over up to 1 MiB with no end marker. From
    // 0xC000:0000 that is 0x40000 bytes, far more words than the walk's limit.
    bool Repeat;
    std::vector<UINT16> Asked;
    std::vector<UINT16> Table;
  } Cases[] = {
      {"repeats inside a terminated list", {0x101, 0x102, 0x101, 0x102, 0x101, 0xFFFF}, false, {0x101, 0x102},
       {0x101, 0x102}},
      {"one word repeated to the end of real-mode memory", {0x102}, true, {0x102}, {0x102}},
      {"two words repeated to the end of real-mode memory", {0x101, 0x102}, true, {0x101, 0x102},
       {0x101, 0x102}},
  };
  for (const Case &C : Cases) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    sim::VbeBios Model(Bios.Video());
    Model.Modes = {DirectColourMode(0x101, 640, 480, 32), DirectColourMode(0x102, 800, 600, 32)};
    Model.ModeList = C.List;
    Model.RepeatModeList = C.Repeat;
    Model.PlaceModeListAt(0xC000, 0x0000);  // 128 Ki words up to 1 MiB when repeated
    ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Model.ModeInfoRequests(), C.Asked) << C.Name;
    EXPECT_EQ(TableModeNumbers(), C.Table) << C.Name;
  }

  // 1,100 different numbers with bit 8 set (most with reserved bits too: only 256 plain
  // VBE numbers exist) and no end marker: the first 1,024 are asked for, the rest never;
  // a good mode among the first is kept, one beyond them is not.
  FreeVideoDevice(Device);
  Device = NewDevice();
  sim::VbeBios Model(Bios.Video());
  std::vector<UINT16> Long;
  // Numbers with bit 8 set come 256 to each 0x200 span: 0x100 to 0x1FF, then 0x300 to 0x3FF, and
  // so on. So Long[1023] is 0x7FF, and Long[1024], the first word beyond the limit, is 0x900.
  for (UINT16 N = 0x100; Long.size() < 1100; ++N)
    if ((N & 0x100) != 0) Long.push_back(N);
  ASSERT_EQ(Long[1], 0x101);
  // The 800x600 mode, which would be preferred, sits at word 1024, one past the 1,024 words read,
  // so it is never asked for and the table holds 0x101 alone.
  Model.Modes = {DirectColourMode(Long[1], 640, 480, 32), DirectColourMode(Long[1024], 800, 600, 32)};
  Model.ModeList = Long;
  Model.PlaceModeListAt(0xC000, 0x0000);
  ASSERT_EQ(DiscoverVbeModes(Device), EFI_SUCCESS);
  const std::vector<UINT16> FirstWords(Long.begin(), Long.begin() + 1024);
  EXPECT_EQ(Model.ModeInfoRequests(), FirstWords);
  EXPECT_EQ(TableModeNumbers(), std::vector<UINT16>{0x101});
}

}  // namespace
}  // namespace vbe_test
