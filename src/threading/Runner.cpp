#include "threading/Runner.hpp"

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <system_error>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "threading/JoinTimeoutException.hpp"
#include "threading/ProcessExit.hpp"
#include "threading/Runnable.hpp"
#include "threading/ThreadActivity.hpp"
#include "threading/ThreadStarter.hpp"

namespace vantrel::threading {

void checkTimeoutError(const std::string& text) {
  if (!text.empty()) VQ_THROW(JoinTimeoutException(text));
}

namespace detail {
namespace {

// Operating systems limit thread names to 15 bytes; the log shows the same cut.
constexpr std::size_t kThreadNameLength = 15;

std::shared_future<void> readyCompletion() {
  std::promise<void> promise;
  promise.set_value();
  return promise.get_future().share();
}

}  // namespace

// A join time-out far beyond any real one must not overflow the deadline.
std::chrono::steady_clock::time_point deadlineAfterMs(std::uint64_t timeoutMs) {
  constexpr std::uint64_t kLongest = 10ULL * 365 * 24 * 3600 * 1000;  // ten years
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kLongest));
}

Runner::Runner(std::weak_ptr<Runnable> runnable, std::string name, std::uint64_t joinTimeoutMs,
               ExceptionHandler& handler)
    : runnable_(std::move(runnable)),
      name_(std::move(name)),
      joinTimeoutMs_(joinTimeoutMs),
      handler_(handler),
      completion_(readyCompletion()) {
  registerRunner(this);
}

Runner::~Runner() {
  unregisterRunner(this);
  finish();
  try {
    join();
    if (isCurrentThread() && thread_.joinable()) thread_.detach();
  } catch (...) {
    // The thread did not end in time (or the join failed): let it run on
    // rather than block or terminate here.
    try {
      if (thread_.joinable()) thread_.detach();
    } catch (...) {}
  }
}

