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
  // Events a loop runs in a row before it looks at its timers, its file
  // descriptors and work sent from other threads. KJ looks only when its
  // queue runs dry, which a connection that always has bytes to read never
  // lets happen: a poll sent from the caller's thread, and the time-out that
  // bounds it, then waited for as long as the stream kept the loop busy.
  static constexpr unsigned kBusyPollInterval = 128;

  // A counted reference to the calling thread's context, made (with the
  // thread's KJ event loop) when the thread has none. References are taken
  // and released only on this thread: the count is not atomic.
  static kj::Own<ThreadLocalExecutionContext> current();
  // True when the calling thread has a context now.
  static bool exists() noexcept;

  // Makes the calling thread's loop. SIGPIPE's setting stays the host's
  // where it set one; KJ's own (ignored) stays where it was the default.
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
