// Converters of polled events (and of module vectors and single demodulator
// samples) into clusters of host arrays. Every count taken from an event is
// bounded by the event's own value area.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "api/common/ErrorCodes.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "api/labview/LvMemory.hpp"
#include "api/labview/LvPoll.hpp"
#include "api/labview/LvRecordArrays.hpp"
#include "api/labview/LvScopeCluster.hpp"
#include "api/labview/LvVectorCluster.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "vqLabVIEW.h"

namespace {

using namespace vantrel::result_code;
using vantrel::VqValueType;
namespace lv = vantrel::lv;
using Event = vantrel::VQEvent;

// Converters have no handle to record a message on: only the code counts.
// The work is taken by reference: wrapping it costs no memory outside the barrier.
template <class Work>
VQResult_enum lvBarrier(Work&& work) {
  return static_cast<VQResult_enum>(vantrel::exceptionBarrier(work, nullptr));
}

const Event& lvEvent(const VQEvent* event) { return *reinterpret_cast<const Event*>(event); }

using vantrel::lv::eventValueBytes;

void lvPrepareOrThrow(void* cluster, std::span<const lv::RecordField> fields, std::size_t n) {
  if (!lv::prepareRecordArrays(cluster, fields, n)) throw std::bad_alloc();
}

// The per-entry converters: type test, every array sized to the count (which
// must fit in the value area), one pass over the entries.
VQResult_enum lvConvertRecords(const VQEvent* event, void* cluster, VqValueType type,
                               std::span<const lv::RecordField> fields, std::size_t stride) {
  if (event == nullptr) return kError;
  if (cluster == nullptr) return kInvalidArgument;
  const Event& e = lvEvent(event);
  if (e.valueType != static_cast<std::uint32_t>(type)) return kEventTypeMismatch;
  return lvBarrier([&] {
    const std::uint8_t* records = vantrel::lv::eventRecords(e, stride);
    lvPrepareOrThrow(cluster, fields, e.count);
    lv::copyRecordFields(cluster, fields, records, stride, e.count);
  });
}

// Reads a decimal integer as the C library's atoi does: leading blanks and a
// sign, digits up to the first other character, 0 without digits.
std::int32_t lvLeadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::int64_t{1} << 32);
  }
  value = negative ? -value : value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// One located byte-array entry.
struct LvBytesEntry {
  std::uint64_t timestamp = 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
};

// Locates the entries of a byte-array event, back to back from the value
// pointer ({u64 timestamp; u32 length; bytes} or {u32 length; bytes}). A length
// running past the value area is cut at its end; entries beyond it are empty.
std::vector<LvBytesEntry> lvLocateByteEntries(const Event& e, bool timestamped) {
  const std::size_t head = timestamped ? 12 : 4;
  const std::size_t area = eventValueBytes(e);
  const auto* base = static_cast<const std::uint8_t*>(e.value);
  std::vector<LvBytesEntry> entries(e.count);
  std::size_t pos = 0;
  for (LvBytesEntry& entry : entries) {
    if (area - pos < head) break;
    std::uint32_t length;
    if (timestamped) std::memcpy(&entry.timestamp, base + pos, 8);
    std::memcpy(&length, base + pos + head - 4, 4);
    pos += head;
    entry.bytes = base + pos;
    entry.length = std::min<std::size_t>(length, area - pos);
    pos += entry.length;
  }
  return entries;
}

namespace lvbytes {
constexpr std::size_t kTimestamp = 0, kValue = 8, kLength = 16;
constexpr std::size_t kSmallestEntry = 4;
}  // namespace lvbytes

namespace lvpwa {
constexpr std::size_t kHeaderBytes = 44, kWaveHeader = 48, kBin = 32, kBinCountAt = 28;
constexpr lv::RecordField kBins[] = {
    {48, LV_NUMERIC_DOUBLE, 0}, {56, LV_NUMERIC_DOUBLE, 8}, {64, LV_NUMERIC_DOUBLE, 16}, {72, LV_NUMERIC_UINT32, 24}};
}  // namespace lvpwa

}  // namespace

