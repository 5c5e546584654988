#include "io/protocol/session/capnp/client/CapnProtoConnection.hpp"

#include <locale>

#include <boost/format.hpp>

#include "api/common/VQException.hpp"
#include "io/protocol/capnp/common/SessionProtocol.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"
#include "logging/Logging.hpp"
#include "utils/kj/Hopefully.hpp"

namespace vantrel {

namespace {

using utils::ts::ExceptionOr;
using GetValuesResponse = capnp::Response<vantrel_capnp::Session::GetValuesResults>;

const char* const kSyncPath = "raw/stats/sync";
const char* const kNotConnected = "Not connected to a data server.";

template <class T>
kj_asio::Hopefully<T> ready(T value) {
  return ExceptionOr<T>(std::move(value));
}
kj_asio::Hopefully<void> readySuccess() { return ExceptionOr<void>(); }

}  // namespace

std::unique_ptr<KernelConnectionLog> KernelConnectionLog::connected(std::string address) {
  LogRecord(logging::debug) << "Successfully connected to Kernel at " << address;
  return std::unique_ptr<KernelConnectionLog>(new KernelConnectionLog(std::move(address)));
}

// The text is the one operators' log filters know, misspelling included.
std::unique_ptr<KernelConnectionLog> KernelConnectionLog::failed(std::string address) {
  LogRecord(logging::debug) << "Failed to connecte to Kernel at " << address;
  return std::unique_ptr<KernelConnectionLog>(new KernelConnectionLog(std::move(address)));
}

KernelConnectionLog::~KernelConnectionLog() {
  if (!address_.empty()) LogRecord(logging::debug) << "Disconnecting from Kernel at " << address_;
}

SubscriptionManager::SubscriptionManager(BasicAsyncCapnpConnection& connection, ValueSink& sink, kj::Timer& timer)
    : connection_(connection), sink_(sink), timer_(timer) {
  watchReleases();
}

kj_asio::Hopefully<void> SubscriptionManager::subscribe(const std::string& path) {
  if (watchLost_) {
    watchReleases();
    watchLost_ = false;
    confirmReleases();  // those noted meanwhile
  }
  return connection_.listNodes(path, kSubscribeListingFlags)
      .then(kj_asio::ifOk([this, path](std::vector<std::string>&& listed) -> kj_asio::Hopefully<void> {
        if (listed.empty()) VQ_THROW(ApiNotFoundException(path));
        auto subscribing = kj::heapArrayBuilder<kj_asio::Hopefully<void>>(listed.size());
        for (const auto& node : listed) {
          if (subscriptions_.count(node) != 0) {
            subscribing.add(readySuccess());
            continue;
          }
          auto stopped = std::make_shared<bool>(false);
          auto notice = [this, node, mark = std::weak_ptr<bool>(stopped),
                         here = std::weak_ptr<const bool>(alive_)](bool untold) {
            if (here.expired()) return;  // the endpoint outlived the connection's subscriptions
            if (untold) {
              noteRelease(node, mark);
            } else if (auto held = mark.lock()) {
              *held = true;
              endStopped(node, held, false);
            }
          };
          subscribing.add(connection_.subscribe(node, sink_, notice)
                              .then(kj_asio::ifOk([this, node, stopped](SubscriptionLifetime&& lifetime) {
                                if (*stopped) {
                                  // Broke before the kernel's answer came.
                                  if (subscriptions_.count(node) == 0) stopStreaming(node);
                                  return;
                                }
                                // A request for the same path that completed
                                // first keeps its entry; this duplicate
                                // lifetime ends with the continuation.
                                subscriptions_.try_emplace(node, Subscription{kj::mv(lifetime), stopped});
                              })));
        }
        return kj_asio::joinPromises(subscribing.finish());
      }));
}

void SubscriptionManager::noteRelease(const std::string& node, const std::weak_ptr<bool>& mark) noexcept {
  const StopMark held = mark.lock();
  if (!held) return;
  auto it = subscriptions_.find(node);
  if (it == subscriptions_.end() || it->second.stopped != held) return;
  it->second.released = true;
  if (!releaseNoted_) return;  // the watch is awake already
  kj::Own<kj::PromiseFulfiller<void>> wake = kj::mv(releaseNoted_);
  wake->fulfill();
}

void SubscriptionManager::watchReleases() {
  auto paf = kj::newPromiseAndFulfiller<void>();
  auto watch = paf.promise.then([this]() {
    confirmReleases();
    try {
      watchReleases();
    } catch (...) {
      // No memory to watch again: the next subscribe sets the watch up.
      watchLost_ = true;
    }
    return ExceptionOr<void>();
  });
  tasks_.fireAndForget(kj::mv(watch), "the watch of released subscriptions");
  releaseNoted_ = kj::mv(paf.fulfiller);
}

void SubscriptionManager::confirmReleases() noexcept {
  for (auto& [node, subscription] : subscriptions_) {
    if (!subscription.released || subscription.confirming) continue;
    subscription.confirming = true;
    const std::weak_ptr<bool> mark = subscription.stopped;
    try {
      // The RPC system releases the endpoints in the same way when it takes
      // the link down after a failure of its own, before the link reads as
      // ending: a link that ends within the grace reports that end itself.
      auto ended =
          connection_.onLinkEnd().then([](ExceptionOr<void>&&) { return true; }, [](kj::Exception&&) { return true; });
      tasks_.fireAndForget(ended.exclusiveJoin(timer_.afterDelay(kReleaseGrace).then([] { return false; }))
                               .then([this, node = node, mark](bool linkEnded) {
                                 if (linkEnded || connection_.linkEnding()) return ExceptionOr<void>();
                                 if (auto held = mark.lock()) {
                                   *held = true;
                                   endStopped(node, held, true);
                                 }
                                 return ExceptionOr<void>();
                               }),
                           "the confirmation of a released subscription");
    } catch (...) {
      // No memory for the wait: reported now, at the risk of a second
      // report beside a link's end. The sink is told before anything that
      // can fail.
      if (auto held = mark.lock()) {
        *held = true;
        try {
          endStopped(node, held, true);
        } catch (...) {}
      }
      return;  // the entry is gone: the map is walked no further
    }
  }
}

void SubscriptionManager::endStopped(const std::string& node, const StopMark& stopped, bool untold) {
  auto it = subscriptions_.find(node);
  if (it == subscriptions_.end() || it->second.stopped != stopped) return;
  // The kernel sends nothing more of it: a subscription that returned 0
  // must not stay silent without a word. The entry goes last: `node` may be
  // its key.
  if (untold) sink_.streamStopped(node, 0);
  try {
    stopStreaming(node);
  } catch (...) {
    subscriptions_.erase(it);
    throw;
  }
  subscriptions_.erase(it);
}

void SubscriptionManager::stopStreaming(const std::string& node) {
  LogRecord(logging::warning) << "Streaming of " << node
                              << " stopped: its values are no longer delivered until it is subscribed again.";
  tasks_.fireAndForget(connection_.unsubscribe({node}), "an unknown task");
}

kj_asio::Hopefully<std::vector<std::string>> SubscriptionManager::unsubscribe(const std::string& path) {
  return connection_.listNodes(path, kUnsubscribeListingFlags)
      .then(kj_asio::ifOk([this](std::vector<std::string>&& listed) -> std::vector<std::string> {
        std::vector<std::string> ended;
        for (const auto& node : listed) {
          auto it = subscriptions_.find(node);
          if (it == subscriptions_.end()) continue;
          subscriptions_.erase(it);  // releasing the lifetime ends the endpoint's deliveries
          ended.push_back(node);
        }
        // The kernel is told in the background: the local delivery has
        // already ended, and its answer changes nothing for the caller.
        if (!ended.empty()) tasks_.fireAndForget(connection_.unsubscribe(ended), "an unknown task");
        return ended;
      }));
}

CapnProtoConnection::CapnProtoConnection(kj::Network& network, kj::Timer& timer, ValueSink& sink)
    : network_(network), timer_(timer), sink_(sink) {}

// The members go in reverse order: background tasks first, then the
// subscriptions, the connection record (its disconnect line), the session and
// the link.
CapnProtoConnection::~CapnProtoConnection() noexcept {
  *alive_ = false;
  // The link goes with this connection: releasing the session capability
  // and the questions still held sends nothing (a release that could not
  // be made for lack of memory would otherwise leave this destructor).
  if (rpcClient_) rpcClient_->discardSends();
}

std::unique_ptr<AsyncClientConnection> CapnProtoConnection::clone() const {
  return std::make_unique<CapnProtoConnection>(network_, timer_, sink_);
}

BasicAsyncCapnpConnection& CapnProtoConnection::connection() const {
  if (!connection_) VQ_THROW(ApiConnectionException(kNotConnected));
  return *connection_;
}

kj_asio::Hopefully<void> CapnProtoConnection::connect(const std::string& host, std::uint16_t port, VQAPIVersion_enum) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = capnp_session::kTraversalLimitWords;
  options.nestingLimit = capnp_session::kNestingLimit;
  std::string address = host + ":" + std::to_string(port);
  return kj_asio::RpcClient::launch(network_, kj::StringPtr(host.c_str()), port, options, capnp_session::kGreetingSize)
      .then(
          [this, address](std::unique_ptr<kj_asio::RpcClient>&& client) {
            connectionLog_ = KernelConnectionLog::connected(address);
            // The earlier link goes: what is released of it sends nothing.
            if (rpcClient_) rpcClient_->discardSends();
            subscriptions_.reset();
            connection_.reset();
            rpcClient_ = std::move(client);
            connection_ = std::make_unique<BasicAsyncCapnpConnection>(
                rpcClient_->bootstrap().castAs<vantrel_capnp::Session>(), &timer_, rpcClient_.get());
            subscriptions_ = std::make_unique<SubscriptionManager>(*connection_, sink_, timer_);
            connected_ = true;
            return ExceptionOr<void>();
          },
          [this, address](kj::Exception&& exception) {
            // An earlier link, session and subscriptions stay in service.
            connectionLog_ = KernelConnectionLog::failed(address);
            if (kj_asio::madeByOwnFailure(exception)) {
              return ExceptionOr<void>::fromException(
                  kj_asio::OwnLoopFailureException(exception.getDescription().cStr()));
            }
            return ExceptionOr<void>::fromException(VQException(exception.getDescription().cStr()));
          });
}

