// The firmware support library shared by both images: service-table globals, pool
// allocation, copies and fills, device-path operations, byte compare, processor port
// access. Each group below names the file that defines it.
#pragma once
#include "Uefi/SystemTable.h"

// OUT_OF_LINE: a function the compiler may not inline. The images are built for size
// with whole-program optimisation, which is free to copy a function into every caller;
// where that makes the image larger, the function is kept out of line. There are three
// such cases, and each use names its own in one line:
// - a helper with several callers, each of which would carry the copy (a service call
//   with many arguments, a protocol open);
// - a path taken rarely or once per row, which would otherwise swell the loop around it;
// - a large function with one caller, which merged into that caller comes out larger.
// How many bytes a choice saved with one compiler belongs in its commit message.
#define OUT_OF_LINE __attribute__((noinline))

struct EFI_SMM_BASE_PROTOCOL;
struct EFI_SMM_SYSTEM_TABLE;

// ServiceGlobals.cpp: the image-wide record of the firmware service tables. Every loaded copy of an image has
// its own; the first InitializeServiceGlobals call fills it and later calls change nothing.
struct ServiceGlobals {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_HANDLE ImageHandle;
  EFI_SMM_BASE_PROTOCOL *SmmBase;          // SMM driver only
  EFI_SMM_SYSTEM_TABLE *SmmSystemTable;    // SMM driver only, inside SMM
};

extern ServiceGlobals gServiceGlobals;

void InitializeServiceGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

inline EFI_BOOT_SERVICES *BootServices() { return gServiceGlobals.BootServices; }

// ServiceGlobals.cpp: the one pool allocation, Size bytes of EfiBootServicesData,
// cleared when Zeroed, with the boot services' status; *Buffer is null when the
// allocation fails. Callers use the typed AllocatePool and AllocateZeroedPool below.
// Out of line (as are ZeroMem, CopyMem and FreePoolIfAny): several callers.
OUT_OF_LINE EFI_STATUS AllocatePoolBuffer(UINTN Size, BOOLEAN Zeroed, VOID **Buffer);

template <typename T>
inline EFI_STATUS AllocatePool(UINTN Size, T *&Buffer) {
  VOID *Memory = nullptr;
  const EFI_STATUS Status = AllocatePoolBuffer(Size, FALSE, &Memory);
  Buffer = static_cast<T *>(Memory);
  return Status;
}
template <typename T>
inline EFI_STATUS AllocateZeroedPool(UINTN Size, T *&Buffer) {
  VOID *Memory = nullptr;
  const EFI_STATUS Status = AllocatePoolBuffer(Size, TRUE, &Memory);
  Buffer = static_cast<T *>(Memory);
  return Status;
}

// ServiceGlobals.cpp, as the two below: Size bytes of zeros through the boot services'
// SetMem.
OUT_OF_LINE void ZeroMem(VOID *Buffer, UINTN Size);
// Length bytes through the boot services' CopyMem, which also takes overlapping buffers.
OUT_OF_LINE void CopyMem(VOID *Destination, const VOID *Source, UINTN Length);

// Gives a pool buffer back to the boot services unless Buffer is null.
OUT_OF_LINE void FreePoolIfAny(VOID *Buffer);

// Gives a pool buffer back, if there is one, and clears its only reference.
template <typename T>
inline void ReleasePool(T *&Buffer) {
  FreePoolIfAny(Buffer);
  Buffer = nullptr;
}

// Here: the rules of a device-path walk, the same for every walk. A node is at least its
// own four-byte header long (a Length of 0 would make a walk stand still, 1 to 3 would send
// it into the header) and of a type other than 0: anything else ends the path where it
// stands. The End type is 0x7F, with or without its top bit (0xFF): the bit takes no
// part. Its subtype tells the end of the entire path from the end of one instance.
inline bool IsValidNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type != 0 && DevicePathNodeLength(Node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
}
inline bool IsEndNodeType(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (Node->Type & 0x7F) == END_DEVICE_PATH_TYPE;
}
inline bool IsEndOfPath(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsEndNodeType(Node) && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// DevicePath.cpp: device paths. Every returned path is a new pool buffer owned by the caller and ends
// with an end node, also when the path given was cut short by an invalid node; on pool
// exhaustion the result is null and nothing is written.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);

// ByteOps.cpp: 0 when equal, else First's byte minus Second's byte at the first difference, both
// read as signed bytes.
INTN CompareBytes(const VOID *First, const VOID *Second, UINTN Length);

// ProcessorFeatures.cpp: features of the processor that code may choose a faster form by. An image that uses
// them reads them once, at its entry point (ReadProcessorFeatures).
struct ProcessorFeatures {
  BOOLEAN Ssse3;  // Supplemental SSE3: the byte shuffle PSHUFB among others
};
extern ProcessorFeatures gProcessorFeatures;
void ReadProcessorFeatures();

// CPUID leaf 1 reports SSSE3 in ECX bit 9 (bit 0 is SSE3, bit 19 SSE4.1: other extensions).
constexpr BOOLEAN CpuidEcxReportsSsse3(UINT32 Ecx) { return ((Ecx >> 9) & 1) != 0; }

// PortIo.cpp in the images (the simulator's port bus on the host): processor port
// accesses, one IN or OUT of the given width each. The write functions
// return the value written.
UINT8 PortRead8(UINT16 Port);
UINT16 PortRead16(UINT16 Port);
UINT32 PortRead32(UINT16 Port);
UINT8 PortWrite8(UINT16 Port, UINT8 Value);
UINT16 PortWrite16(UINT16 Port, UINT16 Value);
UINT32 PortWrite32(UINT16 Port, UINT32 Value);

// Here: reaches the record that embeds a protocol instance from the instance pointer:
// RecordFromInterface<VideoDevice, offsetof(VideoDevice, GraphicsOutput)>(This). The
// records it serves are standard-layout, so offsetof gives the embedded instance's fixed
// place inside its record.
template <typename Record, UINTN Offset, typename Interface>
inline Record *RecordFromInterface(Interface *This) {
  static_assert(__is_standard_layout(Record), "the record must be standard-layout");
  static_assert(Offset + sizeof(Interface) <= sizeof(Record), "the interface lies in the record");
  return reinterpret_cast<Record *>(reinterpret_cast<UINT8 *>(This) - Offset);
}
