#include "utils/kj/KjIoContextThread.hpp"

#include <exception>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel::kj_asio {

namespace {
const std::uint64_t kLoopJoinTimeoutMs = 10000;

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

KjIoContextThread::~KjIoContextThread() = default;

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

kj::Promise<AnyMovable> KjIoContextThread::doLaunchProcess(IoProvider& provider) {
  return launchProcess(provider)
      .then(
          [this, &provider](AnyMovable&& launched) {
            context_.set(ContextInterface(kj::getCurrentThreadExecutor().addRef(), &provider));
            std::lock_guard lock(handOverLock_);
            if (handOver_) {
              handOver_->set_value(std::make_unique<utils::ts::ExceptionOr<ContextInterface>>(
                  ContextInterface(kj::getCurrentThreadExecutor().addRef(), &provider)));
              handOver_.reset();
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
  std::optional<kj::Exception> failure;
  // The loop needs descriptors of its own (epoll, eventfd); without them the
  // thread cannot serve. That is the failure of its launch, reported to
  // whoever waits for the context, and the thread ends quietly: nothing here
  // may end the process.
  kj::Own<ThreadLocalExecutionContext> threadContext;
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
    auto process = launch
                       .then([this](AnyMovable&& launched) {
                         return stopSignal_.getPromise().then([](std::monostate) {}).attach(kj::mv(launched));
                       })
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
