// A place outside the receive buffers into which the receive pool reads the
// rest of a large block directly, so that its bytes are copied once, by the
// kernel, to where the caller wants them (the value area of an event record).
#pragma once

#include <cstdint>
#include <functional>

#include "io/protocol/session/binmsg/server/MessageHeader.hpp"

namespace vantrel {

struct BlockLanding {
  struct Place {
    // Where the whole block goes (room for all its bytes, valid until the
    // landing is withdrawn); null leaves the block to the receive buffers.
    char* at = nullptr;
    // Bytes at the start of the block that describe the rest (read ahead
    // with the next message's header, so that its rest can land too).
    std::uint64_t headBytes = 0;
  };
  // Asked for a block of `size` bytes that has not fully arrived, whose first
  // `available` bytes are at `block` (valid only during the call).
  std::function<Place(const MessageHeader& header, const char* block, std::uint64_t available, std::uint64_t size)>
      accept;
};

// Buffer index of the record of a block completed in a landing place; it
// lies below the temporary block ids and is never a receive buffer's index.
inline constexpr std::uint16_t kLandedBlockId = 0x7FFF;

}  // namespace vantrel
