/*
 * Decodes the three scope event layouts into CoreScopeWave records and appends them to scope
 * nodes. appendEvent picks the decoder by value type; the two newer layouts share decodeScope,
 * which reads the header, derives the first sample's time from the timebase, bounds the sample
 * count by the payload and only then stores the samples. Samples are either copied into arrays the
 * wave owns or referenced through a view into the event, and just one of the three sample types is
 * filled per wave. The remaining methods answer questions about a decoded wave or reuse its
 * header.
 */
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

namespace {

// Unchecked read; callers compare the payload with the full header size first. Copying the bytes
// avoids any alignment demand on offset.
template <class V>
V field(std::span<const std::uint8_t> payload, std::size_t offset) noexcept {
  V value;
  std::memcpy(&value, payload.data() + offset, sizeof(V));
  return value;
}

// Stores n values of type V that start at `offset` into the owned array or
// the view; the caller has bounded n by the payload.
template <class V>
void storeSamples(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t n, bool copy,
                  AlignedVector<V>& owned, const V*& view) {
  const std::uint8_t* first = payload.data() + offset;
  // With copy false the wave only points into the payload and must not outlive the event's buffer;
  // the owned array is left untouched.
  if (copy) {
    owned.resize(n);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(owned.data(), first, n * sizeof(V));
  } else {
    // The event's value area is 16-byte aligned and the headers are
    // multiples of 8 bytes, so the samples are aligned for V.
    view = reinterpret_cast<const V*>(first);
  }
}

// The layouts 35 and 36 share their first 88 bytes.
CoreScopeWave decodeScope(std::span<const std::uint8_t> payload, bool copy, double timebase, bool extended) {
  // The extended layout is read up to byte 123, so it needs its own, larger minimum.
  const std::size_t headerSize = extended ? kScopeEventExtendedHeaderSize : kScopeEventHeaderSize;
  // The timebase has to be in place before dtTicks is called further down.
  CoreScopeWave wave(timebase);
  if (payload.size() < headerSize) {
    LogRecord(logging::error) << "Scope event of " << payload.size() << " bytes is shorter than its header of "
                              << headerSize << " bytes, data was not processed.";
    return wave;
  }
  wave.timestamp = field<std::uint64_t>(payload, 0);
  wave.triggertimestamp = field<std::uint64_t>(payload, 8);
  wave.dt = field<double>(payload, 16);
  wave.triggerenable = payload[32];
  wave.triggerinput = payload[33];
  wave.sequencenumber = field<std::uint32_t>(payload, 60);
  wave.segmentnumber = field<std::uint32_t>(payload, 64);
  wave.blocknumber = field<std::uint32_t>(payload, 68);
  wave.totalsamples = field<std::uint64_t>(payload, 72);
  wave.datatransfermode = payload[80];
  wave.blockmarker = payload[81];
  wave.flags = payload[82];
  wave.sampleformat = payload[83];
  wave.samplecount = field<std::uint32_t>(payload, 84);
  wave.totalsegments = extended ? field<std::uint32_t>(payload, 120) : 0;

  const std::int64_t ticks = wave.dtTicks();
  // The event's timestamp is taken as the end of the shot: timestamp 10000 with 100 samples of 7
  // ticks gives 9300. When dtTicks returns 0, both times are equal.
  wave.firstsampletimestamp =
      wave.timestamp - static_cast<std::uint64_t>(wave.samplecount) * static_cast<std::uint64_t>(ticks);

  wave.enabledchannels = 0;
  // The per-channel bytes are four parallel arrays, one byte per channel; scaling follows in steps
  // of 4 bytes and offset in steps of 8. Only the extended layout carries offsets, so the other
  // one gets 0.0.
  for (std::size_t c = 0; c < 4; ++c) {
    wave.channelenable[c] = payload[24 + c];
    wave.channelinput[c] = payload[28 + c];
    wave.channelbwlimit[c] = payload[36 + c];
    wave.channelmath[c] = payload[40 + c];
    wave.channelscaling[c] = field<float>(payload, 44 + 4 * c);
    wave.channeloffset[c] = extended ? field<double>(payload, 88 + 8 * c) : 0.0;
    if (wave.channelenable[c] != 0) ++wave.enabledchannels;
  }
  // Samples without any enabled channel count as one channel; otherwise the product below would be
  // 0 and all of them would be dropped.
  if (wave.enabledchannels == 0 && wave.samplecount != 0) wave.enabledchannels = 1;

  const unsigned format = wave.sampleFormat();
  std::size_t sampleSize = 2;
  if (format == 1 || format == 2) {
    sampleSize = 4;
  } else if (format == 3) {
    LogRecord(logging::error) << "Unknown sample format " << static_cast<unsigned>(wave.sampleformat)
                              << ", assuming Int16 = 0.";
  }

  // Bounded by the bytes behind this event's header at this event's own
  // sample size.
  const std::uint64_t maximum = (payload.size() - headerSize) / sampleSize;
  // Multiplied in 64 bits, since four channels of 2^30 samples already exceed 32 bits.
  std::uint64_t values = static_cast<std::uint64_t>(wave.enabledchannels) * wave.samplecount;
  // With 1000 bytes behind the header and 2-byte samples, 500 values fit, so 2 channels of 300 are
  // cut from 600 to 500. samplecount keeps the stated number; storedValues holds the cut one.
  if (values > maximum) {
    LogRecord(logging::warning) << "Bad sample count " << values
                                << " in scope event, truncating to the max event size.";
    values = maximum;
  }
  const std::size_t n = static_cast<std::size_t>(values);
  switch (format) {
    case CoreScopeWave::Int16: storeSamples(payload, headerSize, n, copy, wave.int16Data, wave.int16View); break;
    case CoreScopeWave::Int32: storeSamples(payload, headerSize, n, copy, wave.int32Data, wave.int32View); break;
    case CoreScopeWave::Float: storeSamples(payload, headerSize, n, copy, wave.floatData, wave.floatView); break;
    default:
      LogRecord(logging::error) << "Unknown sampleFormat " << static_cast<unsigned>(wave.sampleformat)
                                << ", data was not processed.";
      return wave;
  }
  // Reached only after one of the three formats has stored its samples.
  wave.storedValues = n;
  return wave;
}

}  // namespace

