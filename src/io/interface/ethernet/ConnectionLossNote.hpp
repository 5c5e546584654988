// The first failure of a transfer that said the connection to the data
// server is gone (the peer closed or reset it, or the socket failed), kept
// for whoever asks later: a caller whose own handling of that failure went
// on (a module command that caught it) can still tell that the connection
// will not serve again. Any thread; noting and taking allocate nothing.
#pragma once

#include <exception>
#include <mutex>

#include "io/interface/ethernet/IoExceptions.hpp"

namespace vantrel {

class ConnectionLossNote {
 public:
  // Whether the failure says that the connection is gone.
  static bool meansLoss(const VQException& failure) noexcept {
    return dynamic_cast<const VQIOConnectionResetException*>(&failure) != nullptr ||
           dynamic_cast<const VQIOConnectionLostException*>(&failure) != nullptr;
  }
  // Keeps `failure` (one that meansLoss) when it is the first.
  void note(const std::exception_ptr& failure) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!first_) first_ = failure;
  }
  // The failure kept, or empty.
  std::exception_ptr first() const noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    return first_;
  }
  // A new connection: nothing is kept.
  void clear() noexcept {
    std::exception_ptr dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    dropped.swap(first_);
  }

 private:
  mutable std::mutex mutex_;
  std::exception_ptr first_;  // under mutex_
};

}  // namespace vantrel
