/*
 * Answers kernel lookups over Cap'n Proto RPC on a loopback port, from answers that a test sets
 * beforehand. The constructor starts a thread with its own KJ event loop, which accepts
 * connections, sends each a fixed greeting and then serves RPC on the same stream. Answers and the
 * record of requests live in one State that is touched on that loop thread; the public calls hop
 * onto it and block until their work is done. The destructor ends the loop the same way and then
 * joins the thread.
 */
#include "sim/orchestrator/SimOrchestrator.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "vantrel/orchestrator/orchestrator_protocol.capnp.h"

namespace vantrel::sim {

// Fills the uid with 16 copies of one byte, so tests can tell kernels apart by a single number.
// The kind and host keep their defaults.
OrchestratorAnswer OrchestratorAnswer::kernel(std::uint16_t port, std::uint8_t uidByte, std::uint16_t wireProtocol) {
  OrchestratorAnswer answer;
  answer.port = port;
  answer.uid.assign(16, uidByte);
  answer.wireProtocol = wireProtocol;
  return answer;
}

OrchestratorAnswer OrchestratorAnswer::error(std::string message) {
  OrchestratorAnswer answer;
  answer.kind = Kind::Error;
  answer.errorMessage = std::move(message);
  return answer;
}

OrchestratorAnswer OrchestratorAnswer::nullResult() {
  OrchestratorAnswer answer;
  answer.kind = Kind::NullResult;
  return answer;
}

// The maps and the record have no lock: after start-up they are reached only from the loop thread,
// either by the RPC handlers or through onLoop.
struct SimOrchestrator::State {
  std::map<std::string, OrchestratorAnswer> devices;
  std::optional<OrchestratorAnswer> self;
  OrchestratorRecord record;
  // Set by the loop thread before it reports its start, and usable only while that thread's loop
  // lives.
  const kj::Executor* executor = nullptr;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop;
  std::thread thread;

  // Runs f on the loop thread and blocks the caller until it returns, so f may capture the
  // caller's locals by reference. It needs a running loop.
  template <class F>
  auto onLoop(F&& f) {
    return executor->executeSync(std::forward<F>(f));
  }
};

namespace {

// One JSON line padded with spaces to 256 bytes.
std::string orchestratorGreetingBlock() {
  // The JSON line takes 46 characters with its newline, so 210 spaces follow. A text longer than
  // 256 would be cut by resize.
  std::string text = "{\"kind\": \"orchestrator\", \"protocol\": \"capnp\"}\n";
  text.resize(256, ' ');
  return text;
}

// Takes an untyped struct so that both RPC methods can share it. A NullResult returns before
// initAs, which leaves the result pointer null on the wire.
void writeAnswer(const OrchestratorAnswer& answer, capnp::AnyStruct::Builder resultsStruct) {
  // Both result structures hold the KernelInfoResult in pointer 0.
  if (answer.kind == OrchestratorAnswer::Kind::NullResult) return;
  auto result = resultsStruct.getPointerSection()[0].initAs<vantrel_capnp::KernelInfoResult>();
  if (answer.kind == OrchestratorAnswer::Kind::Error) {
    result.initError().setMessage(answer.errorMessage);
    return;
  }
  auto kernel = result.initKernel();
  kernel.setHost(answer.host);
  kernel.setPort(answer.port);
  auto uid = kernel.initUid(static_cast<unsigned>(answer.uid.size()));
  std::copy(answer.uid.begin(), answer.uid.end(), uid.begin());
  // The number is cast without a check, so a test can announce a protocol that the schema does not
  // name.
  kernel.setWireProtocol(static_cast<vantrel_capnp::WireProtocol>(answer.wireProtocol));
  kernel.setAuxValue(answer.auxValue);
}

class OrchestratorServer final : public vantrel_capnp::Orchestrator::Server {
 public:
  explicit OrchestratorServer(SimOrchestrator::State& state) : state_(state) {}

  kj::Promise<void> getKernelInfo(GetKernelInfoContext context) override {
    auto params = context.getParams();
    KernelInfoRequest request;
    if (params.hasDevice() && params.getDevice().hasSerial()) request.serial = params.getDevice().getSerial().cStr();
    if (params.hasInterface()) {
      request.interfaceType = static_cast<std::uint16_t>(params.getInterface().getType());
      request.flag = params.getInterface().getFlag();
    }
    // Recorded before the lookup, so requests for unknown serials show up in the record as well.
    state_.record.kernelInfoRequests.push_back(request);
    auto it = state_.devices.find(request.serial);
    OrchestratorAnswer answer =
        it != state_.devices.end() ? it->second : OrchestratorAnswer::error("Device " + request.serial + " not found");
    writeAnswer(answer, capnp::toAny(context.getResults()));
    return kj::READY_NOW;
  }

