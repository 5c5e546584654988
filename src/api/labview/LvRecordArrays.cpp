/*
 * Turns an array of fixed-size records into one host array per field, driven by tables of cluster
 * slot, element type and record offset. prepareRecordArrays must succeed for a table before
 * copyRecordFields runs with the same table and no larger n, because the copy neither resizes nor
 * checks the handles. The tables at the end describe the layouts, so a layout change is made there
 * and not in the loops.
 */
#include "api/labview/LvRecordArrays.hpp"

#include <array>
#include <cstring>

#include "api/labview/LvMemory.hpp"

namespace vantrel::lv {

// These widths serve as copy length and as array step, so they must agree with the host's element
// sizes. Types not listed count as one byte wide.
std::size_t elementSize(LvNumericType type) noexcept {
  switch (type) {
    case LV_NUMERIC_INT16:
    case LV_NUMERIC_UINT16: return 2;
    case LV_NUMERIC_INT32:
    case LV_NUMERIC_UINT32:
    case LV_NUMERIC_FLOAT: return 4;
    case LV_NUMERIC_INT64:
    case LV_NUMERIC_UINT64:
    case LV_NUMERIC_DOUBLE: return 8;
    case LV_NUMERIC_COMPLEX_DOUBLE: return 16;
    default: return 1;
  }
}

bool prepareRecordArrays(void* cluster, std::span<const RecordField> fields, std::size_t n) noexcept {
  for (const RecordField& f : fields) {
    if (!resizeArray(slotAt(cluster, f.slot), f.type, n)) return false;
  }
  return true;
}

void copyRecordFields(void* cluster, std::span<const RecordField> fields, const std::uint8_t* records,
                      std::size_t stride, std::size_t n) noexcept {
  // Leaves before any handle or record is touched, so `records` may be null for an empty event.
  if (n == 0) return;
  // Targets resolved once; one pass over the records.
  constexpr std::size_t kMaxFields = 16;
  std::array<std::uint8_t*, kMaxFields> targets{};
  std::array<std::size_t, kMaxFields> widths{};
  // Fields past the sixteenth would not be copied, so a longer table needs a larger kMaxFields.
  // The longest table here has ten entries.
  const std::size_t m = fields.size() < kMaxFields ? fields.size() : kMaxFields;
  for (std::size_t k = 0; k < m; ++k) {
    targets[k] = elements(*slotAt(cluster, fields[k].slot), fields[k].type);
    widths[k] = elementSize(fields[k].type);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* record = records + i * stride;
    for (std::size_t k = 0; k < m; ++k) {
      // Source steps by the stride, target by the field width. For record 2 of kDoubleChunk with
      // stride 16, the value is read at byte 2 * 16 + 8 = 40 and written at byte 2 * 8 = 16 of its
      // array.
      std::memcpy(targets[k] + i * widths[k], record + fields[k].source, widths[k]);
    }
  }
}

namespace shapes {
namespace {
// Slots do not follow record order throughout: slot 24 takes the field at byte 32 and slot 32 the
// one at byte 24. Slot 64 takes the 32-bit field at byte 44, right behind the one at 40.
constexpr RecordField kLvDemodChunkFields[] = {
    {0, LV_NUMERIC_UINT64, 0},   {8, LV_NUMERIC_DOUBLE, 8},   {16, LV_NUMERIC_DOUBLE, 16},
    {24, LV_NUMERIC_DOUBLE, 32}, {32, LV_NUMERIC_DOUBLE, 24}, {40, LV_NUMERIC_UINT32, 40},
    {48, LV_NUMERIC_DOUBLE, 48}, {56, LV_NUMERIC_DOUBLE, 56}, {64, LV_NUMERIC_UINT32, 44}};
// Same records as above, with each slot moved up by 8 and the field at byte 44 left out.
constexpr RecordField kLvDemodIndexedFields[] = {
    {8, LV_NUMERIC_UINT64, 0},   {16, LV_NUMERIC_DOUBLE, 8},  {24, LV_NUMERIC_DOUBLE, 16}, {32, LV_NUMERIC_DOUBLE, 32},
    {40, LV_NUMERIC_DOUBLE, 24}, {48, LV_NUMERIC_UINT32, 40}, {56, LV_NUMERIC_DOUBLE, 48}, {64, LV_NUMERIC_DOUBLE, 56}};
constexpr RecordField kLvDoubleFields[] = {{0, LV_NUMERIC_UINT64, 0}, {8, LV_NUMERIC_DOUBLE, 8}};
constexpr RecordField kLvIntegerFields[] = {{0, LV_NUMERIC_UINT64, 0}, {8, LV_NUMERIC_INT64, 8}};
constexpr RecordField kLvComplexFields[] = {
    {0, LV_NUMERIC_UINT64, 0}, {8, LV_NUMERIC_DOUBLE, 8}, {16, LV_NUMERIC_DOUBLE, 16}};
constexpr RecordField kLvAuxInFields[] = {
    {0, LV_NUMERIC_UINT64, 0}, {8, LV_NUMERIC_DOUBLE, 8}, {16, LV_NUMERIC_DOUBLE, 16}};
constexpr RecordField kLvDioFields[] = {{0, LV_NUMERIC_UINT64, 0}, {8, LV_NUMERIC_UINT32, 8}};
// The two 32-bit fields sit 4 bytes apart in the record, but their handles need slots 8 bytes
// apart.
constexpr RecordField kLvCounterFields[] = {
    {0, LV_NUMERIC_UINT64, 0}, {8, LV_NUMERIC_INT32, 8}, {16, LV_NUMERIC_UINT32, 12}};
// The last field ends at byte 36 while records are 40 bytes long, so the stride cannot be derived
// from the table.
constexpr RecordField kLvTriggerFields[] = {
    {0, LV_NUMERIC_UINT64, 0},   {8, LV_NUMERIC_UINT64, 8},   {16, LV_NUMERIC_UINT32, 16}, {24, LV_NUMERIC_UINT32, 20},
    {32, LV_NUMERIC_UINT32, 24}, {40, LV_NUMERIC_UINT32, 28}, {48, LV_NUMERIC_UINT32, 32}};
// z pairs realz and imagz, which lie next to each other in the record.
constexpr RecordField kLvImpedanceFields[] = {{0, LV_NUMERIC_UINT64, 0},   {8, LV_NUMERIC_COMPLEX_DOUBLE, 8},
                                              {16, LV_NUMERIC_DOUBLE, 24}, {24, LV_NUMERIC_DOUBLE, 32},
                                              {32, LV_NUMERIC_UINT32, 40}, {40, LV_NUMERIC_UINT32, 44},
                                              {48, LV_NUMERIC_DOUBLE, 48}, {56, LV_NUMERIC_DOUBLE, 56},
                                              {64, LV_NUMERIC_DOUBLE, 64}, {72, LV_NUMERIC_DOUBLE, 72}};
}  // namespace

// The spans refer to tables with static storage and stay valid for the whole run. The header's
// extern declarations give these const objects external linkage.
const std::span<const RecordField> kDemodSampleChunk{kLvDemodChunkFields};
const std::span<const RecordField> kDoubleChunk{kLvDoubleFields};
const std::span<const RecordField> kIntegerChunk{kLvIntegerFields};
const std::span<const RecordField> kComplexChunk{kLvComplexFields};
const std::span<const RecordField> kAuxInSampleChunk{kLvAuxInFields};
const std::span<const RecordField> kDioSample{kLvDioFields};
const std::span<const RecordField> kCounterSampleChunk{kLvCounterFields};
const std::span<const RecordField> kTriggerSampleChunk{kLvTriggerFields};
const std::span<const RecordField> kImpedanceSampleChunk{kLvImpedanceFields};
const std::span<const RecordField> kDemodSampleIndexed{kLvDemodIndexedFields};
}  // namespace shapes

}  // namespace vantrel::lv
