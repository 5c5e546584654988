#include "io/protocol/session/client-async/AsyncConnectionAdapter.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <kj/function.h>

#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"
#include "io/protocol/session/client-async/TaggedAnswers.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {
using Job = kj::Function<void(ClientConnection&)>;
// How long the destructor waits for the worker to finish its current call
// before leaving it to end on its own.
const auto kWorkerJoinLimit = std::chrono::milliseconds(2000);
}  // namespace

// The answer a tagged request gets through the poll when the request was
// queued and could not be sent.
struct UnsentAnswer {
  std::string path;
  tagged_answers::Entry entry;
};

struct AsyncConnectionAdapter::Worker {
  explicit Worker(std::unique_ptr<ClientConnection> wrapped) : connection(std::move(wrapped)) { refresh(); }

  // On the worker thread (or before it starts), at the end of every job and
  // before its answer is delivered: the answers of the cheap queries, kept in
  // atomics so that any thread may read them.
  void refresh() {
    // A failure of this process closed the connection (its byte stream out
    // of step): the link has ended as surely as when the peer went, but in
    // our words.
    if (pendingDisconnects.load() == 0 && !lost.load() && connection->closedByLocalFailure()) {
      ownFailure = true;
      lost = true;
      connected = false;
    }
    if (pendingDisconnects.load() == 0 && !lost.load()) connected = connection->isConnected();
    level = connection->connectionApiLevel();
    tq2 = connection->isTq2Server();
    newGet = connection->hasNewGetSupport();
    revision = connection->isServerRevisionAvailable();
  }

  void enqueue(Job&& job, bool front) {
    {
      std::lock_guard guard(lock);
      if (front) {
        jobs.push_front(kj::mv(job));
      } else {
        jobs.push_back(kj::mv(job));
      }
    }
    wake.notify_one();
  }

  void run() {
    pthread_setname_np(pthread_self(), "binmsg_async");
    for (;;) {
      Job job;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return stopping || !jobs.empty(); });
        if (stopping) break;
        job = kj::mv(jobs.front());
        jobs.pop_front();
        running = true;
      }
      job(*connection);
      {
        std::lock_guard guard(lock);
        running = false;
      }
    }
    try {
      if (connection->isConnected()) connection->disconnect();
    } catch (const std::exception& exception) {
      LogRecord(logging::debug) << "Disconnect of a closing adapter failed: " << exception.what();
    } catch (...) {}
    connection.reset();
    {
      std::lock_guard guard(lock);
      finished = true;
    }
    done.notify_all();
  }

  // Drops the queued calls (their promises break) and lets the thread end
  // after its current call.
  void shutdown() {
    std::deque<Job> dropped;
    {
      std::lock_guard guard(lock);
      stopping = true;
      dropped.swap(jobs);
    }
    wake.notify_one();
    dropped.clear();
  }

  // Hands the answer of a queued tagged request that could not be sent
  // to the poll; allocates nothing (the entry was made with the request).
  void keepUnsent(std::list<UnsentAnswer>& answer) noexcept {
    std::lock_guard guard(lock);
    unsent.splice(unsent.end(), answer);
  }

  // Fills the event with the oldest such answer, if one waits.
  bool takeUnsent(VQEvent& event) noexcept {
    std::list<UnsentAnswer> taken;
    {
      std::lock_guard guard(lock);
      if (unsent.empty()) return false;
      taken.splice(taken.end(), unsent, unsent.begin());
    }
    const UnsentAnswer& answer = taken.front();
    tagged_answers::fill(event, answer.path, answer.entry);
    return true;
  }

  // The values a poll of the worker took from the connection, kept until a
  // poll has delivered them (see settleHandOut); no poll takes newer ones
  // meanwhile.
  void keepUnclaimed(const std::shared_ptr<VQEvent>& values) noexcept {
    std::lock_guard guard(lock);
    unclaimed = values;
  }
  std::shared_ptr<VQEvent> unclaimedValues() noexcept {
    std::lock_guard guard(lock);
    return unclaimed;
  }
  // The values go once delivered: when they are still the ones kept.
  void claim(const std::shared_ptr<VQEvent>& values) noexcept {
    std::lock_guard guard(lock);
    if (unclaimed == values) unclaimed.reset();
  }

  std::unique_ptr<ClientConnection> connection;  // used only by the worker thread once started
  std::mutex lock;
  std::list<UnsentAnswer> unsent;      // under lock, oldest first
  std::shared_ptr<VQEvent> unclaimed;  // under lock
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<Job> jobs;
  bool running = false;  // a job is inside its call (under lock)
  bool stopping = false;
  bool finished = false;
  std::atomic<bool> connected{false};
  std::atomic<int> pendingDisconnects{0};
  // The peer closed or reset the connection during a call; the wrapped
  // connection still holds its session, but nothing more can come of it.
  // Cleared by the next connect.
  std::atomic<bool> lost{false};
  // The loss was a failure of this process that closed the connection.
  // Cleared by the next connect.
  std::atomic<bool> ownFailure{false};
  bool lossSignalled = false;  // on the loop thread only
  std::atomic<VQAPIVersion_enum> level{0};
  std::atomic<bool> newGet{false};
  std::atomic<bool> tq2{false};
  std::atomic<bool> revision{false};
  std::thread thread;
};

