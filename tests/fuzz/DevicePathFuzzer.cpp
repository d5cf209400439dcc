// Any sequence of device-path nodes (any type, subtype and length) given to the path
// operations, with pool exhaustion at any allocation. Each path lies in a buffer whose
// tail is 64 KiB of 0xFF bytes: wherever a node's length sends a walk past the nodes,
// it lands on FF FF, an end node, so walks stay inside what the caller owns.
#include <cstring>
#include <vector>

#include "FuzzHarness.h"
#include "Platform.h"
#include "Support.h"

namespace {

constexpr UINTN Tail = 0x10000 + 8;  // beyond the longest node
constexpr UINTN MaxNodes = 512;

using Bytes = std::vector<UINT8>;

struct Path {
  bool Null = true;
  Bytes Buffer;
  const EFI_DEVICE_PATH_PROTOCOL *Get() const {
    return Null ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Buffer.data());
  }
};

Path DrawPath(fuzz::Input &In) {
  Path P;
  if (In.Byte() % 8 == 0) return P;
  P.Null = false;
  const UINTN Length = In.Range<UINTN>(0, MaxNodes);
  for (UINTN I = 0; I < Length; ++I) P.Buffer.push_back(In.Byte());
  P.Buffer.resize(Length + Tail, 0xFF);
  return P;
}

// The walk as the path rules give it: an end node (type 7F or FF, subtype FF) ends the
// path; a node is at least its 4-byte header, so a Length below 4 (or type 0) is no node
// and ends the path where it stands. Returns the bytes of the nodes before the end.
struct Walk {
  UINTN Nodes = 0;
  bool Terminated = false;  // ended by an end node, not by an invalid one
};
Walk ReferenceWalk(const UINT8 *Start) {
  Walk W;
  for (;;) {
    const UINT8 *N = Start + W.Nodes;
    if ((N[0] & 0x7F) == 0x7F && N[1] == 0xFF) {
      W.Terminated = true;
      return W;
    }
    const UINT16 Length = static_cast<UINT16>(N[2] | (N[3] << 8));
    if (N[0] == 0 || Length < 4) return W;
    W.Nodes += Length;
  }
}

// The size counts the end node; a path cut short measures its nodes only.
UINTN ReferenceSize(const Path &P) {
  if (P.Null) return 0;
  const Walk W = ReferenceWalk(P.Buffer.data());
  return W.Terminated ? W.Nodes + 4 : W.Nodes;
}

const UINT8 EndNode[4] = {0x7F, 0xFF, 0x04, 0x00};

Bytes Prefix(const Path &P) {
  if (P.Null) return {};
  return Bytes(P.Buffer.begin(), P.Buffer.begin() + ReferenceWalk(P.Buffer.data()).Nodes);
}
Bytes Whole(const Path &P) { return Bytes(P.Buffer.begin(), P.Buffer.begin() + ReferenceSize(P)); }
// A whole path that always ends in an end node: its own, or one added after the nodes.
Bytes Terminated(const Path &P) {
  Bytes Out = Whole(P);
  if (!ReferenceWalk(P.Buffer.data()).Terminated) Out.insert(Out.end(), EndNode, EndNode + 4);
  return Out;
}

// The path returned is new pool of exactly the expected bytes; it is released here.
void CheckResult(const char *Operation, EFI_DEVICE_PATH_PROTOCOL *Result, const Bytes &Want,
                 bool AllocationFailed) {
  sim::Platform &Sim = sim::Platform::Current();
  if (Result == nullptr) {
    FUZZ_CHECK(AllocationFailed, "%s returned no path with pool available", Operation);
    return;
  }
  const sim::PoolAllocation *A = Sim.Boot().FindPool(Result);
  FUZZ_CHECK(A != nullptr, "%s returned memory that is not live pool", Operation);
  FUZZ_CHECK(A->Size == Want.size(), "%s allocated %zu bytes, %zu expected", Operation,
             static_cast<size_t>(A->Size), Want.size());
  FUZZ_CHECK(A->Type == EfiBootServicesData, "%s: pool of type %d", Operation, A->Type);
  FUZZ_CHECK(Want.empty() || std::memcmp(Result, Want.data(), Want.size()) == 0,
             "%s: the new path's bytes differ", Operation);
  FUZZ_CHECK(Sim.BootServicesTable()->FreePool(Result) == EFI_SUCCESS, "%s: FreePool", Operation);
}

}  // namespace

void fuzz::RunOne(Input &In) {
  sim::Platform Sim;
  gServiceGlobals = {};
  InitializeServiceGlobals(Sim.CreateImageHandle(), Sim.SystemTable());

  const Path First = DrawPath(In);
  const Path Second = DrawPath(In);
  for (unsigned Step = 0, Steps = In.Range<unsigned>(1, 6); Step < Steps; ++Step) {
    const bool Exhausted = In.Byte() % 4 == 0;
    if (Exhausted) Sim.Boot().FailAllocation(1);
    const UINTN Before = Sim.Boot().Calls(sim::Service::AllocatePool);
    const bool Swap = In.Bool();
    const Path &A = Swap ? Second : First;
    const Path &B = Swap ? First : Second;
    switch (In.Byte() % 4) {
      case 0: {
        const UINTN Measured = DevicePathSize(A.Get());
        FUZZ_CHECK(Measured == ReferenceSize(A), "size %zu, %zu expected", static_cast<size_t>(Measured),
                   static_cast<size_t>(ReferenceSize(A)));
        break;
      }
      case 1:
        if (A.Null) {
          FUZZ_CHECK(DuplicateDevicePath(nullptr) == nullptr, "duplicate of no path");
        } else {
          CheckResult("DuplicateDevicePath", DuplicateDevicePath(A.Get()), Terminated(A), Exhausted);
        }
        break;
      case 2: {
        Bytes Want;
        if (B.Null) {
          Want = A.Null ? Bytes(EndNode, EndNode + 4) : Terminated(A);
        } else {
          Want = Prefix(A);
          const UINT16 NodeLength = static_cast<UINT16>(B.Buffer[2] | (B.Buffer[3] << 8));
          // A node shorter than its header adds nothing.
          if (NodeLength >= 4) Want.insert(Want.end(), B.Buffer.begin(), B.Buffer.begin() + NodeLength);
          Want.insert(Want.end(), EndNode, EndNode + 4);
        }
        CheckResult("AppendDevicePathNode", AppendDevicePathNode(A.Get(), B.Get()), Want, Exhausted);
        break;
      }
      default: {
        Bytes Want;
        if (A.Null) {
          Want = B.Null ? Bytes(EndNode, EndNode + 4) : Terminated(B);
        } else if (B.Null) {
          Want = Terminated(A);
        } else {
          Want = Prefix(A);
          const Bytes Rest = Terminated(B);
          Want.insert(Want.end(), Rest.begin(), Rest.end());
        }
        CheckResult("AppendDevicePath", AppendDevicePath(A.Get(), B.Get()), Want, Exhausted);
        break;
      }
    }
    // An operation makes at most one allocation.
    FUZZ_CHECK(Sim.Boot().Calls(sim::Service::AllocatePool) - Before <= 1, "more than one allocation");
    Sim.Boot().ClearFailures();
  }
  Sim.ExpectNoLeaks();
  gServiceGlobals = {};
}