// The oldest layout describes a single channel and has no timestamps, so those fields keep their
// defaults. Its timebase of 0.0 makes dtTicks return 0.
CoreScopeWave CoreScopeWave::fromEventV1(std::span<const std::uint8_t> payload, bool copy) {
  CoreScopeWave wave(0.0);
  if (payload.size() < kScopeEventV1HeaderSize) {
    LogRecord(logging::error) << "Scope event (v1) of " << payload.size()
                              << " bytes is shorter than its header, data was not processed.";
    return wave;
  }
  wave.dt = field<double>(payload, 0);
  const std::uint32_t scopeChannel = field<std::uint32_t>(payload, 8);
  const std::uint32_t triggerChannel = field<std::uint32_t>(payload, 12);
  const std::uint32_t bwlimit = field<std::uint32_t>(payload, 16);
  wave.enabledchannels = 1;
  wave.channelenable[0] = 1;
  // The 32-bit header words are narrowed to their low byte; the flag below tests the full bwlimit
  // word, not the narrowed one.
  wave.channelinput[0] = static_cast<std::uint8_t>(scopeChannel);
  wave.triggerinput = static_cast<std::uint8_t>(triggerChannel);
  wave.channelbwlimit[0] = static_cast<std::uint8_t>(bwlimit);
  wave.channeloffset[0] = 0.0;
  wave.blockmarker = 1;
  wave.flags = bwlimit == 0xFFFFu ? 1 : 0;
  wave.sampleformat = Int16;

  std::uint32_t n = field<std::uint32_t>(payload, 20);
  const std::uint64_t fits = (payload.size() - kScopeEventV1HeaderSize) / sizeof(std::int16_t);
  // The smaller of the two limits wins, and it is taken in 64 bits so that narrowing cannot cut
  // off a large value.
  const std::uint32_t maximum = static_cast<std::uint32_t>(std::min<std::uint64_t>(fits, kScopeEventV1MaxSamples));
  if (n > maximum) {
    LogRecord(logging::error) << "Bad sample count " << n << " in scope event (v1), truncating to the max event size.";
    n = maximum;
  }
  storeSamples(payload, kScopeEventV1HeaderSize, n, copy, wave.int16Data, wave.int16View);
  // All three counts take the truncated number, unlike in decodeScope, where samplecount stays as
  // stated.
  wave.storedValues = n;
  wave.totalsamples = n;
  wave.samplecount = n;
  return wave;
}

