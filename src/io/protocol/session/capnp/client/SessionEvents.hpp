// How values a kernel sends reach the rest of the system: the lazy events of
// a getValues answer (decoded only when a poll asks for them), and the
// client-side StreamingHandle object of a subscription, which hands every
// streamed value to a sink until the subscription ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <capnp/capability.h>
#include <kj/async.h>
#include <kj/timer.h>

#include "io/protocol/session/capnp/client/StreamValue.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "utils/kj/Executor.hpp"
#include "vantrel/session/session_protocol.capnp.h"

namespace vantrel {

// Receiver of streamed values; the reader is valid only during put().
template <class T>
class Sink {
 public:
  virtual void put(T value) = 0;
  virtual ~Sink() = default;
};
// Receiver of the values of a stream. putRange files values [begin, end) of
// one received batch in order (readers valid only during the call); the
// default puts them one by one, a sink that shares work across a run of
// values of one path overrides it. `next` comes in as `begin` and is moved
// past every value the sink has taken (kept, or dropped by its own rules,
// which it reports itself); when putRange throws, the values from `next` on
// were not taken and the caller counts them as lost.
class ValueSink : public Sink<vantrel_capnp::AnnotatedValue::Reader> {
 public:
  virtual void putRange(capnp::List<vantrel_capnp::AnnotatedValue>::Reader values, std::uint32_t begin,
                        std::uint32_t end, std::uint32_t& next) {
    for (next = begin; next < end; ++next) put(values[next]);
  }
  // The stream of the path ended without the subscriber asking (a delivery
  // failed on this side): nothing more of it arrives; `undelivered` values
  // of the failed batch were lost (0 when they could not be counted). A
  // sink that hands values on tells its reader. Called on the loop thread;
  // the default ignores it.
  virtual void streamStopped(const std::string& path, std::uint64_t undelivered) noexcept {
    static_cast<void>(path);
    static_cast<void>(undelivered);
  }
};

// A getValues answer shared by its lazy events. The answer itself stays in
// the custody of the loop's garbage collector; the last event to go (on any
// thread) releases the custody, and the loop then frees the answer.
struct GetValuesCustody {
  vantrel_capnp::Session::GetValuesResults::Reader results;
  kj_asio::DestructorCatcher<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> release;
};

class CapnProtoLazyNodeEvent final : public LazyNodeEvent {
 public:
  CapnProtoLazyNodeEvent(std::shared_ptr<GetValuesCustody> custody, std::uint32_t index);
  // Writes the value, or its next block, into the event. An error result
  // raises ApiServerException with the server's code and text (again at
  // every call); an unknown tag raises VQException.
  void fill(VQEvent& event) override;
  // True before the first fill and while blocks of the value remain.
  bool hasMoreValues() const override;

 private:
  std::shared_ptr<GetValuesCustody> custody_;
  std::uint32_t index_;
  std::optional<StreamValueView> view_;
};

// One lazy event per result, in order; a missing result list raises the
// non-conformant-response error.
std::vector<std::unique_ptr<LazyNodeEvent>> getLazyNodeEvents(
    capnp::Response<vantrel_capnp::Session::GetValuesResults>&& response, kj_asio::GarbageCollector& collector);

class SubscriptionServer final : public vantrel_capnp::StreamingHandle::Server {
 public:
  // Values handed to the sink in one turn of the event loop: a larger batch
  // is handed over in slices, and the loop serves its other connections
  // between them.
  static constexpr std::uint32_t kValuesPerTurn = 4096;

  // `ended` completes when the subscription is to end; from then on every
  // delivery is refused with DISCONNECTED "Client requested to unsubscribe
  // from node <path>" and the sink is no longer touched. With a timer, the
  // slices of a large batch wait for the loop to poll its sockets between
  // them (other kernels' answers are read); without one they only yield to
  // events already queued. The call completes when the last slice is in.
  // A batch that stops part-way (the sink throws, the message cannot be
  // read further, the subscription ends) fails the call with that exception,
  // so the kernel learns of it, and the values not delivered are counted in
  // the log and told to the sink (ValueSink::streamStopped). A failed call
  // breaks the stream for good: the RPC layer refuses
  // every later call on this capability before it reaches the server. So a
  // failure for any cause but the end also ends the delivery here and calls
  // `stopped` (once), for the subscriber to end the subscription.
  // A call can also fail in the RPC layer around this endpoint (memory that
  // ran out there), and the kernel, which takes it as a refusal, lets go of
  // the endpoint and sends nothing more: released so before the end,
  // the endpoint calls `stopped` with true (the sink was not told), from its
  // destructor, where `stopped` must allocate nothing; the subscriber tells
  // that apart from a link being taken down (which releases the endpoint in
  // the same way) and, if the subscription still stands, tells the sink.
  // Otherwise `stopped` gets false.
  SubscriptionServer(std::string path, ValueSink& sink, kj::Promise<void> ended, kj::Timer* turnTimer = nullptr,
                     std::function<void(bool untold)> stopped = {});
  ~SubscriptionServer() noexcept;

 protected:
  kj::Promise<void> sendValues(SendValuesContext context) override;

 private:
  using Values = capnp::List<vantrel_capnp::AnnotatedValue>::Reader;
  // `values` refers into the call's parameters. The RPC system keeps them,
  // with the call's context, until the promise of the call completes or is
  // cancelled (they are never released early here), so the reader stays
  // valid across the slices; the server itself is kept alive by the call.
  kj::Promise<void> deliverFrom(Values values, std::uint32_t begin);
  // After a failed call that lost `undelivered` values (0: not known): the
  // sink is told, and no further value reaches it.
  void stop(std::uint64_t undelivered);

  ValueSink* sink_;
  std::string path_;
  kj::Timer* turnTimer_;
  std::function<void(bool untold)> stopped_;
  kj::Promise<void> endWatcher_;
};

}  // namespace vantrel
