// The poll decoder's table of fixed record sizes against the records that the
// node model reads out of the event record: one row per record type, each
// with the record's own size.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "event/ValueRecordSizes.hpp"
#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"

namespace vantrel {
namespace {

std::uint32_t code(VqValueType type) { return static_cast<std::uint32_t>(type); }

TEST(FixedRecordSizes, EveryRowMatchesTheRecordItFills) {
  const std::map<std::uint32_t, std::size_t> records = {
      {code(VqValueType::Double), sizeof(double)},
      {code(VqValueType::Integer), sizeof(std::int64_t)},
      {code(VqValueType::DemodSample), sizeof(CoreDemodSample)},
      {code(VqValueType::AuxInSample), sizeof(CoreAuxInSample)},
      {code(VqValueType::DioSample), sizeof(CoreDioSample)},
      {code(VqValueType::DoubleTs), sizeof(CoreDouble)},
      {code(VqValueType::IntegerTs), sizeof(CoreInteger)},
      {code(VqValueType::ComplexTs), sizeof(CoreComplex)},
      {code(VqValueType::CounterSample), sizeof(CoreCounterSample)},
      {code(VqValueType::TriggerSample), sizeof(CoreTriggerSample)},
      {code(VqValueType::AsyncReply), kAsyncReplyElementSize},  // read field by field, not as a struct
      {code(VqValueType::ImpedanceSample), sizeof(CoreImpedanceSample)},
  };
  for (const FixedValueRecord& row : kFixedValueRecords) {
    const auto found = records.find(code(row.valueType));
    ASSERT_NE(found, records.end()) << "value type " << code(row.valueType) << " has no record here";
    EXPECT_EQ(row.size, found->second) << "value type " << code(row.valueType);
  }
  for (const auto& [type, size] : records) {
    EXPECT_EQ(fixedValueRecordSize(type), size) << "value type " << type << " is missing from the table";
  }
}

}  // namespace
}  // namespace vantrel
