#include "utils/kj/KjIoContextThread.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <exception>
#include <new>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel::kj_asio {

namespace {
const std::uint64_t kLoopJoinTimeoutMs = 10000;

// KJ writes to its sockets without MSG_NOSIGNAL: a write to a peer that has
// gone raises SIGPIPE on the writing thread. Blocked on the loop thread
// (whose mask is the library's own), the signal reaches no handler of the
// host and ends no process; the write fails with EPIPE as a lost link. Done
// before the loop is made, so the event port never waits with it unblocked.
void blockSigpipeOnLoopThread() noexcept {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  (void)::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void logEscapedException(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const kj::Exception& kjException) {
    LogRecord(logging::fatal) << "A fatal exception escaped from thread: " << kjException.getDescription().cStr();
  } catch (...) {
    LogRecord(logging::fatal) << "A fatal, unknown, exception escaped from thread.";
  }
}
}  // namespace

void KjTerminatingExceptionHandler::handle(std::exception_ptr exception) {
  logEscapedException(exception);
  std::terminate();
}

threading::ExceptionHandler& terminatingExceptionHandler() {
  static auto& handler = *new KjTerminatingExceptionHandler();
  return handler;
}

void KjLoggingExceptionHandler::handle(std::exception_ptr exception) { logEscapedException(exception); }

threading::ExceptionHandler& loggingExceptionHandler() {
  static auto& handler = *new KjLoggingExceptionHandler();
  return handler;
}

class KjIoContextThread::ExecutionContext : public IoProvider {
 public:
  explicit ExecutionContext(kj::Own<ThreadLocalExecutionContext> context) : context_(kj::mv(context)) {}
  kj::Network& network() override { return (*context_)->network(); }
  kj::Timer& timer() override { return (*context_)->timer(); }
  kj::WaitScope& waitScope() { return (*context_)->waitScope(); }

 private:
  DestructorCatcher<kj::Own<ThreadLocalExecutionContext>> context_;
};

KjIoContextThread::KjIoContextThread(std::string name, threading::ExceptionHandler& handler,
                                     bool propagateLaunchFailure)
    : threading::Runnable(std::move(name), handler, kLoopJoinTimeoutMs),
      propagateLaunchFailure_(propagateLaunchFailure),
      handOver_(std::make_shared<std::promise<std::unique_ptr<utils::ts::ExceptionOr<ContextInterface>>>>()) {
  handOverFuture_ = handOver_->get_future();
}

KjIoContextThread::~KjIoContextThread() {
  // A hand-over never made (the thread did not start, or its start failed):
  // settled empty, since a promise broken in its destructor takes memory
  // for its error, and a destructor that runs out of it ends the process.
  // Nothing waits for it any more.
  std::lock_guard lock(handOverLock_);
  if (!handOver_) return;
  try {
    handOver_->set_value(nullptr);
  } catch (...) {
    // Not reached: every setter resets the hand-over once it is settled.
  }
}

void KjIoContextThread::requestStop() {
  threading::Runnable::requestStop();
  stopSignal_.set(std::monostate{});
}

void KjIoContextThread::stop() {
  threading::Runnable::requestStop();
  stopSignal_.set(std::monostate{});
  threading::Runnable::stop();
}

KjIoContextThread::ContextInterface& KjIoContextThread::waitForContext() {
  std::lock_guard lock(cacheLock_);
  if (!handOverCache_) {
    // The launch is local work (the loop's descriptors, its first promises):
    // a thread that neither publishes nor fails within its join time-out is
    // taken as one that cannot start. It keeps its own state alive; its
    // owner's stop ends it.
    const auto limit = std::chrono::milliseconds(joinTimeoutMs());
    if (handOverFuture_.wait_for(limit) != std::future_status::ready) {
      VQ_THROW(VQException(
          "The event loop of thread " + name() + " did not start within " + std::to_string(limit.count()) + " ms.",
          result_code::kThreadStart));
    }
    try {
      handOverCache_.emplace(std::move(*handOverFuture_.get()));
    } catch (...) {
      handOverCache_.emplace(utils::ts::ExceptionOr<ContextInterface>::fromCurrentException());
    }
  }
  return handOverCache_->get();
}

kj::Network& KjIoContextThread::network() { return waitForContext().ioProvider->network(); }
kj::Timer& KjIoContextThread::timer() { return waitForContext().ioProvider->timer(); }

kj::Promise<AnyMovable> KjIoContextThread::launchProcess(IoProvider&) { return AnyMovable(); }

void KjIoContextThread::publishLaunchFailure(const kj::Exception& exception, const std::string& text) {
  context_.setException(exception);
  std::lock_guard lock(handOverLock_);
  if (handOver_) {
    handOver_->set_value(std::make_unique<utils::ts::ExceptionOr<ContextInterface>>(
        utils::ts::ExceptionOr<ContextInterface>::fromException(VQException(text))));
    handOver_.reset();
  }
}

