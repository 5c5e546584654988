// Holds a module's thread at the moment it publishes a parameter value, so
// that a test reads the module, as a polling caller would, right after the
// flag it polls has changed and before the module thread writes anything
// else. What the test then reads is what such a caller can see: a result
// that is written after the flag shows its old value here, however fast or
// slow the machine.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "modules/common/params/ModuleParam.hpp"
#include "support/Eventually.hpp"

namespace vantrel::testing {

class ParamWriteGate {
 public:
  // Holds the first writer of `param` for which `when` (run on the writer's
  // thread right after its write) holds, until open(); later writes pass.
  ParamWriteGate(std::shared_ptr<ModuleParam> param, std::function<bool()> when)
      : param_(std::move(param)), state_(std::make_shared<State>()) {
    state_->when = std::move(when);
    param_->setWriteHook([state = state_] { state->pass(); });
  }
  ~ParamWriteGate() {
    open();
    param_->setWriteHook({});
  }
  ParamWriteGate(const ParamWriteGate&) = delete;
  ParamWriteGate& operator=(const ParamWriteGate&) = delete;

  // Waits until a writer is held (bounded by kEventBound); false when none came.
  bool waitUntilHeld() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kEventBound, [&] { return state_->held; });
  }
  // Lets the held writer (and every later one) go on.
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  // Shared with the hook: a writer that took the hook before the gate went
  // away still finds it alive.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<bool()> when;
    bool held = false;
    bool open = false;

    void pass() {
      std::unique_lock lock(mutex);
      if (held || open || !when()) return;
      held = true;
      changed.notify_all();
      // Bounded: a test that failed before opening must not hold the module
      // thread for ever.
      changed.wait_for(lock, kEventBound, [&] { return open; });
    }
  };

  std::shared_ptr<ModuleParam> param_;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::testing
