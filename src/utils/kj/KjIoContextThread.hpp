// A thread that owns a KJ event loop with asynchronous I/O for as long as it
// runs. Other threads never touch the loop directly: the thread publishes a
// ContextInterface (its executor and its I/O provider) through which work is
// sent to it.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <kj/async.h>

#include "threading/ExceptionHandler.hpp"
#include "threading/Runnable.hpp"
#include "utils/kj/CrossThreadValue.hpp"
#include "utils/kj/ExecutionContext.hpp"
#include "utils/ts/ExceptionOr.hpp"

namespace vantrel::threading {

// Shared owner of a runnable: the last reference stops it (any exception of
// the stop, a join time-out included, is swallowed) and releases it.
template <class T>
class RunnableOwner {
 public:
  explicit RunnableOwner(std::shared_ptr<T> runnable) : runnable_(std::move(runnable)) {}
  RunnableOwner(const RunnableOwner&) = delete;
  RunnableOwner& operator=(const RunnableOwner&) = delete;
  ~RunnableOwner() {
    if (!runnable_) return;
    try {
      runnable_->stop();
    } catch (...) {}
  }
  T& get() const { return *runnable_; }
  T* operator->() const { return runnable_.get(); }

 private:
  std::shared_ptr<T> runnable_;
};

}  // namespace vantrel::threading

namespace vantrel::kj_asio {

// Owning holder of one object of any movable type; empty by default.
class AnyMovable {
 public:
  AnyMovable() = default;
  template <class T>
  explicit AnyMovable(T value) : held_(std::make_shared<T>(std::move(value))) {}
  bool empty() const noexcept { return !held_; }

 private:
  std::shared_ptr<void> held_;
};

// Logs the exception at fatal severity and terminates the process.
class KjTerminatingExceptionHandler : public threading::ExceptionHandler {
 public:
  void handle(std::exception_ptr exception) override;
};
threading::ExceptionHandler& terminatingExceptionHandler();

// Logs the exception at fatal severity and lets the thread end. The
// connection loop uses this one: a failure on a connection thread fails the
// connections that live on it, never the host process.
class KjLoggingExceptionHandler : public threading::ExceptionHandler {
 public:
  void handle(std::exception_ptr exception) override;
};
threading::ExceptionHandler& loggingExceptionHandler();

class KjIoContextThread : public threading::Runnable, public IoProvider {
 public:
  // g++ 12 falsely reports -Wmaybe-uninitialized (GCC bug 80635 kind) on the
  // kj::Own inside a kj::Maybe<ContextInterface> that XThreadFulfiller
  // destroys; the implicit destructor, located at this head, is our only place
  // in that inlining chain, so only the head is exempted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  struct ContextInterface {
#pragma GCC diagnostic pop
    ContextInterface(kj::Own<const kj::Executor> executor, IoProvider* ioProvider)
        : executor(kj::mv(executor)), ioProvider(ioProvider) {}
    ContextInterface(const ContextInterface& other)
        : executor(other.executor->addRef()), ioProvider(other.ioProvider) {}
    ContextInterface(ContextInterface&&) = default;
    ContextInterface& operator=(ContextInterface&&) = default;
    kj::Own<const kj::Executor> executor;
    IoProvider* ioProvider;  // valid while the loop thread is inside run()
  };

  class ExecutionContext;

  KjIoContextThread(std::string name, threading::ExceptionHandler& handler, bool propagateLaunchFailure);
  ~KjIoContextThread() override;

  void requestStop() override;
  void stop() override;

  // Blocks until the loop thread published its context, at most the join
  // time-out (then VQException with kThreadStart); rethrows the loop's launch
  // failure (a failed allocation of the launch as one with kAllocationFailed).
  // Call it first from the starting thread.
  ContextInterface& waitForContext();

  kj::Network& network() override;
  kj::Timer& timer() override;

  // The work runs on the loop thread; the returned promise belongs to the
  // calling thread's event loop.
  template <class Work>
  auto executeAsync(Work&& work) {
    return context_.getPromise().then([work = kj::fwd<Work>(work)](ContextInterface context) mutable {
      return context.executor->executeAsync(kj::mv(work));
    });
  }

  // The work that the loop starts before it serves anything else.
  virtual kj::Promise<AnyMovable> launchProcess(IoProvider& provider);

  // True while run() is inside the loop (diagnostics).
  bool isServing() const noexcept { return serving_.load(); }

 protected:
  void run() override;

 private:
  void serve();
  kj::Promise<AnyMovable> doLaunchProcess(IoProvider& provider);
  // Hands a failure that ended the thread before its context was published
  // to the waiters; false (nothing done) once the context or a failure was
  // published. Never throws.
  bool publishLaunchFailure(std::exception_ptr failure) noexcept;
  // Rejects every waiter of the context: KJ waiters with the exception,
  // waitForContext with a VQException of the given text.
  void publishLaunchFailure(const kj::Exception& exception, const std::string& text);

  bool propagateLaunchFailure_;
  CrossThreadValue<ContextInterface> context_;
  std::future<std::unique_ptr<utils::ts::ExceptionOr<ContextInterface>>> handOverFuture_;
  std::optional<utils::ts::ExceptionOr<ContextInterface>> handOverCache_;
  std::shared_ptr<std::promise<std::unique_ptr<utils::ts::ExceptionOr<ContextInterface>>>> handOver_;
  std::mutex handOverLock_;  // guards handOver_ (the loop side)
  std::mutex cacheLock_;     // guards handOverCache_ (the waiting side)
  CrossThreadValue<std::monostate> stopSignal_;
  std::atomic<bool> serving_{false};
};

using IoContextThreadOwner = std::shared_ptr<threading::RunnableOwner<KjIoContextThread>>;

// Starts a loop thread (launch failures propagated) and returns once its
// context is published; a launch failure is raised here.
IoContextThreadOwner startIoContextThread(const std::string& name, threading::ExceptionHandler& handler);

}  // namespace vantrel::kj_asio
