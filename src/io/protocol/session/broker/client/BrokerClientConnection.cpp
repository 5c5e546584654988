/*
 * Sends session operations to the kernel or broker that can answer them. connect opens the link to
 * the orchestrator, launches the connection manager over it and stores a Broker that owns both the
 * manager and the fair queue. From then on reads and writes of one path go through routed, while
 * most other operations are passed to the Broker. The kernel lookup is asynchronous, so the
 * lambdas keep their own copies of the arguments they need later. The Broker's manager holds a raw
 * pointer to the link, which is why broker_ is dropped before rpcClient_, on a reconnect as well
 * as in disconnect.
 */
#include "io/protocol/session/broker/client/BrokerClientConnection.hpp"

#include <cstring>
#include <limits>

#include "io/protocol/capnp/orchestrator/OrchestratorProtocol.hpp"
#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"
#include "io/protocol/session/broker/client/Broker.hpp"
#include "io/protocol/session/broker/client/BrokerImpl.hpp"
#include "io/protocol/session/broker/client/MainAsyncClientConnectionFactory.hpp"
#include "io/protocol/session/client-async/TaggedAnswers.hpp"
#include "logging/Logging.hpp"
#include "utils/kj/Hopefully.hpp"
#include "utils/kj/RpcClient.hpp"

