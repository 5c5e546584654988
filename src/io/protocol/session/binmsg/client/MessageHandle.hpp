// Ownership of one message of the connection's received-message queue while
// it is processed: taking it sets `held`, releasing it (explicitly or on
// destruction) sets `consumed`. The handle also watches the queue's life
// token, so a handle that outlives a disconnect (which empties the queue)
// touches nothing.
#pragma once

#include <memory>
#include <utility>

#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"

namespace vantrel {

class MessageHandle {
 public:
  MessageHandle() = default;
  MessageHandle(SessionRawSequence& message, std::weak_ptr<void> queueToken)
      : message_(&message), token_(std::move(queueToken)) {
    message_->setHeld();
  }
  MessageHandle(MessageHandle&& other) noexcept
      : message_(std::exchange(other.message_, nullptr)), token_(std::move(other.token_)) {}
  MessageHandle& operator=(MessageHandle&& other) noexcept {
    if (this != &other) {
      release();
      message_ = std::exchange(other.message_, nullptr);
      token_ = std::move(other.token_);
    }
    return *this;
  }
  MessageHandle(const MessageHandle&) = delete;
  MessageHandle& operator=(const MessageHandle&) = delete;
  ~MessageHandle() { release(); }

  // The message, or null when the handle is empty or its queue is gone.
  const SessionRawSequence* get() const noexcept { return valid() ? message_ : nullptr; }
  const SessionRawSequence& operator*() const noexcept { return *message_; }
  const SessionRawSequence* operator->() const noexcept { return message_; }
  bool valid() const noexcept { return message_ != nullptr && !token_.expired(); }
  explicit operator bool() const noexcept { return valid(); }

  void release() noexcept {
    if (message_ != nullptr && !token_.expired()) {
      message_->setConsumed();
      message_->clearHeld();
    }
    message_ = nullptr;
    token_.reset();
  }

 private:
  SessionRawSequence* message_ = nullptr;
  std::weak_ptr<void> token_;
};

}  // namespace vantrel
