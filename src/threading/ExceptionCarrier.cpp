#include "threading/ExceptionCarrier.hpp"

namespace vantrel::threading {

ExceptionCarrier::ExceptionCarrier(std::uint64_t capacity) : capacity_(capacity) {}

ExceptionCarrier::~ExceptionCarrier() = default;

void ExceptionCarrier::handle(std::exception_ptr exception) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!closed_ && queue_.size() < capacity_) queue_.push_back(std::move(exception));
}

void ExceptionCarrier::close() {
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = true;
}

void ExceptionCarrier::clear() {
  std::deque<std::exception_ptr> dropped;
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = false;
  dropped.swap(queue_);
}

std::exception_ptr ExceptionCarrier::pop() {
  std::lock_guard<std::mutex> lock(lock_);
  if (queue_.empty()) return nullptr;
  std::exception_ptr oldest = std::move(queue_.front());
  queue_.pop_front();
  return oldest;
}

void ExceptionCarrier::rethrowIfAny() {
  if (std::exception_ptr oldest = pop()) std::rethrow_exception(oldest);
}

}  // namespace vantrel::threading
