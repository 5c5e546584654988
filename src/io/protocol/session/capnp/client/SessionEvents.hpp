// How values a kernel sends reach the rest of the system: the lazy events of
// a getValues answer (decoded only when a poll asks for them), and the
// client-side StreamingHandle object of a subscription, which hands every
// streamed value to a sink until the subscription ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <capnp/capability.h>
#include <kj/async.h>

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
using ValueSink = Sink<vantrel_capnp::AnnotatedValue::Reader>;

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
  // `ended` completes when the subscription is to end; from then on every
  // delivery is refused with DISCONNECTED "Client requested to unsubscribe
  // from node <path>" and the sink is no longer touched.
  SubscriptionServer(std::string path, ValueSink& sink, kj::Promise<void> ended);

 protected:
  kj::Promise<void> sendValues(SendValuesContext context) override;

 private:
  ValueSink* sink_;
  std::string path_;
  kj::Promise<void> endWatcher_;
};

}  // namespace vantrel
