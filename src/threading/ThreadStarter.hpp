// How a runner makes the operating-system thread of a runnable: the system's
// std::thread, unless a test installs a starter of its own that refuses some
// starts as the system does at the process's thread limit (std::system_error
// with EAGAIN). Consulted once per thread start only.
#pragma once

#include <future>
#include <string>
#include <thread>

namespace vantrel::threading {

class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Runs body on a new thread and returns it; runnerName is the name of the
  // runnable the thread is for. Throws (std::system_error) when no thread can
  // be made; body is then dropped without running.
  virtual std::thread start(const std::string& runnerName, std::packaged_task<void()> body) = 0;
};

// The system's thread start. Process-wide, stateless.
ThreadStarter& systemThreadStarter() noexcept;
// The starter of every later thread start of the process; null puts the
// system's back. The starter must outlive every start made through it.
void useThreadStarter(ThreadStarter* starter) noexcept;
ThreadStarter& currentThreadStarter() noexcept;

}  // namespace vantrel::threading
