// Processor I/O ports. Every IN and OUT is recorded in order; device models claim port
// ranges; a read nobody claims returns all ones, as on a real bus. The host build's
// PortRead8..PortWrite32 (support/Support.h) route to the current platform's bus.
#pragma once
#include <functional>
#include <iosfwd>
#include <vector>

#include "Uefi/Base.h"

namespace sim {

enum class PortDirection : UINT8 { In, Out };

struct PortAccess {
  UINT16 Port;
  UINT8 Width;  // 1, 2 or 4 bytes
  PortDirection Direction;
  UINT32 Value;
  bool operator==(const PortAccess &) const = default;
};
std::ostream &operator<<(std::ostream &Out, const PortAccess &A);

// Shorthands for expected traces: In(0x66, 1, 0x02), Out(0x62, 1, 0x89).
constexpr PortAccess In(UINT16 Port, UINT8 Width, UINT32 Value) {
  return {Port, Width, PortDirection::In, Value};
}
constexpr PortAccess Out(UINT16 Port, UINT8 Width, UINT32 Value) {
  return {Port, Width, PortDirection::Out, Value};
}

// A device model behind a range of ports. Port is the accessed port (not an offset).
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual UINT32 PortRead(UINT16 Port, UINT8 Width) = 0;
  virtual void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) = 0;
};

class PortBus {
 public:
  using ReadHandler = std::function<UINT32(UINT16 Port, UINT8 Width)>;
  using WriteHandler = std::function<void(UINT16 Port, UINT8 Width, UINT32 Value)>;

  // Claims [First, Last] (inclusive). A later claim overlapping an earlier one is a
  // test failure. The device must outlive the bus or be released first.
  void Claim(UINT16 First, UINT16 Last, PortDevice *Device);
  void Claim(UINT16 First, UINT16 Last, ReadHandler Read, WriteHandler Write);
  void Release(PortDevice *Device);

  UINT32 Read(UINT16 Port, UINT8 Width);
  void Write(UINT16 Port, UINT8 Width, UINT32 Value);

  const std::vector<PortAccess> &Trace() const { return Accesses; }
  void ClearTrace() { Accesses.clear(); }
  // The trace restricted to ports in [First, Last].
  std::vector<PortAccess> TraceOf(UINT16 First, UINT16 Last) const;

 private:
  struct Range {
    UINT16 First, Last;
    PortDevice *Device;
    ReadHandler Read;
    WriteHandler Write;
  };
  const Range *Find(UINT16 Port) const;
  std::vector<Range> Ranges;
  std::vector<PortAccess> Accesses;
};

}  // namespace sim
