// What every fuzz target shares: simulator failure reports become crashes, and a reader
// that turns the fuzzer's bytes into the choices a hostile platform or caller makes.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "Uefi/Base.h"

namespace fuzz {

// The simulator reports what real firmware would reject (leaks, double frees, unbalanced
// task priority, stray accesses) as GoogleTest failures. Outside a test program nobody
// would look at them, so every failure ends the run: libFuzzer then keeps the input as a
// crash.
class AbortOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult &Result) override {
    if (!Result.failed()) return;
    std::fprintf(stderr, "simulator failure: %s:%d: %s\n",
                 Result.file_name() != nullptr ? Result.file_name() : "?", Result.line_number(),
                 Result.message());
    std::abort();
  }
};

inline void InstallFailureHook() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
}

// A check of the harness's own: a failed one is a finding.
#define FUZZ_CHECK(Condition, ...)                                                        \
  do {                                                                                    \
    if (!(Condition)) {                                                                   \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s: ", __FILE__, __LINE__,        \
                   #Condition);                                                           \
      std::fprintf(stderr, __VA_ARGS__);                                                  \
      std::fputc('\n', stderr);                                                           \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Choices drawn from the input. Once the input runs out every choice is its smallest
// value, so a short input is a short, quiet run.
class Input {
 public:
  Input(const UINT8 *Data, size_t Size) : Provider(Data, Size), RawData(Data), RawSize(Size) {}

  bool Empty() { return Provider.remaining_bytes() == 0; }
  bool Bool() { return Provider.ConsumeBool(); }
  UINT8 Byte() { return Provider.ConsumeIntegral<UINT8>(); }
  UINT16 Word() { return Provider.ConsumeIntegral<UINT16>(); }
  UINT32 Dword() { return Provider.ConsumeIntegral<UINT32>(); }
  UINT64 Qword() { return Provider.ConsumeIntegral<UINT64>(); }
  template <typename T>
  T Range(T Low, T High) {
    return Provider.ConsumeIntegralInRange<T>(Low, High);
  }
  // A coordinate or size as a hostile caller passes it: small, around the screen's edge
  // (Limit), anywhere up to just past it, anything, or just below the top of UINTN.
  // Small values come often: large rectangles on the VGA planes are slow to draw.
  UINTN Extent(UINTN Limit) {
    switch (Byte() % 8) {
      case 0: return Qword();
      case 1: return ~static_cast<UINTN>(0) - Range<UINTN>(0, 16);
      case 2: return Range<UINTN>(0, 3);
      case 3:
      case 4: return Range<UINTN>(0, 24);
      case 5: return Range<UINTN>(Limit > 16 ? Limit - 16 : 0, Limit + 8);
      default: return Range<UINTN>(0, Limit + 8);
    }
  }
  void Bytes(void *Out, size_t Length) {
    auto *Target = static_cast<UINT8 *>(Out);
    for (size_t I = 0; I < Length; ++I) Target[I] = Byte();
  }
  // The input as libFuzzer gave it, for a target that reads it as a record.
  const UINT8 *Data() const { return RawData; }
  size_t Size() const { return RawSize; }

 private:
  FuzzedDataProvider Provider;
  const UINT8 *RawData;
  size_t RawSize;
};

// What each target defines; libFuzzer's two entry points, which call them, are written
// once (FuzzEntry.cpp), with the failure hook installed before the first run.
// Once, before the first run. A target with nothing to prepare leaves it out.
void SetUp();
// One run on one input.
void RunOne(Input &In);

}  // namespace fuzz
