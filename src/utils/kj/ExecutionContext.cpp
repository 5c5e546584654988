#include "utils/kj/ExecutionContext.hpp"

#include "logging/Logging.hpp"

namespace vantrel::kj_asio {

namespace {
thread_local ThreadLocalExecutionContext* tCurrentContext = nullptr;
}

namespace detail {
void logCaughtInDestructor(const std::exception& exception) noexcept {
  try {
    LogRecord(logging::debug) << "Caught unexpected exception in DestructorCatcher: " << exception.what();
  } catch (...) {}
}
}  // namespace detail

kj::Own<ThreadLocalExecutionContext> ThreadLocalExecutionContext::current() {
  if (tCurrentContext != nullptr) {
    LogRecord(logging::trace) << "This thread already has a KJ context. Returning.";
    return kj::addRef(*tCurrentContext);
  }
  LogRecord(logging::trace) << "No KJ context in this thread. One will be created";
  auto context = kj::refcounted<ThreadLocalExecutionContext>();
  tCurrentContext = context.get();
  return context;
}

bool ThreadLocalExecutionContext::exists() noexcept { return tCurrentContext != nullptr; }

ThreadLocalExecutionContext::ThreadLocalExecutionContext() : io_(kj::setupAsyncIo()) {
  io_->waitScope.setBusyPollInterval(kBusyPollInterval);
}

ThreadLocalExecutionContext::~ThreadLocalExecutionContext() noexcept {
  if (tCurrentContext == this) tCurrentContext = nullptr;
  io_.release();
}

kj::Network& ThreadLocalExecutionContext::network() { return io_->provider->getNetwork(); }
kj::Timer& ThreadLocalExecutionContext::timer() { return io_->provider->getTimer(); }
kj::WaitScope& ThreadLocalExecutionContext::waitScope() { return io_->waitScope; }
kj::AsyncIoProvider& ThreadLocalExecutionContext::provider() { return *io_->provider; }
kj::LowLevelAsyncIoProvider& ThreadLocalExecutionContext::lowLevelProvider() { return *io_->lowLevelProvider; }

}  // namespace vantrel::kj_asio