void Runner::start() {
  std::unique_lock<std::shared_mutex> lock(startLock_);
  // Once the process ends nothing starts: the thread would outlive the
  // statics it uses.
  if (processEnding()) return;
  // The previous thread is still running (a join timed out): start nothing,
  // and leave it asked to finish.
  if (completion_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  armExitStop();
  if (thread_.joinable()) thread_.join();
  std::shared_future<void> completion;
  // The thread's end, kept here as well: a start that fails settles it
  // before its last holder goes, since a promise broken on the way out takes
  // memory for its error (and one that cannot have it ends the process).
  std::shared_ptr<std::promise<void>> ended;
  const auto settleUnstarted = [&ended]() noexcept {
    if (!ended) return;
    try {
      ended->set_value();
    } catch (...) {}
  };
  try {
    ended = std::make_shared<std::promise<void>>();
    completion = ended->get_future().share();
    // The end is signalled once the completion is visible, for callers that
    // wait for any of several threads to end.
    std::packaged_task<void()> body([this, ended] {
      try {
        threadBody();
        ended->set_value();
      } catch (...) {
        ended->set_exception(std::current_exception());
      }
      signalActivity();
    });
    finish_.store(false);
    thread_ = currentThreadStarter().start(name_, std::move(body));
  } catch (const std::system_error& refusal) {
    // As below; the refusal says whose start it was.
    finish_.store(true);
    settleUnstarted();
    throw ThreadStartRefused(name_, refusal.code());
  } catch (...) {
    // No thread was made (the process is at its thread limit, or memory ran
    // out while the thread was prepared): a runner without a thread reads as
    // finishing, also when it never ran, so that no command waits for a
    // thread that is not there and the next restart tries again.
    finish_.store(true);
    settleUnstarted();
    throw;
  }
  completion_ = std::move(completion);
  threadId_.store(thread_.native_handle());
}

void Runner::join() {
  std::shared_lock<std::shared_mutex> lock(startLock_);
  if (isCurrentThread()) return;
  waitLoopReturn(completion_);
  std::lock_guard<std::mutex> joinLock(joinLock_);
  if (thread_.joinable()) thread_.join();
}

bool Runner::joinUntil(std::chrono::steady_clock::time_point deadline) {
  std::shared_future<void> completion;
  {
    std::shared_lock<std::shared_mutex> lock(startLock_);
    if (isCurrentThread()) return true;
    completion = completion_;
  }
  // A wait that may be long holds no lock: queries and starts go on meanwhile.
  if (completion.wait_until(deadline) != std::future_status::ready) return false;
  std::shared_lock<std::shared_mutex> lock(startLock_);
  // A thread started meanwhile is not the one waited for.
  if (completion_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
  std::lock_guard<std::mutex> joinLock(joinLock_);
  if (thread_.joinable()) thread_.join();
  return true;
}

std::shared_future<void> Runner::finishForExit(std::weak_ptr<Runnable>& runnable) {
  std::shared_lock<std::shared_mutex> lock(startLock_);
  finish();
  runnable = runnable_;
  return completion_;
}

void Runner::finishAndJoin() {
  finish();
  join();
}

void Runner::waitLoopReturn(const std::shared_future<void>& completion) {
  // The join time-out, or less when the call that stops has less time left.
  const auto deadline = std::min(deadlineAfterMs(joinTimeoutMs_), StopDeadlineScope::current());
  if (completion.wait_until(deadline) != std::future_status::ready) {
    VQ_THROW(JoinTimeoutException("Joining loop thread timed out for " + describe() + "."));
  }
}

bool Runner::isThreadActive() const {
  std::shared_lock<std::shared_mutex> lock(startLock_);
  return completion_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool Runner::isCurrentThread() const noexcept {
  const pthread_t id = threadId_.load();
  return id != 0 && pthread_equal(id, pthread_self()) != 0;
}

std::string Runner::describe() const {
  const std::string id = std::to_string(static_cast<unsigned long long>(threadId_.load()));
  if (name_.empty()) return "thread id " + id;
  return "runner " + name_ + " with thread id " + id;
}

void Runner::threadBody() {
  try {
    const std::string shortName = name_.substr(0, kThreadNameLength);
    logging::setThreadName(shortName);
    pthread_setname_np(pthread_self(), shortName.c_str());
  } catch (...) {}

  std::shared_ptr<Runnable> self = runnable_.lock();
  if (!self) return;
  threadId_.store(pthread_self());

  try {
    try {
      self->setup();
      while (!finish_.load()) {
        self->run();
        // Nobody but this thread owns the Runnable any more: nothing can
        // stop it from outside, so the loop ends by itself.
        if (self.use_count() == 1) finish_.store(true);
      }
      self->teardown();
    } catch (const VQException&) {
      self->translateRethrow(std::current_exception());
      throw;  // translateRethrow always raises; keep the original if it did not
    } catch (const std::bad_alloc&) {
      // Memory that ran out: the runnable may say in its own words whose.
      self->translateRethrow(std::current_exception());
      throw;
    }
  } catch (...) {
    threw_.store(true);
    // Reads as stopping at once, also when the stop request below fails
    // (memory exhausted on this thread): whoever restarts a stopping
    // runnable then takes this one.
    finish_.store(true);
    // A worker its parent cannot do without ends the parent's loop too, so
    // that the parent counts as failed and its restart brings both back.
    if (self->failureEndsParent()) {
      if (auto parent = self->parent()) parent->finishLoop();
    }
    // The failure is handed on before anyone waiting on this thread is
    // released, so that the released caller finds it.
    try {
      handler_.handle(std::current_exception());
    } catch (...) {}
    try {
      self->requestStop();
    } catch (...) {}
    try {
      self->threadFailed();
    } catch (...) {}
  }
  // The last owner may be this thread: the Runnable (and with it this
  // Runner) can be destroyed here, so no member is touched afterwards.
  self.reset();
}

}  // namespace detail
}  // namespace vantrel::threading
