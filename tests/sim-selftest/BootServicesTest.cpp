// Memory, task priority and memory-utility services behave as firmware's do, and reject
// what firmware rejects.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Platform.h"

namespace {

class BootServicesTest : public sim::PlatformTest {
 protected:
  EFI_BOOT_SERVICES *Bs() { return Sim.BootServicesTable(); }
};

TEST_F(BootServicesTest, PoolIsTrackedAndFilledWithGarbage) {
  VOID *Buffer = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 24, &Buffer), EFI_SUCCESS);
  const sim::PoolAllocation *A = Sim.Boot().FindPool(Buffer);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->Size, 24u);
  EXPECT_EQ(A->Type, EfiBootServicesData);
  for (int I = 0; I < 24; ++I)
    EXPECT_EQ(static_cast<UINT8 *>(Buffer)[I], sim::BootServices::GarbageByte) << "byte " << I;
  EXPECT_EQ(Bs()->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_TRUE(Sim.Boot().LivePool().empty());
}

TEST_F(BootServicesTest, LeakDoubleFreeAndUnknownFreeFailTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        sim::Platform P;
        VOID *Buffer;
        P.BootServicesTable()->AllocatePool(EfiBootServicesData, 8, &Buffer);
        P.ExpectNoLeaks();
      },
      "pool leaked: 8 bytes");
  EXPECT_NONFATAL_FAILURE(
      {
        sim::Platform P;
        EFI_PHYSICAL_ADDRESS Page = 0xFFFFF;
        P.BootServicesTable()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Page);
        P.ExpectNoLeaks();
      },
      "pages leaked: 1");

  VOID *Buffer;
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Bs()->FreePool(Buffer), EFI_SUCCESS);
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_NONFATAL_FAILURE(Status = Bs()->FreePool(Buffer), "double free");
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  int NotPool;
  EXPECT_NONFATAL_FAILURE(Status = Bs()->FreePool(&NotPool), "not pool memory");
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
}

TEST_F(BootServicesTest, NthAllocationFailsCountingFromNow) {
  VOID *Buffers[4] = {};
  Bs()->AllocatePool(EfiBootServicesData, 1, &Buffers[0]);  // before the arrangement
  Bs()->FreePool(Buffers[0]);
  Sim.Boot().FailAllocation(2);
  EFI_STATUS Expected[] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS};
  for (int I = 0; I < 3; ++I) {
    Buffers[I] = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 4, &Buffers[I]), Expected[I]) << "call " << I + 1;
  }
  EXPECT_EQ(Buffers[1], nullptr) << "a failed allocation writes nothing";
  Bs()->FreePool(Buffers[0]);
  Bs()->FreePool(Buffers[2]);

  Sim.Boot().FailAllocationsFrom(2);
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 4, &Buffers[0]), EFI_SUCCESS);
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 4, &Buffers[1]), EFI_OUT_OF_RESOURCES);
  Bs()->FreePool(Buffers[0]);
}

TEST_F(BootServicesTest, LowPagesAreRealMemoryBelowOneMegabyte) {
  EFI_PHYSICAL_ADDRESS Pages[3];
  for (EFI_PHYSICAL_ADDRESS &Page : Pages) {
    Page = 0xFFFFF;
    ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
    EXPECT_LT(Page + EFI_PAGE_SIZE, 0x100001u);
    EXPECT_EQ(Page % EFI_PAGE_SIZE, 0u);
    EXPECT_FALSE(Page >= 0xA0000 && Page < 0xC0000) << "never in the VGA window";
    // The very address is usable host memory, as a real-mode BIOS would see it.
    auto *P = reinterpret_cast<volatile UINT8 *>(Page);
    EXPECT_EQ(P[0], sim::BootServices::GarbageByte);
    P[0] = 0x5A;
    P[EFI_PAGE_SIZE - 1] = 0xC3;
    EXPECT_EQ(sim::LowMemory::ReadValue<UINT8>(Page), 0x5A);
  }
  EXPECT_NE(Pages[0], Pages[1]);
  EXPECT_NE(Pages[1], Pages[2]);

  EFI_PHYSICAL_ADDRESS Below = 0x9FFFF;
  ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &Below), EFI_SUCCESS);
  EXPECT_LE(Below + 2 * EFI_PAGE_SIZE, 0xA0000u);

  EXPECT_NONFATAL_FAILURE(Bs()->FreePages(Below, 1), "has 2 pages");
  EXPECT_NONFATAL_FAILURE(Bs()->FreePages(Below + EFI_PAGE_SIZE, 1), "no page allocation");
  EXPECT_EQ(Bs()->FreePages(Below, 2), EFI_SUCCESS);
  for (EFI_PHYSICAL_ADDRESS Page : Pages) EXPECT_EQ(Bs()->FreePages(Page, 1), EFI_SUCCESS);
}

