// Copying records (event entries or node samples of the same layout) into
// a cluster of host arrays, one array per record field and one element per
// record. Shared by the event converters and the module chunk readers, whose
// clusters have the same shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vqLabVIEW.h"

namespace vantrel::lv {

// One array member: the field at `source` bytes into a record, copied bit for
// bit into an array of `type` in the handle slot at `slot` of the cluster.
// The field's width is the element width of the type.
struct RecordField {
  std::size_t slot;
  LvNumericType type;
  std::size_t source;
};

// Bytes of one element of a host numeric type.
std::size_t elementSize(LvNumericType type) noexcept;

// Prepares every array with n elements, in the table's order; false when the
// host refuses one (the arrays before it keep their new sizes).
bool prepareRecordArrays(void* cluster, std::span<const RecordField> fields, std::size_t n) noexcept;

// Writes record i (records[i * stride]) into element i of every prepared array.
void copyRecordFields(void* cluster, std::span<const RecordField> fields, const std::uint8_t* records,
                      std::size_t stride, std::size_t n) noexcept;

// The cluster shapes shared by converters and readers.
namespace shapes {
extern const std::span<const RecordField> kDemodSampleChunk;  // 64-byte demodulator samples
extern const std::span<const RecordField> kDoubleChunk;       // {u64 timestamp; double value}
extern const std::span<const RecordField> kIntegerChunk;      // {u64 timestamp; int64 value}
extern const std::span<const RecordField> kComplexChunk;      // {u64 timestamp; double real, imag}
extern const std::span<const RecordField> kAuxInSampleChunk;  // {u64 timestamp; double ch0, ch1}
extern const std::span<const RecordField> kDioSample;         // {u64 timestamp; u32 bits; u32}
extern const std::span<const RecordField> kCounterSampleChunk;
extern const std::span<const RecordField> kTriggerSampleChunk;
extern const std::span<const RecordField> kImpedanceSampleChunk;
// The demodulator cluster of the single-event converter: arrays from byte 8.
extern const std::span<const RecordField> kDemodSampleIndexed;
}  // namespace shapes

// Record sizes of the layouts above.
inline constexpr std::size_t kDemodSampleSize = 64, kTimestampedScalarSize = 16, kComplexSize = 24,
                             kAuxInSampleSize = 24, kDioSampleSize = 16, kCounterSampleSize = 16,
                             kTriggerSampleSize = 40, kImpedanceSampleSize = 80;

}  // namespace vantrel::lv
