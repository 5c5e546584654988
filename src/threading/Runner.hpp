// The owner of one operating-system thread that drives a Runnable: setup,
// the run loop and teardown. Used only by Runnable.
#pragma once

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace vantrel::threading {

class Runnable;
class ExceptionHandler;

namespace detail {

// Now plus the time-out, kept finite for time-outs far beyond any real one.
std::chrono::steady_clock::time_point deadlineAfterMs(std::uint64_t timeoutMs);

class Runner {
 public:
  Runner(std::weak_ptr<Runnable> runnable, std::string name, std::uint64_t joinTimeoutMs, ExceptionHandler& handler);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a new thread unless the previous one is still running. A thread
  // the system refuses raises its error (as ThreadStartRefused, naming this
  // runner) and leaves the runner finishing,
  // without a thread, ready for the next start.
  void start();
  // Waits (bounded by the join time-out and the open StopDeadlineScope) for
  // the thread; never waits for itself.
  void join();
  // Waits for the thread until the deadline; never waits for itself. True
  // when the thread has ended (and was joined), false when the deadline
  // passed first. Holds no lock while it waits.
  bool joinUntil(std::chrono::steady_clock::time_point deadline);
  void finish() noexcept { finish_.store(true); }
  void finishAndJoin();
  // Asks the loop to finish and gives what completes when the thread body
  // has returned, and the runnable (to wake it); for the end of the
  // process, which waits on them without holding the runner.
  std::shared_future<void> finishForExit(std::weak_ptr<Runnable>& runnable);

  bool hasThrown() const noexcept { return threw_.load(); }
  bool isFinishing() const noexcept { return finish_.load(); }
  bool isThreadActive() const;
  bool isCurrentThread() const noexcept;
  std::string describe() const;
  const std::string& name() const noexcept { return name_; }

 private:
  void waitLoopReturn(const std::shared_future<void>& completion);
  void threadBody();

  std::weak_ptr<Runnable> runnable_;
  std::string name_;
  std::uint64_t joinTimeoutMs_;
  ExceptionHandler& handler_;
  std::thread thread_;
  std::mutex joinLock_;
  std::atomic<pthread_t> threadId_{0};
  std::shared_future<void> completion_;
  mutable std::shared_mutex startLock_;
  std::atomic<bool> threw_{false};
  std::atomic<bool> finish_{false};
};

}  // namespace detail
}  // namespace vantrel::threading
