// Value-type codes: one number per payload kind, shared by event records, the
// node factory and the visitors.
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

}  // namespace vantrel
