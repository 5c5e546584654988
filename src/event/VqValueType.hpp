// Value-type codes: one number per payload kind. They travel in node-value
// messages, fill the event record's valueType and select the node kind, so
// the connections, the node factory and the visitors all use these names.
#pragma once

#include <cstdint>

namespace vantrel {

enum class VqValueType : std::uint32_t {
  None = 0,
  Double = 1,
  Integer = 2,
  DemodSample = 3,
  ScopeWaveV1 = 4,
  AuxInSample = 5,
  DioSample = 6,
  ByteArray = 7,
  PwaWave = 8,
  TreeChange = 16,
  DoubleTs = 32,
  IntegerTs = 33,
  ComplexTs = 34,
  ScopeWave = 35,
  ScopeWaveEx = 36,
  ByteArrayTs = 38,
  CounterSample = 46,
  TriggerSample = 47,
  TreeChangeTs = 48,
  AsyncReply = 50,
  SweeperWave = 64,
  SpectrumWave = 65,
  AdvisorWave = 66,
  VectorData = 67,
  ImpedanceSample = 68,
  XlsWaveformVector = 69,
  XlsResultLoggerVector = 70,
  XlsScopeVector = 71,
  XlsDemodulatorVector = 72,
};

// The code as it is stored in records and sent on the wire.
constexpr std::uint32_t valueTypeCode(VqValueType type) noexcept { return static_cast<std::uint32_t>(type); }

// A raw code read from a record or a message compared with a named type.
constexpr bool operator==(std::uint32_t code, VqValueType type) noexcept { return code == valueTypeCode(type); }

// Vector transfers: a block header before the elements.
constexpr bool isVectorValueType(std::uint32_t code) noexcept {
  return code == VqValueType::VectorData || (code >= valueTypeCode(VqValueType::XlsWaveformVector) &&
                                             code <= valueTypeCode(VqValueType::XlsDemodulatorVector));
}

}  // namespace vantrel
