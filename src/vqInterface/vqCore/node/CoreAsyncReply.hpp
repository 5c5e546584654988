// Replies to asynchronous commands (code 50) and their node, instantiated
// once in CoreAsyncReply.cpp.
#pragma once

#include <cstdint>
#include <limits>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

struct CoreAsyncReply {
  // Element `index` of a code-50 event: 24-byte entries {u64 timestamp; u64
  // sampletimestamp; u16 command; u16 resultcode; u32 tag}. The result code
  // is widened without sign.
  static CoreAsyncReply fromEvent(const VQEvent& event, std::size_t index);
  double selectSignal(std::uint64_t) const noexcept { return std::numeric_limits<double>::quiet_NaN(); }
  double signalValue(std::uint64_t index) const noexcept { return selectSignal(index); }

  std::uint64_t timestamp = 0;
  std::uint64_t sampletimestamp = 0;
  std::uint16_t command = 0;
  std::uint32_t resultcode = 0;  // 0 success, else the server's code (0..65535)
  std::uint32_t tag = 0;
};

inline constexpr std::size_t kAsyncReplyElementSize = 24;

template <>
struct PayloadTraits<CoreAsyncReply> : TimestampedPayloadTraits<CoreAsyncReply> {
  static constexpr bool kHoldWhileAveraging = true;
  // Plain append of every reply; no gap detection, hold rule on grids.
  static void appendEvent(vqData<CoreAsyncReply>& node, const VQEvent& event);
};

extern template class vqData<CoreAsyncReply>;

}  // namespace vantrel
