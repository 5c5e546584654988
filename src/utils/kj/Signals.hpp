// Building blocks for code on one KJ event loop: a wake-up signal, the
// collapse of several results into one, and a task set that logs failures.
// Everything here belongs to the loop thread that created it; nothing is
// locked.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <kj/async.h>
#include <kj/debug.h>

#include "utils/kj/Hopefully.hpp"

namespace vantrel::kj_asio {

// Waiters registered before a fire() are woken by it, oldest first; later
// ones wait for the next fire(). A dropped waiter unregisters itself.
// Destroying the signal rejects the remaining waiters with "Awaited value
// will not be produced.".
class KjSignal {
 public:
  KjSignal();
  KjSignal(KjSignal&&) noexcept;
  KjSignal& operator=(KjSignal&&) = delete;
  ~KjSignal();

  kj::Promise<void> wait();
  void fire();
  // Number of registered waiters (for diagnostics and tests).
  std::size_t waiterCount() const noexcept;

 private:
  struct Node;
  struct Waiters {
    std::list<Node*> nodes;
  };
  std::unique_ptr<Waiters> waiters_;
};

// kj::joinPromises, but without an allocation in the frame where KJ hands
// the joined results on: that frame is noexcept, and memory that ran out
// there would end the process. The results are kept in slots made here, and
// the array is built in a continuation, whose failure KJ carries as any.
template <class T>
kj::Promise<kj::Array<T>> joinEach(kj::Array<kj::Promise<T>>&& promises) {
  auto slots = std::make_shared<std::vector<kj::Maybe<T>>>(promises.size());
  auto stored = kj::heapArrayBuilder<kj::Promise<void>>(promises.size());
  for (std::size_t i = 0; i < promises.size(); ++i) {
    stored.add(kj::mv(promises[i]).then([slots, i](T&& value) { (*slots)[i] = kj::mv(value); }));
  }
  return kj::joinPromises(stored.finish()).then([slots]() {
    auto results = kj::heapArrayBuilder<T>(slots->size());
    for (auto& slot : *slots) {
      KJ_IF_MAYBE (value, slot) {
        results.add(kj::mv(*value));
      }
    }
    return results.finish();
  });
}

// Waits for every result; yields success or the first error, and logs the
// later errors in one debug record "Collapsing N ExceptionOr<void> into one.
// The dropped exceptions are:" followed by one line per dropped error.
Hopefully<void> joinPromises(kj::Array<Hopefully<void>>&& promises);

// The collapse step of joinPromises on results that are already there.
utils::ts::ExceptionOr<void> collapseResults(kj::ArrayPtr<utils::ts::ExceptionOr<void>> results);

// Fire-and-forget tasks. An error carried in a task's result is logged at
// trace severity with the task's description. A task whose promise itself
// is rejected is logged at error severity and dropped: it never leaves the
// loop turn, so the loop (and the process that hosts it) keeps running.
class LoggingTaskSet {
 public:
  LoggingTaskSet();
  ~LoggingTaskSet();
  void fireAndForget(Hopefully<void>&& task, const std::string& description);
  // Resolves when no task is pending.
  kj::Promise<void> onEmpty();
  bool isEmpty();

 private:
  class LoggingErrorHandler : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& exception) override;
  };
  LoggingErrorHandler handler_;
  kj::Own<kj::TaskSet> tasks_;
};

}  // namespace vantrel::kj_asio
