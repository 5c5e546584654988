/*
 * Fills a scope-shot cluster in three steps. prepareScopeCluster sizes the arrays,
 * writeScopeValues then stores scalars and channel arrays without any check, and writeScopeSamples
 * resizes and fills one of the three sample arrays. The first step must have succeeded before the
 * second, which writes straight through the channel handles.
 */
#include "api/labview/LvScopeCluster.hpp"

#include <cstring>

#include "api/labview/LvMemory.hpp"

namespace vantrel::lv {

namespace {

namespace lvscope {
// Byte offsets inside the cluster; array members take an 8-byte handle slot. putAt writes as many
// bytes as the value's type has, so the types in ScopeClusterValues must match the gaps here: the
// four members from 92 to 95 have one byte each.
constexpr std::size_t kTimestamp = 0, kTriggerTimestamp = 8, kDt = 16, kChannelEnable = 24, kChannelInput = 32,
                      kTriggerEnable = 40, kTriggerInput = 48, kChannelBwLimit = 56, kChannelMath = 64,
                      kChannelScaling = 72, kSequenceNumber = 80, kSegmentNumber = 84, kBlockNumber = 88,
                      kDataTransferMode = 92, kBlockMarker = 93, kFlags = 94, kSampleFormat = 95, kSampleCount = 96,
                      kChannelOffset = 104, kInt16Samples = 112, kInt32Samples = 120, kFloatSamples = 128,
                      kTotalSamples = 136;
}  // namespace lvscope

struct LvScopeArray {
  std::size_t slot;
  LvNumericType type;
  std::size_t n;
};

// The sample arrays are set to 0 elements so that samples of an earlier shot do not linger in the
// two arrays that the current shot does not use.
constexpr LvScopeArray kLvScopeArrays[] = {
    {lvscope::kChannelEnable, LV_NUMERIC_UINT8, 4},   {lvscope::kChannelInput, LV_NUMERIC_UINT8, 4},
    {lvscope::kChannelBwLimit, LV_NUMERIC_UINT8, 4},  {lvscope::kChannelMath, LV_NUMERIC_UINT8, 4},
    {lvscope::kChannelScaling, LV_NUMERIC_UINT32, 4}, {lvscope::kChannelOffset, LV_NUMERIC_DOUBLE, 4},
    {lvscope::kInt16Samples, LV_NUMERIC_INT16, 0},    {lvscope::kInt32Samples, LV_NUMERIC_UINT32, 0},
    {lvscope::kFloatSamples, LV_NUMERIC_UINT32, 0}};

// `width` must be the element size of `type`, and the array must already hold four elements;
// neither is tested here.
void lvPutFour(void* cluster, std::size_t slot, LvNumericType type, const void* values, std::size_t width) {
  std::memcpy(elements(*slotAt(cluster, slot), type), values, 4 * width);
}

}  // namespace

bool prepareScopeCluster(void* cluster) noexcept {
  // Stops at the first refusal, leaving the arrays before it resized.
  for (const LvScopeArray& a : kLvScopeArrays) {
    if (!resizeArray(slotAt(cluster, a.slot), a.type, a.n)) return false;
  }
  return true;
}

void writeScopeValues(void* cluster, const ScopeClusterValues& v) noexcept {
  using namespace lvscope;
  putAt(cluster, kTimestamp, v.timestamp);
  putAt(cluster, kTriggerTimestamp, v.triggertimestamp);
  putAt(cluster, kDt, v.dt);
  lvPutFour(cluster, kChannelEnable, LV_NUMERIC_UINT8, v.channelenable, 1);
  lvPutFour(cluster, kChannelInput, LV_NUMERIC_UINT8, v.channelinput, 1);
  lvPutFour(cluster, kChannelBwLimit, LV_NUMERIC_UINT8, v.channelbwlimit, 1);
  lvPutFour(cluster, kChannelMath, LV_NUMERIC_UINT8, v.channelmath, 1);
  // Float values go into a uint32 array as raw bits: 1.0f arrives as 0x3F800000, not as the
  // integer 1.
  lvPutFour(cluster, kChannelScaling, LV_NUMERIC_UINT32, v.channelscaling, 4);
  lvPutFour(cluster, kChannelOffset, LV_NUMERIC_DOUBLE, v.channeloffset, 8);
  putAt(cluster, kTriggerEnable, v.triggerenable);
  putAt(cluster, kTriggerInput, v.triggerinput);
  putAt(cluster, kSequenceNumber, v.sequencenumber);
  putAt(cluster, kSegmentNumber, v.segmentnumber);
  putAt(cluster, kBlockNumber, v.blocknumber);
  putAt(cluster, kDataTransferMode, v.datatransfermode);
  putAt(cluster, kBlockMarker, v.blockmarker);
  putAt(cluster, kFlags, v.flags);
  putAt(cluster, kSampleFormat, v.sampleformat);
  putAt(cluster, kSampleCount, v.samplecount);
  putAt(cluster, kTotalSamples, v.totalsamples);
}

bool writeScopeSamples(void* cluster, ScopeSamples kind, const void* samples, std::size_t m) noexcept {
  using namespace lvscope;
  const std::size_t slot = kind == ScopeSamples::Int16   ? kInt16Samples
                           : kind == ScopeSamples::Int32 ? kInt32Samples
                                                         : kFloatSamples;
  // Int32 and Float samples share the 4-byte element type and differ in the slot alone; their bits
  // are copied without conversion.
  const LvNumericType type = kind == ScopeSamples::Int16 ? LV_NUMERIC_INT16 : LV_NUMERIC_UINT32;
  const std::size_t width = kind == ScopeSamples::Int16 ? 2 : 4;
  if (!resizeArray(slotAt(cluster, slot), type, m)) return false;
  // With m = 0 the array is just emptied and `samples` is not read. Otherwise 1000 Int16 samples
  // copy 2000 bytes, and 1000 of either other kind 4000.
  if (m > 0) std::memcpy(elements(*slotAt(cluster, slot), type), samples, m * width);
  return true;
}

}  // namespace vantrel::lv
