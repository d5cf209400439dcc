// The EDID timing parser on blocks built by the test: established-timing bit order,
// standard descriptors with their aspect ratios, skipped descriptors and the checksum.
#include <vector>

#include "EdidParser.h"
#include "VbeTestRig.h"

namespace vbe_test {
namespace {

using sim::EdidAspect;
using sim::EdidBuilder;

class EdidParserTest : public sim::PlatformTest {
 protected:
  void SetUp() override {
    gServiceGlobals = {};
    InitializeServiceGlobals(Sim.CreateImageHandle(), Sim.SystemTable());
  }

  // The keys stored, and a check that the slots past Count are 0.
  std::vector<UINT32> Parse(const sim::EdidBlock &Block, BOOLEAN *Result) {
    EdidTimingList List;
    std::memset(&List, 0xCC, sizeof(List));
    *Result = ParseEdidTimings(Block.data(), &List);
    EXPECT_LE(List.Count, 17u);
    std::vector<UINT32> Keys(List.Keys, List.Keys + (List.Count <= 17 ? List.Count : 17));
    for (UINT32 I = List.Count; I < 17; ++I) EXPECT_EQ(List.Keys[I], 0u) << "slot " << I;
    return Keys;
  }
};

TEST_F(EdidParserTest, EstablishedTimingsInBitOrderLowestFirst) {
  struct Case {
    const char *Name;
    UINT8 Bytes[3];
    std::vector<UINT32> Keys;
  } Cases[] = {
      {"800x600, 640x480, 1024x768 at 60 Hz", {0x21, 0x08, 0x00}, {2260, 1820, 2876}},
      {"each bit of byte 0x23",
       {0xFF, 0x00, 0x00},
       {800 * 2 + 600 + 60, 800 * 2 + 600 + 56, 640 * 2 + 480 + 75, 640 * 2 + 480 + 72,
        640 * 2 + 480 + 67, 640 * 2 + 480 + 60, 720 * 2 + 400 + 88, 720 * 2 + 400 + 70}},
      {"each bit of byte 0x24",
       {0x00, 0xFF, 0x00},
       {1280 * 2 + 1024 + 75, 1024 * 2 + 768 + 75, 1024 * 2 + 768 + 70, 1024 * 2 + 768 + 60,
        1024 * 2 + 768 + 87, 832 * 2 + 624 + 75, 800 * 2 + 600 + 75, 800 * 2 + 600 + 72}},
      {"bit 7 of byte 0x25 alone", {0x00, 0x00, 0x80}, {1152 * 2 + 870 + 75}},
      {"bit 7 of 0x25 with the maker's bits", {0x00, 0x00, 0xFF}, {1152 * 2 + 870 + 75}},
      {"lowest and highest", {0x01, 0x80, 0x80}, {2260, 800 * 2 + 600 + 72, 3249}},
  };
  for (const Case &C : Cases) {
    BOOLEAN Result = FALSE;
    const auto Keys = Parse(EdidBuilder().Established(C.Bytes[0], C.Bytes[1], C.Bytes[2]).Build(), &Result);
    EXPECT_TRUE(Result) << C.Name;
    EXPECT_EQ(Keys, C.Keys) << C.Name;
  }
}

TEST_F(EdidParserTest, AllSeventeenEstablishedTimingsFitTheList) {
  BOOLEAN Result = FALSE;
  const auto Keys = Parse(EdidBuilder().Established(0xFF, 0xFF, 0x80).Build(), &Result);
  EXPECT_TRUE(Result);
  EXPECT_EQ(Keys.size(), 17u);
}

TEST_F(EdidParserTest, OnlyTheMakersTimingBitsSetYieldNothing) {
  // The established path is taken, finds no bit, and never looks at the standard timings.
  BOOLEAN Result = TRUE;
  const auto Keys = Parse(EdidBuilder().Established(0x00, 0x00, 0x7F).Standard(0, 0x61, 0x40).Build(), &Result);
  EXPECT_FALSE(Result);
  EXPECT_TRUE(Keys.empty());
}

TEST_F(EdidParserTest, EstablishedTimingsHideTheStandardOnes) {
  BOOLEAN Result = FALSE;
  const auto Keys = Parse(EdidBuilder().Established(0x01, 0x00, 0x00).Standard(0, 0xD1, 0xC0).Build(), &Result);
  EXPECT_TRUE(Result);
  EXPECT_EQ(Keys, std::vector<UINT32>{2260});
}

TEST_F(EdidParserTest, StandardDescriptorsWithTheirAspectRatios) {
  struct Case {
    const char *Name;
    UINT8 B0, B1;
    UINT32 Key;
  } Cases[] = {
      {"1024x768 4:3 60 Hz", 0x61, 0x40, 2876},
      {"1920x1080 16:9 60 Hz", 0xD1, 0xC0, 4980},
      {"1680x1050 16:10 60 Hz", 0xB3, 0x00, 4470},
      {"1600x1280 5:4 60 Hz", 0xA9, 0x80, 4540},
      {"1368x765: 1368 / 16 truncates to 85", 0x8C, 0xC0, 3561},
      {"refresh bits 0x3F give 123 Hz", 0x61, 0x7F, 1024 * 2 + 768 + 123},
      {"00 00 is a timing: 248x150 at 60 Hz", 0x00, 0x00, 706},
      {"largest: 2288 wide, 5:4", 0xFF, 0x80, 2288 * 2 + 2288 / 5 * 4 + 60},
  };
  for (const Case &C : Cases) {
    BOOLEAN Result = FALSE;
    const auto Keys = Parse(EdidBuilder().Standard(3, C.B0, C.B1).Build(), &Result);
    EXPECT_TRUE(Result) << C.Name;
    EXPECT_EQ(Keys, std::vector<UINT32>{C.Key}) << C.Name;
  }
}

TEST_F(EdidParserTest, DescriptorsWithA01ByteAreSkippedEachByteOnItsOwn) {
  BOOLEAN Result = FALSE;
  const auto Keys = Parse(EdidBuilder()
                              .Standard(0, 0x01, 0x01)
                              .Standard(1, 0x01, 0x40)
                              .Standard(2, 0x61, 0x01)
                              .Standard(3, 0x61, 0x40)
                              .Standard(4, 0x01, 0x00)
                              .Standard(5, 1600, EdidAspect::Ratio5x4, 60)
                              .Build(),
                          &Result);
  EXPECT_TRUE(Result);
  EXPECT_EQ(Keys, (std::vector<UINT32>{2876, 4540})) << "slots 3 and 5, in descriptor order";
}

TEST_F(EdidParserTest, EightUnusedDescriptorsYieldFalseWithTheListCleared) {
  EdidTimingList List;
  std::memset(&List, 0xCC, sizeof(List));
  EXPECT_FALSE(ParseEdidTimings(EdidBuilder().Build().data(), &List));
  EdidTimingList Zero{};
  EXPECT_EQ(std::memcmp(&List, &Zero, sizeof(List)), 0);
}

TEST_F(EdidParserTest, A128ZeroByteBlockGivesEightKeysOf706) {
  BOOLEAN Result = FALSE;
  const auto Keys = Parse(EdidBuilder::Zeros(), &Result);
  EXPECT_TRUE(Result);
  EXPECT_EQ(Keys, std::vector<UINT32>(8, 706));
}

TEST_F(EdidParserTest, BadChecksumLeavesTheListUntouched) {
  struct Case {
    const char *Name;
    sim::EdidBlock Block;
  } Cases[] = {
      {"established timings, checksum off by one", EdidBuilder().Established(0x21, 0x08, 0x00).BreakChecksum(1).Build()},
      {"standard timing, checksum off by 0x80", EdidBuilder().Standard(0, 0x61, 0x40).BreakChecksum(0x80).Build()},
      {"zero block with one byte set", EdidBuilder::Zeros()},
  };
  Cases[2].Block[0x40] = 1;
  for (const Case &C : Cases) {
    ASSERT_NE(EdidBuilder::Sum(C.Block), 0) << C.Name;
    EdidTimingList List;
    std::memset(&List, 0x5C, sizeof(List));
    const UINTN SetMemCalls = Sim.Boot().Calls(sim::Service::SetMem);
    EXPECT_FALSE(ParseEdidTimings(C.Block.data(), &List)) << C.Name;
    const auto *Bytes = reinterpret_cast<const UINT8 *>(&List);
    for (UINTN I = 0; I < sizeof(List); ++I) ASSERT_EQ(Bytes[I], 0x5C) << C.Name << ": byte " << I;
    EXPECT_EQ(Sim.Boot().Calls(sim::Service::SetMem), SetMemCalls) << C.Name;
  }
}

TEST_F(EdidParserTest, TheBlockIsOnlyRead) {
  const sim::EdidBlock Block = EdidBuilder().Standard(0, 0x61, 0x40).Build();
  sim::EdidBlock Copy = Block;
  EdidTimingList List;
  EXPECT_TRUE(ParseEdidTimings(Copy.data(), &List));
  EXPECT_EQ(Copy, Block);
}

}  // namespace
}  // namespace vbe_test
