#include "Support.h"

namespace {

constexpr UINTN EndNodeSize = 4;
constexpr UINT8 EndNode[EndNodeSize] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Both 0x7F and 0xFF end a path: the type's top bit does not take part.
  return (Node->Type & 0x7F) == END_DEVICE_PATH_TYPE &&
         Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Size of Path without its end node; a path cut short by an invalid node, or one that
// measures under the size of an end node, has no prefix to keep.
UINTN PrefixSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = DevicePathSize(Path);
  return Size < EndNodeSize ? 0 : Size - EndNodeSize;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateEndNode() {
  return DuplicateDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndNode));
}

}  // namespace

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  UINTN Total = 0;
  const auto *Node = Path;
  for (;;) {
    if (IsEndNode(Node)) return Total + EndNodeSize;
    UINT16 Length = DevicePathNodeLength(Node);
    if (Node->Type == 0 || Length == 0) return Total;
    Total += Length;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Node) + Length);
  }
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return nullptr;
  UINTN Size = DevicePathSize(Path);
  auto *Copy = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateBootPool(Size));
  if (Copy != nullptr) CopyBytes(Copy, Path, Size);
  return Copy;
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return Path != nullptr ? DuplicateDevicePath(Path) : DuplicateEndNode();
  UINTN Prefix = PrefixSize(Path);
  UINTN NodeLength = DevicePathNodeLength(Node);
  auto *Buffer = static_cast<UINT8 *>(AllocateBootPool(Prefix + NodeLength + EndNodeSize));
  if (Buffer == nullptr) return nullptr;
  if (Prefix != 0) CopyBytes(Buffer, Path, Prefix);
  CopyBytes(Buffer + Prefix, Node, NodeLength);
  CopyBytes(Buffer + Prefix + NodeLength, EndNode, EndNodeSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) return Second != nullptr ? DuplicateDevicePath(Second) : DuplicateEndNode();
  if (Second == nullptr) return DuplicateDevicePath(First);
  UINTN Prefix = PrefixSize(First);
  UINTN Size2 = DevicePathSize(Second);
  auto *Buffer = static_cast<UINT8 *>(AllocateBootPool(Prefix + Size2));
  if (Buffer == nullptr) return nullptr;
  CopyBytes(Buffer, First, Prefix);
  CopyBytes(Buffer + Prefix, Second, Size2);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}
