#include "EventRegisters.h"

#include <gtest/gtest.h>

namespace sim {

EventRegisters::Word *EventRegisters::Find(UINT16 Port) {
  for (Word &W : Words) {
    if (W.Port == Port) return &W;
  }
  return nullptr;
}

const EventRegisters::Word *EventRegisters::Find(UINT16 Port) const {
  return const_cast<EventRegisters *>(this)->Find(Port);
}

void EventRegisters::Raise(UINT16 Port, UINT16 Bits) {
  Word *W = Find(Port);
  if (W == nullptr || !W->WriteOneToClear) {
    ADD_FAILURE() << "event registers: 0x" << std::hex << Port << " is no status word";
    return;
  }
  W->Contents |= Bits;
}

UINT16 EventRegisters::Value(UINT16 Port) const {
  const Word *W = Find(Port);
  if (W == nullptr) {
    ADD_FAILURE() << "event registers: no word at 0x" << std::hex << Port;
    return 0;
  }
  return W->Contents;
}

void EventRegisters::SetEnable(UINT16 Port, UINT16 Value) {
  Word *W = Find(Port);
  if (W == nullptr || W->WriteOneToClear) {
    ADD_FAILURE() << "event registers: 0x" << std::hex << Port << " is no enable word";
    return;
  }
  W->Contents = Value;
}

const std::vector<UINT16> &EventRegisters::Writes(UINT16 Port) const {
  static const std::vector<UINT16> None;
  const Word *W = Find(Port);
  if (W == nullptr) {
    ADD_FAILURE() << "event registers: no word at 0x" << std::hex << Port;
    return None;
  }
  return W->Written;
}

UINT16 EventRegisters::SmiSources(UINT32 GpiRouting) const {
  UINT16 RoutedToSmi = 0;
  for (unsigned Gpi = 0; Gpi < 16; ++Gpi) {
    if (((GpiRouting >> (2 * Gpi)) & 3) == 1) RoutedToSmi |= static_cast<UINT16>(1u << Gpi);
  }
  const UINT16 Armed1 = Find(StatusPort)->Contents & Find(EnablePort)->Contents;
  const UINT16 Armed2 = Find(Status2Port)->Contents & Find(Enable2Port)->Contents;
  return static_cast<UINT16>((Armed1 | Armed2) & RoutedToSmi);
}

void EventRegisters::Attach(PortBus &Bus) {
  for (const Word &W : Words) Bus.Claim(W.Port, W.Port + 1, this);
}

UINT32 EventRegisters::PortRead(UINT16 Port, UINT8 Width) {
  Word *W = Find(Port);
  if (W == nullptr || Width != 2) {
    ADD_FAILURE() << "event registers: " << int(Width) << "-byte read of port 0x" << std::hex
                  << Port;
    return 0xFFFFFFFFu;
  }
  return W->Contents;
}

void EventRegisters::PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  Word *W = Find(Port);
  if (W == nullptr || Width != 2) {
    ADD_FAILURE() << "event registers: " << int(Width) << "-byte write of port 0x" << std::hex
                  << Port;
    return;
  }
  const auto Written = static_cast<UINT16>(Value);
  W->Written.push_back(Written);
  if (W->WriteOneToClear) {
    W->Contents = static_cast<UINT16>(W->Contents & ~Written);
  } else {
    W->Contents = Written;
  }
}

void BytePort::Attach(PortBus &Bus) { Bus.Claim(Port, Port, this); }

UINT32 BytePort::PortRead(UINT16 At, UINT8 Width) {
  if (Width != 1) {
    ADD_FAILURE() << "port 0x810: " << int(Width) << "-byte read at 0x" << std::hex << At;
    return 0xFFFFFFFFu;
  }
  ++ReadCount;
  return ReadBack.value_or(Latch);
}

void BytePort::PortWrite(UINT16 At, UINT8 Width, UINT32 Value) {
  if (Width != 1) {
    ADD_FAILURE() << "port 0x810: " << int(Width) << "-byte write at 0x" << std::hex << At;
    return;
  }
  Latch = static_cast<UINT8>(Value);
  Written.push_back(Latch);
}

}  // namespace sim
