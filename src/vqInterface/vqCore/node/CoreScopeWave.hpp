// Scope shots: the record of one shot decoded from the three scope event
// layouts (value types 4, 35 and 36), its queries, and the node that keeps a
// history of whole shots, vqData<CoreScopeWave>, instantiated once in
// CoreScopeWave.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

// Allocator of 16-byte aligned storage, so that sample arrays can be read
// with aligned vector loads.
template <class V>
struct Aligned16Allocator {
  using value_type = V;
  static constexpr std::align_val_t kAlignment{16};

  Aligned16Allocator() noexcept = default;
  template <class U>
  Aligned16Allocator(const Aligned16Allocator<U>&) noexcept {}

  V* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(V)) throw std::bad_array_new_length();
    return static_cast<V*>(::operator new(n * sizeof(V), kAlignment));
  }
  void deallocate(V* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
  template <class U>
  bool operator==(const Aligned16Allocator<U>&) const noexcept {
    return true;
  }
};

template <class V>
using AlignedVector = std::vector<V, Aligned16Allocator<V>>;

// Payload sizes of the scope event layouts.
inline constexpr std::size_t kScopeEventV1HeaderSize = 24;
inline constexpr std::size_t kScopeEventHeaderSize = 88;
inline constexpr std::size_t kScopeEventExtendedHeaderSize = 376;
inline constexpr std::uint32_t kScopeEventV1MaxSamples = 2097140;  // Int16 samples in 4 MiB after the header

struct CoreScopeWave {
  enum SampleFormat : std::uint8_t { Int16 = 0, Int32 = 1, Float = 2 };

  struct SegmentSplit {
    std::uint64_t quotient = 0;
    std::uint64_t remainder = 0;
  };

  static constexpr float int16FullScale = 1.0f / 32768.0f;
  static constexpr float int32FullScale = 1.0f / 2147483648.0f;
  static constexpr float floatFullScale = 1.0f;

  CoreScopeWave() = default;
  explicit CoreScopeWave(double timebase) : timebase(timebase) {}

  // Decoders of the three payload layouts. `payload` spans the readable
  // payload area (an event's 4 MiB value area); nothing outside it is read.
  // With `copy` the samples go into the owned array of the sample type,
  // otherwise only the view of that type points into the payload.
  static CoreScopeWave fromEventV1(std::span<const std::uint8_t> payload, bool copy);
  static CoreScopeWave fromEvent(std::span<const std::uint8_t> payload, bool copy, double timebase);
  static CoreScopeWave fromEventExtended(std::span<const std::uint8_t> payload, bool copy, double timebase);

  // Header and timebase of another shot, without samples or views.
  static CoreScopeWave copyHeader(const CoreScopeWave& other);
  // Takes over another shot's header and timebase; the arrays are emptied
  // (their storage is kept for reuse) and the views cleared.
  void assignHeader(const CoreScopeWave& other);

  // Sample interval in device ticks, rounded to the nearest tick; 0 when the
  // timebase or the interval gives no finite tick count.
  std::int64_t dtTicks() const noexcept;
  std::uint8_t sampleFormat() const noexcept { return sampleformat & 3u; }
  bool channelsInBlocks() const noexcept { return (sampleformat & 4u) == 0; }
  bool hasTotalSamples64() const noexcept { return (flags & 8u) != 0; }
  std::uint64_t totalSamples() const noexcept { return hasTotalSamples64() ? totalsamples : samplecount; }
  // A shot of 0 segments (every record of the 35 layout) counts as one segment.
  SegmentSplit samplesPerSegment() const noexcept;
  std::uint32_t enabledChannelCount(std::uint32_t n) const noexcept;
  // Channel n's first value in the Float array (channels-in-blocks layout);
  // null when that position lies outside the array.
  const float* floatChannelData(std::uint32_t n) const noexcept;

  AlignedVector<std::int16_t>& int16Samples() noexcept { return int16Data; }
  AlignedVector<std::int32_t>& int32Samples() noexcept { return int32Data; }
  AlignedVector<float>& floatSamples() noexcept { return floatData; }
  const AlignedVector<std::int16_t>& int16Samples() const noexcept { return int16Data; }
  const AlignedVector<std::int32_t>& int32Samples() const noexcept { return int32Data; }
  const AlignedVector<float>& floatSamples() const noexcept { return floatData; }

  // Size of the record plus the capacity of its three arrays, in bytes.
  std::size_t byteSize() const noexcept;

  std::uint64_t timestamp = 0;
  std::uint64_t firstsampletimestamp = 0;
  std::uint64_t triggertimestamp = 0;
  double dt = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t enabledchannels = 0;
  std::uint8_t channelenable[4] = {};
  std::uint8_t channelinput[4] = {};
  std::uint8_t triggerenable = 0;
  std::uint8_t triggerinput = 0;
  std::uint8_t channelbwlimit[4] = {};
  std::uint8_t channelmath[4] = {};
  float channelscaling[4] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
  double channeloffset[4] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  std::uint32_t sequencenumber = 0;
  std::uint32_t segmentnumber = 0;
  std::uint32_t totalsegments = 1;
  std::uint32_t blocknumber = 0;
  std::uint64_t totalsamples = 0;
  std::uint8_t datatransfermode = 0;
  std::uint8_t blockmarker = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleformat = 0;
  std::uint32_t samplecount = 0;
  double spare = std::numeric_limits<double>::quiet_NaN();  // carried along, not interpreted

  AlignedVector<std::int16_t> int16Data;
  AlignedVector<std::int32_t> int32Data;
  AlignedVector<float> floatData;
  // View mode: the samples inside the payload (valid while it is unchanged).
  const std::int16_t* int16View = nullptr;
  const std::int32_t* int32View = nullptr;
  const float* floatView = nullptr;
  // Values stored (copied or viewed) by the decoder, after truncation; the
  // bound for reading through a view.
  std::uint64_t storedValues = 0;

  double timebase = 0.0;  // seconds per device tick
};

template <>
struct PayloadTraits<CoreScopeWave> : TimestampedPayloadTraits<CoreScopeWave> {
  static CoreScopeWave placeholder(std::uint64_t t) {
    CoreScopeWave s;
    s.timestamp = t;
    return s;
  }
  // One shot per event, from the layout its value type names.
  static void appendEvent(vqData<CoreScopeWave>& node, const VQEvent& event);
};

// A shot's three timestamps follow the node's last timestamp; the chunk
// header is left alone.
template <>
void vqData<CoreScopeWave>::setLastTimestamp(std::uint64_t t);

extern template class vqData<CoreScopeWave>;

}  // namespace vantrel