namespace vantrel {

namespace {
using utils::ts::ExceptionOr;
}  // namespace

// Both references are kept for the life of the object, so the network and the timer must outlive
// it. Nothing is opened until connect.
BrokerClientConnection::BrokerClientConnection(kj::Network& network, kj::Timer& timer)
    : network_(network), timer_(timer) {}

// Member destruction alone would also drop broker_ before rpcClient_, but without discardSends, so
// releasing the broker's capabilities could still send on the link.
BrokerClientConnection::~BrokerClientConnection() { disconnect(); }

// Copies the network and timer only. The clone starts unconnected and reports kDefaultApiLevel
// until its own connect, whatever level this session uses.
std::unique_ptr<AsyncClientConnection> BrokerClientConnection::clone() const {
  return std::make_unique<BrokerClientConnection>(network_, timer_);
}

// Const, yet it hands out a mutable Broker: the constness of a unique_ptr does not reach what it
// points to. The const queries isTq2Server and hasTransactionSupport depend on that.
Broker& BrokerClientConnection::ensureConnection() const {
  if (!broker_) VQ_THROW(VQAPIException("Broker not connected to a data server/orchestrator."));
  return *broker_;
}

// Works in two stages, first the link and then the connection manager over it. An earlier session
// stays in place until the new link is up, so a failed launch of the link leaves it usable. If the
// manager fails afterwards, the new link stays in rpcClient_ without a broker, and operations
// throw until another connect succeeds. The continuations capture this, so the object must outlive
// the returned promise.
kj_asio::Hopefully<void> BrokerClientConnection::connect(const std::string& host, std::uint16_t port,
                                                         VQAPIVersion_enum level) {
  // Stored before the attempt, so connectionApiLevel reports the requested level even when the
  // connect fails.
  apiLevel_ = level;
  capnp::ReaderOptions options;
  options.traversalLimitInWords = capnp_orchestrator::kTraversalLimitWords;
  options.nestingLimit = capnp_orchestrator::kNestingLimit;
  return kj_asio::RpcClient::launch(network_, kj::StringPtr(host.c_str()), port, options,
                                    capnp_orchestrator::kGreetingSize)
      .then(
          [this, host, port, level](std::unique_ptr<kj_asio::RpcClient>&& client) -> kj_asio::Hopefully<void> {
            // A connect over a connected broker starts afresh.
            connected_ = false;
            // The earlier link goes: what is released of it sends nothing.
            if (rpcClient_) rpcClient_->discardSends();
            // Must come before rpcClient_ is replaced: the old manager still holds a capability of
            // the old link and a raw pointer to its client.
            broker_.reset();
            rpcClient_ = std::move(client);
            // The factory takes the queue by reference. The queue lives on the heap, so moving its
            // unique_ptr into the continuation and then into the Broker leaves that reference
            // valid.
            auto queue = std::make_unique<FairQueue>(timer_, FairQueue::kPerPathByteLimit);
            auto factory = std::make_unique<MainAsyncClientConnectionFactory>(network_, timer_, *queue);
            return MainBrokerConnectionManager::launch(rpcClient_->bootstrap().castAs<vantrel_capnp::Orchestrator>(),
                                                       std::move(factory), level, rpcClient_.get())
                .then(kj_asio::ifOk([this, host, port, queue = std::move(queue)](
                                        std::unique_ptr<BrokerConnectionManager>&& manager) mutable {
                  // The Broker takes over the queue and the manager together, since connections
                  // made by the manager's factory refer to that queue.
                  broker_ = std::make_unique<Broker>(std::move(queue), std::move(manager));
                  // Set last, once broker_ is in place, because other threads read this flag
                  // through isConnected.
                  connected_ = true;
                  LogRecord(logging::debug)
                      << "Broker successfully connected to Orchestrator at " << host << ":" << port;
                }));
          },
          [](kj::Exception&& exception) -> kj_asio::Hopefully<void> {
            // Handles only a failed launch of the link. In KJ the error handler of then does not
            // see failures of the continuation beside it, so a failure of the manager's launch
            // reaches the caller unlogged here and with its own type.
            LogRecord(logging::error) << "Failed to connect to Orchestrator, " << exception.getDescription().cStr();
            // Memory of this process that ran out is a local failure, not
            // an orchestrator that cannot be reached.
            if (kj_asio::madeByOwnFailure(exception)) {
              return ExceptionOr<void>::fromException(
                  kj_asio::OwnLoopFailureException(exception.getDescription().cStr()));
            }
            return ExceptionOr<void>::fromException(VQException(exception.getDescription().cStr()));
          });
}

// Depends on the link rather than the broker, so it already works while the manager is still being
// launched. Without a link it throws from the call.
kj_asio::Hopefully<void> BrokerClientConnection::onDisconnect() {
  if (!rpcClient_) VQ_THROW(ApiConnectionException("Not connected to an orchestrator."));
  return rpcClient_->onDisconnect();
}

// False when there is no link at all, as before the first connect or after disconnect. It
// therefore tells a lost link from one that was never opened or was closed here.
bool BrokerClientConnection::linkEnded() const { return rpcClient_ != nullptr && rpcClient_->ended(); }

// May be called repeatedly: a second call finds both pointers null and changes nothing. connected_
// is cleared first, so other threads stop seeing a session before its parts are taken down.
// apiLevel_ keeps its last value.
void BrokerClientConnection::disconnect() {
  connected_ = false;
  // The link goes with the broker: releasing the orchestrator's capability
  // and the questions still held sends nothing (and so takes no memory).
  if (rpcClient_) rpcClient_->discardSends();
  broker_.reset();
  rpcClient_.reset();
}

// Looks up the kernel for the path, then runs call on it and passes the result through
// inBrokersWords. If the lookup fails, call never runs and the failure goes to the caller. The
// broker is checked before any promise exists and is captured by reference, so the continuation
// relies on broker_ staying in place until it has run. T occurs only in the return type and cannot
// be deduced, so callers name it.
template <class T, class Call>
kj_asio::Hopefully<T> BrokerClientConnection::routed(const NodePath& path, Call&& call) {
  Broker& broker = ensureConnection();
  // A call that meets the kernel's loss says so as the poll does.
  return broker.connectionFor(path).then(kj_asio::ifOk(
      [call = std::forward<Call>(call), &broker](ConnectionRef connection) mutable -> kj_asio::Hopefully<T> {
        return broker.inBrokersWords(connection.get(), call(connection.get()));
      }));
}

kj_asio::Hopefully<std::int64_t> BrokerClientConnection::getIntegerData(const NodePath& path) {
  // The path is captured by value because the lambda runs after the lookup, when the caller's
  // reference may be gone. The other routed operations do the same.
  return routed<std::int64_t>(path, [path](AsyncClientConnection& c) { return c.getIntegerData(path); });
}

kj_asio::Hopefully<double> BrokerClientConnection::getDoubleData(const NodePath& path) {
  return routed<double>(path, [path](AsyncClientConnection& c) { return c.getDoubleData(path); });
}

kj_asio::Hopefully<std::complex<double>> BrokerClientConnection::getComplexData(const NodePath& path) {
  return routed<std::complex<double>>(path, [path](AsyncClientConnection& c) { return c.getComplexData(path); });
}

kj_asio::Hopefully<std::vector<std::uint8_t>> BrokerClientConnection::getBinaryData(const NodePath& path) {
  return routed<std::vector<std::uint8_t>>(path, [path](AsyncClientConnection& c) { return c.getBinaryData(path); });
}

kj_asio::Hopefully<void> BrokerClientConnection::getValueAsPollData(const NodePath& path) {
  // Unlike asyncGetValueAsPollData, this leaves no note with the broker about an answer still
  // owed.
  return routed<void>(path, [path](AsyncClientConnection& c) { return c.getValueAsPollData(path); });
}

kj_asio::Hopefully<bool> BrokerClientConnection::asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) {
  // Fetched here although routed checks again, because the lambda needs the broker to record the
  // request.
  Broker& broker = ensureConnection();
  // A kernel that answers through its own poll owes the answer until it
  // passes there (the broker answers for a kernel that goes first).
  return routed<bool>(path, [path, tag, &broker](AsyncClientConnection& c) -> kj_asio::Hopefully<bool> {
    // A kernel whose reservedFlag is false gets the request as it is, and nothing is noted for it.
    if (!c.reservedFlag()) return c.asyncGetValueAsPollData(path, tag);
    return c.asyncGetValueAsPollData(path, tag).then(kj_asio::ifOk([path, tag, &broker, kernel = &c](bool tagged) {
      // Recorded only when the kernel accepted the request and answered true. A failed request or
      // a false answer leaves nothing owed.
      if (tagged) broker.noteTaggedRequest(kernel, path, tagged_answers::kGetAsPollData, tag);
      return tagged;
    }));
  });
}

