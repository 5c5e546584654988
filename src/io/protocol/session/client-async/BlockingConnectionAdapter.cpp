/*
 * Turns the promise-returning calls of an asynchronous connection into blocking ones. Most methods
 * hand a lambda to Impl::call, which adds the adapter's time-out and goes through wait to
 * waitOnLoop; there the lambda runs on the loop thread, and its result or exception comes back to
 * the blocked caller. The calls share the broken flag: a failure in this process that also ended
 * the link sets it, later waits are then refused, and connect clears it after swapping in a fresh
 * clone. clone, isConnected and a few capability queries ask the connection directly on the
 * calling thread.
 */
#include "io/protocol/session/client-async/BlockingConnectionAdapter.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include <kj/timer.h>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "io/protocol/session/client-async/AsyncClientConnection.hpp"
#include "logging/Logging.hpp"
#include "utils/kj/Executor.hpp"

namespace vantrel {

// Reached through a pointer, so const methods such as isTq2Server can still submit jobs that use
// the connection mutably.
struct BlockingConnectionAdapter::Impl {
  Impl(kj_asio::AnyExecutor executor, std::unique_ptr<AsyncClientConnection> connection,
       std::chrono::milliseconds timeout)
      : executor(std::move(executor)), connection(std::move(connection)), timeout(timeout) {}