  kj::Promise<void> getSelfKernelInfo(GetSelfKernelInfoContext context) override {
    ++state_.record.selfKernelInfoRequests;
    writeAnswer(state_.self ? *state_.self : OrchestratorAnswer::error("No kernel of its own"),
                capnp::toAny(context.getResults()));
    return kj::READY_NOW;
  }

 private:
  SimOrchestrator::State& state_;
};

struct OrchestratorLink {
  OrchestratorLink(kj::Own<kj::AsyncIoStream> s, SimOrchestrator::State& state)
      : stream(kj::mv(s)),
        network(*stream, capnp::rpc::twoparty::Side::SERVER),
        rpc(capnp::makeRpcServer(network, kj::heap<OrchestratorServer>(state))) {}
  // The order matters: network refers to the stream and rpc to the network, so they are built in
  // this order and destroyed in reverse.
  kj::Own<kj::AsyncIoStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

class IgnoringErrors final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&&) override {}  // a client going away is normal
};

kj::Promise<void> serveClient(kj::Own<kj::AsyncIoStream> stream, SimOrchestrator::State& state) {
  // Static because write() does not copy the buffer, which must stay valid until the asynchronous
  // write ends.
  static const std::string greeting = orchestratorGreetingBlock();
  ++state.record.connections;
  auto writing = stream->write(greeting.data(), greeting.size());
  // RPC starts only once the whole greeting is written, so no RPC bytes can get in between. The
  // link is attached to the disconnect promise and so lives exactly until the client goes or the
  // task is cancelled.
  return writing.then([stream = kj::mv(stream), &state]() mutable -> kj::Promise<void> {
    auto link = kj::heap<OrchestratorLink>(kj::mv(stream), state);
    auto ended = link->network.onDisconnect();
    return ended.attach(kj::mv(link));
  });
}

kj::Promise<void> acceptClients(kj::ConnectionReceiver& listener, SimOrchestrator::State& state, kj::TaskSet& links) {
  // Each accepted client becomes a task of its own in links, so accepting goes on while it is
  // served. The lambda holds references, so the listener, state and links must outlive this
  // promise.
  return listener.accept().then([&](kj::Own<kj::AsyncIoStream>&& stream) {
    links.add(serveClient(kj::mv(stream), state));
    return acceptClients(listener, state, links);
  });
}

}  // namespace

SimOrchestrator::SimOrchestrator(std::uint16_t port) : state_(std::make_unique<State>()) {
  std::promise<std::uint16_t> started;
  auto startedFuture = started.get_future();
  state_->thread = std::thread([this, &started, port] {
    auto io = kj::setupAsyncIo();
    state_->executor = &kj::getCurrentThreadExecutor();
    auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
    state_->stop = kj::mv(stop.fulfiller);
    kj::Own<kj::ConnectionReceiver> listener;
    KJ_IF_MAYBE (failure, kj::runCatchingExceptions([&] {
                   listener = io.provider->getNetwork().parseAddress("127.0.0.1", port).wait(io.waitScope)->listen();
                 })) {
      // Hands the failure to the constructor waiting on the future, which rethrows it to the
      // caller.
      started.set_exception(std::make_exception_ptr(std::runtime_error(
          "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + failure->getDescription().cStr())));
      return;
    }
    IgnoringErrors errors;
    kj::TaskSet links(errors);
    // Declared last so that it is destroyed first: accepting stops, then links drops the open
    // connections, and only then do the error handler, listener and event loop go.
    auto accepting = acceptClients(*listener, *state_, links).eagerlyEvaluate(nullptr);
    // Reports the port actually bound, which differs from the requested one when that was 0.
    started.set_value(static_cast<std::uint16_t>(listener->getPort()));
    // This wait is what turns the loop: RPC traffic and onLoop calls are handled inside it until
    // stop is fulfilled.
    stop.promise.wait(io.waitScope);
  });
  try {
    port_ = startedFuture.get();
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // would terminate the program.
    state_->thread.join();
    throw;
  }
}

SimOrchestrator::~SimOrchestrator() {
  // Must come before the join, which would otherwise wait forever. No onLoop call may follow, as
  // the executor ends with the thread.
  state_->onLoop([this] { state_->stop->fulfill(); });
  state_->thread.join();
}

// Replaces an earlier answer for the same serial; requests handled after the return get the new
// one.
void SimOrchestrator::setDevice(const std::string& serial, OrchestratorAnswer answer) {
  state_->onLoop([&] { state_->devices[serial] = std::move(answer); });
}

void SimOrchestrator::setSelf(OrchestratorAnswer answer) {
  state_->onLoop([&] { state_->self = std::move(answer); });
}

// The copy is made on the loop thread, so it is a consistent snapshot that later requests do not
// change.
OrchestratorRecord SimOrchestrator::record() {
  return state_->onLoop([&] { return state_->record; });
}

}  // namespace vantrel::sim
