// Executors settle on which thread and KJ loop a piece of work runs:
// - thread-local, immediate: at once on the calling thread;
// - thread-local, defer: on a later turn of the calling thread's own loop;
// - dedicated thread: on the loop of a KjIoContextThread, the caller either
//   blocking until it is done or receiving a promise of its own loop.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <kj/async.h>
#include <kj/function.h>

#include "utils/Clonable.hpp"
#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/Hopefully.hpp"
#include "utils/kj/KjIoContextThread.hpp"

namespace vantrel::kj_asio {

enum class AsyncBehavior : int { defer = 0, immediate = 1 };

using ExecutorOptions = std::variant<AsyncBehavior, IoContextThreadOwner>;

namespace detail {

class TypeErasedExecutor : public utils::Clonable<TypeErasedExecutor> {
 public:
  // Runs the work; its exception reaches the caller.
  virtual void execute(kj::Function<void()>&& work) = 0;
  // Every exception of the work becomes the error of the result.
  virtual Hopefully<void> executeAsync(kj::Function<void()>&& work) = 0;
  // Runs the promise-returning work and blocks until its promise settled.
  virtual void executeAndWait(kj::Function<kj::Promise<void>()>&& work) = 0;
  virtual IoProvider& ioProvider() = 0;
  virtual AsyncBehavior asyncBehavior() const = 0;
};

template <class P>
struct IsPromise : std::false_type {};
template <class T>
struct IsPromise<kj::Promise<T>> : std::true_type {};
template <class P>
struct PromiseValue;
template <class T>
struct PromiseValue<kj::Promise<T>> {
  using type = T;
};

}  // namespace detail

// Owning handle of one executor; copying clones it (a thread-local executor
// refers to the same thread's context, a dedicated one shares the thread).
class AnyExecutor {
 public:
  explicit AnyExecutor(std::unique_ptr<detail::TypeErasedExecutor> executor) : executor_(std::move(executor)) {}
  AnyExecutor(const AnyExecutor& other) : executor_(other.executor_->clone()) {}
  AnyExecutor(AnyExecutor&&) noexcept = default;
  AnyExecutor& operator=(AnyExecutor&&) noexcept = default;

  // f returns a value (or nothing): runs it through the executor's execute.
  // f returns kj::Promise<T>: runs it through executeAndWait and returns T.
  template <class F>
  auto execute(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (detail::IsPromise<R>::value) {
      using T = typename detail::PromiseValue<R>::type;
      if constexpr (std::is_void_v<T>) {
        executor_->executeAndWait(kj::Function<kj::Promise<void>()>([&f]() { return f(); }));
      } else {
        std::optional<T> slot;
        executor_->executeAndWait(kj::Function<kj::Promise<void>()>(
            [&f, &slot]() { return f().then([&slot](T&& value) { slot.emplace(kj::mv(value)); }); }));
        return T(std::move(slot.value()));
      }
    } else if constexpr (std::is_void_v<R>) {
      executor_->execute(kj::Function<void()>([&f]() { f(); }));
    } else {
      std::optional<R> slot;
      executor_->execute(kj::Function<void()>([&f, &slot]() { slot.emplace(f()); }));
      return R(std::move(slot.value()));
    }
  }

  template <class F>
  auto executeAsync(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return executor_->executeAsync(kj::Function<void()>(std::forward<F>(f)));
    } else {
      auto slot = kj::heap<std::optional<R>>();
      auto* target = slot.get();
      auto done = executor_->executeAsync(
          kj::Function<void()>([f = std::forward<F>(f), target]() mutable { target->emplace(f()); }));
      return done
          .then(ifOk([target]() -> R {
            if (!target->has_value()) throw std::bad_optional_access();
            return std::move(**target);
          }))
          .attach(kj::mv(slot));
    }
  }

  IoProvider& ioProvider() { return executor_->ioProvider(); }
  AsyncBehavior asyncBehavior() const { return executor_->asyncBehavior(); }

 private:
  std::unique_ptr<detail::TypeErasedExecutor> executor_;
};

// Builds the executor the options select; a thread-local one binds to the
// calling thread's KJ context (made when missing). An AsyncBehavior other
// than 0 or 1 raises VQException "Unrecognized async behavior option".
AnyExecutor makeExecutor(const ExecutorOptions& options);

// Custody of objects on a loop: a task set whose failures are logged (never
// raised out of the loop turn).
class GarbageCollector {
 public:
  GarbageCollector();
  ~GarbageCollector();
  void add(kj::Promise<void>&& task);

 private:
  class ErrorHandler : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override;
  };
  ErrorHandler handler_;
  kj::Own<kj::TaskSet> tasks_;
};

}  // namespace vantrel::kj_asio
