/*
 * Wakes, rejects and collapses asynchronous work on one KJ loop. A signal holds a list of raw
 * pointers to nodes that live inside the promises handed to waiters, so node and signal each have
 * to unlink the other, whichever goes first. Joined results pass through a collapse step that
 * keeps the first error and logs the rest. Background tasks sit in a task set whose error handler
 * has to outlive it.
 */
#include "utils/kj/Signals.hpp"

#include <locale>
#include <sstream>

#include "api/common/ErrorCodes.hpp"
#include "logging/Logging.hpp"

namespace vantrel::kj_asio {

struct KjSignal::Node {
  Node(kj::PromiseFulfiller<void>& fulfiller, Waiters& waiters) : fulfiller(fulfiller), waiters(&waiters) {
    position = waiters.nodes.insert(waiters.nodes.end(), this);
  }
  ~Node() {
    if (waiters != nullptr) waiters->nodes.erase(position);
  }
  kj::PromiseFulfiller<void>& fulfiller;
  Waiters* waiters;  // null once unlinked by fire or the signal's end
  std::list<Node*>::iterator position;
};

KjSignal::KjSignal() : waiters_(std::make_unique<Waiters>()) {}
// The nodes point at the heap-held Waiters, not at the signal, so they stay valid across a move.
// The moved-from signal holds null: it may be destroyed or counted, but wait() and fire() would
// dereference null.
KjSignal::KjSignal(KjSignal&&) noexcept = default;

KjSignal::~KjSignal() {
  if (!waiters_) return;
  while (!waiters_->nodes.empty()) {
    Node* node = waiters_->nodes.front();
    waiters_->nodes.pop_front();
    // The list entry is already popped, so position is dead; null keeps ~Node from erasing it
    // again or reaching into a destroyed list.
    node->waiters = nullptr;
    node->fulfiller.reject(KJ_EXCEPTION(FAILED, "Awaited value will not be produced."));
  }
}

kj::Promise<void> KjSignal::wait() { return kj::newAdaptedPromise<void, Node>(*waiters_); }

void KjSignal::fire() {
  // Fulfilling does not run continuations synchronously, so nothing can be
  // added to the list while this loop runs.
  while (!waiters_->nodes.empty()) {
    Node* node = waiters_->nodes.front();
    waiters_->nodes.pop_front();
    node->waiters = nullptr;
    node->fulfiller.fulfill();
  }
}

std::size_t KjSignal::waiterCount() const noexcept { return waiters_ ? waiters_->nodes.size() : 0; }

utils::ts::ExceptionOr<void> collapseResults(kj::ArrayPtr<utils::ts::ExceptionOr<void>> results) {
  std::size_t first = results.size();
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].hasException()) {
      first = i;
      break;
    }
  }
  // For {ok, A, ok, B}, first is 1 and failures becomes 2: B is logged and A returned. A lone
  // error is returned without a log record, and an empty array counts as success.
  if (first == results.size()) return {};
  std::size_t failures = 0;
  for (std::size_t i = first; i < results.size(); ++i) failures += results[i].hasException() ? 1 : 0;
  if (failures >= 2) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "Collapsing " << failures << " ExceptionOr<void> into one. The dropped exceptions are:";
    for (std::size_t i = first + 1; i < results.size(); ++i) {
      if (!results[i].hasException()) continue;
      try {
        std::rethrow_exception(results[i].exception());
      } catch (const std::exception& exception) {
        text << "\n" << exception.what();
      } catch (...) {
        text << "\n(an exception that is not a std::exception)";
      }
    }
    LogRecord(logging::debug) << text.str();
  }
  return results[first];
}

Hopefully<void> joinPromises(kj::Array<Hopefully<void>>&& promises) {
  return joinEach(kj::mv(promises)).then([](kj::Array<utils::ts::ExceptionOr<void>>&& results) {
    return collapseResults(results);
  });
}

void LoggingTaskSet::LoggingErrorHandler::taskFailed(kj::Exception&& exception) {
  LogRecord(logging::error) << "A task on the event loop failed: " << exception.getDescription().cStr();
}

LoggingTaskSet::LoggingTaskSet() : tasks_(kj::heap<kj::TaskSet>(handler_)) {}

LoggingTaskSet::~LoggingTaskSet() {
  try {
    // Pending tasks are cancelled here, while handler_ still exists; what their destruction throws
    // is swallowed.
    tasks_ = nullptr;
  } catch (...) {}
}

void LoggingTaskSet::fireAndForget(Hopefully<void>&& task, const std::string& description) {
  // The description is captured by copy, since the task can finish after the caller's string is
  // gone.
  tasks_->add(catchError(kj::mv(task), [description](const VQException& error) {
    LogRecord(logging::trace) << "An exception occurred when executing " << description << ": "
                              << formatExceptionMessage(error);
  }));
}

kj::Promise<void> LoggingTaskSet::onEmpty() { return tasks_->onEmpty(); }
bool LoggingTaskSet::isEmpty() { return tasks_->isEmpty(); }

}  // namespace vantrel::kj_asio
