/*
 * Serves the session interface over TCP from a thread that runs a KJ event loop, handing
 * listNodes, getValues and setValue to std::functions held in one State. The constructor sets
 * default scripts, starts the thread and returns once the listener has a port. From then on the
 * test's calls reach State through onLoop, as events of that same loop, so State needs no lock. An
 * accepted connection is sent the greeting before its RPC system starts; it gets its own session
 * object, but scripts, recorded paths and subscribers are common to all connections. The
 * destructor stops the loop and joins the thread before State is freed.
 */
#include "support/kernel/ScriptedKernel.hpp"

#include <future>
#include <thread>

#include <capnp/any.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "io/protocol/capnp/common/SessionProtocol.hpp"

namespace vantrel::testing {

void encodeAsList(capnp::AnyStruct::Builder target, std::uint32_t index) {
  auto list = target.getPointerSection()[index].initAs<capnp::List<std::uint32_t>>(3);
  for (std::uint32_t i = 0; i < 3; ++i) list.set(i, 0xABCD0000u + i);
}

struct ScriptedKernel::State {
  ListNodesScript listNodes;
  GetValuesScript getValues;
  SetValueScript setValue;
  std::vector<std::string> listed;
  std::vector<std::string> set;
  std::vector<vantrel_capnp::StreamingHandle::Client> subscribers;
  const kj::Executor* executor = nullptr;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop;
  std::thread thread;

  // Blocks until f has run on the loop, so callers may capture their locals by reference. When f
  // returns a promise, the wait lasts until that promise resolves; an exception comes out in the
  // calling thread.
  template <class F>
  auto onLoop(F&& f) {
    return executor->executeSync(std::forward<F>(f));
  }
};

namespace {

class ScriptedSession final : public vantrel_capnp::Session::Server {
 public:
  explicit ScriptedSession(ScriptedKernel::State& state) : state_(state) {}

 protected:
  kj::Promise<void> listNodes(ListNodesContext context) override {
    std::string path = context.getParams().getPath();
    // Recorded before the script runs, so a request whose script throws is listed too.
    state_.listed.push_back(path);
    state_.listNodes(path, context.getParams().getFlags(), context.getResults());
    return kj::READY_NOW;
  }

  kj::Promise<void> getValues(GetValuesContext context) override {
    std::vector<std::string> paths;
    for (auto path : context.getParams().getPaths()) paths.emplace_back(path.cStr());
    state_.getValues(paths, context.getResults());
    return kj::READY_NOW;
  }

  kj::Promise<void> setValue(SetValueContext context) override {
    std::string path = context.getParams().getPath();
    state_.set.push_back(path);
    state_.setValue(path, context.getResults());
    return kj::READY_NOW;
  }

  kj::Promise<void> subscribe(SubscribeContext context) override {
    // Keeps the client's capability for stream(). Neither unsubscribe nor a disconnect removes it,
    // so subscriberCount() counts the subscriptions made so far.
    state_.subscribers.push_back(context.getParams().getSubscription().getStreamingHandle());
    context.getResults().initResult();
    return kj::READY_NOW;
  }

  kj::Promise<void> disconnectDevice(DisconnectDeviceContext) override { return kj::READY_NOW; }

  kj::Promise<void> listNodesJson(ListNodesJsonContext context) override {
    context.getResults().setJson("{}");
    return kj::READY_NOW;
  }

  kj::Promise<void> unsubscribe(UnsubscribeContext) override { return kj::READY_NOW; }

 private:
  ScriptedKernel::State& state_;
};

// The member order matters: network refers to *stream and rpc to network, so they are built in
// this order and destroyed in reverse.
struct ScriptedLink {
  ScriptedLink(kj::Own<kj::AsyncIoStream> s, ScriptedKernel::State& state)
      : stream(kj::mv(s)),
        network(*stream, capnp::rpc::twoparty::Side::SERVER),
        rpc(capnp::makeRpcServer(network, kj::heap<ScriptedSession>(state))) {}
  kj::Own<kj::AsyncIoStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

class IgnoredFailures final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&&) override {}  // a client going away is normal
};

kj::Promise<void> serveScripted(kj::Own<kj::AsyncIoStream> stream, ScriptedKernel::State& state) {
  const std::string& greeting = capnp_session::kernelGreeting();
  auto writing = stream->write(greeting.data(), greeting.size());
  // The lambda owns the stream while the greeting is being written; the link then takes it over
  // and is attached to the disconnect promise, which keeps it alive as long as the connection.
  return writing.then([stream = kj::mv(stream), &state]() mutable {
    auto link = kj::heap<ScriptedLink>(kj::mv(stream), state);
    auto ended = link->network.onDisconnect();
    return ended.attach(kj::mv(link));
  });
}

// Accepts one client, then calls itself for the next. Each connection is a task of its own in
// links, so clients are served side by side.
kj::Promise<void> acceptScripted(kj::ConnectionReceiver& listener, ScriptedKernel::State& state, kj::TaskSet& links) {
  return listener.accept().then([&](kj::Own<kj::AsyncIoStream>&& stream) {
    links.add(serveScripted(kj::mv(stream), state));
    return acceptScripted(listener, state, links);
  });
}

}  // namespace