CoreScopeWave CoreScopeWave::fromEvent(std::span<const std::uint8_t> payload, bool copy, double timebase) {
  return decodeScope(payload, copy, timebase, false);
}

CoreScopeWave CoreScopeWave::fromEventExtended(std::span<const std::uint8_t> payload, bool copy, double timebase) {
  return decodeScope(payload, copy, timebase, true);
}

// Gives a wave with the other's settings and no samples.
CoreScopeWave CoreScopeWave::copyHeader(const CoreScopeWave& other) {
  CoreScopeWave wave;
  wave.assignHeader(other);
  return wave;
}

// Assigning a wave to itself keeps its header but still drops its samples.
void CoreScopeWave::assignHeader(const CoreScopeWave& other) {
  // This record's arrays keep their storage for reuse; everything else is taken.
  if (this != &other) {
    // Fields are copied one by one, so a new header field must be added here too, or copyHeader
    // would leave it at its default.
    timestamp = other.timestamp;
    firstsampletimestamp = other.firstsampletimestamp;
    triggertimestamp = other.triggertimestamp;
    dt = other.dt;
    enabledchannels = other.enabledchannels;
    std::memcpy(channelenable, other.channelenable, sizeof channelenable);
    std::memcpy(channelinput, other.channelinput, sizeof channelinput);
    triggerenable = other.triggerenable;
    triggerinput = other.triggerinput;
    std::memcpy(channelbwlimit, other.channelbwlimit, sizeof channelbwlimit);
    std::memcpy(channelmath, other.channelmath, sizeof channelmath);
    std::memcpy(channelscaling, other.channelscaling, sizeof channelscaling);
    std::memcpy(channeloffset, other.channeloffset, sizeof channeloffset);
    sequencenumber = other.sequencenumber;
    segmentnumber = other.segmentnumber;
    totalsegments = other.totalsegments;
    blocknumber = other.blocknumber;
    totalsamples = other.totalsamples;
    datatransfermode = other.datatransfermode;
    blockmarker = other.blockmarker;
    flags = other.flags;
    sampleformat = other.sampleformat;
    samplecount = other.samplecount;
    spare = other.spare;
    timebase = other.timebase;
  }
  int16Data.clear();
  int32Data.clear();
  floatData.clear();
  // Views are dropped as well, as they would still point at the samples of the former event.
  int16View = nullptr;
  int32View = nullptr;
  floatView = nullptr;
  storedValues = 0;
}

// Sample spacing in whole ticks of the timebase; 0 stands for a spacing that cannot be expressed.
std::int64_t CoreScopeWave::dtTicks() const noexcept {
  // Written as a negation so that a NaN timebase is rejected along with zero and negative ones.
  if (!(timebase > 0.0)) return 0;
  // Rounded, not truncated: 3e-7 s at 1 / 210e6 s per tick is 62.99999999999999.
  const double ticks = std::nearbyint(dt / timebase);
  constexpr double kLimit = 9.2233720368547758e18;  // 2^63
  // Casting a double outside the int64 range is undefined. 2^63 is excluded and -2^63 allowed, as
  // in the integer type itself.
  if (!std::isfinite(ticks) || ticks >= kLimit || ticks < -kLimit) return 0;
  return static_cast<std::int64_t>(ticks);
}

