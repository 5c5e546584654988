#include "vqInterface/vqCore/node/CoreTreeChange.hpp"

#include <cstring>

#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

namespace {

constexpr std::uint32_t kPlainCode = 16;
constexpr std::size_t kPlainStride = 36;
constexpr std::size_t kTimestampedStride = 48;

std::size_t strideOf(const VQEvent& event) { return event.valueType == kPlainCode ? kPlainStride : kTimestampedStride; }

// The name ends at its first NUL; a field without one is taken whole
// (32 characters) and never read beyond.
std::string nameField(const std::uint8_t* p) {
  const char* text = reinterpret_cast<const char*>(p);
  return std::string(text, ::strnlen(text, kTreeChangeNameSize));
}

CoreTreeChange decodeEntry(const std::uint8_t* p, bool plain) {
  if (plain) return CoreTreeChange(0, detail::readField<std::uint32_t>(p, 0), nameField(p + 4));
  return CoreTreeChange(detail::readField<std::uint64_t>(p, 0), detail::readField<std::uint32_t>(p, 8),
                        nameField(p + 12));
}

}  // namespace

CoreTreeChange CoreTreeChange::fromEvent(const VQEvent& event, std::size_t index) {
  return decodeEntry(detail::eventElement(event, strideOf(event), index), event.valueType == kPlainCode);
}

void PayloadTraits<CoreTreeChange>::appendEvent(vqData<CoreTreeChange>& node, const VQEvent& event) {
  const bool plain = event.valueType == kPlainCode;
  if (!plain && event.count == 0) return;
  auto& chunk = node.lastChunk();
  // Every entry lies inside the value area before anything is appended.
  const std::uint8_t* entries = checkedEventValues(event, strideOf(event));
  const std::size_t stride = strideOf(event);
  chunk.samples.reserve(chunk.samples.size() + event.count);
  for (std::size_t i = 0; i < event.count; ++i) chunk.samples.push_back(decodeEntry(entries + i * stride, plain));
  if (plain) {
    // Plain reports carry no time: each event moves the chunk on by one tick.
    ++chunk.time.lastTimestamp;
    if (event.count == 0) return;
  } else {
    chunk.setLastTimestamp(chunk.samples.back().timestamp);
  }
  node.setLastValue(chunk.samples.back());
}

template class vqData<CoreTreeChange>;

}  // namespace vantrel
