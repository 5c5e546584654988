/*
 * Builds and grows interleaved signals while keeping samples, markers, channel markers and length
 * in step. Operations that store entries derive the length from the sample count through
 * recomputeLength, whereas placeholders and preallocated signals have it set directly. A
 * placeholder gets its entries only in materialize, which append calls on its source before
 * copying.
 */
#include "vqAWG/vqAWGCompilerLib/waveform/Signal.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vantrel {

namespace {

// Checked before the narrowing cast, which would turn 65536 channels into 0.
std::uint16_t channelCountOf(const std::vector<std::uint8_t>& perChannelMarkers) {
  if (perChannelMarkers.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw std::length_error("signal has more than 65535 channels");
  }
  return static_cast<std::uint16_t>(perChannelMarkers.size());
}

// Dividing the limit tests for overflow without multiplying first; zero channels skip the division
// and give 0 entries.
std::size_t entryCount(std::uint64_t length, std::uint16_t channels) {
  if (channels != 0 && length > std::numeric_limits<std::size_t>::max() / channels) {
    throw std::length_error("signal length overflows its entry count");
  }
  return static_cast<std::size_t>(length * channels);
}

}  // namespace

Signal::Signal(std::uint64_t presetLength) : channelMarkers{0}, channels(1), length(presetLength) {
  samples.reserve(entryCount(presetLength, 1));
  markers.reserve(entryCount(presetLength, 1));
}

Signal::Signal(std::vector<double> sampleValues, std::uint16_t channelCount)
    : samples(std::move(sampleValues)), channelMarkers(channelCount, 0), channels(channelCount) {
  markers.assign(samples.size(), 0);
  recomputeLength();
}

// The channel count is read from the member, not the moved-from parameter; this relies on
// channelMarkers being declared before channels.
Signal::Signal(std::vector<double> sampleValues, std::vector<std::uint8_t> markerBytes,
               std::vector<std::uint8_t> perChannelMarkers)
    : samples(std::move(sampleValues)),
      markers(std::move(markerBytes)),
      channelMarkers(std::move(perChannelMarkers)),
      channels(channelCountOf(channelMarkers)) {
  if (samples.size() != markers.size()) {
    throw std::invalid_argument("signal needs one marker byte per sample");
  }
  recomputeLength();
}

Signal Signal::filled(std::uint64_t count, std::uint8_t marker, std::uint16_t channelCount, double value) {
  Signal s;
  // The count is already a total, so it is not multiplied by the channels: 6 entries on 2 channels
  // give length 3.
  s.samples.assign(entryCount(count, 1), value);
  s.markers.assign(s.samples.size(), marker);
  s.channelMarkers.assign(channelCount, marker);
  s.channels = channelCount;
  s.recomputeLength();
  return s;
}

Signal Signal::makePlaceholder(std::uint64_t length, std::vector<std::uint8_t> perChannelMarkers) {
  Signal s;
  s.channels = channelCountOf(perChannelMarkers);
  s.channelMarkers = std::move(perChannelMarkers);
  s.placeholder = true;
  // Set directly, because recomputeLength would give 0 while there are no entries.
  s.length = length;
  return s;
}

Signal Signal::withCapacity(std::uint64_t length, std::vector<std::uint8_t> perChannelMarkers) {
  Signal s;
  s.channels = channelCountOf(perChannelMarkers);
  s.channelMarkers = std::move(perChannelMarkers);
  s.samples.reserve(entryCount(length, s.channels));
  s.markers.reserve(entryCount(length, s.channels));
  s.length = length;
  return s;
}

void Signal::push(std::uint8_t marker, double value) {
  if (channels == 0) throw std::logic_error("cannot push a sample into a signal without channels");
  samples.push_back(value);
  markers.push_back(marker);
  // The new entry's position picks its channel: with 2 channels the third entry, position 2, falls
  // in channel 0.
  channelMarkers[(samples.size() - 1) % channels] |= marker;
  recomputeLength();
}

void Signal::append(Signal& other) {
  // An empty source leaves the channel markers untouched too.
  if (other.length == 0) return;
  other.materialize();
  samples.insert(samples.end(), other.samples.begin(), other.samples.end());
  markers.insert(markers.end(), other.markers.begin(), other.markers.end());
  const std::size_t shared = std::min<std::size_t>(channels, other.channelMarkers.size());
  for (std::size_t c = 0; c < shared; ++c) channelMarkers[c] |= other.channelMarkers[c];
  recomputeLength();
}

void Signal::materialize() {
  if (!placeholder) return;
  // Only missing entries are added, so a repeated call changes nothing.
  const std::size_t wanted = entryCount(length, channels);
  if (samples.size() < wanted) samples.resize(wanted, 0.0);
  if (markers.size() < wanted) markers.resize(wanted, 0);
}

// Integer division counts complete frames only: 5 entries on 2 channels give length 2. Zero
// channels must not reach the division.
void Signal::recomputeLength() { length = channels == 0 ? 0 : samples.size() / channels; }

}  // namespace vantrel
