// Builders of vector transfer blocks for the vector tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "support/EventBuilder.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel::test {

struct Block {
  VQVectorData header{};
  std::vector<std::uint8_t> data;
};

struct BlockParams {
  std::uint64_t timestamp = 1000;
  std::uint32_t sequence = 5;
  std::uint32_t number = 0;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint32_t elements = 0;
  std::uint8_t flags = 0;
  std::uint8_t type = VQ_VECTOR_ELEMENT_TYPE_UINT32;
  std::uint32_t info = 0;
};

inline Block makeBlock(const BlockParams& s, std::vector<std::uint8_t> data = {}) {
  Block b;
  b.header.timestamp = s.timestamp;
  b.header.sequenceNumber = s.sequence;
  b.header.blockNumber = s.number;
  b.header.totalElements = s.total;
  b.header.blockOffset = s.offset;
  b.header.blockElements = s.elements;
  b.header.flags = s.flags;
  b.header.elementType = s.type;
  b.header.extraHeaderInfo = s.info;
  if (data.empty()) {
    // Recognisable bytes: byte i of the block holds (first byte of the block in the transfer + i) mod 256.
    const std::size_t size = vectorElementSize(s.type);
    data.resize(size * s.elements);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(s.offset * size + i);
  }
  b.data = std::move(data);
  return b;
}

// Feeds a block whose event holds exactly its data.
inline bool feed(CoreVectorData& record, const Block& b) {
  return record.appendBlock(b.header, {b.data.data(), b.data.size()});
}

// One transfer of `n` uint32 elements cut into blocks of `per` elements.
inline std::vector<Block> transfer(std::uint64_t timestamp, std::uint32_t sequence, std::uint32_t n, std::uint32_t per,
                                   std::uint32_t info = 0) {
  std::vector<Block> blocks;
  for (std::uint32_t off = 0, num = 0; off < n; off += per, ++num) {
    BlockParams s;
    s.timestamp = timestamp;
    s.sequence = sequence;
    s.number = num;
    s.total = n;
    s.offset = off;
    s.elements = std::min(per, n - off);
    s.info = info;
    blocks.push_back(makeBlock(s));
  }
  return blocks;
}

// A vector event of one block: header, then its data.
inline EventBuffer blockEvent(const Block& b, std::uint32_t code = 67, const char* path = "/dev1/vec") {
  EventBuilder builder(code, path);
  builder.addBytes(&b.header, sizeof b.header);
  if (!b.data.empty()) builder.addBytes(b.data.data(), b.data.size());
  return builder.count(1).build();
}

}  // namespace vantrel::test
