// Hands receive buffers back once every message in them is consumed, and
// trims released records from the front of the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"

namespace vantrel {

template <class Session>
struct ScatterBufferReleasing {
  // `release(bufferIndex)` is called once per group of consecutive unreleased
  // records of one buffer, when all of them are consumed.
  // Records already released (their buffer may since have been reused) do
  // not join a group, so fresh records of a reused buffer are not held back
  // by stale ones still waiting in the queue.
  template <class Release>
  static void releaseBuffers(std::deque<SessionRawSequence>& queue, Release&& release) {
    if (queue.empty()) return;
    const std::size_t n = queue.size();
    std::size_t groupStart = 0;
    bool inGroup = false;
    bool releasable = true;
    for (std::size_t i = 0; i < n; ++i) {
      const SessionRawSequence& record = queue[i];
      if (inGroup && (record.isReleased() || record.bufferIndex() != queue[groupStart].bufferIndex())) {
        finishGroup(queue, groupStart, i, releasable, release);
        inGroup = false;
      }
      if (record.isReleased()) continue;
      if (!inGroup) {
        inGroup = true;
        groupStart = i;
        releasable = true;
      }
      if (!record.isConsumed()) releasable = false;
    }
    if (inGroup) finishGroup(queue, groupStart, n, releasable, release);
    while (!queue.empty() && queue.front().isReleased()) {
      queue.front().freePath();
      queue.pop_front();
    }
  }

 private:
  template <class Release>
  static void finishGroup(std::deque<SessionRawSequence>& queue, std::size_t begin, std::size_t end, bool releasable,
                          Release& release) {
    if (!releasable || begin == end) return;
    release(queue[begin].bufferIndex());
    for (std::size_t k = begin; k < end; ++k) queue[k].setReleased();
  }
};

}  // namespace vantrel
