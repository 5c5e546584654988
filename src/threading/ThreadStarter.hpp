// How a runner makes the operating-system thread of a runnable: the system's
// std::thread, unless a test installs a starter of its own that refuses some
// starts as the system does at the process's thread limit (std::system_error
// with EAGAIN). Consulted once per thread start only.
#pragma once

#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vantrel::threading {

class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Runs body on a new thread and returns it; runnerName is the name of the
  // runnable the thread is for. Throws (std::system_error) when no thread can
  // be made; body is then dropped without running.
  virtual std::thread start(const std::string& runnerName, std::packaged_task<void()> body) = 0;
};

// A thread start that the system refused, as a runner raises it: the
// system's error (what() is its text, unchanged) and the runnable whose
// thread it was, so that a caller can say whose start failed.
class ThreadStartRefused : public std::system_error {
 public:
  ThreadStartRefused(std::string runner, std::error_code code) : std::system_error(code), runner_(std::move(runner)) {}
  // The name of the runnable whose thread was refused.
  const std::string& runner() const noexcept { return runner_; }

 private:
  std::string runner_;
};

// The system's thread start. Process-wide, stateless.
ThreadStarter& systemThreadStarter() noexcept;
// The starter of every later thread start of the process; null puts the
// system's back. The starter must outlive every start made through it.
void useThreadStarter(ThreadStarter* starter) noexcept;
ThreadStarter& currentThreadStarter() noexcept;

}  // namespace vantrel::threading
