// The in-memory form of a waveform: channel-interleaved samples with one
// marker byte each, the per-channel OR of the markers, the channel count and
// the length in samples per channel. A placeholder carries only its length,
// channels and declared markers; its entries read as silence.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

struct Signal {
  std::vector<double> samples;               // entry i * channels + c: sample i of channel c
  std::vector<std::uint8_t> markers;         // one byte per sample entry; bit 0 marker 1, bit 1 marker 2
  std::vector<std::uint8_t> channelMarkers;  // per channel: OR of every marker byte put into it
  std::uint16_t channels = 0;                // always channelMarkers.size()
  bool placeholder = false;
  std::uint64_t length = 0;  // samples per channel

  Signal() = default;
  // One channel with room for `length` entries; `length` is preset and every
  // push recomputes it.
  explicit Signal(std::uint64_t presetLength);
  // Samples without markers.
  Signal(std::vector<double> sampleValues, std::uint16_t channelCount);
  // Samples, their markers and the per-channel markers (which fix the
  // channel count). Throws std::invalid_argument when the sample and marker
  // counts differ, std::length_error for more than 65535 channels.
  Signal(std::vector<double> sampleValues, std::vector<std::uint8_t> markerBytes,
         std::vector<std::uint8_t> perChannelMarkers);

  // `count` entries in total (not per channel) of `value` with marker byte
  // `marker`; every channel marker is `marker`, also for count 0.
  static Signal filled(std::uint64_t count, std::uint8_t marker, std::uint16_t channelCount, double value);
  static Signal makePlaceholder(std::uint64_t length, std::vector<std::uint8_t> perChannelMarkers);
  static Signal withCapacity(std::uint64_t length, std::vector<std::uint8_t> perChannelMarkers);

  // Appends one entry; its marker is ORed into the channel the entry falls in.
  // Throws std::logic_error on a signal without channels.
  void push(std::uint8_t marker, double value);
  // Appends the entries of `other` (a placeholder is zero-filled in place
  // first) and ORs its channel markers into the channels both have.
  void append(Signal& other);
  // Gives a placeholder its entries: zeros up to length * channels. The flag
  // stays set. Nothing happens to other signals.
  void materialize();
  void recomputeLength();
};

}  // namespace vantrel