kj_asio::Hopefully<void> BrokerClientConnection::getSample(const NodePath& path, void* buffer, std::size_t size,
                                                           std::uint16_t valueType) {
  // The kernel writes into a buffer of this operation; the caller's buffer
  // is written only by the last continuation, which runs only while the
  // caller still holds the promise (a caller that stopped waiting dropped it).
  auto own = std::make_shared<std::vector<std::uint8_t>>(size);
  // Both lambdas share the buffer: the routed one is finished once it has started the request,
  // while the copying continuation keeps the memory alive until the answer is in.
  return routed<void>(path, [path, own, size, valueType](
                                AsyncClientConnection& c) { return c.getSample(path, own->data(), size, valueType); })
      .then(kj_asio::ifOk([own, buffer, size]() {
        // Copies the full size, whatever the kernel wrote; the buffer starts as zeros, so
        // unwritten bytes arrive as zeros. On failure this step is skipped and the caller's buffer
        // stays untouched. The check matters because data() of an empty vector may be null, which
        // memcpy does not allow even for zero bytes.
        if (size > 0) std::memcpy(buffer, own->data(), size);
      }));
}

kj_asio::Hopefully<std::optional<double>> BrokerClientConnection::setDoubleData(const NodePath& path, double value,
                                                                                SetValueMode mode) {
  // The optional is the kernel's answer, passed on unchanged; mode is forwarded without being
  // looked at here. setComplexData and setIntegerData follow the same pattern.
  return routed<std::optional<double>>(
      path, [path, value, mode](AsyncClientConnection& c) { return c.setDoubleData(path, value, mode); });
}

