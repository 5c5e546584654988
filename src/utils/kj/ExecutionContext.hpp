// The KJ event loop and asynchronous I/O of one thread, created on first
// demand and shared by reference counting among everything on that thread.
#pragma once

#include <kj/async-io.h>
#include <kj/refcount.h>
#include <kj/timer.h>

#include "utils/kj/DestructorCatcher.hpp"

namespace vantrel::kj_asio {

// Network and timer of one KJ context; used only on the thread that runs it.
class IoProvider {
 public:
  virtual ~IoProvider() = default;
  virtual kj::Network& network() = 0;
  virtual kj::Timer& timer() = 0;
};

class ThreadLocalExecutionContext : public kj::Refcounted, public IoProvider {
 public:
  // A counted reference to the calling thread's context, made (with the
  // thread's KJ event loop) when the thread has none. References are taken
  // and released only on this thread: the count is not atomic.
  static kj::Own<ThreadLocalExecutionContext> current();
  // True when the calling thread has a context now.
  static bool exists() noexcept;

  ThreadLocalExecutionContext();
  ~ThreadLocalExecutionContext() noexcept override;

  kj::Network& network() override;
  kj::Timer& timer() override;
  kj::WaitScope& waitScope();
  kj::AsyncIoProvider& provider();
  kj::LowLevelAsyncIoProvider& lowLevelProvider();

 private:
  DestructorCatcher<kj::AsyncIoContext> io_;
};

}  // namespace vantrel::kj_asio