  // Runs start(connection) on the loop and races its promise against the
  // deadline `limit` after the start. `name` empty: the deadline still
  // bounds the wait but is reported under "poll"/"disconnect" texts given.
  // A failure of this process on the loop thread (OwnLoopFailureException)
  // fails the call; when the RPC system ended the connection's link after
  // it, the connection is closed by that local failure and is not used again
  // until a connect replaces it.
  static bool isOwnFailure(const std::exception_ptr& error) {
    // The type behind an exception_ptr can only be found by rethrowing it. error must not be null,
    // as rethrowing a null pointer is undefined; wait passes either the exception of a failed
    // outcome or the one it is handling.
    try {
      std::rethrow_exception(error);
    } catch (const kj_asio::OwnLoopFailureException&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  // Decides whether the connection may be used again after a failure. Errors arrive inside the
  // outcome or as a throw, and both routes apply the same test. A local failure with the link
  // intact leaves the flag alone, and so does a link that ended for another reason; only the two
  // together set it.
  template <class T, class Start>
  utils::ts::ExceptionOr<T> wait(const std::string& name, std::chrono::milliseconds limit, Start&& start) {
    // Refused before a job is submitted. The refusal is returned inside the outcome, so it is
    // raised by the caller's get() like other failures.
    if (broken.load()) return utils::ts::ExceptionOr<T>::fromException(VQException(kClosedText, kClosedCode));
    // Written on the loop thread but read here only once execute has returned or thrown, so a
    // plain bool is enough.
    bool linkEnded = false;
    try {
      utils::ts::ExceptionOr<T> outcome = waitOnLoop<T>(name, limit, std::forward<Start>(start), linkEnded);
      if (outcome.hasException() && linkEnded && isOwnFailure(outcome.exception())) broken.store(true);
      return outcome;
    } catch (...) {
      // The job threw on the loop before its promise was made.
      if (linkEnded && isOwnFailure(std::current_exception())) broken.store(true);
      // Rethrown unchanged, so the caller sees the original exception whether or not the flag was
      // set.
      throw;
    }
  }

  // linkEnded: set on the loop when the job failed (also by a throw before
  // its promise was made) and the connection's link had ended by then.
  template <class T, class Start>
  utils::ts::ExceptionOr<T> waitOnLoop(const std::string& name, std::chrono::milliseconds limit, Start&& start,
                                       bool& linkEnded) {
    // The job captures by reference. That holds because execute blocks this thread until the
    // promise settles, so name, start and linkEnded outlive the job.
    try {
      return executor.execute([&]() -> kj::Promise<utils::ts::ExceptionOr<T>> {
        // Covers only a throw made before there is a promise; a failure inside the promise is seen
        // by the final then. A kj::Exception thrown here is turned into a returned outcome by the
        // outer catch, with linkEnded already set, so wait still judges it correctly.
        const auto begin = [&]() -> kj_asio::Hopefully<T> {
          try {
            return start(*connection);
          } catch (...) {
            // A send that ran out of memory, say: it may have ended the link.
            linkEnded = connection->linkEnded();
            throw;
          }
        };
        // Started before the timer is armed, so time spent inside start itself does not count
        // against limit.
        kj_asio::Hopefully<T> operation = begin();
        auto& timer = executor.ioProvider().timer();
        // The time-out is an ordinary value holding an exception, not a rejected promise, so it
        // passes through the join like a result. A limit of 20000 fires 20 seconds after this
        // point.
        auto deadline = timer.afterDelay(limit.count() * kj::MILLISECONDS).then([&name]() {
          return utils::ts::ExceptionOr<T>::fromException(VQTimeoutException("Execution of " + name + " timed out"));
        });
        // The catch_ must come before the join: it gives both sides the type ExceptionOr<T> and
        // turns a KJ failure of the operation into an outcome. exclusiveJoin then takes the side
        // that settles first and cancels the other, so a late operation is dropped on a time-out
        // and the timer is dropped on success.
        return operation
            .catch_(
                [](kj::Exception&& exception) { return utils::ts::ExceptionOr<T>(kj_asio::linkFailure(exception)); })
            .exclusiveJoin(kj::mv(deadline))
            .then([this, &linkEnded](utils::ts::ExceptionOr<T>&& outcome) {
              // Asked here because this continuation still runs on the connection's own loop. A
              // time-out passes this line too, but it is not a local failure, so wait does not
              // mark the connection broken for it.
              if (outcome.hasException()) linkEnded = connection->linkEnded();
              // Last line of defence, on the loop thread: no KJ exception
              // object may reach the calling thread.
              return kj_asio::withoutKjException(std::move(outcome));
            });
      });
    } catch (const kj::Exception& exception) {
      // The job could not start or the loop is gone.
      return utils::ts::ExceptionOr<T>(kj_asio::linkFailure(exception));
    }
  }

  // Unwraps the outcome on the calling thread, where get() yields the value or raises the stored
  // exception. T appears in no parameter, so each use has to name it, and it must match what the
  // lambda's promise delivers.
  template <class T, class Start>
  decltype(auto) call(const std::string& name, Start&& start) {
    if constexpr (std::is_void_v<T>) {
      wait<T>(name, timeout, std::forward<Start>(start)).get();
    } else {
      return std::move(wait<T>(name, timeout, std::forward<Start>(start))).get();
    }
  }

  // Carried by calls that are refused while broken is set.
  static constexpr const char* kClosedText =
      "The connection to the data server was closed after a failure in this process on its thread; it is opened "
      "again by the next connect.";
  // The same code as the local failure that broke the connection, so callers can handle the first
  // failure and the later refusals alike.
  static constexpr std::int32_t kClosedCode = result_code::kAllocationFailed;

  // Used by calling threads to submit jobs, and on the loop to reach its timer.
  kj_asio::AnyExecutor executor;
  // Replaced and normally destroyed inside a loop job. The direct queries dereference it without a
  // check, so it must not be null while the adapter is in use.
  std::unique_ptr<AsyncClientConnection> connection;
  // Limit for one call, not for a sequence of them; poll adds its own time-out to it.
  std::chrono::milliseconds timeout;
  // Set once a failure of this process broke the connection; cleared by the
  // connect that replaces it.
  std::atomic<bool> broken{false};
};

// Only stores its arguments: no job runs and nothing is connected until connect is called.
BlockingConnectionAdapter::BlockingConnectionAdapter(kj_asio::AnyExecutor executor,
                                                     std::unique_ptr<AsyncClientConnection> connection,
                                                     std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(connection), timeout)) {}

BlockingConnectionAdapter::~BlockingConnectionAdapter() {
  // Nothing may escape a destructor, since that would end the process through std::terminate;
  // hence both steps swallow what they catch.
  try {
    // The connection is destroyed on the loop thread where its promises live.
    impl_->executor.execute([this]() { impl_->connection.reset(); });
  } catch (const std::exception& exception) {
    LogRecord(logging::debug) << "The connection could not be released on its loop: " << exception.what();
  } catch (...) {}
  // The loop is gone: release what is left here.
  try {
    // After a successful job the pointer is already null and this does nothing.
    impl_->connection.reset();
  } catch (...) {}
}

// The clone shares the executor but not the time-out: an adapter made with 5000 ms yields a clone
// with 20000 ms. Its broken flag starts out false, whatever the state of this one.
std::unique_ptr<ClientConnection> BlockingConnectionAdapter::clone() const {
  return std::make_unique<BlockingConnectionAdapter>(kj_asio::AnyExecutor(impl_->executor), impl_->connection->clone(),
                                                     kDefaultTimeout);
}

void BlockingConnectionAdapter::connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum level) {
  // The order matters. The clone is made first, so if that throws, the old connection and the flag
  // stay as they were. The flag is cleared only after the swap, so a failed swap is tried again by
  // the next connect, and before the call below, which wait would otherwise refuse.
  if (impl_->broken.load()) {
    // A connection whose link ended after a failure of ours is not used
    // again: a fresh one of the same kind takes its place, and is connected
    // below; the old one is released on its loop.
    std::unique_ptr<AsyncClientConnection> fresh = impl_->connection->clone();
    impl_->executor.execute([&]() {
      std::unique_ptr<AsyncClientConnection> ended = std::exchange(impl_->connection, std::move(fresh));
      ended.reset();
    });
    impl_->broken.store(false);
  }
  impl_->call<void>("connect", [&](AsyncClientConnection& c) { return c.connect(host, port, level); });
}

// The flag is tested first, so a broken connection is not asked at all.
bool BlockingConnectionAdapter::isConnected() const {
  return !impl_->broken.load() && impl_->connection->isConnected();
}

bool BlockingConnectionAdapter::closedByLocalFailure() const { return impl_->broken.load(); }

std::int64_t BlockingConnectionAdapter::getIntegerData(const NodePath& path) {
  return impl_->call<std::int64_t>("getIntegerData", [&](AsyncClientConnection& c) { return c.getIntegerData(path); });
}

void BlockingConnectionAdapter::disconnect() {
  // Nothing of a broken connection is touched: the connect that replaces it
  // releases it.
  if (impl_->broken.load()) return;
  // The connection's disconnect gives no promise, so an already fulfilled one is returned to fit
  // what wait expects.
  impl_
      ->wait<void>("disconnect", impl_->timeout,
                   [](AsyncClientConnection& c) {
                     c.disconnect();
                     return kj_asio::Hopefully<void>(utils::ts::ExceptionOr<void>());
                   })
      .get();
}

// Although const and a query, this is a full loop job: it can block up to the time-out and can
// throw.
bool BlockingConnectionAdapter::isTq2Server() const {
  return impl_->call<bool>("isTq2Server", [](AsyncClientConnection& c) { return c.isTq2Server(); });
}

void BlockingConnectionAdapter::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  impl_->call<void>("setCancelCallback", [&](AsyncClientConnection& c) { return c.setCancelCallback(callback); });
}