AsyncConnectionAdapter::AsyncConnectionAdapter(kj_asio::AnyExecutor executor,
                                               std::unique_ptr<ClientConnection> connection)
    : executor_(std::move(executor)), worker_(std::make_shared<Worker>(std::move(connection))) {
  worker_->thread = std::thread([worker = worker_] { worker->run(); });
}

AsyncConnectionAdapter::~AsyncConnectionAdapter() {
  try {
    worker_->shutdown();
    std::unique_lock guard(worker_->lock);
    bool finished = worker_->done.wait_for(guard, kWorkerJoinLimit, [this] { return worker_->finished; });
    guard.unlock();
    if (finished) {
      worker_->thread.join();
    } else {
      LogRecord(logging::warning) << "The binmsg worker is still inside a call; it will end on its own.";
      worker_->thread.detach();
    }
  } catch (...) {}
}

void AsyncConnectionAdapter::checkImmediate() const {
  if (executor_.asyncBehavior() != kj_asio::AsyncBehavior::immediate) {
    VQ_THROW(ApiInternalException(
        "AsyncBehavior::defer is not supported because it causes stack overflow on poll due a needed copy of a "
        "VQEvent function argument onto the stack."));
  }
}

template <class R, class Call, class Then>
auto AsyncConnectionAdapter::post(Call&& call, Then&& then) const {
  checkImmediate();
  auto paf = kj::newPromiseAndCrossThreadFulfiller<utils::ts::ExceptionOr<R>>();
  Job job([call = std::forward<Call>(call), fulfiller = kj::mv(paf.fulfiller),
           worker = worker_.get()](ClientConnection& connection) mutable {
    auto result = [&]() -> utils::ts::ExceptionOr<R> {
      try {
        if constexpr (std::is_void_v<R>) {
          call(connection);
          return {};
        } else {
          return utils::ts::ExceptionOr<R>(call(connection));
        }
      } catch (const VQIOConnectionResetException&) {
        worker->lost = true;
        worker->connected = false;
        return utils::ts::ExceptionOr<R>::fromCurrentException();
      } catch (...) {
        return utils::ts::ExceptionOr<R>::fromCurrentException();
      }
    }();
    // The cached state first: a caller woken by the answer
    // (a connect, say) reads isConnected at once.
    worker->refresh();
    fulfiller->fulfill(kj::mv(result));
  });
  // A lost peer ends the connection for those waiting on onDisconnect (the
  // broker drops the kernel and its routes), once per loss. Made before the
  // call is queued: memory that runs out fails the call before the worker
  // has taken anything from the connection.
  auto answered = paf.promise.then([signal = std::weak_ptr<kj_asio::KjSignal>(disconnectSignal_),
                                    weakWorker = std::weak_ptr<Worker>(worker_),
                                    then = std::forward<Then>(then)](utils::ts::ExceptionOr<R>&& result) mutable {
    auto worker = weakWorker.lock();
    auto fired = signal.lock();
    if (worker && fired && worker->lost.load() && !worker->lossSignalled) {
      worker->lossSignalled = true;
      fired->fire();
    }
    return then(kj::mv(result));
  });
  worker_->enqueue(kj::mv(job), false);
  return answered;
}