extern "C" {

VQ_API_EXPORT VQResult_enum vqDemodSampleToLVEx(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::DemodSample, lv::shapes::kDemodSampleChunk,
                          lv::kDemodSampleSize);
}
VQ_API_EXPORT VQResult_enum vqDoubleDataTSToLV(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::DoubleTs, lv::shapes::kDoubleChunk, lv::kTimestampedScalarSize);
}
VQ_API_EXPORT VQResult_enum vqIntDataTSToLV(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::IntegerTs, lv::shapes::kIntegerChunk,
                          lv::kTimestampedScalarSize);
}
VQ_API_EXPORT VQResult_enum vqComplexDataTSToLV(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::ComplexTs, lv::shapes::kComplexChunk, lv::kComplexSize);
}
VQ_API_EXPORT VQResult_enum vqAuxInSampleToLV(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::AuxInSample, lv::shapes::kAuxInSampleChunk,
                          lv::kAuxInSampleSize);
}
VQ_API_EXPORT VQResult_enum vqDIOSampleToLV(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::DioSample, lv::shapes::kDioSample, lv::kDioSampleSize);
}
VQ_API_EXPORT VQResult_enum vqCNTSampleToLV(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::CounterSample, lv::shapes::kCounterSampleChunk,
                          lv::kCounterSampleSize);
}
VQ_API_EXPORT VQResult_enum vqTRIGSampleToLV(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::TriggerSample, lv::shapes::kTriggerSampleChunk,
                          lv::kTriggerSampleSize);
}
VQ_API_EXPORT VQResult_enum vqImpSampleToLVEx(const VQEvent* event, void* cluster) {
  return lvConvertRecords(event, cluster, VqValueType::ImpedanceSample, lv::shapes::kImpedanceSampleChunk,
                          lv::kImpedanceSampleSize);
}

VQ_API_EXPORT VQResult_enum vqDemodSampleToLV(const VQEvent* event, void* cluster) {
  if (event == nullptr) return kError;
  if (cluster == nullptr) return kInvalidArgument;
  const Event& e = lvEvent(event);
  if (e.valueType != static_cast<std::uint32_t>(VqValueType::DemodSample)) return kEventTypeMismatch;
  return lvBarrier([&] {
    const std::uint8_t* records = vantrel::lv::eventRecords(e, lv::kDemodSampleSize);
    lvPrepareOrThrow(cluster, lv::shapes::kDemodSampleIndexed, e.count);
    const std::string_view path = vantrel::eventPathView(e);
    const std::size_t at = path.find("S/");
    if (at == std::string_view::npos) {
      VQ_THROW(vantrel::VQException("No demodulator index in the path " + std::string(path) + "."));
    }
    lv::putAt(cluster, 0, lvLeadingInteger(path.substr(at + 2)));
    lv::copyRecordFields(cluster, lv::shapes::kDemodSampleIndexed, records, lv::kDemodSampleSize, e.count);
  });
}

