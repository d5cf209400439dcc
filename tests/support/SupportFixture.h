// A platform with the support library's service globals pointing at it, reset per test
// (the globals are image-wide and would otherwise carry over from the previous test).
// Each test file names its own suites by one-line subclasses.
#pragma once
#include <vector>

#include "Platform.h"
#include "Support.h"

namespace supporttest {

class SupportFixture : public sim::PlatformTest {
 protected:
  void SetUp() override {
    gServiceGlobals = {};
    InitializeServiceGlobals(Sim.CreateImageHandle(), Sim.SystemTable());
  }
  void TearDown() override {
    sim::PlatformTest::TearDown();
    gServiceGlobals = {};
  }
};

// A device path held as raw bytes.
using PathBytes = std::vector<UINT8>;
inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const PathBytes &Bytes) {
  return Bytes.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

}  // namespace supporttest
