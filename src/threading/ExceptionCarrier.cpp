#include "threading/ExceptionCarrier.hpp"

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"

namespace vantrel::threading {

namespace {
// Carriers take the failures of module threads.
constexpr const char* kFailureNotKept = "A failure of a module thread could not be kept because memory ran out.";
}  // namespace

ExceptionCarrier::ExceptionCarrier(std::uint64_t capacity)
    : capacity_(capacity),
      unstoredReport_(std::make_exception_ptr(VQException(kFailureNotKept, result_code::kAllocationFailed))) {}

ExceptionCarrier::~ExceptionCarrier() = default;

void ExceptionCarrier::handle(std::exception_ptr exception) {
  std::lock_guard<std::mutex> lock(lock_);
  if (closed_ || queue_.size() + unstored_ >= capacity_) return;
  try {
    queue_.push_back(std::move(exception));
  } catch (...) {
    // The queue needed memory for a new block: the failure is not lost.
    ++unstored_;
  }
}

void ExceptionCarrier::close() {
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = true;
}

void ExceptionCarrier::clear() {
  std::deque<std::exception_ptr> dropped;
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = false;
  unstored_ = 0;
  dropped.swap(queue_);
}

std::exception_ptr ExceptionCarrier::pop() {
  std::lock_guard<std::mutex> lock(lock_);
  if (queue_.empty()) {
    if (unstored_ == 0) return nullptr;
    --unstored_;
    return unstoredReport_;
  }
  std::exception_ptr oldest = std::move(queue_.front());
  queue_.pop_front();
  return oldest;
}

void ExceptionCarrier::rethrowIfAny() {
  if (std::exception_ptr oldest = pop()) std::rethrow_exception(oldest);
}

}  // namespace vantrel::threading
