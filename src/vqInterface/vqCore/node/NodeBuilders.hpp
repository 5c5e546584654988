// Building node content outside the event path: a node holding exactly one
// sample (module parameters publish their value this way), and appending a
// vector of already decoded samples (the session's converters do this for
// demodulator samples and vector records). Include the payload's own header
// before this one.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "logging/Logging.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

// One chunk (zero timing record, all-zero header) holding the sample. The
// node's last value stays the payload's default: the sample is content, not
// a received value.
template <class T>
std::shared_ptr<vqData<T>> makeOneSampleNode(bool timestamped, T sample) {
  auto node = std::make_shared<vqData<T>>(timestamped);
  auto chunk = std::make_shared<vqDataChunk<T>>();
  chunk->samples.push_back(std::move(sample));
  node->chunks().push_back(std::move(chunk));
  return node;
}

namespace detail {

template <class T, class Samples>
void appendSampleVector(vqData<T>& node, Samples&& samples) {
  if (samples.empty()) {
    LogRecord(logging::error) << "Received empty data for path " << node.path();
    return;
  }
  auto& chunk = node.lastChunk();  // the last-chunk error without chunks
  const std::uint64_t last = PayloadTraits<T>::timestamp(samples.back());
  node.setLastValue(samples.back());
  if constexpr (std::is_rvalue_reference_v<Samples&&>) {
    chunk.samples.insert(chunk.samples.end(), std::make_move_iterator(samples.begin()),
                         std::make_move_iterator(samples.end()));
  } else {
    chunk.samples.insert(chunk.samples.end(), samples.begin(), samples.end());
  }
  chunk.time.lastTimestamp = last;
}

}  // namespace detail

// Appends all samples, in order, to the newest chunk; the chunk's timestamp
// and the node's last value follow the last sample. No origin check and no
// loss detection: the caller overwrites the chunk's timing record afterwards.
// An empty vector is logged and changes nothing.
template <class T>
void appendSamples(vqData<T>& node, const std::vector<T>& samples) {
  detail::appendSampleVector(node, samples);
}
template <class T>
void appendSamples(vqData<T>& node, std::vector<T>&& samples) {
  detail::appendSampleVector(node, std::move(samples));
}

}  // namespace vantrel
