// Device paths: measuring, duplicating and appending, by the one walk rule of Support.h.
#include "Support.h"

namespace {

constexpr UINTN EndNodeSize = 4;
constexpr UINT8 EndNode[EndNodeSize] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// Bytes of the nodes before Path's end: its end node, or the first node that cannot be
// one. *Terminated tells which of the two ended the walk.
UINTN NodesSize(const EFI_DEVICE_PATH_PROTOCOL *Path, bool *Terminated) {
  UINTN Total = 0;
  for (const auto *Node = Path;;) {
    *Terminated = IsEndOfPath(Node);
    if (*Terminated || !IsValidNode(Node)) return Total;
    const UINT16 Length = DevicePathNodeLength(Node);
    Total += Length;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Node) + Length);
  }
}

// Size of Path without its end node.
UINTN PrefixSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  bool Terminated = false;
  return Path == nullptr ? 0 : NodesSize(Path, &Terminated);
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateEndNode() {
  return DuplicateDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndNode));
}

}  // namespace

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  // A path cut short by an invalid node measures only the nodes before it.
  bool Terminated = false;
  const UINTN Nodes = NodesSize(Path, &Terminated);
  return Terminated ? Nodes + EndNodeSize : Nodes;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return nullptr;
  // A path keeps its own end node; one cut short by an invalid node gets an end node
  // here, so that whoever walks the copy stops inside it.
  bool Terminated = false;
  const UINTN Nodes = NodesSize(Path, &Terminated);
  UINT8 *Copy = nullptr;
  if (EFI_ERROR(AllocatePool(Nodes + EndNodeSize, Copy))) return nullptr;
  CopyMem(Copy, Path, Terminated ? Nodes + EndNodeSize : Nodes);
  if (!Terminated) CopyMem(Copy + Nodes, EndNode, EndNodeSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return Path != nullptr ? DuplicateDevicePath(Path) : DuplicateEndNode();
  UINTN Prefix = PrefixSize(Path);
  // A node shorter than its header adds nothing: the new path ends where it would start.
  UINTN NodeLength = DevicePathNodeLength(Node);
  if (NodeLength < EndNodeSize) NodeLength = 0;
  UINT8 *Buffer = nullptr;
  if (EFI_ERROR(AllocatePool(Prefix + NodeLength + EndNodeSize, Buffer))) return nullptr;
  if (Prefix != 0) CopyMem(Buffer, Path, Prefix);
  CopyMem(Buffer + Prefix, Node, NodeLength);
  CopyMem(Buffer + Prefix + NodeLength, EndNode, EndNodeSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) return Second != nullptr ? DuplicateDevicePath(Second) : DuplicateEndNode();
  if (Second == nullptr) return DuplicateDevicePath(First);
  UINTN Prefix = PrefixSize(First);
  // Second keeps its own end node; one cut short by an invalid node gets an end node here.
  bool Terminated = false;
  UINTN Nodes2 = NodesSize(Second, &Terminated);
  UINT8 *Buffer = nullptr;
  if (EFI_ERROR(AllocatePool(Prefix + Nodes2 + EndNodeSize, Buffer))) return nullptr;
  CopyMem(Buffer, First, Prefix);
  CopyMem(Buffer + Prefix, Second, Terminated ? Nodes2 + EndNodeSize : Nodes2);
  if (!Terminated) CopyMem(Buffer + Prefix + Nodes2, EndNode, EndNodeSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}
