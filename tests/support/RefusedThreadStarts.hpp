// Thread starts refused as the system refuses them at the process's thread
// limit (std::system_error with EAGAIN), for the runners of one name, while
// an instance is alive: it installs itself as the process's thread starter
// and puts the system's back when it goes.
#pragma once

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "threading/ThreadStarter.hpp"

namespace vantrel::testing {

class RefusedThreadStarts final : public threading::ThreadStarter {
 public:
  // runnerName: the runnable whose thread starts are refused (its whole name).
  explicit RefusedThreadStarts(std::string runnerName) : runnerName_(std::move(runnerName)) {
    threading::useThreadStarter(this);
  }
  ~RefusedThreadStarts() override { threading::useThreadStarter(nullptr); }
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

  std::thread start(const std::string& runnerName, std::packaged_task<void()> body) override {
    if (refusing_.load() && runnerName == runnerName_) {
      refused_.fetch_add(1);
      throw std::system_error(EAGAIN, std::generic_category());
    }
    return threading::systemThreadStarter().start(runnerName, std::move(body));
  }
  // Threads start again (the refusals are counted still).
  void allow() noexcept { refusing_.store(false); }
  int refused() const noexcept { return refused_.load(); }

 private:
  const std::string runnerName_;
  std::atomic<bool> refusing_{true};
  std::atomic<int> refused_{0};
};

}  // namespace vantrel::testing
