// The operations a session needs from one kernel, as calls on its Session
// capability: listings, reads, sets in four modes with transactions,
// subscriptions. Every operation answers a Hopefully at once; failures of
// the server or the link travel as errors inside it. Single-threaded: used
// only on the loop thread of the RPC link, like everything it returns
// (except the lazy events of getNodes, which may be released anywhere).
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <kj/vector.h>
#include <boost/uuid/uuid.hpp>

#include "io/protocol/session/capnp/client/SessionEvents.hpp"
#include "utils/kj/Executor.hpp"

namespace vantrel {

namespace kj_asio {
class RpcClient;
}

namespace detail {
// The outcome of one set command, for the path it was sent for.
struct SetOutcome {
  std::string path;
  utils::ts::ExceptionOr<void> result;
};
}  // namespace detail

// Ends its subscription when released (the endpoint then refuses deliveries).
class SubscriptionLifetime {
 public:
  explicit SubscriptionLifetime(kj::Own<kj::PromiseFulfiller<void>> fulfiller) : fulfiller_(kj::mv(fulfiller)) {}
  SubscriptionLifetime(SubscriptionLifetime&&) = default;
  SubscriptionLifetime& operator=(SubscriptionLifetime&&) = default;
  ~SubscriptionLifetime();

 private:
  kj::Own<kj::PromiseFulfiller<void>> fulfiller_;
};

class BasicAsyncCapnpConnection {
 public:
  // Listing flags the operations add or use.
  static constexpr std::uint32_t kTreeReadFlags = 6;
  static constexpr std::uint32_t kSetListingFlags = 8;  // sent as 14 with the tree-read bits

  // With a timer, the streamed batches of subscriptions are handed to their
  // sinks in slices between which the loop polls its sockets (see
  // SubscriptionServer); the timer must outlive the connection.
  // With the link the session runs on, a send that runs out of memory
  // part-way ends it as a failure of this process (see
  // kj_asio::RpcClient::endAfterOwnFailure); the link must outlive the
  // connection.
  explicit BasicAsyncCapnpConnection(vantrel_capnp::Session::Client session, kj::Timer* turnTimer = nullptr,
                                     kj_asio::RpcClient* link = nullptr);
  ~BasicAsyncCapnpConnection();
  // Whether the link the session runs on is ending or has ended, and when it
  // ends (never, without a link).
  bool linkEnding() const noexcept;
  kj_asio::Hopefully<void> onLinkEnd();

  const boost::uuids::uuid& clientId() const noexcept { return clientId_; }

  kj_asio::Hopefully<std::vector<std::string>> listNodes(const std::string& path, std::uint32_t flags);
  kj_asio::Hopefully<std::string> listNodesJson(const std::string& path, std::uint32_t flags);
  kj_asio::Hopefully<capnp::Response<vantrel_capnp::Session::GetValuesResults>> get(const std::string& path);
  kj_asio::Hopefully<capnp::Response<vantrel_capnp::Session::GetValuesResults>> getNodesRaw(const std::string& path,
                                                                                            std::uint32_t flags);
  kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const std::string& path,
                                                                           std::uint32_t flags);

  // Sets: the path is listed (flags 14), then one setValue goes out per
  // listed node. An unknown mode fails before anything is sent; a vector
  // type outside 0..8 is refused. SetValueMode::NoWait completes once the
  // listing is sent, without waiting for any answer; its later failure is
  // logged, and a sync (awaitPendingSets) waits for it.
  kj_asio::Hopefully<void> set(const std::string& path, SetValueMode mode, const std::string& value);
  kj_asio::Hopefully<void> set(const std::string& path, SetValueMode mode, std::int64_t value);
  kj_asio::Hopefully<void> set(const std::string& path, SetValueMode mode, double value);
  kj_asio::Hopefully<void> set(const std::string& path, SetValueMode mode, std::complex<double> value);
  kj_asio::Hopefully<void> set(const std::string& path, SetValueMode mode, const std::vector<std::uint8_t>& value);
  kj_asio::Hopefully<void> set(const std::string& path, SetValueMode mode, const void* data,
                               VQVectorElementType_enum elementType, std::uint64_t count);

  kj_asio::Hopefully<bool> hasTransactionSupport();
  kj_asio::Hopefully<void> beginTransaction();
  // Success, the one failure, or one error that names every failure.
  kj_asio::Hopefully<void> endTransaction();
  // Completes when every outstanding set command has been answered. Failures
  // of waiting sets are logged; transactional outcomes stay queued for
  // endTransaction.
  kj::Promise<void> awaitPendingSets();

  // `stopped` is called when the kernel's stream of the subscription broke
  // on a failed delivery, with true when the sink was not told (see
  // SubscriptionServer).
  kj_asio::Hopefully<SubscriptionLifetime> subscribe(const std::string& path, ValueSink& sink,
                                                     std::function<void(bool untold)> stopped = {});
  kj_asio::Hopefully<void> unsubscribe(const std::vector<std::string>& paths);
  kj_asio::Hopefully<void> disconnectDevice();

 private:
  struct Value;
  kj_asio::Hopefully<void> setValue(const std::string& path, SetValueMode mode, std::shared_ptr<const Value> value);
  kj::Promise<detail::SetOutcome> sendSetCommand(const std::string& path, const Value& value);
  // request.send(), but a throw for lack of memory ends the link first.
  template <class Request>
  auto sent(Request& request);
  kj_asio::Hopefully<void> collectPendingSets();

  boost::uuids::uuid clientId_;
  kj_asio::DestructorCatcher<vantrel_capnp::Session::Client> session_;
  kj::Timer* turnTimer_;
  kj_asio::RpcClient* link_;  // may be null
  kj_asio::DestructorCatcher<kj::Vector<kj::Promise<detail::SetOutcome>>> pendingSets_;
  kj_asio::DestructorCatcher<kj::Vector<kj::Promise<detail::SetOutcome>>> transactionSets_;
  kj_asio::GarbageCollector garbageCollector_;
};

}  // namespace vantrel
