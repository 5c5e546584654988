// A thread that the system runs late: while an instance is alive, the thread
// of the first start of one runner is made at once but waits before its body
// until released (as on a loaded machine, where a thread may run long after
// its start was asked for); every other start goes to the system as usual.
// It installs itself as the process's thread starter and puts the system's
// back when it goes (releasing the held thread first).
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "threading/ThreadStarter.hpp"

namespace vantrel::testing {

class HeldThreadStart final : public threading::ThreadStarter {
 public:
  // runnerName: the runnable whose first thread start is held (its whole name).
  explicit HeldThreadStart(std::string runnerName) : runnerName_(std::move(runnerName)) {
    threading::useThreadStarter(this);
  }
  ~HeldThreadStart() override {
    release();
    threading::useThreadStarter(nullptr);
  }
  HeldThreadStart(const HeldThreadStart&) = delete;
  HeldThreadStart& operator=(const HeldThreadStart&) = delete;

  std::thread start(const std::string& runnerName, std::packaged_task<void()> body) override {
    if (runnerName != runnerName_ || held_.exchange(true)) {
      return threading::systemThreadStarter().start(runnerName, std::move(body));
    }
    // The thread may outlive this starter: it keeps the state. Its wait and
    // its end take no memory (the allocations of its thread may fail then).
    std::packaged_task<void()> heldBody([state = state_, body = std::move(body)]() mutable {
      while (!state->released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      body();
      state->ended.store(true);
    });
    return threading::systemThreadStarter().start(runnerName, std::move(heldBody));
  }
  // Whether the runner's first start was asked for (and is held).
  bool holds() const noexcept { return held_.load(); }
  // The held thread goes on with its body.
  void release() noexcept { state_->released.store(true); }
  // Whether the held thread's body has returned.
  bool ended() const noexcept { return state_->ended.load(); }

 private:
  struct State {
    std::atomic<bool> released{false};
    std::atomic<bool> ended{false};
  };
  const std::string runnerName_;
  std::atomic<bool> held_{false};
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vantrel::testing