kj_asio::Hopefully<std::optional<std::complex<double>>> BrokerClientConnection::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return routed<std::optional<std::complex<double>>>(
      path, [path, value, mode](AsyncClientConnection& c) { return c.setComplexData(path, value, mode); });
}

kj_asio::Hopefully<std::optional<std::int64_t>> BrokerClientConnection::setIntegerData(const NodePath& path,
                                                                                       std::int64_t value,
                                                                                       SetValueMode mode) {
  return routed<std::optional<std::int64_t>>(
      path, [path, value, mode](AsyncClientConnection& c) { return c.setIntegerData(path, value, mode); });
}

kj_asio::Hopefully<void> BrokerClientConnection::setBinaryData(const NodePath& path,
                                                               const std::vector<std::uint8_t>& value,
                                                               SetValueMode mode) {
  // The lambda takes a copy of the whole vector, so the caller may change or free its own as soon
  // as this returns.
  return routed<void>(path,
                      [path, value, mode](AsyncClientConnection& c) { return c.setBinaryData(path, value, mode); });
}

kj_asio::Hopefully<void> BrokerClientConnection::setStringData(const NodePath& path, const std::string& value,
                                                               SetValueMode mode) {
  return routed<void>(path,
                      [path, value, mode](AsyncClientConnection& c) { return c.setStringData(path, value, mode); });
}

kj_asio::Hopefully<void> BrokerClientConnection::setVector(const NodePath& path, const void* data,
                                                           VQVectorElementType_enum elementType, std::size_t count,
                                                           SetValueMode mode) {
  // Checked ahead of the arguments, so an unconnected session throws even when the type or length
  // is bad too. Those two errors come back through the promise instead.
  ensureConnection();
  std::uint64_t elementSize = 0;
  try {
    // Throws for an element type it does not accept. The catch turns that into a failed promise,
    // so the caller handles it like any other failed write.
    elementSize = vectorElementSizeOrThrow(static_cast<std::int32_t>(elementType));
  } catch (...) {
    return ExceptionOr<void>::fromCurrentException();
  }
  // Tests by division because the product itself could wrap. With 8-byte elements and a 64-bit
  // size_t the largest count that passes is 2305843009213693951; one more would make count *
  // elementSize wrap to 0 and the copy below come out empty. The element size must not be 0 here.
  if (count > std::numeric_limits<std::size_t>::max() / elementSize) {
    return ExceptionOr<void>::fromException(ApiLengthException("Vector too long."));
  }
  // The caller may release its data as soon as this returns.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // count is in elements, not bytes: 3 elements of 4 bytes copy 12 bytes, while the kernel is
  // still told 3.
  std::vector<std::uint8_t> copy(bytes, bytes + count * elementSize);
  return routed<void>(path, [path, copy = std::move(copy), elementType, count, mode](AsyncClientConnection& c) {
    return c.setVector(path, copy.data(), elementType, count, mode);
  });
}

kj_asio::Hopefully<bool> BrokerClientConnection::asyncSubscribe(const NodePath& path, bool subscribe,
                                                                std::uint32_t tag) {
  Broker& broker = ensureConnection();
  // A kernel that streams for the session has its loss reported by the
  // poll: noted once the kernel accepted the request, in its answer, or
  // (a tagged request) in the tagged answer its own poll delivers. A kernel
  // that delivers into the fair queue is sent the request by the broker,
  // which hands its answer to the poll.
  return routed<bool>(path, [path, subscribe, tag, &broker](AsyncClientConnection& c) -> kj_asio::Hopefully<bool> {
    // Here the broker sends the request itself instead of calling the kernel from this lambda.
    if (!c.reservedFlag()) return broker.sendTaggedSubscription(c, path, subscribe, tag);
    return c.asyncSubscribe(path, subscribe, tag)
        .then(kj_asio::ifOk([path, subscribe, tag, &broker, kernel = &c](bool tagged) {
          // The kernel's answer picks the record. True means a tagged answer is still to come, so
          // the request is noted with its kind and tag; false means the change is already in
          // effect and the subscription is noted at once. A failed request reaches neither branch.
          if (tagged) {
            broker.noteTaggedRequest(kernel, path,
                                     subscribe ? tagged_answers::kSubscribe : tagged_answers::kUnsubscribe, tag);
          } else {
            broker.noteSubscription(kernel, path, subscribe);
          }
          return tagged;
        }));
  });
}