kj_asio::Hopefully<void> CapnProtoConnection::onDisconnect() {
  if (!rpcClient_) VQ_THROW(ApiConnectionException(kNotConnected));
  return rpcClient_->onDisconnect();
}

bool CapnProtoConnection::isConnected() const { return connected_.load(); }

bool CapnProtoConnection::endedByOwnFailure() const { return rpcClient_ != nullptr && rpcClient_->endedByOwnFailure(); }

void CapnProtoConnection::disconnect() {
  connected_ = false;
  rpcClient_.reset();
  connection_.reset();
  subscriptions_.reset();
  connectionLog_.reset();
}

kj_asio::Hopefully<std::int64_t> CapnProtoConnection::getIntegerData(const NodePath& path) {
  return connection().get(path.str()).then(kj_asio::ifOk([](GetValuesResponse&& answer) {
    return capnp_session::getInt64(capnp_session::getSingleValue(answer)).second;
  }));
}

kj_asio::Hopefully<double> CapnProtoConnection::getDoubleData(const NodePath& path) {
  return connection().get(path.str()).then(kj_asio::ifOk([](GetValuesResponse&& answer) {
    return capnp_session::getDouble(capnp_session::getSingleValue(answer)).second;
  }));
}

kj_asio::Hopefully<std::complex<double>> CapnProtoConnection::getComplexData(const NodePath& path) {
  return connection().get(path.str()).then(kj_asio::ifOk([](GetValuesResponse&& answer) {
    return capnp_session::getComplex(capnp_session::getSingleValue(answer));
  }));
}