template <class R, class Call>
kj_asio::Hopefully<R> AsyncConnectionAdapter::post(Call&& call) const {
  return post<R>(std::forward<Call>(call), [](utils::ts::ExceptionOr<R>&& result) { return kj::mv(result); });
}

template <class R, class Call>
kj_asio::Hopefully<R> AsyncConnectionAdapter::postSet(const NodePath& path, SetValueMode mode, Call&& call) const {
  if (mode != SetValueMode::NoWait) return post<R>(std::forward<Call>(call));
  // An asynchronous set returns once it is queued, not after the calls
  // ahead of it (a sync that waits on a stalled server): the worker sends it
  // in its turn and logs its failure, as the binmsg session logs the error
  // of a set nobody waited for. The answer is not waited for here.
  (void)post<R>([path, call = std::forward<Call>(call)](ClientConnection& c) mutable -> R {
    try {
      return call(c);
    } catch (const std::exception& exception) {
      LogRecord(logging::error) << "Setting of path '" << path.str() << "' failed: " << exception.what();
      throw;
    }
  });
  if constexpr (std::is_void_v<R>) {
    return utils::ts::ExceptionOr<void>();
  } else {
    return utils::ts::ExceptionOr<R>(R{});
  }
}

std::unique_ptr<AsyncClientConnection> AsyncConnectionAdapter::clone() const {
  // Cloning reads only settings fixed at construction.
  auto copy = worker_->connection ? worker_->connection->clone() : nullptr;
  return std::make_unique<AsyncConnectionAdapter>(kj_asio::AnyExecutor(executor_), std::move(copy));
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::connect(const std::string& host, std::uint16_t port,
                                                         VQAPIVersion_enum level) {
  worker_->lossSignalled = false;
  return post<void>([host, port, level, worker = worker_.get()](ClientConnection& c) {
    worker->lost = false;
    worker->ownFailure = false;
    c.connect(host, port, level);
  });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::onDisconnect() {
  return disconnectSignal_->wait().then([]() { return utils::ts::ExceptionOr<void>(); },
                                        [](kj::Exception&& exception) {
                                          LogRecord(logging::trace) << "onDisconnect completed with an exception: "
                                                                    << exception.getDescription().cStr();
                                          return utils::ts::ExceptionOr<void>();
                                        });
}

bool AsyncConnectionAdapter::isConnected() const { return worker_->connected.load(); }

bool AsyncConnectionAdapter::endedByOwnFailure() const { return worker_->ownFailure.load(); }

kj_asio::Hopefully<std::int64_t> AsyncConnectionAdapter::getIntegerData(const NodePath& path) {
  return post<std::int64_t>([path](ClientConnection& c) { return c.getIntegerData(path); });
}

void AsyncConnectionAdapter::disconnect() {
  bool before = worker_->connected.exchange(false);
  ++worker_->pendingDisconnects;
  worker_->enqueue(Job([worker = worker_.get()](ClientConnection& c) {
                     try {
                       c.disconnect();
                     } catch (const std::exception& exception) {
                       LogRecord(logging::warning) << "Disconnect failed: " << exception.what();
                     }
                     --worker->pendingDisconnects;
                     worker->refresh();
                   }),
                   true);
  if (before) disconnectSignal_->fire();
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::isTq2Server() const {
  return post<bool>([](ClientConnection& c) { return c.isTq2Server(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  return post<void>([callback](ClientConnection& c) { c.setCancelCallback(callback); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return post<void>([callback](ClientConnection& c) { c.setProgressCallback(callback); });
}

VQAPIVersion_enum AsyncConnectionAdapter::connectionApiLevel() const { return worker_->level.load(); }

kj_asio::Hopefully<void> AsyncConnectionAdapter::updateDevices() {
  return post<void>([](ClientConnection& c) { c.updateDevices(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::disconnectDevice(const DeviceSerial& serial) {
  return post<void>([serial](ClientConnection& c) { c.disconnectDevice(serial); });
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> AsyncConnectionAdapter::sync() {
  return post<void>([](ClientConnection& c) { c.sync(); }).then(kj_asio::ifOk([]() {
    return std::vector<SyncTimestamp>();
  }));
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::echoDevice(const DeviceSerial& serial) {
  return post<void>([serial](ClientConnection& c) { c.echoDevice(serial); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::connectDevice(const DeviceSerial& serial,
                                                               const DeviceInterface& interface,
                                                               const std::string& parameters) {
  return post<void>(
      [serial, interface, parameters](ClientConnection& c) { c.connectDevice(serial, interface, parameters); });
}

kj_asio::Hopefully<std::vector<std::string>> AsyncConnectionAdapter::listNodes(const NodePaths& paths,
                                                                               std::uint32_t flags) {
  return post<std::vector<std::string>>([paths, flags](ClientConnection& c) { return c.listNodes(paths, flags); });
}

kj_asio::Hopefully<JsonString> AsyncConnectionAdapter::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  return post<JsonString>([paths, flags](ClientConnection& c) { return c.listNodesJson(paths, flags); });
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) {
  return postTagged(path, tagged_answers::kGetAsPollData, tag,
                    [path, tag](ClientConnection& c) { return c.asyncGetValueAsPollData(path, tag); });
}

bool AsyncConnectionAdapter::hasNewGetSupport() const { return worker_->newGet.load(); }

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> AsyncConnectionAdapter::getNodes(const NodePaths& paths,
                                                                                                 std::uint32_t flags) {
  return post<std::vector<std::unique_ptr<LazyNodeEvent>>>(
      [paths, flags](ClientConnection& c) { return c.getNodes(paths, flags); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::getSample(const NodePath& path, void* buffer, std::size_t size,
                                                           std::uint16_t valueType) {
  auto scratch = std::make_shared<std::vector<std::uint8_t>>(size);
  return post<void>([path, scratch, valueType](ClientConnection& c) {
           c.getSample(path, scratch->data(), scratch->size(), valueType);
         })
      .then(kj_asio::ifOk([scratch, buffer]() {
        if (!scratch->empty()) std::memcpy(buffer, scratch->data(), scratch->size());
      }));
}

kj_asio::Hopefully<double> AsyncConnectionAdapter::getDoubleData(const NodePath& path) {
  return post<double>([path](ClientConnection& c) { return c.getDoubleData(path); });
}

kj_asio::Hopefully<std::complex<double>> AsyncConnectionAdapter::getComplexData(const NodePath& path) {
  return post<std::complex<double>>([path](ClientConnection& c) { return c.getComplexData(path); });
}

kj_asio::Hopefully<std::vector<std::uint8_t>> AsyncConnectionAdapter::getBinaryData(const NodePath& path) {
  return post<std::vector<std::uint8_t>>([path](ClientConnection& c) { return c.getBinaryData(path); });
}

kj_asio::Hopefully<std::optional<double>> AsyncConnectionAdapter::setDoubleData(const NodePath& path, double value,
                                                                                SetValueMode mode) {
  return postSet<std::optional<double>>(
      path, mode, [path, value, mode](ClientConnection& c) { return c.setDoubleData(path, value, mode); });
}

kj_asio::Hopefully<std::optional<std::complex<double>>> AsyncConnectionAdapter::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return postSet<std::optional<std::complex<double>>>(
      path, mode, [path, value, mode](ClientConnection& c) { return c.setComplexData(path, value, mode); });
}

kj_asio::Hopefully<std::optional<std::int64_t>> AsyncConnectionAdapter::setIntegerData(const NodePath& path,
                                                                                       std::int64_t value,
                                                                                       SetValueMode mode) {
  return postSet<std::optional<std::int64_t>>(
      path, mode, [path, value, mode](ClientConnection& c) { return c.setIntegerData(path, value, mode); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setBinaryData(const NodePath& path,
                                                               const std::vector<std::uint8_t>& value,
                                                               SetValueMode mode) {
  return postSet<void>(path, mode, [path, value, mode](ClientConnection& c) { c.setBinaryData(path, value, mode); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setStringData(const NodePath& path, const std::string& value,
                                                               SetValueMode mode) {
  return postSet<void>(path, mode, [path, value, mode](ClientConnection& c) { c.setStringData(path, value, mode); });
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::hasTransactionSupport() const {
  return post<bool>([](ClientConnection& c) { return c.hasTransactionSupport(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::beginTransaction() {
  return post<void>([](ClientConnection& c) { c.beginTransaction(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::endTransaction() {
  return post<void>([](ClientConnection& c) { c.endTransaction(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::poll(VQEvent& event, std::chrono::milliseconds timeout) {
  // The last poll's hand-out, unless its caller has settled it as not
  // delivered: delivered.
  takeHandOut();
  // The worker fills an event of its own, kept as unclaimed until a poll
  // has delivered it; it is copied into the caller's record on the loop,
  // and only while the caller still waits for it. The adapter's spare
  // record is lent to one poll at a time (a second poll in flight gets a
  // record of its own) and comes back when the poll's answer has been
  // copied and holds nothing unclaimed; a poll that was dropped keeps it.
  std::shared_ptr<VQEvent> scratch = std::move(spareEvent_->event);
  if (!scratch) scratch.reset(new VQEvent);
  scratch->valueType = event.valueType;
  scratch->count = event.count;
  std::memcpy(scratch->path, event.path, sizeof(event.path));
  scratch->value = nullptr;
  return post<void>(
      [scratch, timeout, worker = worker_.get()](ClientConnection& c) {
        // Values an earlier poll took and no poll has delivered go first.
        if (worker->unclaimedValues()) return;
        // The answers of tagged requests that could not be sent come first.
        if (!worker->takeUnsent(*scratch)) c.poll(*scratch, timeout);
        if (scratch->value != nullptr) worker->keepUnclaimed(scratch);
      },
      [scratch, &event, spare = std::weak_ptr<SpareEvent>(spareEvent_),
       weakWorker = std::weak_ptr<Worker>(worker_)](utils::ts::ExceptionOr<void>&& result) {
        auto holder = spare.lock();
        auto worker = weakWorker.lock();
        // The values kept unclaimed; once the adapter has gone, those this
        // poll took.
        std::shared_ptr<VQEvent> values = holder && worker ? worker->unclaimedValues() : nullptr;
        if (!holder && scratch->value != nullptr) values = scratch;
        // Not twice at once (another poll in flight has them).
        if (!result.hasException() && values && (!holder || values != holder->handedOut)) {
          event.valueType = values->valueType;
          event.count = values->count;
          std::memcpy(event.path, values->path, sizeof(event.path));
          // Only what the poll delivered: a stream of small records must not
          // pay for the whole value area at every poll.
          std::memcpy(event.data, values->data, eventDeliveredBytes(*values));
          event.value = event.data;
          if (holder) holder->handedOut = values;
        }
        if (holder && !holder->event && scratch != values) holder->event = scratch;
        return kj::mv(result);
      });
}

void AsyncConnectionAdapter::settleHandOut(bool delivered) noexcept {
  if (delivered) {
    takeHandOut();
  } else {
    spareEvent_->handedOut.reset();  // kept as unclaimed: the next poll hands it out again
  }
}

void AsyncConnectionAdapter::takeHandOut() noexcept {
  std::shared_ptr<VQEvent> handed = std::move(spareEvent_->handedOut);
  spareEvent_->handedOut.reset();
  if (!handed) return;
  worker_->claim(handed);
  if (!spareEvent_->event) spareEvent_->event = std::move(handed);
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setVector(const NodePath& path, const void* data,
                                                           VQVectorElementType_enum elementType, std::size_t count,
                                                           SetValueMode mode) {
  std::vector<std::uint8_t> block;
  try {
    std::uint64_t elementSize = vectorElementSizeOrThrow(static_cast<std::int32_t>(elementType));
    if (count > std::numeric_limits<std::size_t>::max() / elementSize) {
      VQ_THROW(ApiLengthException("The vector of " + std::to_string(count) + " elements is too large."));
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (count > 0 && bytes == nullptr) VQ_THROW(ApiLengthException("The vector data is missing."));
    block.assign(bytes, bytes + count * elementSize);
  } catch (...) {
    return utils::ts::ExceptionOr<void>::fromCurrentException();
  }
  return postSet<void>(path, mode, [path, block = std::move(block), elementType, count, mode](ClientConnection& c) {
    c.setVector(path, block.data(), elementType, count, mode);
  });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::subscribe(const NodePath& path) {
  return post<void>([path](ClientConnection& c) { c.subscribe(path); });
}

kj_asio::Hopefully<std::vector<std::string>> AsyncConnectionAdapter::unsubscribe(const NodePath& path) {
  return post<std::vector<std::string>>([path](ClientConnection& c) { return c.unsubscribe(path); });
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::asyncSubscribe(const NodePath& path, bool subscribe,
                                                                std::uint32_t tag) {
  return postTagged(path, subscribe ? tagged_answers::kSubscribe : tagged_answers::kUnsubscribe, tag,
                    [path, subscribe, tag](ClientConnection& c) { return c.asyncSubscribe(path, subscribe, tag); });
}

template <class Call>
kj_asio::Hopefully<bool> AsyncConnectionAdapter::postTagged(const NodePath& path, std::uint16_t command,
                                                            std::uint32_t tag, Call&& call) {
  // Towards a current server the answer comes through the poll: behind the
  // calls that the worker still runs (a sync that waits on a stalled
  // server) the request is queued and counts as sent, as an asynchronous
  // set does; the worker sends it in its turn. One it cannot send is
  // answered all the same, through this adapter's poll, with the code of
  // the failure (logged too); its answer is made now, so that the worker's
  // failure path needs no memory. A TQ2 server carries the request out,
  // and the caller waits for that.
  if (worker_->tq2.load() || !pollWouldWait()) return post<bool>(std::forward<Call>(call));
  std::list<UnsentAnswer> answer;
  answer.push_back(UnsentAnswer{path.str(), tagged_answers::Entry{command, 0, tag}});
  (void)post<bool>([path, call = std::forward<Call>(call), answer = std::move(answer),
                    worker = worker_.get()](ClientConnection& c) mutable -> bool {
    try {
      return call(c);
    } catch (...) {
      const std::uint16_t result = tagged_answers::resultOf(std::current_exception());
      answer.front().entry.result = result;
      worker->keepUnsent(answer);
      LogRecord record(logging::error);
      record << "The tagged request for '" << path.str() << "' was not sent (answered with code " << result << "): ";
      try {
        throw;
      } catch (const std::exception& exception) {
        record << exception.what();
      } catch (...) {}
      throw;
    }
  });
  return utils::ts::ExceptionOr<bool>(true);
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::getValueAsPollData(const NodePath& path) {
  return post<void>([path](ClientConnection& c) { c.getValueAsPollData(path); });
}

bool AsyncConnectionAdapter::isServerRevisionAvailable() const { return worker_->revision.load(); }

bool AsyncConnectionAdapter::pollWouldWait() const {
  // The lock is only ever held for a moment (never across a call).
  std::lock_guard guard(worker_->lock);
  return worker_->running || !worker_->jobs.empty();
}

}  // namespace vantrel