// Returns the quotient and the remainder: 1000 samples in 3 segments give 333 and 1. A segment
// count of 0 is treated as 1, which also prevents a division by zero.
CoreScopeWave::SegmentSplit CoreScopeWave::samplesPerSegment() const noexcept {
  const std::uint64_t segments = totalsegments == 0 ? 1 : totalsegments;
  return {totalsamples / segments, totalsamples % segments};
}

// Counts the enabled channels below n, not n itself: with channels 0, 2 and 3 enabled, n = 3 gives
// 2. Any n above 4 acts like 4.
std::uint32_t CoreScopeWave::enabledChannelCount(std::uint32_t n) const noexcept {
  std::uint32_t count = 0;
  for (std::uint32_t c = 0; c < n && c < 4; ++c) {
    if (channelenable[c] != 0) ++count;
  }
  return count;
}

// Channel blocks follow each other without gaps for disabled channels. With channels 0 and 2
// enabled and 100 samples each, channel 2 starts at 1 * 100. Only the owned float array is
// consulted, not the view, and whether channel n is enabled is left to the caller.
const float* CoreScopeWave::floatChannelData(std::uint32_t n) const noexcept {
  const std::uint64_t total = totalSamples();
  const std::uint64_t before = enabledChannelCount(n);
  // Dividing instead of multiplying keeps the test free of overflow; past it, before * total
  // cannot exceed the array size.
  if (total != 0 && before > floatData.size() / total) return nullptr;
  const std::uint64_t offset = before * total;
  if (offset > floatData.size()) return nullptr;
  return floatData.data() + offset;
}

// Counts capacity, not size, because cleared arrays keep their memory. Samples behind a view
// belong to the event and are left out.
std::size_t CoreScopeWave::byteSize() const noexcept {
  return sizeof(CoreScopeWave) + int16Data.capacity() * sizeof(std::int16_t) +
         int32Data.capacity() * sizeof(std::int32_t) + floatData.capacity() * sizeof(float);
}

// Waves are decoded with copy set, so the stored samples do not depend on the event's buffer. An
// event with count 0 adds nothing, though an empty chunk still gets its reservation.
void PayloadTraits<CoreScopeWave>::appendEvent(vqData<CoreScopeWave>& node, const VQEvent& event) {
  auto& chunk = node.lastChunk();
  if (chunk.samples.empty()) chunk.samples.reserve(100);
  if (event.count == 0) return;
  const std::uint8_t* values = checkedEventValues(event, 1);
  const std::span<const std::uint8_t> payload(values, kVQEventValueAreaSize);
  switch (static_cast<VqValueType>(event.valueType)) {
    case VqValueType::ScopeWaveV1:
      // The old layout has no timestamps: the chunk's timing stays as it is.
      chunk.samples.push_back(CoreScopeWave::fromEventV1(payload, true));
      return;
    case VqValueType::ScopeWave:
      chunk.samples.push_back(CoreScopeWave::fromEvent(payload, true, node.timeBase()));
      break;
    case VqValueType::ScopeWaveEx:
      chunk.samples.push_back(CoreScopeWave::fromEventExtended(payload, true, node.timeBase()));
      break;
    default: VQ_THROW(VQException("Attempt to append non-scope event to scope data"));
  }
  // Reached only by the two layouts that carry a timestamp; the old one has returned already.
  chunk.setLastTimestamp(chunk.samples.back().timestamp);
}

// A scope shot holds three times, and all of them are set to t; an empty chunk only records t as
// its own last time. This specialisation has to precede the explicit instantiation below, which
// would otherwise generate the generic version.
template <>
void vqData<CoreScopeWave>::setLastTimestamp(std::uint64_t t) {
  Chunk& chunk = lastChunk();
  if (!chunk.samples.empty()) {
    CoreScopeWave& shot = chunk.samples.back();
    shot.timestamp = t;
    shot.firstsampletimestamp = t;
    shot.triggertimestamp = t;
  }
  chunk.time.lastTimestamp = t;
}

template class vqData<CoreScopeWave>;

}  // namespace vantrel