kj_asio::Hopefully<std::vector<std::uint8_t>> CapnProtoConnection::getBinaryData(const NodePath& path) {
  return connection().get(path.str()).then(kj_asio::ifOk([](GetValuesResponse&& answer) {
    return capnp_session::getBytes(capnp_session::getSingleValue(answer));
  }));
}

kj_asio::Hopefully<bool> CapnProtoConnection::isTq2Server() const { return ready(false); }

kj_asio::Hopefully<void> CapnProtoConnection::setCancelCallback(std::weak_ptr<CancelCallback>) {
  LogRecord(logging::info) << "Cancellation of vector-data transfers with the VKX is not supported.";
  return readySuccess();
}

kj_asio::Hopefully<void> CapnProtoConnection::setProgressCallback(std::weak_ptr<ProgressCallback>) {
  LogRecord(logging::info) << "The progress of vector-data transfers with the VKX is not available.";
  return readySuccess();
}

kj_asio::Hopefully<void> CapnProtoConnection::updateDevices() {
  LogRecord(logging::debug) << "UpdateDevices does nothing on non-TQ2 devices";
  return readySuccess();
}

kj_asio::Hopefully<void> CapnProtoConnection::disconnectDevice(const DeviceSerial&) {
  return connection().disconnectDevice();
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> CapnProtoConnection::sync() {
  auto& session = connection();
  return session.awaitPendingSets()
      .catch_([](kj::Exception&& exception) {
        LogRecord(logging::debug) << "Flushing of outstanding set commands failed: "
                                  << exception.getDescription().cStr();
      })
      // The sets' wait outlives this connection when its caller holds the
      // sync while the connection goes (a broker drops the connection of a
      // kernel whose link ended): the get is then not asked at all.
      .then(
          [this, alive = alive_]() -> kj_asio::Hopefully<GetValuesResponse> {
            if (!*alive) return ExceptionOr<GetValuesResponse>::fromException(ApiConnectionException(kNotConnected));
            return connection().get(kSyncPath);
          },
          [](kj::Exception&& e) -> kj_asio::Hopefully<GetValuesResponse> {
            return ExceptionOr<GetValuesResponse>::fromException(
                ApiConnectionException(std::string(e.getDescription().cStr())));
          })
      .then(kj_asio::ifOk([](GetValuesResponse&& answer) {
        return capnp_session::decodeAnswer([&] {
          auto value = capnp_session::getSingleValue(answer);
          std::string path = value.hasMetadata() && value.getMetadata().hasPath()
                                 ? std::string(value.getMetadata().getPath().cStr())
                                 : std::string();
          std::uint64_t timestamp = value.hasMetadata() ? value.getMetadata().getTimestamp() : 0;
          return std::vector<SyncTimestamp>{SyncTimestamp{DeviceSerial::fromPath(path), timestamp}};
        });
      }));
}

kj_asio::Hopefully<void> CapnProtoConnection::echoDevice(const DeviceSerial&) { return kj_asio::ignoreResult(sync()); }

kj_asio::Hopefully<void> CapnProtoConnection::connectDevice(const DeviceSerial&, const DeviceInterface&,
                                                            const std::string&) {
  return readySuccess();
}

kj_asio::Hopefully<std::vector<std::string>> CapnProtoConnection::listNodes(const NodePaths& paths,
                                                                            std::uint32_t flags) {
  return connection().listNodes(paths.joined(), flags);
}

kj_asio::Hopefully<JsonString> CapnProtoConnection::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  return connection().listNodesJson(paths.joined(), flags);
}

