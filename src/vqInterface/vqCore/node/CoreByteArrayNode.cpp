/*
 * Turns byte-array events into string samples and gives the string node its own forms of the
 * time-based operations. A string sample carries no timestamp, so building or extending a chunk by
 * time range or grid returns false and changes nothing, and splitting copies instead of cutting.
 * Decoding yields a view into the event, which the append then copies into the last chunk.
 */
#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

namespace detail {

ByteArrayPayload decodeByteArray(const VQEvent& event) {
  ByteArrayPayload payload;
  payload.timestamped = event.valueType != VqValueType::ByteArray;
  // The 4-byte length sits directly before the bytes, hence the read at header - 4: offset 8
  // behind a timestamp, offset 0 without one.
  const std::size_t header = payload.timestamped ? 12 : 4;
  if (event.value == nullptr) {
    VQ_THROW(VQException("Byte-array event of '" + stringFromEventPath(event) + "' has no value data."));
  }
  const auto* p = static_cast<const std::uint8_t*>(event.value);
  if (payload.timestamped) payload.timestamp = readField<std::uint64_t>(p, 0);
  const std::uint32_t length = readField<std::uint32_t>(p, header - 4);
  // The length comes from the wire: the bytes must end inside the value area.
  if (length > kVQEventValueAreaSize - header) {
    VQ_THROW(VQException("Byte-array event of '" + stringFromEventPath(event) + "' claims " + std::to_string(length) +
                         " bytes, more than the event's value area holds."));
  }
  // The view borrows the event's memory and must not outlive it. Its length is explicit, so zero
  // bytes inside the data are kept.
  payload.bytes = std::string_view(reinterpret_cast<const char*>(p + header), length);
  return payload;
}

}  // namespace detail

void PayloadTraits<std::string>::appendEvent(vqData<std::string>& node, const VQEvent& event) {
  auto& chunk = node.lastChunk();
  const detail::ByteArrayPayload payload = detail::decodeByteArray(event);
  chunk.samples.emplace_back(payload.bytes);
  // The sample cannot hold the time; the chunk keeps the newest one.
  if (payload.timestamped) chunk.setLastTimestamp(payload.timestamp);
  node.setLastValue(chunk.samples.back());
}

template <>
bool vqData<std::string>::makeDataChunk(const VqNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {
  return false;
}

template <>
bool vqData<std::string>::makeDataChunkResampled(const VqNode*, GridBuffers&, std::uint64_t, std::uint64_t,
                                                 std::uint64_t, std::size_t, int, bool, bool, std::size_t, std::size_t,
                                                 int) {
  return false;
}

template <>
bool vqData<std::string>::appendToDataChunk(const VqNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {
  return false;
}

template <>
void vqData<std::string>::split(std::vector<Ptr>& out, const std::vector<SplitPoint>& points,
                                const std::string&) const {
  if (points.empty()) return;
  if (chunks_.empty()) VQ_THROW(VQAPIException("No chunk available to split."));
  // Nothing can be cut by time: one whole copy per pair of split points.
  for (std::size_t i = 0; i < (points.size() + 1) / 2; ++i) {
    auto node = std::make_shared<vqData>(isTimestamped());
    // Each part owns a new Chunk copied from the front one; later chunks are not carried over.
    node->chunks_.push_back(std::make_shared<Chunk>(*chunks_.front()));
    node->lastValue_ = lastValue_;
    out.push_back(std::move(node));
  }
}

template <>
void vqData<std::string>::setLastTimestamp(std::uint64_t t) {
  lastChunk().time.lastTimestamp = t;
}

template class vqData<std::string>;

}  // namespace vantrel
