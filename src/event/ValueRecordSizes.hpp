// The record size of every value type whose node data is an array of
// fixed-size records: the one table that both the poll decoder's count check
// and the event readers rely on (a test ties each row to the record it fills).
#pragma once

#include <cstddef>
#include <cstdint>

#include "event/VqValueType.hpp"

namespace vantrel {

struct FixedValueRecord {
  VqValueType valueType;
  std::size_t size;  // bytes of one record on the wire and in the event record
};

inline constexpr FixedValueRecord kFixedValueRecords[] = {
    {VqValueType::Double, 8},         {VqValueType::Integer, 8},     {VqValueType::DemodSample, 64},
    {VqValueType::AuxInSample, 24},   {VqValueType::DioSample, 16},  {VqValueType::DoubleTs, 16},
    {VqValueType::IntegerTs, 16},     {VqValueType::ComplexTs, 24},  {VqValueType::CounterSample, 16},
    {VqValueType::TriggerSample, 40}, {VqValueType::AsyncReply, 24}, {VqValueType::ImpedanceSample, 80},
};

// Size of one record of a fixed-size value type, 0 for variable layouts.
constexpr std::size_t fixedValueRecordSize(std::uint32_t valueType) noexcept {
  for (const FixedValueRecord& row : kFixedValueRecords) {
    if (static_cast<std::uint32_t>(row.valueType) == valueType) return row.size;
  }
  return 0;
}

}  // namespace vantrel
