// Measuring, duplicating and appending device paths, invalid nodes and pool
// exhaustion included.
#include <gtest/gtest.h>

#include "SupportFixture.h"

namespace {

using supporttest::AsPath;
using supporttest::PathBytes;
using supporttest::SupportFixture;

// Nodes used below: a 6-byte PCI node, an 8-byte ACPI _ADR node, end nodes.
#define PCI_NODE 0x01, 0x01, 0x06, 0x00, 0x02, 0x00
#define ADR_NODE 0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80
#define END_NODE 0x7F, 0xFF, 0x04, 0x00
#define END_INSTANCE 0x7F, 0x01, 0x04, 0x00

struct SizeCase {
  const char *Name;
  PathBytes Path;
  UINTN Expected;
};

TEST(DevicePathSizeTest, Cases) {
  const SizeCase Cases[] = {
      {"null path", {}, 0},
      {"end node only", {END_NODE}, 4},
      {"6-byte node and end", {PCI_NODE, END_NODE}, 10},
      {"end node with type 0xFF", {PCI_NODE, 0xFF, 0xFF, 0x04, 0x00, PCI_NODE}, 10},
      {"end node whose length field lies", {PCI_NODE, 0x7F, 0xFF, 0x10, 0x00}, 10},
      {"end of instance is an ordinary node", {PCI_NODE, END_INSTANCE, ADR_NODE, END_NODE}, 22},
      {"second node of length 0", {PCI_NODE, 0x01, 0x01, 0x00, 0x00, END_NODE}, 6},
      {"second node of type 0", {PCI_NODE, 0x00, 0x01, 0x06, 0x00, 0x00, 0x00, END_NODE}, 6},
      {"first node invalid", {0x00, 0x01, 0x06, 0x00, 0x00, 0x00, END_NODE}, 0},
      {"subtype 0xFF of another type is not an end", {0x01, 0xFF, 0x04, 0x00, END_NODE}, 8},
      // A node is at least its four-byte header: a shorter one ends the path there.
      {"second node of length 1", {PCI_NODE, 0x01, 0x01, 0x01, 0x00, END_NODE}, 6},
      {"second node of length 2", {PCI_NODE, 0x01, 0x01, 0x02, 0x00, END_NODE}, 6},
      {"second node of length 3", {PCI_NODE, 0x01, 0x01, 0x03, 0x00, END_NODE}, 6},
      {"first node of length 3", {0x02, 0x03, 0x03, 0x00, END_NODE}, 0},
      {"node of length 4 is valid", {0x01, 0x01, 0x04, 0x00, END_NODE}, 8},
  };
  for (const SizeCase &C : Cases) EXPECT_EQ(DevicePathSize(AsPath(C.Path)), C.Expected) << C.Name;
}

class DevicePathTest : public SupportFixture {
 protected:
  // The bytes of a returned path (measured independently) and its release.
  PathBytes Take(EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
    if (Path == nullptr) return {};
    const sim::PoolAllocation *A = Sim.Boot().FindPool(Path);
    EXPECT_NE(A, nullptr) << "a returned path is new pool";
    if (A != nullptr) {
      EXPECT_EQ(A->Type, EfiBootServicesData);
      EXPECT_EQ(A->Size, Size) << "allocated exactly the path";
    }
    auto *Bytes = reinterpret_cast<UINT8 *>(Path);
    PathBytes Out(Bytes, Bytes + Size);
    Sim.BootServicesTable()->FreePool(Path);
    return Out;
  }
};

TEST_F(DevicePathTest, DuplicateCopiesTheWholePath) {
  const PathBytes Path = {PCI_NODE, END_INSTANCE, ADR_NODE, END_NODE};
  EXPECT_EQ(Take(DuplicateDevicePath(AsPath(Path)), Path.size()), Path);
  EXPECT_EQ(DuplicateDevicePath(nullptr), nullptr);
  // A path cut short by a node shorter than its header, or of type 0, is copied up to
  // that node and ends with an end node: a walk of the copy stops inside it.
  for (UINT8 Length : {0, 1, 2, 3}) {
    const PathBytes CutShort = {PCI_NODE, 0x01, 0x01, Length, 0x00, END_NODE};
    EXPECT_EQ(Take(DuplicateDevicePath(AsPath(CutShort)), 10), (PathBytes{PCI_NODE, END_NODE}))
        << int(Length);
  }
  const PathBytes FirstInvalid = {0x00, 0x01, 0x06, 0x00, 0x00, 0x00, END_NODE};
  EXPECT_EQ(Take(DuplicateDevicePath(AsPath(FirstInvalid)), 4), (PathBytes{END_NODE}));
}

struct AppendCase {
  const char *Name;
  PathBytes First;
  PathBytes Second;
  PathBytes ExpectedNode;  // AppendDevicePathNode(First, Second)
  PathBytes ExpectedPath;  // AppendDevicePath(First, Second)
};

TEST_F(DevicePathTest, AppendNodeAndAppendPath) {
  const AppendCase Cases[] = {
      {"null and null", {}, {}, {END_NODE}, {END_NODE}},
      {"path and null", {PCI_NODE, END_NODE}, {}, {PCI_NODE, END_NODE}, {PCI_NODE, END_NODE}},
      {"null and node", {}, {ADR_NODE, END_NODE}, {ADR_NODE, END_NODE}, {ADR_NODE, END_NODE}},
      {"end-only path and node", {END_NODE}, {ADR_NODE, END_NODE}, {ADR_NODE, END_NODE},
       {ADR_NODE, END_NODE}},
      {"path and node", {PCI_NODE, END_NODE}, {ADR_NODE, END_NODE}, {PCI_NODE, ADR_NODE, END_NODE},
       {PCI_NODE, ADR_NODE, END_NODE}},
      {"only the first node of a longer path is appended as a node",
       {PCI_NODE, END_NODE},
       {ADR_NODE, PCI_NODE, END_NODE},
       {PCI_NODE, ADR_NODE, END_NODE},
       {PCI_NODE, ADR_NODE, PCI_NODE, END_NODE}},
      {"multi-instance first path keeps its instances",
       {PCI_NODE, END_INSTANCE, PCI_NODE, END_NODE},
       {ADR_NODE, END_NODE},
       {PCI_NODE, END_INSTANCE, PCI_NODE, ADR_NODE, END_NODE},
       {PCI_NODE, END_INSTANCE, PCI_NODE, ADR_NODE, END_NODE}},
      {"second path ends with its own end node of type 0xFF",
       {PCI_NODE, END_NODE},
       {ADR_NODE, 0xFF, 0xFF, 0x04, 0x00},
       {PCI_NODE, ADR_NODE, END_NODE},
       {PCI_NODE, ADR_NODE, 0xFF, 0xFF, 0x04, 0x00}},
      // A first path whose first node is invalid measures 0: nothing of it is kept.
      {"first path measuring under 4 bytes",
       {0x00, 0x00, 0x00, 0x00, END_NODE},
       {ADR_NODE, END_NODE},
       {ADR_NODE, END_NODE},
       {ADR_NODE, END_NODE}},
      // A node shorter than its header ends the path where it stands: everything before
      // it is kept, it and what follows are not.
      {"first path cut short by a node of length 2",
       {PCI_NODE, 0x01, 0x01, 0x02, 0x00, END_NODE},
       {ADR_NODE, END_NODE},
       {PCI_NODE, ADR_NODE, END_NODE},
       {PCI_NODE, ADR_NODE, END_NODE}},
      {"second path whose first node has length 3",
       {PCI_NODE, END_NODE},
       {0x02, 0x03, 0x03, 0x00, END_NODE},
       {PCI_NODE, END_NODE},
       {PCI_NODE, END_NODE}},
      // Whichever operation copies a path cut short, the copy ends with an end node.
      {"null and a path cut short",
       {},
       {PCI_NODE, 0x01, 0x01, 0x02, 0x00, END_NODE},
       {PCI_NODE, END_NODE},
       {PCI_NODE, END_NODE}},
      {"a path cut short and null",
       {PCI_NODE, 0x01, 0x01, 0x02, 0x00, END_NODE},
       {},
       {PCI_NODE, END_NODE},
       {PCI_NODE, END_NODE}},
      {"second path whose first node has length 1",
       {PCI_NODE, END_NODE},
       {0x02, 0x03, 0x01, 0x00, ADR_NODE, END_NODE},
       {PCI_NODE, END_NODE},
       {PCI_NODE, END_NODE}},
  };
  for (const AppendCase &C : Cases) {
    EXPECT_EQ(Take(AppendDevicePathNode(AsPath(C.First), AsPath(C.Second)), C.ExpectedNode.size()),
              C.ExpectedNode)
        << "AppendDevicePathNode: " << C.Name;
    EXPECT_EQ(Take(AppendDevicePath(AsPath(C.First), AsPath(C.Second)), C.ExpectedPath.size()),
              C.ExpectedPath)
        << "AppendDevicePath: " << C.Name;
  }
}

TEST_F(DevicePathTest, PoolExhaustionReturnsNullAndWritesNothing) {
  const PathBytes First = {PCI_NODE, END_NODE};
  const PathBytes Second = {ADR_NODE, END_NODE};
  struct Operation {
    const char *Name;
    EFI_DEVICE_PATH_PROTOCOL *(*Run)(const PathBytes &, const PathBytes &);
  };
  const Operation Operations[] = {
      {"Duplicate", [](const PathBytes &A, const PathBytes &) { return DuplicateDevicePath(AsPath(A)); }},
      {"Duplicate end node",
       [](const PathBytes &, const PathBytes &) { return AppendDevicePath(nullptr, nullptr); }},
      {"AppendNode",
       [](const PathBytes &A, const PathBytes &B) { return AppendDevicePathNode(AsPath(A), AsPath(B)); }},
      {"AppendNode of null node",
       [](const PathBytes &A, const PathBytes &) { return AppendDevicePathNode(AsPath(A), nullptr); }},
      {"AppendPath",
       [](const PathBytes &A, const PathBytes &B) { return AppendDevicePath(AsPath(A), AsPath(B)); }},
  };
  for (const Operation &Op : Operations) {
    Sim.Boot().FailAllocation(1);
    EXPECT_EQ(Op.Run(First, Second), nullptr) << Op.Name;
    EXPECT_TRUE(Sim.Boot().LivePool().empty()) << Op.Name;
  }
  EXPECT_EQ(First, (PathBytes{PCI_NODE, END_NODE}));
}

}  // namespace