ScriptedKernel::ScriptedKernel() : state_(std::make_unique<State>()) {
  // Set directly, without onLoop, because the thread does not run yet.
  state_->listNodes = [](const std::string& path, std::uint32_t,
                         vantrel_capnp::Session::ListNodesResults::Builder out) { out.initPaths(1).set(0, path); };
  state_->getValues = [](const std::vector<std::string>& paths, vantrel_capnp::Session::GetValuesResults::Builder out) {
    auto results = out.initResults(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto value = results[i].initValue();
      value.initMetadata().setPath(paths[i]);
      value.initValue().setFloat64(defaultValue);
    }
  };
  state_->setValue = [](const std::string&, vantrel_capnp::Session::SetValueResults::Builder out) { out.initResult(); };
  std::promise<std::uint16_t> started;
  auto startedFuture = started.get_future();
  state_->thread = std::thread([this, &started] {
    auto io = kj::setupAsyncIo();
    state_->executor = &kj::getCurrentThreadExecutor();
    auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
    state_->stop = kj::mv(stop.fulfiller);
    auto listener = io.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io.waitScope)->listen();
    IgnoredFailures errors;
    kj::TaskSet links(errors);
    // Declared after listener and links, which it refers to, so it is destroyed before them. Eager
    // evaluation makes accepting proceed although nothing waits on this promise.
    auto accepting = acceptScripted(*listener, *state_, links).eagerlyEvaluate(nullptr);
    started.set_value(static_cast<std::uint16_t>(listener->getPort()));
    stop.promise.wait(io.waitScope);
    // The capabilities belong to this thread's loop and must be released here, while it still
    // exists; State itself is freed later on the test's thread.
    state_->subscribers.clear();
  });
  port_ = startedFuture.get();
}

ScriptedKernel::~ScriptedKernel() {
  state_->onLoop([this] { state_->stop->fulfill(); });
  state_->thread.join();
}

void ScriptedKernel::onListNodes(ListNodesScript script) {
  state_->onLoop([&] { state_->listNodes = std::move(script); });
}

void ScriptedKernel::onGetValues(GetValuesScript script) {
  state_->onLoop([&] { state_->getValues = std::move(script); });
}

void ScriptedKernel::onSetValue(SetValueScript script) {
  state_->onLoop([&] { state_->setValue = std::move(script); });
}

std::vector<std::string> ScriptedKernel::listedPaths() {
  // The lambda returns by value, so the copy is made on the loop, where no request can be
  // appending to the list.
  return state_->onLoop([&] { return state_->listed; });
}

std::vector<std::string> ScriptedKernel::setPaths() {
  return state_->onLoop([&] { return state_->set; });
}

std::size_t ScriptedKernel::subscriberCount() {
  return state_->onLoop([&] { return state_->subscribers.size(); });
}

// Runs the script once per subscriber and waits for every answer. With three subscribers of which
// one refuses, it returns 2; with none, 0.
std::size_t ScriptedKernel::stream(SendValuesScript script) {
  return state_->onLoop([&]() -> kj::Promise<std::size_t> {
    auto accepted = kj::heap<std::size_t>(0);
    auto sends = kj::heapArrayBuilder<kj::Promise<void>>(state_->subscribers.size());
    for (auto& handle : state_->subscribers) {
      auto request = handle.sendValuesRequest();
      script(request);
      // The empty error handler turns a refusal or a lost connection into a finished send, so
      // joinPromises does not fail and the others still count.
      sends.add(request.send().then([count = accepted.get()] { ++*count; }, [](kj::Exception&&) {}));
    }
    // Taken before accepted is moved into attach, which keeps the counter alive after this lambda
    // has returned.
    auto* count = accepted.get();
    return kj::joinPromises(sends.finish()).then([count] { return *count; }).attach(kj::mv(accepted));
  });
}

}  // namespace vantrel::testing
