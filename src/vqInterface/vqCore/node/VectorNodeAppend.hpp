// The append of the vector members, shared by the translation units that
// instantiate them (include after vqDataImpl.hpp, nowhere else).
#pragma once

#include <cstring>

#include "logging/Logging.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel::detail {

// Feeds the event's blocks (one 296-byte header every 296 bytes of the value
// area, each followed by its data) to the pending record; every transfer
// that ends is stored in the newest chunk and the pending record starts
// over with fresh buffers, so that a stored record never shares buffers
// that a later transfer fills.
template <class T>
void appendVectorBlocks(vqData<T>& node, T& pending, const VQEvent& event) {
  if (event.count == 0) return;
  const std::uint8_t* area = checkedEventValues(event, 1);
  for (std::uint32_t i = 0; i < event.count; ++i) {
    const std::size_t offset = std::size_t{i} * kVectorBlockHeaderSize;
    if (offset + kVectorBlockHeaderSize > kVQEventValueAreaSize) {
      LogRecord(logging::error) << "Vector transfer: event of '" << eventPathView(event) << "' claims " << event.count
                                << " blocks, more than its value area holds; blocks from " << i << " on were dropped";
      return;
    }
    VQVectorData block;
    std::memcpy(&block, area + offset, sizeof block);
    const std::span<const std::uint8_t> data(area + offset + kVectorBlockHeaderSize,
                                             kVQEventValueAreaSize - offset - kVectorBlockHeaderSize);
    if (!pending.appendBlock(block, data)) continue;
    if constexpr (requires { pending.toComplex(); }) {
      if (pending.hasValidData()) pending.toComplex();
    }
    if (node.chunks().empty()) node.growBy(1);
    auto& chunk = node.lastChunk();
    chunk.setLastTimestamp(pending.timestamp());
    chunk.samples.push_back(pending);
    pending = T{};
  }
}

}  // namespace vantrel::detail