kj_asio::Hopefully<bool> CapnProtoConnection::asyncGetValueAsPollData(const NodePath& path, std::uint32_t) {
  tasks_.fireAndForget(
      getValueAsPollData(path),
      (boost::format("%1%(%2%)", std::locale::classic()) % "asyncGetValueAsPollData" % path.str()).str());
  return ready(false);
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> CapnProtoConnection::getNodes(const NodePaths& paths,
                                                                                              std::uint32_t flags) {
  return connection().getNodes(paths.joined(), flags);
}

kj_asio::Hopefully<void> CapnProtoConnection::getSample(const NodePath&, void*, std::size_t, std::uint16_t) {
  return ExceptionOr<void>::fromException(VQException("Not implemented."));
}

kj_asio::Hopefully<std::optional<double>> CapnProtoConnection::setDoubleData(const NodePath& path, double value,
                                                                             SetValueMode mode) {
  return connection().set(path.str(), mode, value).then(kj_asio::ifOk([] { return std::optional<double>(); }));
}

kj_asio::Hopefully<std::optional<std::complex<double>>> CapnProtoConnection::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return connection().set(path.str(), mode, value).then(kj_asio::ifOk([] {
    return std::optional<std::complex<double>>();
  }));
}

kj_asio::Hopefully<std::optional<std::int64_t>> CapnProtoConnection::setIntegerData(const NodePath& path,
                                                                                    std::int64_t value,
                                                                                    SetValueMode mode) {
  return connection().set(path.str(), mode, value).then(kj_asio::ifOk([] { return std::optional<std::int64_t>(); }));
}