TEST_F(BootServicesTest, LowPagesKeepTheirContentsAcrossFreeAndAllocateWhenAsked) {
  for (bool Keep : {false, true}) {
    SCOPED_TRACE(Keep ? "contents kept" : "garbage fill");
    Sim.Boot().KeepPageContents(Keep);
    EFI_PHYSICAL_ADDRESS Page = 0xFFFFF;
    ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
    auto *P = reinterpret_cast<volatile UINT8 *>(Page);
    P[0x300] = 0x00;
    P[0x301] = 0xFF;
    ASSERT_EQ(Bs()->FreePages(Page, 1), EFI_SUCCESS);
    EXPECT_EQ(P[0x301], Keep ? 0xFF : sim::BootServices::GarbageByte) << "after the free";
    P[0x302] = 0x77;  // what the page's next user before us left
    EFI_PHYSICAL_ADDRESS Again = 0xFFFFF;
    ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Again), EFI_SUCCESS);
    ASSERT_EQ(Again, Page);
    EXPECT_EQ(P[0x302], Keep ? 0x77 : sim::BootServices::GarbageByte) << "after the allocation";
    ASSERT_EQ(Bs()->FreePages(Again, 1), EFI_SUCCESS);
  }
  Sim.Boot().KeepPageContents(false);
}

TEST_F(BootServicesTest, TestDataInLowMemoryIsNeverHandedOut) {
  const UINT16 ModeList[] = {0x0112, 0x0115, 0xFFFF};
  sim::LowMemory::Write(0xFF000, ModeList, sizeof(ModeList));
  sim::LowMemory::Write(0xFE010, ModeList, sizeof(ModeList));
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFF;
  ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
  EXPECT_EQ(Page, 0xFD000u) << "the highest page not holding test data";
  EFI_PHYSICAL_ADDRESS Fixed = 0xFE000;
  EXPECT_EQ(Bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Fixed), EFI_NOT_FOUND);
  Fixed = 0xA0000;
  EXPECT_EQ(Bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Fixed), EFI_NOT_FOUND);
  Fixed = 0x80000;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Fixed), EFI_SUCCESS);
  EXPECT_EQ(Fixed, 0x80000u);
  EXPECT_EQ(sim::LowMemory::ReadValue<UINT16>(0xFF002), 0x0115);
  EXPECT_EQ(Bs()->FreePages(Page, 1), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePages(Fixed, 1), EFI_SUCCESS);
}

TEST_F(BootServicesTest, PagesAboveOneMegabyteAndBelowFourGigabytes) {
  EFI_PHYSICAL_ADDRESS Any = 0, Below4G = 0xFFFFFFFF;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &Any), EFI_SUCCESS);
  ASSERT_EQ(Bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &Below4G), EFI_SUCCESS);
  EXPECT_LE(Below4G + 2 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFu);
  std::memset(reinterpret_cast<void *>(Any), 0, 3 * EFI_PAGE_SIZE);
  EXPECT_EQ(Sim.Boot().LivePages().size(), 2u);
  EXPECT_EQ(Bs()->FreePages(Any, 3), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePages(Below4G, 2), EFI_SUCCESS);

  sim::Below4GiBBuffer FrameBuffer(1024 * 768 * 4);
  ASSERT_NE(FrameBuffer.Data(), nullptr);
  EXPECT_EQ(reinterpret_cast<UINTN>(FrameBuffer.Data()), FrameBuffer.Address());
  FrameBuffer.Data()[FrameBuffer.Size() - 1] = 1;
}

