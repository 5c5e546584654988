/*
 * Turns executor options into a handle that runs work either on the calling thread's KJ loop or on
 * a dedicated loop thread. makeExecutor picks one of the executor classes and wraps it in
 * TypeErasedExecutorImpl, which forwards each call to it. Blocking calls let the work's exception
 * reach the caller, while asynchronous ones pass through runCapturing, so a failure arrives inside
 * the resolved value. GarbageCollector separately owns background promises until they finish or it
 * is destroyed.
 */
#include "utils/kj/Executor.hpp"

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel::kj_asio {

namespace {

utils::ts::ExceptionOr<void> runCapturing(kj::Function<void()>& work) {
  try {
    work();
    return {};
  } catch (...) {
    return captureCurrentException<void>();
  }
}

template <AsyncBehavior B>
class ThreadLocalExecutor {
 public:
  ThreadLocalExecutor() : context_(ThreadLocalExecutionContext::current()) {}
  // Takes another counted reference to the same context, not a new loop. The count is not atomic,
  // so an executor of this kind must be copied on the thread it is bound to.
  ThreadLocalExecutor(const ThreadLocalExecutor& other)
      : context_(kj::addRef(const_cast<ThreadLocalExecutionContext&>(**other.context_))) {}

  void execute(kj::Function<void()>&& work) { work(); }

  Hopefully<void> executeAsync(kj::Function<void()>&& work) {
    if constexpr (B == AsyncBehavior::immediate) {
      // evalNow runs the lambda before it returns, so a reference to work is enough; evalLater
      // below runs after this call has returned and must own it.
      return kj::evalNow([&work]() { return runCapturing(work); });
    } else {
      return kj::evalLater([work = kj::mv(work)]() mutable { return runCapturing(work); });
    }
  }

  // wait() turns this thread's loop, so other pending events run meanwhile. KJ forbids it inside
  // an event callback.
  void executeAndWait(kj::Function<kj::Promise<void>()>&& work) { work().wait((*context_)->waitScope()); }

  IoProvider& ioProvider() { return **context_; }
  AsyncBehavior asyncBehavior() const { return B; }

 private:
  DestructorCatcher<kj::Own<ThreadLocalExecutionContext>> context_;
};

class DedicatedThreadExecutor {
 public:
  explicit DedicatedThreadExecutor(IoContextThreadOwner owner) : owner_(std::move(owner)) {}

  void execute(kj::Function<void()>&& work) { loop().waitForContext().executor->executeSync(kj::mv(work)); }

  Hopefully<void> executeAsync(kj::Function<void()>&& work) {
    return loop().executeAsync([work = kj::mv(work)]() mutable { return runCapturing(work); });
  }

  void executeAndWait(kj::Function<kj::Promise<void>()>&& work) {
    // Capturing by reference holds because executeSync blocks until the promise returned by work
    // has settled on the loop thread.
    loop().waitForContext().executor->executeSync([&work]() { return work(); });
  }

  IoProvider& ioProvider() { return loop(); }
  AsyncBehavior asyncBehavior() const { return AsyncBehavior::defer; }

 private:
  KjIoContextThread& loop() { return owner_->get(); }
  IoContextThreadOwner owner_;
};

template <class E>
class TypeErasedExecutorImpl final : public detail::TypeErasedExecutor {
 public:
  explicit TypeErasedExecutorImpl(E executor) : executor_(std::move(executor)) {}
  std::unique_ptr<detail::TypeErasedExecutor> clone() const override {
    return std::make_unique<TypeErasedExecutorImpl>(executor_);
  }
  void execute(kj::Function<void()>&& work) override { executor_.execute(kj::mv(work)); }
  Hopefully<void> executeAsync(kj::Function<void()>&& work) override { return executor_.executeAsync(kj::mv(work)); }
  void executeAndWait(kj::Function<kj::Promise<void>()>&& work) override { executor_.executeAndWait(kj::mv(work)); }
  IoProvider& ioProvider() override { return executor_.ioProvider(); }
  AsyncBehavior asyncBehavior() const override { return executor_.asyncBehavior(); }

 private:
  mutable E executor_;
};

}  // namespace

AnyExecutor makeExecutor(const ExecutorOptions& options) {
  if (options.valueless_by_exception()) throw std::bad_variant_access();
  if (const auto* behavior = std::get_if<AsyncBehavior>(&options)) {
    switch (*behavior) {
      case AsyncBehavior::defer:
        return AnyExecutor(std::make_unique<TypeErasedExecutorImpl<ThreadLocalExecutor<AsyncBehavior::defer>>>(
            ThreadLocalExecutor<AsyncBehavior::defer>()));
      case AsyncBehavior::immediate:
        return AnyExecutor(std::make_unique<TypeErasedExecutorImpl<ThreadLocalExecutor<AsyncBehavior::immediate>>>(
            ThreadLocalExecutor<AsyncBehavior::immediate>()));
    }
    VQ_THROW(VQException("Unrecognized async behavior option"));
  }
  return AnyExecutor(std::make_unique<TypeErasedExecutorImpl<DedicatedThreadExecutor>>(
      DedicatedThreadExecutor(std::get<IoContextThreadOwner>(options))));
}

void GarbageCollector::ErrorHandler::taskFailed(kj::Exception&& exception) {
  LogRecord(logging::error) << "A task held in custody on the event loop failed: " << exception.getDescription().cStr();
}

// The task set keeps a reference to handler_, which is declared first and so outlives it.
GarbageCollector::GarbageCollector() : tasks_(kj::heap<kj::TaskSet>(handler_)) {}

GarbageCollector::~GarbageCollector() {
  try {
    // Dropping the set cancels unfinished tasks, whose destructors may throw. Doing it here keeps
    // that exception from escaping during member destruction.
    tasks_ = nullptr;
  } catch (...) {}
}

void GarbageCollector::add(kj::Promise<void>&& task) { tasks_->add(kj::mv(task)); }

}  // namespace vantrel::kj_asio