kj_asio::Hopefully<void> CapnProtoConnection::setBinaryData(const NodePath& path,
                                                            const std::vector<std::uint8_t>& value, SetValueMode mode) {
  return connection().set(path.str(), mode, value);
}

kj_asio::Hopefully<void> CapnProtoConnection::setStringData(const NodePath& path, const std::string& value,
                                                            SetValueMode mode) {
  return connection().set(path.str(), mode, value);
}

kj_asio::Hopefully<bool> CapnProtoConnection::hasTransactionSupport() const {
  return connection().hasTransactionSupport();
}

kj_asio::Hopefully<void> CapnProtoConnection::beginTransaction() { return connection().beginTransaction(); }

kj_asio::Hopefully<void> CapnProtoConnection::endTransaction() { return connection().endTransaction(); }

kj_asio::Hopefully<void> CapnProtoConnection::poll(VQEvent&, std::chrono::milliseconds) {
  return ExceptionOr<void>::fromException(VQException("Cannot call 'poll' directly on a capnp connection."));
}

kj_asio::Hopefully<void> CapnProtoConnection::setVector(const NodePath& path, const void* data,
                                                        VQVectorElementType_enum elementType, std::size_t count,
                                                        SetValueMode mode) {
  return connection().set(path.str(), mode, data, elementType, count);
}

kj_asio::Hopefully<void> CapnProtoConnection::subscribe(const NodePath& path) {
  connection();
  return subscriptions_->subscribe(path.str());
}

kj_asio::Hopefully<std::vector<std::string>> CapnProtoConnection::unsubscribe(const NodePath& path) {
  connection();
  return subscriptions_->unsubscribe(path.str());
}

kj_asio::Hopefully<bool> CapnProtoConnection::asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t) {
  connection();
  // Sent, not waited for: a stalled kernel must not hold the caller.
  if (subscribe) {
    tasks_.fireAndForget(subscriptions_->subscribe(path.str()), "an unknown task");
  } else {
    tasks_.fireAndForget(kj_asio::ignoreResult(subscriptions_->unsubscribe(path.str())), "an unknown task");
  }
  return ready(false);
}

kj_asio::Hopefully<void> CapnProtoConnection::getValueAsPollData(const NodePath& path) {
  std::string text = path.str();
  return connection().getNodesRaw(text, 0).then(kj_asio::ifOk([this, text](GetValuesResponse&& answer) {
    capnp_session::decodeAnswer([&] {
      if (!answer.hasResults() || answer.getResults().size() == 0) VQ_THROW(ApiNotFoundException(text));
      capnp_session::checkAnswerSize(answer.getResults().size());
      std::optional<std::string> firstError;
      for (auto result : answer.getResults()) {
        if (result.which() == vantrel_capnp::Result::ERROR && result.hasError()) {
          std::string message = result.getError().hasMessage() ? result.getError().getMessage().cStr() : "";
          LogRecord(logging::trace) << "Failed to get a value as poll data for path " << text << ": " << message;
          if (!firstError) firstError = message;
          continue;
        }
        if (result.which() != vantrel_capnp::Result::VALUE) {
          if (!firstError) firstError = "Result::Reader contains an unknown union alternative";
          continue;
        }
        sink_.put(result.getValue());
      }
      if (firstError) VQ_THROW(VQException("An error occurred in getValueAsPollData: " + *firstError));
    });
  }));
}

}  // namespace vantrel