void BlockingConnectionAdapter::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  impl_->call<void>("setProgressCallback", [&](AsyncClientConnection& c) { return c.setProgressCallback(callback); });
}

// Read directly on the calling thread, with no job, deadline or test of broken, so it still
// answers from the old connection after a local failure.
VQAPIVersion_enum BlockingConnectionAdapter::connectionApiLevel() const {
  return impl_->connection->connectionApiLevel();
}

void BlockingConnectionAdapter::updateDevices() {
  impl_->call<void>("updateDevices", [](AsyncClientConnection& c) { return c.updateDevices(); });
}

void BlockingConnectionAdapter::disconnectDevice(const DeviceSerial& serial) {
  impl_->call<void>("disconnectDevice", [&](AsyncClientConnection& c) { return c.disconnectDevice(serial); });
}

// The timestamps are awaited but dropped; callers learn only that the operation finished or
// failed.
void BlockingConnectionAdapter::sync() {
  impl_->call<std::vector<SyncTimestamp>>("sync", [](AsyncClientConnection& c) { return c.sync(); });
}

void BlockingConnectionAdapter::echoDevice(const DeviceSerial& serial) {
  impl_->call<void>("echoDevice", [&](AsyncClientConnection& c) { return c.echoDevice(serial); });
}

void BlockingConnectionAdapter::connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                                              const std::string& parameters) {
  impl_->call<void>("connectDevice",
                    [&](AsyncClientConnection& c) { return c.connectDevice(serial, interface, parameters); });
}

std::vector<std::string> BlockingConnectionAdapter::listNodes(const NodePaths& paths, std::uint32_t flags) {
  return impl_->call<std::vector<std::string>>("listNodes",
                                               [&](AsyncClientConnection& c) { return c.listNodes(paths, flags); });
}

JsonString BlockingConnectionAdapter::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  return impl_->call<JsonString>("listNodesJson",
                                 [&](AsyncClientConnection& c) { return c.listNodesJson(paths, flags); });
}

bool BlockingConnectionAdapter::hasNewGetSupport() const { return impl_->connection->hasNewGetSupport(); }

// The deadline covers fetching the elements, not decoding them, which happens later when fill is
// called on each one.
std::vector<std::unique_ptr<LazyNodeEvent>> BlockingConnectionAdapter::getNodes(const NodePaths& paths,
                                                                                std::uint32_t flags) {
  return impl_->call<std::vector<std::unique_ptr<LazyNodeEvent>>>(
      "getNodes", [&](AsyncClientConnection& c) { return c.getNodes(paths, flags); });
}

// The buffer is handed to the loop as a raw pointer, so it must stay valid until this returns.
void BlockingConnectionAdapter::getSample(const NodePath& path, void* buffer, std::uint64_t size,
                                          std::uint16_t valueType) {
  impl_->call<void>("getSample", [&](AsyncClientConnection& c) { return c.getSample(path, buffer, size, valueType); });
}

