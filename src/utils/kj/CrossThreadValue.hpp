// A value that one thread publishes once and other threads await as KJ
// promises. Every operation holds the mutex for its whole duration, so a
// waiter registered concurrently with set() is either fulfilled by that set
// or handed a ready promise, never lost.
#pragma once

#include <deque>
#include <mutex>
#include <variant>

#include <kj/async.h>
#include <kj/debug.h>

namespace vantrel::kj_asio {

template <class T>
class CrossThreadValue {
 public:
  CrossThreadValue() = default;
  CrossThreadValue(const CrossThreadValue&) = delete;
  CrossThreadValue& operator=(const CrossThreadValue&) = delete;
  // Waiters still pending are rejected, oldest first, with "Awaited value
  // will not be produced.".
  ~CrossThreadValue() {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
      auto fulfiller = kj::mv(waiters_.front());
      waiters_.pop_front();
      fulfiller->reject(KJ_EXCEPTION(FAILED, "Awaited value will not be produced."));
    }
  }

  // Must be called on a thread that runs a KJ event loop.
  kj::Promise<T> getPromise() {
    std::lock_guard lock(mutex_);
    if (auto* value = std::get_if<1>(&state_)) return T(*value);
    if (auto* failure = std::get_if<2>(&state_)) return kj::cp(*failure);
    auto paf = kj::newPromiseAndCrossThreadFulfiller<T>();
    waiters_.push_back(kj::mv(paf.fulfiller));
    return kj::mv(paf.promise);
  }

  // A failure stays; otherwise the value replaces the state and wakes every waiter.
  void set(const T& value) {
    std::lock_guard lock(mutex_);
    if (state_.index() == 2) return;
    state_.template emplace<1>(value);
    while (!waiters_.empty()) {
      auto fulfiller = kj::mv(waiters_.front());
      waiters_.pop_front();
      fulfiller->fulfill(T(value));
    }
  }

  void setException(const kj::Exception& exception) {
    std::lock_guard lock(mutex_);
    state_.template emplace<2>(kj::cp(exception));
    while (!waiters_.empty()) {
      auto fulfiller = kj::mv(waiters_.front());
      waiters_.pop_front();
      fulfiller->reject(kj::cp(exception));
    }
  }

  // 0 pending, 1 value, 2 failed.
  std::size_t stateIndex() {
    std::lock_guard lock(mutex_);
    return state_.index();
  }

 private:
  std::variant<std::monostate, T, kj::Exception> state_;
  std::deque<kj::Own<kj::CrossThreadPromiseFulfiller<T>>> waiters_;
  std::mutex mutex_;
};

}  // namespace vantrel::kj_asio