kj_asio::Hopefully<bool> BrokerClientConnection::isTq2Server() const { return ensureConnection().isTq2Server(); }

kj_asio::Hopefully<void> BrokerClientConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  // Only a weak pointer is passed on, so the caller must keep the callback alive. It goes to the
  // present Broker; connect builds a new one without handing it over, so it has to be set again
  // after a reconnect. The same holds for setProgressCallback.
  return ensureConnection().setCancelCallback(callback);
}

kj_asio::Hopefully<void> BrokerClientConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return ensureConnection().setProgressCallback(callback);
}

kj_asio::Hopefully<void> BrokerClientConnection::updateDevices() { return ensureConnection().updateDevices(); }

kj_asio::Hopefully<void> BrokerClientConnection::disconnectDevice(const DeviceSerial& serial) {
  return ensureConnection().disconnectDevice(serial);
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> BrokerClientConnection::sync() { return ensureConnection().sync(); }

kj_asio::Hopefully<void> BrokerClientConnection::echoDevice(const DeviceSerial& serial) {
  return ensureConnection().echoDevice(serial);
}

kj_asio::Hopefully<void> BrokerClientConnection::connectDevice(const DeviceSerial& serial,
                                                               const DeviceInterface& interface,
                                                               const std::string& parameters) {
  return ensureConnection().connectDevice(serial, interface, parameters);
}

kj_asio::Hopefully<std::vector<std::string>> BrokerClientConnection::listNodes(const NodePaths& paths,
                                                                               std::uint32_t flags) {
  // Several paths may belong to different kernels, so this goes to the Broker as a whole rather
  // than through routed, which picks one kernel. listNodesJson and getNodes do likewise.
  return ensureConnection().listNodes(paths, flags);
}

kj_asio::Hopefully<JsonString> BrokerClientConnection::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  return ensureConnection().listNodesJson(paths, flags);
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> BrokerClientConnection::getNodes(const NodePaths& paths,
                                                                                                 std::uint32_t flags) {
  return ensureConnection().getNodes(paths, flags);
}

kj_asio::Hopefully<bool> BrokerClientConnection::hasTransactionSupport() const {
  return ensureConnection().hasTransactionSupport();
}

kj_asio::Hopefully<void> BrokerClientConnection::beginTransaction() { return ensureConnection().beginTransaction(); }

kj_asio::Hopefully<void> BrokerClientConnection::endTransaction() { return ensureConnection().endTransaction(); }

kj_asio::Hopefully<void> BrokerClientConnection::poll(VQEvent& event, std::chrono::milliseconds timeout) {
  // event is handed on as the caller's own object; unlike getSample, no buffer is put in between
  // here.
  return ensureConnection().poll(event, timeout);
}

kj_asio::Hopefully<void> BrokerClientConnection::subscribe(const NodePath& path) {
  // Takes no tag and leaves both the choice of kernel and the bookkeeping to the Broker, whereas
  // asyncSubscribe routes the request and notes it from here.
  return ensureConnection().subscribe(path);
}

kj_asio::Hopefully<std::vector<std::string>> BrokerClientConnection::unsubscribe(const NodePath& path) {
  return ensureConnection().unsubscribe(path);
}

}  // namespace vantrel