bool KjIoContextThread::publishLaunchFailure(std::exception_ptr failure) noexcept {
  {
    std::lock_guard lock(handOverLock_);
    if (!handOver_) return false;
  }
  // In the failure's own words and code where memory allows; a failed
  // allocation stays a failed allocation (0x8002), whatever it hit.
  std::string text;
  std::int32_t code = result_code::kError;
  try {
    text = "The event loop of thread " + name() + " cannot start: ";
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc& e) {
      text += e.what();
      code = result_code::kAllocationFailed;
    } catch (const VQException& e) {
      text += e.what();
      code = e.getCode();
    } catch (const std::exception& e) {
      text += e.what();
    } catch (...) {
      text += "unknown exception";
    }
    LogRecord(logging::error) << text;
    context_.setException(KJ_EXCEPTION(FAILED, text));
    failure = std::make_exception_ptr(VQException(text, code));
  } catch (...) {
    // Out of memory for the words: the failure as it is. KJ waiters of the
    // context are then rejected by its destruction.
  }
  std::lock_guard lock(handOverLock_);
  if (!handOver_) return false;
  // The promise's result slot exists since its making: no allocation here.
  handOver_->set_exception(failure);
  handOver_.reset();
  return true;
}

kj::Promise<AnyMovable> KjIoContextThread::doLaunchProcess(IoProvider& provider) {
  return launchProcess(provider)
      .then(
          [this, &provider](AnyMovable&& launched) {
            try {
              context_.set(ContextInterface(kj::getCurrentThreadExecutor().addRef(), &provider));
              std::lock_guard lock(handOverLock_);
              if (handOver_) {
                handOver_->set_value(std::make_unique<utils::ts::ExceptionOr<ContextInterface>>(
                    ContextInterface(kj::getCurrentThreadExecutor().addRef(), &provider)));
                handOver_.reset();
              }
            } catch (...) {
              // Published here, before KJ turns the failure into one of its
              // own: a failed allocation stays one.
              publishLaunchFailure(std::current_exception());
              throw;
            }
            return kj::mv(launched);
          },
          [this](kj::Exception&& exception) -> AnyMovable {
            publishLaunchFailure(exception, exception.getDescription().cStr());
            kj::throwFatalException(kj::mv(exception));
          })
      .eagerlyEvaluate(nullptr);
}

void KjIoContextThread::run() {
  // Whatever ends the thread before its context is published is the failure
  // of its launch, whatever the exception (memory that ran out while the
  // loop was made, a launch that threw): it goes to whoever waits for the
  // context, and the thread ends quietly. Afterwards failures leave as before.
  try {
    serve();
  } catch (...) {
    if (!publishLaunchFailure(std::current_exception())) throw;
  }
}

void KjIoContextThread::serve() {
  std::optional<kj::Exception> failure;
  // The loop needs descriptors of its own (epoll, eventfd); without them the
  // thread cannot serve. That is the failure of its launch, reported to
  // whoever waits for the context, and the thread ends quietly: nothing here
  // may end the process.
  kj::Own<ThreadLocalExecutionContext> threadContext;
  blockSigpipeOnLoopThread();
  try {
    threadContext = ThreadLocalExecutionContext::current();
  } catch (const kj::Exception& exception) {
    std::string text = "The event loop of thread " + name() + " cannot start: " + exception.getDescription().cStr();
    LogRecord(logging::error) << text;
    publishLaunchFailure(exception, text);
    return;
  }
  {
    ExecutionContext execution(kj::mv(threadContext));
    auto launch = doLaunchProcess(execution);
    if (!propagateLaunchFailure_) {
      launch =
          launch.catch_(
              [](kj::Exception&& exception) {
                LogRecord(logging::debug)
                    << "Process launch failed. Exception won't be propagated in this thread. Failure description: "
                    << exception.getDescription().cStr();
                return AnyMovable();
              });
    }
    // The whole chain is made before the launch can publish the context:
    // once it is published, no allocation of this thread may end the loop
    // that its users were promised. A stop ends a launch that is still under
    // way as well: a starter that gave up waiting for it stops the thread
    // within its join time-out.
    auto stopped = stopSignal_.getPromise().then([](std::monostate) {}).fork();
    AnyMovable launched;  // what the launch made, kept while the loop serves
    auto process = launch
                       .then([&launched, stop = stopped.addBranch()](AnyMovable&& product) mutable {
                         launched = kj::mv(product);
                         return kj::mv(stop);
                       })
                       .exclusiveJoin(stopped.addBranch())
                       .then([]() -> kj::Maybe<kj::Exception> { return nullptr; },
                             [](kj::Exception&& exception) -> kj::Maybe<kj::Exception> { return kj::mv(exception); })
                       .fork();
    serving_ = true;
    // A failure thrown out of a loop turn (for instance by a detached
    // promise) must not end the loop that other sessions share: it is
    // logged and the loop goes on until the stop signal.
    for (;;) {
      try {
        KJ_IF_MAYBE (exception, process.addBranch().wait(execution.waitScope())) {
          failure.emplace(kj::mv(*exception));
        }
        break;
      } catch (const kj::Exception& exception) {
        LogRecord(logging::error) << "An exception escaped a task of the event loop of thread " << name() << ": "
                                  << exception.getDescription().cStr();
      } catch (const std::exception& exception) {
        LogRecord(logging::error) << "An exception escaped a task of the event loop of thread " << name() << ": "
                                  << exception.what();
      }
    }
    serving_ = false;
  }
  if (failure) throw VQException(failure->getDescription().cStr());
}

IoContextThreadOwner startIoContextThread(const std::string& name, threading::ExceptionHandler& handler) {
  auto thread = std::make_shared<KjIoContextThread>(name, handler, true);
  auto owner = std::make_shared<threading::RunnableOwner<KjIoContextThread>>(thread);
  thread->start();
  thread->waitForContext();
  return owner;
}

}  // namespace vantrel::kj_asio