TEST_F(BootServicesTest, TplChangesAreRecordedAndChecked) {
  EFI_TPL Old = Bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Old, TPL_APPLICATION);
  EXPECT_EQ(Sim.Boot().CurrentTpl(), TPL_NOTIFY);
  Bs()->RestoreTPL(Old);
  std::vector<sim::TplChange> Expected = {{sim::TplChange::Raise, TPL_APPLICATION, TPL_NOTIFY},
                                          {sim::TplChange::Restore, TPL_NOTIFY, TPL_APPLICATION}};
  EXPECT_EQ(Sim.Boot().TplHistory(), Expected);

  Bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_NONFATAL_FAILURE(Bs()->RaiseTPL(TPL_CALLBACK), "below the current level");
  EXPECT_NONFATAL_FAILURE(Bs()->RestoreTPL(TPL_HIGH_LEVEL), "above the current level");
  Bs()->RestoreTPL(TPL_APPLICATION);
  EXPECT_NONFATAL_FAILURE(
      {
        sim::Platform P;
        P.BootServicesTable()->RaiseTPL(TPL_CALLBACK);
        P.ExpectCleanShutdown();
      },
      "not restored");
}

TEST_F(BootServicesTest, CopyMemIsOverlapSafeAndCounted) {
  UINT8 Bytes[16];
  for (int I = 0; I < 16; ++I) Bytes[I] = static_cast<UINT8>(I);
  Bs()->CopyMem(Bytes + 2, Bytes, 8);
  const UINT8 Up[] = {0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(Bytes, Up, 16), 0);
  Bs()->SetMem(Bytes, 4, 0xEE);
  EXPECT_EQ(Bytes[3], 0xEE);
  EXPECT_EQ(Bytes[4], 2);
  EXPECT_EQ(Sim.Boot().Calls(sim::Service::CopyMem), 1u);
  EXPECT_EQ(Sim.Boot().CopyMemBytes(), 8u);
  EXPECT_EQ(Sim.Boot().SetMemBytes(), 4u);
}

TEST_F(BootServicesTest, UnmodelledServicesFailTheTest) {
  EFI_EVENT Event;
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_NONFATAL_FAILURE(Status = Bs()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event),
                          "CreateEvent is not modelled");
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
  EXPECT_NONFATAL_FAILURE(Sim.RuntimeServicesTable()->SetVariable(u"X", nullptr, 0, 0, nullptr),
                          "SetVariable is not modelled");
  EXPECT_EQ(Sim.SystemTable()->BootServices, Bs());
}

TEST(RuntimeServicesTest, GetVariableFromTheStoreOfItsTable) {
  sim::Platform P;
  constexpr EFI_GUID Vendor = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
  P.Variables().Set(u"Setup", Vendor, {1, 2, 3});
  sim::VariableStore SmmStore;
  SmmStore.Set(u"Setup", Vendor, {9});
  sim::RuntimeServices Smm(SmmStore);
  ASSERT_NE(Smm.Table(), P.RuntimeServicesTable());

  UINT8 Data[8] = {};
  UINTN Size = 2;
  UINT32 Attributes = 0;
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServicesTable();
  EXPECT_EQ(Rt->GetVariable(u"Setup", &Vendor, &Attributes, &Size, Data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(Rt->GetVariable(u"Setup", &Vendor, &Attributes, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Data[2], 3);
  EXPECT_EQ(Rt->GetVariable(u"Other", &Vendor, &Attributes, &Size, Data), EFI_NOT_FOUND);
  Size = sizeof(Data);
  EXPECT_EQ(Smm.Table()->GetVariable(u"Setup", &Vendor, nullptr, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Data[0], 9);
  EXPECT_EQ(Size, 1u);

  P.Variables().ForceStatus(u"Setup", Vendor, EFI_DEVICE_ERROR);
  EXPECT_EQ(Rt->GetVariable(u"Setup", &Vendor, nullptr, &Size, Data), EFI_DEVICE_ERROR);
  EXPECT_EQ(P.Variables().CallCount(), 4u);
  EXPECT_EQ(SmmStore.CallCount(), 1u);
  EXPECT_EQ(P.Variables().Calls()[0].Name, u"Setup");
  EXPECT_EQ(P.Variables().Calls()[0].DataSizeIn, 2u);
}

}  // namespace