double BlockingConnectionAdapter::getDoubleData(const NodePath& path) {
  return impl_->call<double>("getDoubleData", [&](AsyncClientConnection& c) { return c.getDoubleData(path); });
}

std::complex<double> BlockingConnectionAdapter::getComplexData(const NodePath& path) {
  return impl_->call<std::complex<double>>("getComplexData",
                                           [&](AsyncClientConnection& c) { return c.getComplexData(path); });
}

std::vector<std::uint8_t> BlockingConnectionAdapter::getBinaryData(const NodePath& path) {
  return impl_->call<std::vector<std::uint8_t>>("getBinaryData",
                                                [&](AsyncClientConnection& c) { return c.getBinaryData(path); });
}

// The mode only travels to the connection. Even with NoWait the caller blocks here until the
// connection's promise settles.
std::optional<double> BlockingConnectionAdapter::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  return impl_->call<std::optional<double>>(
      "setDoubleData", [&](AsyncClientConnection& c) { return c.setDoubleData(path, value, mode); });
}

std::optional<std::complex<double>> BlockingConnectionAdapter::setComplexData(const NodePath& path,
                                                                              const std::complex<double>& value,
                                                                              SetValueMode mode) {
  return impl_->call<std::optional<std::complex<double>>>(
      "setComplexData", [&](AsyncClientConnection& c) { return c.setComplexData(path, value, mode); });
}

std::optional<std::int64_t> BlockingConnectionAdapter::setIntegerData(const NodePath& path, std::int64_t value,
                                                                      SetValueMode mode) {
  return impl_->call<std::optional<std::int64_t>>(
      "setIntegerData", [&](AsyncClientConnection& c) { return c.setIntegerData(path, value, mode); });
}

void BlockingConnectionAdapter::setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value,
                                              SetValueMode mode) {
  impl_->call<void>("setBinaryData", [&](AsyncClientConnection& c) { return c.setBinaryData(path, value, mode); });
}

void BlockingConnectionAdapter::setStringData(const NodePath& path, const std::string& value, SetValueMode mode) {
  impl_->call<void>("setStringData", [&](AsyncClientConnection& c) { return c.setStringData(path, value, mode); });
}

bool BlockingConnectionAdapter::hasTransactionSupport() const {
  return impl_->call<bool>("hasTransactionSupport", [](AsyncClientConnection& c) { return c.hasTransactionSupport(); });
}

void BlockingConnectionAdapter::beginTransaction() {
  impl_->call<void>("beginTransaction", [](AsyncClientConnection& c) { return c.beginTransaction(); });
}

void BlockingConnectionAdapter::endTransaction() {
  impl_->call<void>("endTransaction", [](AsyncClientConnection& c) { return c.endTransaction(); });
}

// The connection gets the caller's time-out while the deadline is longer, so a quiet poll can end
// by itself before the adapter gives up. With 500 ms asked and an adapter time-out of 20000 ms,
// the deadline is 20500 ms.
void BlockingConnectionAdapter::poll(VQEvent& event, std::chrono::milliseconds timeout) {
  impl_->wait<void>("poll", timeout + impl_->timeout, [&](AsyncClientConnection& c) { return c.poll(event, timeout); })
      .get();
}

void BlockingConnectionAdapter::setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType,
                                          std::uint64_t count, SetValueMode mode) {
  impl_->call<void>("setVector",
                    [&](AsyncClientConnection& c) { return c.setVector(path, data, elementType, count, mode); });
}

void BlockingConnectionAdapter::subscribe(const NodePath& path) {
  impl_->call<void>("subscribe", [&](AsyncClientConnection& c) { return c.subscribe(path); });
}

std::vector<std::string> BlockingConnectionAdapter::unsubscribe(const NodePath& path) {
  return impl_->call<std::vector<std::string>>("unsubscribe",
                                               [&](AsyncClientConnection& c) { return c.unsubscribe(path); });
}

// Blocks like the other calls despite its name, until the promise for the bool settles.
bool BlockingConnectionAdapter::asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) {
  return impl_->call<bool>("asyncSubscribe",
                           [&](AsyncClientConnection& c) { return c.asyncSubscribe(path, subscribe, tag); });
}

void BlockingConnectionAdapter::getValueAsPollData(const NodePath& path) {
  impl_->call<void>("getValueAsPollData", [&](AsyncClientConnection& c) { return c.getValueAsPollData(path); });
}

bool BlockingConnectionAdapter::asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) {
  return impl_->call<bool>("asyncGetValueAsPollData",
                           [&](AsyncClientConnection& c) { return c.asyncGetValueAsPollData(path, tag); });
}

// Asked directly like connectionApiLevel, without a loop job.
bool BlockingConnectionAdapter::isServerRevisionAvailable() const {
  return impl_->connection->isServerRevisionAvailable();
}

}  // namespace vantrel