VQ_API_EXPORT VQResult_enum vqByteArrayToLV(const VQEvent* event, void* cluster) {
  if (event == nullptr) return kError;
  if (cluster == nullptr) return kInvalidArgument;
  const Event& e = lvEvent(event);
  const std::size_t n = e.count;
  // Every entry takes at least its 4-byte length: a count beyond what the
  // value area can hold is refused before any array is sized by it.
  if (n > eventValueBytes(e) / lvbytes::kSmallestEntry) return kError;
  if (!lv::resizeArray(lv::slotAt(cluster, lvbytes::kTimestamp), LV_NUMERIC_UINT64, n) ||
      !lv::resizeArray(lv::slotAt(cluster, lvbytes::kLength), LV_NUMERIC_UINT64, n)) {
    return kAllocationFailed;
  }
  const auto type = static_cast<VqValueType>(e.valueType);
  if (type != VqValueType::ByteArray && type != VqValueType::ByteArrayTs) return kEventTypeMismatch;
  return lvBarrier([&] {
    const std::vector<LvBytesEntry> entries = lvLocateByteEntries(e, type == VqValueType::ByteArrayTs);
    if (entries.empty()) return;
    std::size_t total = 0;
    for (const LvBytesEntry& entry : entries) total += entry.length;
    lv::resizeArrayOrThrow(lv::slotAt(cluster, lvbytes::kValue), LV_NUMERIC_UINT8, total);
    auto* value = lv::elements(*lv::slotAt(cluster, lvbytes::kValue), LV_NUMERIC_UINT8);
    auto* timestamps = lv::elements(*lv::slotAt(cluster, lvbytes::kTimestamp), LV_NUMERIC_UINT64);
    auto* lengths = lv::elements(*lv::slotAt(cluster, lvbytes::kLength), LV_NUMERIC_UINT64);
    std::size_t t = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint64_t length = entries[i].length;
      if (length > 0) std::memcpy(value + t, entries[i].bytes, length);
      std::memcpy(timestamps + 8 * i, &entries[i].timestamp, 8);
      std::memcpy(lengths + 8 * i, &length, 8);
      t += length;
    }
  });
}

VQ_API_EXPORT VQResult_enum vqPWAWaveToLVSingle(const VQEvent* event, void* cluster) {
  if (event == nullptr) return kError;
  if (cluster == nullptr) return kInvalidArgument;
  const Event& e = lvEvent(event);
  if (e.valueType != static_cast<std::uint32_t>(VqValueType::PwaWave)) return kEventTypeMismatch;
  return lvBarrier([&] {
    const std::size_t area = eventValueBytes(e);
    if (e.count == 0 || area < lvpwa::kWaveHeader) {
      VQ_THROW(vantrel::VQException("The PWA event holds no wave."));
    }
    const auto* wave = static_cast<const std::uint8_t*>(e.value);
    std::memcpy(cluster, wave, lvpwa::kHeaderBytes);
    std::uint32_t bins;
    std::memcpy(&bins, wave + lvpwa::kBinCountAt, 4);
    const std::size_t b = std::min<std::size_t>(bins, (area - lvpwa::kWaveHeader) / lvpwa::kBin);
    lvPrepareOrThrow(cluster, lvpwa::kBins, b);
    lv::copyRecordFields(cluster, lvpwa::kBins, wave + lvpwa::kWaveHeader, lvpwa::kBin, b);
  });
}

