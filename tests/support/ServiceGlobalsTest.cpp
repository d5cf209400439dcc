// Service globals are filled by the first call only; pool comes from boot services.
#include <gtest/gtest.h>

#include "SupportFixture.h"

namespace {

using supporttest::SupportFixture;

class AllocatePoolTest : public SupportFixture {};

TEST(ServiceGlobalsTest, FirstCallWinsWhateverComesLater) {
  sim::Platform First;
  sim::Platform Second;
  EFI_HANDLE FirstImage = First.CreateImageHandle();
  EFI_HANDLE SecondImage = Second.CreateImageHandle();
  const EFI_HANDLE LaterImages[] = {SecondImage, nullptr};
  for (EFI_HANDLE Later : LaterImages) {
    gServiceGlobals = {};
    InitializeServiceGlobals(FirstImage, First.SystemTable());
    InitializeServiceGlobals(Later, Second.SystemTable());
    EXPECT_EQ(gServiceGlobals.SystemTable, First.SystemTable()) << "later image " << Later;
    EXPECT_EQ(gServiceGlobals.BootServices, First.BootServicesTable()) << "later image " << Later;
    EXPECT_EQ(gServiceGlobals.RuntimeServices, First.RuntimeServicesTable()) << "later image " << Later;
    EXPECT_EQ(gServiceGlobals.ImageHandle, FirstImage) << "later image " << Later;
    EXPECT_EQ(gServiceGlobals.SmmBase, nullptr);
    EXPECT_EQ(gServiceGlobals.SmmSystemTable, nullptr);
  }
  gServiceGlobals = {};
}

TEST_F(AllocatePoolTest, GivesBootServicesDataOrNull) {
  UINT8 *Buffer = nullptr;
  ASSERT_EQ(AllocatePool(40, Buffer), EFI_SUCCESS);
  ASSERT_NE(Buffer, nullptr);
  const sim::PoolAllocation *A = Sim.Boot().FindPool(Buffer);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->Type, EfiBootServicesData);
  EXPECT_EQ(A->Size, 40u);
  Sim.BootServicesTable()->FreePool(Buffer);

  Sim.Boot().FailAllocation(1);
  EXPECT_EQ(AllocatePool(40, Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Buffer, nullptr);
  Sim.Boot().FailCall(sim::Service::AllocatePool, 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(AllocatePool(40, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_TRUE(Sim.Boot().LivePool().empty());
}

}  // namespace
