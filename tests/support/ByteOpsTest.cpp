// The support library's copy (CopyMem) and CompareBytes against plain reference loops,
// over every short length, direction, overlap and alignment.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Support.h"
#include "SupportFixture.h"

namespace {

using supporttest::SupportFixture;

class CopyMemTest : public SupportFixture {};

// Every length 0..9, source remainder 0..3 and destination 1..12 bytes above or below
// the source: all pairs of remainders mod 4, overlapping and apart, both directions.
TEST_F(CopyMemTest, MatchesACopyThroughASeparateBuffer) {
  alignas(16) UINT8 Arena[64];
  alignas(16) UINT8 Expected[64];
  for (UINTN Length = 0; Length <= 9; ++Length)
    for (int SourceRem = 0; SourceRem < 4; ++SourceRem)
      for (int Shift = -12; Shift <= 12; ++Shift) {
        for (int I = 0; I < 64; ++I) Arena[I] = static_cast<UINT8>(0x40 + I);
        std::memcpy(Expected, Arena, sizeof(Arena));
        UINTN Source = 24 + SourceRem;
        UINTN Destination = Source + Shift;
        UINT8 Through[16];
        std::memcpy(Through, Expected + Source, Length);
        std::memcpy(Expected + Destination, Through, Length);

        CopyMem(Arena + Destination, Arena + Source, Length);
        EXPECT_EQ(std::memcmp(Arena, Expected, sizeof(Arena)), 0)
            << "length " << Length << ", source remainder " << SourceRem << ", destination "
            << (Shift >= 0 ? "+" : "") << Shift << " (remainder " << Destination % 4 << ")";
      }
}

TEST_F(CopyMemTest, LongerCopiesBothWays) {
  std::vector<UINT8> Arena(4096), Expected;
  for (UINTN Length : {31u, 64u, 1000u})
    for (long Shift : {-37L, -4L, -1L, 1L, 3L, 4L, 37L, 1500L}) {
      for (UINTN I = 0; I < Arena.size(); ++I) Arena[I] = static_cast<UINT8>(I * 7 + 1);
      Expected = Arena;
      UINTN Source = 1200 + 1;
      std::vector<UINT8> Through(Expected.begin() + Source, Expected.begin() + Source + Length);
      std::copy(Through.begin(), Through.end(), Expected.begin() + Source + Shift);
      CopyMem(Arena.data() + Source + Shift, Arena.data() + Source, Length);
      EXPECT_EQ(Arena, Expected) << "length " << Length << ", shift " << Shift;
    }
}

INTN ReferenceCompare(const UINT8 *A, const UINT8 *B, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I)
    if (A[I] != B[I]) return static_cast<INT8>(A[I]) - static_cast<INT8>(B[I]);
  return 0;
}

TEST(CompareBytesTest, EqualRangesOfEveryLengthGiveZero) {
  alignas(16) UINT8 A[64], B[64];
  for (int I = 0; I < 64; ++I) A[I] = B[I] = static_cast<UINT8>(I * 13);
  for (UINTN Length = 0; Length <= 40; ++Length)
    for (int Rem = 0; Rem < 8; ++Rem)
      EXPECT_EQ(CompareBytes(A + Rem, B + Rem, Length), 0) << "length " << Length << ", offset " << Rem;
}

TEST(CompareBytesTest, NamedCases) {
  UINT8 A[17], B[17];
  for (int I = 0; I < 17; ++I) A[I] = B[I] = static_cast<UINT8>(I);
  B[16] = 0x30;
  EXPECT_EQ(CompareBytes(A, B, 17), 16 - 0x30) << "the last byte of 17 differs";
  EXPECT_EQ(CompareBytes(A, B, 16), 0) << "the difference lies outside the range";
  const UINT8 High = 0x80, Low = 0x01;
  EXPECT_EQ(CompareBytes(&High, &Low, 1), -129) << "bytes compare as signed";
  EXPECT_EQ(CompareBytes(&Low, &High, 1), 129);
}

// A single difference at each position, with the two ranges at every pair of remainders
// mod 8 (same remainder: aligned walk; different: unaligned units).
TEST(CompareBytesTest, FindsTheFirstDifferenceAtAnyAlignment) {
  alignas(16) UINT8 A[48], B[48];
  for (int RemA = 0; RemA < 8; ++RemA)
    for (int RemB = 0; RemB < 8; ++RemB)
      for (UINTN Length = 1; Length <= 24; ++Length)
        for (UINTN Diff = 0; Diff < Length; ++Diff) {
          for (int I = 0; I < 48; ++I) A[I] = B[I] = static_cast<UINT8>(0x70 + I);
          A[RemA + Diff] = 0x81;
          if (Diff + 1 < Length) B[RemB + Diff + 1] = 0x05;  // a later difference must not win
          INTN Got = CompareBytes(A + RemA, B + RemB, Length);
          ASSERT_EQ(Got, ReferenceCompare(A + RemA, B + RemB, Length))
              << "remainders " << RemA << "/" << RemB << ", length " << Length << ", difference at "
              << Diff;
        }
}

}  // namespace
