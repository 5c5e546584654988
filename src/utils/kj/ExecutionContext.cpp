#include "utils/kj/ExecutionContext.hpp"

#include <signal.h>

#include <mutex>

#include "logging/Logging.hpp"

namespace vantrel::kj_asio {

namespace {
thread_local ThreadLocalExecutionContext* tCurrentContext = nullptr;

// Loops made on several threads at once must not take each other's SIGPIPE
// setting for the host's.
constinit std::mutex gSigpipeSettingLock;

bool ignoresSignal(const struct sigaction& action) noexcept {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

bool leftAtDefault(const struct sigaction& action) noexcept {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// KJ's event port sets SIGPIPE to be ignored, for the whole process, each
// time a loop is made. SIGPIPE's setting is the host's: a handler of its own
// (or its own choice to ignore the signal) is put back at once, unless the
// host changed the setting meanwhile; where the host left the default, the
// signal stays ignored, so that a write to a closed socket does not end the
// process. The library's own loop threads never raise it (KjIoContextThread).
kj::AsyncIoContext setupAsyncIoKeepingHostSigpipe() {
  std::lock_guard<std::mutex> lock(gSigpipeSettingLock);
  struct sigaction host {};
  const bool known = ::sigaction(SIGPIPE, nullptr, &host) == 0;
  kj::AsyncIoContext io = kj::setupAsyncIo();
  struct sigaction now {};
  if (known && !leftAtDefault(host) && ::sigaction(SIGPIPE, nullptr, &now) == 0 && ignoresSignal(now)) {
    ::sigaction(SIGPIPE, &host, nullptr);
  }
  return io;
}
}  // namespace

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

ThreadLocalExecutionContext::ThreadLocalExecutionContext() : io_(setupAsyncIoKeepingHostSigpipe()) {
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