VQ_API_EXPORT VQResult_enum vqScopeWaveToLV(const VQEvent* event, void* cluster) {
  if (event == nullptr) return kError;
  if (cluster == nullptr) return kInvalidArgument;
  const Event& e = lvEvent(event);
  if (!lv::prepareScopeCluster(cluster)) return kAllocationFailed;
  const auto type = static_cast<VqValueType>(e.valueType);
  if (type != VqValueType::ScopeWaveV1 && type != VqValueType::ScopeWave && type != VqValueType::ScopeWaveEx) {
    return kEventTypeMismatch;
  }
  return lvBarrier([&] {
    constexpr std::size_t kV1Header = 24, kHeader = 88, kExtendedHeader = 376;
    const std::size_t header = type == VqValueType::ScopeWaveV1 ? kV1Header
                               : type == VqValueType::ScopeWave ? kHeader
                                                                : kExtendedHeader;
    const std::size_t area = eventValueBytes(e);
    if (e.count == 0 || area < header) VQ_THROW(vantrel::VQException("The scope event holds no shot."));
    const auto* shot = static_cast<const std::uint8_t*>(e.value);
    const auto field = [&](std::size_t offset, auto value) {
      std::memcpy(&value, shot + offset, sizeof value);
      return value;
    };
    lv::ScopeClusterValues v;
    std::uint64_t m = 0;
    if (type == VqValueType::ScopeWaveV1) {
      v.dt = field(0, 0.0);
      const auto channel = field(8, std::uint32_t{});
      const auto trigger = field(12, std::uint32_t{});
      const auto bwlimit = field(16, std::uint32_t{});
      const auto count = field(20, std::uint32_t{});
      v.channelenable[0] = 1;
      v.channelinput[0] = static_cast<std::uint8_t>(channel);
      v.channelbwlimit[0] = static_cast<std::uint8_t>(bwlimit);
      v.channelscaling[0] = 1.0f;
      v.triggerenable = trigger != 0 ? 1 : 0;
      v.triggerinput = trigger;
      v.blockmarker = 1;
      v.samplecount = count;
      v.totalsamples = count;
      m = count;
    } else {
      v.timestamp = field(0, std::uint64_t{});
      v.triggertimestamp = field(8, std::uint64_t{});
      v.dt = field(16, 0.0);
      std::uint32_t enabledSum = 0;
      for (std::size_t c = 0; c < 4; ++c) {
        v.channelenable[c] = shot[24 + c];
        v.channelinput[c] = shot[28 + c];
        v.channelbwlimit[c] = shot[36 + c];
        v.channelmath[c] = shot[40 + c];
        v.channelscaling[c] = field(44 + 4 * c, 0.0f);
        v.channeloffset[c] = type == VqValueType::ScopeWaveEx ? field(88 + 8 * c, 0.0) : 0.0;
        enabledSum += v.channelenable[c];
      }
      v.triggerenable = shot[32];
      v.triggerinput = shot[33];
      v.sequencenumber = field(60, std::uint32_t{});
      v.segmentnumber = field(64, std::uint32_t{});
      v.blocknumber = field(68, std::uint32_t{});
      v.totalsamples = field(72, std::uint64_t{});
      v.datatransfermode = shot[80];
      v.blockmarker = shot[81];
      v.flags = shot[82];
      v.sampleformat = shot[83];
      v.samplecount = field(84, std::uint32_t{});
      m = type == VqValueType::ScopeWaveEx ? std::uint64_t{v.samplecount} * enabledSum : v.samplecount;
    }
    lv::writeScopeValues(cluster, v);
    const std::uint8_t format = v.sampleformat;
    if (format == 3 || format > 6) return;
    const auto kind = (format & 3) == 0   ? lv::ScopeSamples::Int16
                      : (format & 3) == 1 ? lv::ScopeSamples::Int32
                                          : lv::ScopeSamples::Float;
    const std::size_t width = kind == lv::ScopeSamples::Int16 ? 2 : 4;
    m = std::min<std::uint64_t>(m, (area - header) / width);
    if (!lv::writeScopeSamples(cluster, kind, shot + header, static_cast<std::size_t>(m))) throw std::bad_alloc();
  });
}

VQ_API_EXPORT VQResult_enum vqCoreVector(const VQEvent* event, void* cluster) {
  if (event == nullptr) return kError;
  if (cluster == nullptr) return kInvalidArgument;
  const Event& e = lvEvent(event);
  if (e.valueType != static_cast<std::uint32_t>(VqValueType::VectorData)) return kEventTypeMismatch;
  VQResult_enum r = kSuccess;
  const VQResult_enum barrier = lvBarrier([&] {
    const std::size_t area = eventValueBytes(e);
    if (e.count == 0 || area < lv::kVectorDataOffset)
      VQ_THROW(vantrel::VQException("The vector event holds no block."));
    r = lv::convertVectorEntry(static_cast<const std::uint8_t*>(e.value), cluster, area - lv::kVectorDataOffset);
  });
  return barrier != kSuccess ? barrier : r;
}

VQ_API_EXPORT VQResult_enum vqVectorDataToLV(const void* entry, void* cluster) {
  if (entry == nullptr || cluster == nullptr) return kInvalidArgument;
  VQResult_enum r = kSuccess;
  // A bare entry carries no bound of its own: its block count is trusted as
  // the caller's event wrote it, up to the size of one event's value area.
  const VQResult_enum barrier = lvBarrier([&] {
    r = lv::convertVectorEntry(static_cast<const std::uint8_t*>(entry), cluster,
                               vantrel::kVQEventValueAreaSize - lv::kVectorDataOffset);
  });
  return barrier != kSuccess ? barrier : r;
}

}  // extern "C"
