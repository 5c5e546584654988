// A position in the connection's queue of received messages that survives
// removals at the queue front (records carry consecutive arrival numbers).
#pragma once

#include <cstdint>
#include <deque>

#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"

namespace vantrel {

class MessageCursor {
 public:
  void sync(const std::deque<SessionRawSequence>& queue) noexcept {
    if (queue.empty()) {
      offset_ = 0;
      return;
    }
    const std::uint64_t front = queue.front().arrival();
    if (initialised_) {
      const std::uint64_t removed = front - lastFront_;
      offset_ = removed > offset_ ? 0 : offset_ - removed;
    } else {
      initialised_ = true;
    }
    lastFront_ = front;
  }
  std::uint64_t position() const noexcept { return offset_; }
  bool before(std::uint64_t n) const noexcept { return offset_ < n; }
  void advance() noexcept { ++offset_; }
  void back() noexcept { --offset_; }

 private:
  bool initialised_ = false;
  std::uint64_t lastFront_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace vantrel
