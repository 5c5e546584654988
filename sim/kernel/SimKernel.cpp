#include "sim/kernel/SimKernel.hpp"

#include <algorithm>
#include <future>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/debug.h>
#include <kj/vector.h>

#include "api/common/AsciiCase.hpp"
#include "short_value.capnp.h"
#include "vantrel/session/session_protocol.capnp.h"

namespace vantrel::sim {

namespace {

// The greeting block a kernel sends first: one JSON line padded with spaces
// to 256 bytes.
std::string greetingBlock() {
  std::string text = "{\"kind\": \"vkx\", \"protocol\": \"capnp\"}\n";
  text.resize(256, ' ');
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = vantrel::asciiLower(c);
  return text;
}

const std::uint32_t kNotFoundCode = 0x4003;
// The largest message a client of the protocol reads (125,000,000 words,
// with calls nested at most 64 deep). The RPC layer sends no message larger
// than the limit its own side reads with, so the kernel reads with the
// client's limits: a batch that the client accepts can be sent.
constexpr std::uint64_t kMessageLimitWords = 125000000;
constexpr int kNestingLimit = 64;
capnp::ReaderOptions messageLimits() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kMessageLimitWords;
  options.nestingLimit = kNestingLimit;
  return options;
}
// Events the kernel's loop runs in a row before it looks at its sockets,
// timers and requests from other threads.
constexpr unsigned kKernelBusyPollInterval = 128;

constexpr double kClockHz = SimKernel::kClockHz;

// Listing flags the kernel gives a meaning: 1 lists every leaf below a branch
// (recursive), 2 writes absolute paths, 4 lists leaves only. Without 1 and 4
// a branch lists its children, each once (how units of a kind are counted).
constexpr std::uint32_t kListRecursive = 1;
constexpr std::uint32_t kListAbsolute = 2;
constexpr std::uint32_t kListLeavesOnly = 4;

// What a measurement module reads of its device before it streams: the
// device's type and options, its clock, its frequency and time-constant
// limits, and the settings of its demodulator, oscillator and units. Every
// device is a lock-in amplifier of one demodulator; its auxiliary input 0
// streams doubles.
void addDeviceNodes(std::map<std::string, KernelValue>& nodes, const std::string& device) {
  const std::string root = "/" + device;
  nodes[root + "/features/devtype"] = std::string("VRXDT");
  nodes[root + "/features/options"] = std::string();
  nodes[root + "/features/serial"] = device;
  nodes[root + "/system/properties/timebase"] = 1.0 / kClockHz;
  nodes[root + "/system/properties/maxdemodrate"] = 1.6e6;
  nodes[root + "/system/properties/minfreq"] = 0.0;
  nodes[root + "/system/properties/maxfreq"] = 5.0e6;
  nodes[root + "/system/properties/negativefreq"] = std::int64_t{1};
  nodes[root + "/system/properties/mintimeconstant"] = 1.0e-7;
  nodes[root + "/system/properties/maxtimeconstant"] = 500.0;
  nodes[root + "/demods/0/rate"] = 1674.1;
  nodes[root + "/demods/0/enable"] = std::int64_t{1};
  nodes[root + "/demods/0/order"] = std::int64_t{4};
  nodes[root + "/demods/0/timeconstant"] = 1.0e-3;
  nodes[root + "/demods/0/harmonic"] = std::int64_t{1};
  nodes[root + "/demods/0/oscselect"] = std::int64_t{0};
  nodes[root + "/demods/0/adcselect"] = std::int64_t{0};
  nodes[root + "/demods/0/sinc"] = std::int64_t{0};
  nodes[root + "/oscs/0/freq"] = 1.0e6;
  nodes[root + "/imps/0/enable"] = std::int64_t{0};
  nodes[root + "/imps/0/z"] = std::complex<double>(1.5, -2.5);
  nodes[root + "/auxins/0/values/0"] = 0.0;
  nodes[root + "/pids/0/stream/value"] = 0.0;
}

}  // namespace

struct KernelSubscriber {
  std::uint64_t serial;  // tells entries apart for removal
  std::array<std::uint8_t, 16> clientId;
  vantrel_capnp::StreamingHandle::Client handle;
};

struct SimKernel::State {
  std::map<std::string, KernelValue> nodes;  // by lower-case path
  std::string syncPath = "/raw/stats/sync";
  KernelFaults faults;
  KernelRecord record;
  std::map<std::string, std::vector<KernelSubscriber>> subscribers;  // by lower-case path
  std::uint64_t nextSubscriberSerial = 1;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The device's present time: the real time since the start (or the time
  // at which the clock was held) plus what advanceClock added.
  std::optional<std::chrono::steady_clock::duration> heldAt;
  std::chrono::nanoseconds advanced{0};
  std::uint64_t clock = 0;                             // the last timestamp given out
  std::map<std::string, std::uint64_t> nextGridStamp;  // of the streams sent on a grid, by path
  const kj::Executor* executor = nullptr;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop;
  kj::Timer* timer = nullptr;
  std::thread thread;
  // A stalled kernel (stallReplies): requests are taken but answered only
  // once resumed; heldReplies counts those waiting.
  bool stalled = false;
  kj::Own<kj::PromiseFulfiller<void>> resume;
  std::optional<kj::ForkedPromise<void>> resumed;
  std::size_t heldReplies = 0;

  template <class F>
  auto onLoop(F&& f) {
    return executor->executeSync(std::forward<F>(f));
  }

  std::uint64_t presentTicks() const {
    const auto elapsed = heldAt ? *heldAt : std::chrono::steady_clock::now() - started;
    return static_cast<std::uint64_t>(std::chrono::duration<double>(elapsed + advanced).count() * kClockHz);
  }

  // Timestamps for `count` values stamped now: the first of them, the
  // others following one tick apart. The clock never gives a timestamp
  // twice.
  std::uint64_t stamp(std::uint32_t count = 1) {
    const std::uint64_t first = std::max(clock + 1, presentTicks());
    clock = first + std::max<std::uint32_t>(count, 1) - 1;
    return first;
  }

  // Every leaf the pattern covers: a "*" matches any rest of the path, a
  // leaf itself, a branch every leaf below it.
  std::vector<std::string> matching(const std::string& pattern) {
    std::string p = lower(pattern);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto star = p.find('*');
    bool prefixOnly = star != std::string::npos;
    if (prefixOnly) p = p.substr(0, star);
    const std::string below = p == "/" || p.empty() ? "/" : p + "/";
    std::vector<std::string> found;
    for (const auto& [path, value] : nodes) {
      if (prefixOnly ? path.rfind(p, 0) == 0 : (path == p || path.rfind(below, 0) == 0)) found.push_back(path);
    }
    return found;
  }

  // The answer to a listing: see the listing flags above.
  std::vector<std::string> listing(const std::string& pattern, std::uint32_t flags) {
    std::vector<std::string> leaves = matching(pattern);
    std::string branch = lower(pattern);
    while (branch.size() > 1 && branch.back() == '/') branch.pop_back();
    const bool wholeTree = (flags & (kListRecursive | kListLeavesOnly)) != 0 || branch.find('*') != std::string::npos ||
                           nodes.count(branch) != 0;
    if (wholeTree) return leaves;
    // The branch's own length up to the "/" before its children.
    const std::size_t base = branch == "/" ? 0 : branch.size();
    std::vector<std::string> children;
    std::set<std::string> seen;
    for (const auto& leaf : leaves) {
      const std::string child = leaf.substr(0, leaf.find('/', base + 1));
      if (!seen.insert(child).second) continue;
      children.push_back((flags & kListAbsolute) != 0 ? child : child.substr(base + 1));
    }
    return children;
  }

  static std::array<std::uint8_t, 16> clientIdOf(capnp::Data::Reader id) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 16), bytes.begin());
    return bytes;
  }

  void recordClientId(capnp::Data::Reader id) { record.clientIds.push_back(clientIdOf(id)); }

  void dropSubscriber(const std::string& path, std::uint64_t serial) {
    auto it = subscribers.find(path);
    if (it == subscribers.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [serial](const auto& s) { return s.serial == serial; }),
               list.end());
    if (list.empty()) subscribers.erase(it);
  }

  void writeValue(vantrel_capnp::AnnotatedValue::Builder annotated, const std::string& path, const KernelValue& value,
                  std::uint64_t timestamp) {
    auto metadata = annotated.initMetadata();
    metadata.setPath(path);
    metadata.setTimestamp(timestamp);
    if (faults.shortValues && std::holds_alternative<std::int64_t>(value)) {
      capnp::toAny(annotated).getPointerSection()[1].initAs<vantrel_sim_variant::ShortValue>().setInt64(
          std::get<std::int64_t>(value));
      return;
    }
    auto out = annotated.initValue();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            out.setInt64(v);
          } else if constexpr (std::is_same_v<T, double>) {
            out.setFloat64(v);
          } else if constexpr (std::is_same_v<T, std::complex<double>>) {
            auto c = out.initComplex();
            c.setReal(v.real());
            c.setImag(v.imag());
          } else if constexpr (std::is_same_v<T, std::string>) {
            out.setString(v);
          } else {
            auto vector = out.initVectorData();
            vector.setValueType(v.valueType);
            vector.setVectorElementType(v.elementType);
            vector.setExtraHeaderInfo(v.extraHeaderInfo);
            auto data = vector.initData(v.bytes.size());
            std::copy(v.bytes.begin(), v.bytes.end(), data.begin());
          }
        },
        value);
    if (faults.unknownValueTag) capnp::toAny(out).getDataSection()[8] = 9;
  }

  // Timestamps of `count` values of a stream sampled every `spacing` ticks:
  // the first of them. The stream keeps its own grid from its first value
  // on, as a device's sampled stream does, and the device samples whether
  // or not anyone listens: values sent after a pause are the newest of the
  // grid, not the ones after the last sent. A call that comes a little late
  // still continues where the last one ended (its values end within one
  // spacing of the present); only a stream whose next values would all lie
  // before the newest ones moves on.
  std::uint64_t gridStamp(const std::string& path, std::size_t count, std::uint64_t spacing) {
    auto [next, fresh] = nextGridStamp.try_emplace(path, 0);
    if (fresh) {
      next->second = stamp();
    } else {
      const std::uint64_t span = count == 0 ? 0 : (count - 1) * spacing;  // first to last value
      const std::uint64_t present = presentTicks();
      if (present >= span && present - span >= next->second + spacing) {
        next->second += (present - span - next->second) / spacing * spacing;
      }
    }
    const std::uint64_t first = next->second;
    next->second += count * spacing;
    clock = std::max(clock, next->second - spacing);
    return first;
  }

  // The values of a sendValues call: `count` copies of `value`, stamped from
  // `first` on, `spacing` ticks apart.
  void writeBatch(vantrel_capnp::StreamingHandle::SendValuesParams::Builder params, const std::string& path,
                  const KernelValue& value, std::uint32_t count, std::uint64_t first, std::uint64_t spacing = 1) {
    auto list = params.initValues(count);
    for (std::uint32_t v = 0; v < count; ++v) writeValue(list[v], path, value, first + v * spacing);
  }

  // Sized for the values, so that a call of one value does not zero a
  // default first segment of 8 KiB.
  static capnp::MessageSize batchSize(const std::string& path, std::uint32_t count) {
    return capnp::MessageSize{8 + std::uint64_t{count} * (8 + (path.size() + 8) / 8), 0};
  }

  static KernelValue readValue(vantrel_capnp::Value::Reader value) {
    switch (value.which()) {
      case vantrel_capnp::Value::INT64: return value.getInt64();
      case vantrel_capnp::Value::FLOAT64: return value.getFloat64();
      case vantrel_capnp::Value::COMPLEX:
        return std::complex<double>(value.getComplex().getReal(), value.getComplex().getImag());
      case vantrel_capnp::Value::STRING: return std::string(value.getString().cStr());
      case vantrel_capnp::Value::VECTOR_DATA: {
        auto in = value.getVectorData();
        VectorValue v;
        v.elementType = in.getVectorElementType();
        v.valueType = in.getValueType();
        v.extraHeaderInfo = in.getExtraHeaderInfo();
        auto data = in.getData();
        v.bytes.assign(data.begin(), data.end());
        return v;
      }
    }
    KJ_FAIL_REQUIRE("unknown value alternative");
  }

  void writeError(vantrel_capnp::Result::Builder result, std::uint32_t code, const std::string& message) {
    auto error = result.initError();
    error.setCode(code);
    error.setMessage(message);
  }
};

namespace {

class SessionServer final : public vantrel_capnp::Session::Server {
 public:
  // `drop` closes the client's link when fulfilled.
  SessionServer(SimKernel::State& state, kj::PromiseFulfiller<void>& drop) : state_(state), drop_(drop) {}

 protected:
  // The request of `method` that the faults say closes the link instead of
  // being answered (once).
  bool dropsLink(const char* method) {
    if (state_.faults.dropLinkAt != method) return false;
    state_.faults.dropLinkAt.clear();
    drop_.fulfill();
    return true;
  }

  // Every request is answered at once, or, while the kernel is stalled,
  // once it resumes (as a kernel process that was stopped and continued).
  template <class Answer>
  kj::Promise<void> answered(Answer&& answer) {
    if (!state_.stalled || !state_.resumed) return answer();
    ++state_.heldReplies;
    return state_.resumed->addBranch().then([this, answer = kj::mv(answer)]() mutable {
      --state_.heldReplies;
      return answer();
    });
  }

  kj::Promise<void> listNodes(ListNodesContext context) override {
    return answered([this, context]() mutable { return listNodesNow(context); });
  }
  kj::Promise<void> listNodesNow(ListNodesContext context) {
    auto params = context.getParams();
    state_.record.requests.push_back("listNodes");
    state_.recordClientId(params.getClientId());
    state_.record.listFlags.push_back(params.getFlags());
    if (dropsLink("listNodes")) return kj::NEVER_DONE;
    if (state_.faults.nullResults) return kj::READY_NOW;
    auto found = state_.listing(params.getPath(), params.getFlags());
    auto list = context.getResults().initPaths(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) list.set(i, found[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> getValues(GetValuesContext context) override {
    return answered([this, context]() mutable { return getValuesNow(context); });
  }
  kj::Promise<void> getValuesNow(GetValuesContext context) {
    state_.record.requests.push_back("getValues");
    std::vector<std::string> paths;
    for (auto path : context.getParams().getPaths()) paths.emplace_back(path.cStr());
    for (const auto& path : paths) state_.record.getPaths.push_back(path);
    if (dropsLink("getValues")) return kj::NEVER_DONE;
    auto answer = [this, context, paths]() mutable {
      if (state_.faults.nullResults) return;
      auto results = context.getResults().initResults(paths.size());
      for (std::size_t i = 0; i < paths.size(); ++i) {
        auto result = results[i];
        std::string key = lower(paths[i]);
        if (state_.faults.errorCode) {
          state_.writeError(result, *state_.faults.errorCode, state_.faults.errorMessage);
        } else if (key == "raw/stats/sync") {
          state_.writeValue(result.initValue(), state_.syncPath, std::int64_t{1}, state_.stamp());
        } else if (auto it = state_.nodes.find(key); it != state_.nodes.end()) {
          state_.writeValue(result.initValue(), it->first, it->second, state_.stamp());
        } else {
          state_.writeError(result, kNotFoundCode, "Path '" + paths[i] + "'.");
        }
        if (state_.faults.unknownResultTag) capnp::toAny(result).getDataSection()[0] = 5;
      }
    };
    if (state_.faults.getValuesDelayMs == 0) {
      answer();
      return kj::READY_NOW;
    }
    return state_.timer->afterDelay(state_.faults.getValuesDelayMs * kj::MILLISECONDS).then(kj::mv(answer));
  }

  kj::Promise<void> setValue(SetValueContext context) override {
    return answered([this, context]() mutable { return setValueNow(context); });
  }
  kj::Promise<void> setValueNow(SetValueContext context) {
    auto params = context.getParams();
    state_.record.requests.push_back("setValue");
    state_.record.setOptions.push_back(params.getSetOption());
    std::string path = params.getPath();
    state_.record.setPaths.push_back(path);
    if (dropsLink("setValue")) return kj::NEVER_DONE;
    if (state_.faults.nullResults) return kj::READY_NOW;
    auto result = context.getResults().initResult();
    auto it = state_.nodes.find(lower(path));
    if (state_.faults.errorCode) {
      state_.writeError(result, *state_.faults.errorCode, state_.faults.errorMessage);
    } else if (it == state_.nodes.end()) {
      state_.writeError(result, kNotFoundCode, "Path '" + path + "'.");
    } else {
      it->second = SimKernel::State::readValue(params.getValue());
      state_.writeValue(result.initValue(), it->first, it->second, state_.stamp());
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> subscribe(SubscribeContext context) override {
    return answered([this, context]() mutable { return subscribeNow(context); });
  }
  kj::Promise<void> subscribeNow(SubscribeContext context) {
    auto subscription = context.getParams().getSubscription();
    state_.record.requests.push_back("subscribe");
    state_.recordClientId(subscription.getClientId());
    if (dropsLink("subscribe")) return kj::NEVER_DONE;
    if (state_.faults.nullResults) return kj::READY_NOW;
    auto result = context.getResults().initResult();
    std::string path = lower(subscription.getPath());
    if (state_.faults.errorCode) {
      state_.writeError(result, *state_.faults.errorCode, state_.faults.errorMessage);
    } else if (state_.nodes.count(path) == 0) {
      state_.writeError(result, kNotFoundCode, "Path '" + std::string(subscription.getPath().cStr()) + "'.");
    } else {
      state_.subscribers[path].push_back(KernelSubscriber{state_.nextSubscriberSerial++,
                                                          SimKernel::State::clientIdOf(subscription.getClientId()),
                                                          subscription.getStreamingHandle()});
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> disconnectDevice(DisconnectDeviceContext context) override {
    return answered([this, context]() mutable { return disconnectDeviceNow(context); });
  }
  kj::Promise<void> disconnectDeviceNow(DisconnectDeviceContext) {
    state_.record.requests.push_back("disconnectDevice");
    return kj::READY_NOW;
  }

  kj::Promise<void> listNodesJson(ListNodesJsonContext context) override {
    return answered([this, context]() mutable { return listNodesJsonNow(context); });
  }
  kj::Promise<void> listNodesJsonNow(ListNodesJsonContext context) {
    auto params = context.getParams();
    state_.record.requests.push_back("listNodesJson");
    state_.recordClientId(params.getClientId());
    state_.record.listFlags.push_back(params.getFlags());
    if (state_.faults.nullResults) return kj::READY_NOW;
    std::ostringstream json;
    json.imbue(std::locale::classic());
    json << "{";
    bool first = true;
    for (const auto& path : state_.matching(params.getPath())) {
      json << (first ? "" : ",") << "\"" << path << "\":{\"Node\":\"" << path << "\"}";
      first = false;
    }
    json << "}";
    context.getResults().setJson(json.str());
    return kj::READY_NOW;
  }

  kj::Promise<void> unsubscribe(UnsubscribeContext context) override {
    return answered([this, context]() mutable { return unsubscribeNow(context); });
  }
  kj::Promise<void> unsubscribeNow(UnsubscribeContext context) {
    auto params = context.getParams();
    state_.record.requests.push_back("unsubscribe");
    state_.recordClientId(params.getClientId());
    const auto client = SimKernel::State::clientIdOf(params.getClientId());
    for (auto path : params.getPaths()) {
      state_.record.unsubscribedPaths.emplace_back(path.cStr());
      // Only this client's subscriptions of the path end.
      auto it = state_.subscribers.find(lower(path));
      if (it == state_.subscribers.end()) continue;
      std::vector<std::uint64_t> serials;
      for (const auto& s : it->second) {
        if (s.clientId == client) serials.push_back(s.serial);
      }
      const std::string key = it->first;
      for (auto serial : serials) state_.dropSubscriber(key, serial);
    }
    return kj::READY_NOW;
  }

 private:
  SimKernel::State& state_;
  kj::PromiseFulfiller<void>& drop_;
};

struct Link {
  Link(kj::Own<kj::AsyncIoStream> s, SimKernel::State& state)
      : stream(kj::mv(s)),
        dropped(kj::newPromiseAndFulfiller<void>()),
        network(*stream, capnp::rpc::twoparty::Side::SERVER, messageLimits()),
        rpc(capnp::makeRpcServer(network, kj::heap<SessionServer>(state, *dropped.fulfiller))) {}
  kj::Own<kj::AsyncIoStream> stream;
  kj::PromiseFulfillerPair<void> dropped;  // the kernel closes the link (a fault)
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

class LoggingErrors final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&&) override {}  // a client going away is normal
};

kj::Promise<void> serveOne(kj::Own<kj::AsyncIoStream> stream, SimKernel::State& state) {
  static const std::string greeting = greetingBlock();
  std::size_t bytes = state.faults.closeAfterGreetingBytes.value_or(greeting.size());
  auto writing = stream->write(greeting.data(), bytes);
  return writing.then([stream = kj::mv(stream), &state, bytes]() mutable -> kj::Promise<void> {
    if (bytes < greeting.size()) return kj::READY_NOW;  // the stream is dropped: closed mid-greeting
    auto link = kj::heap<Link>(kj::mv(stream), state);
    auto ended = link->network.onDisconnect().exclusiveJoin(kj::mv(link->dropped.promise));
    return ended.attach(kj::mv(link));
  });
}

kj::Promise<void> acceptLoop(kj::ConnectionReceiver& listener, SimKernel::State& state, kj::TaskSet& links) {
  return listener.accept().then([&](kj::Own<kj::AsyncIoStream>&& stream) {
    links.add(serveOne(kj::mv(stream), state));
    return acceptLoop(listener, state, links);
  });
}

}  // namespace

SimKernel::SimKernel(std::vector<std::string> devices, std::uint16_t port)
    : devices_(std::move(devices)), state_(std::make_unique<State>()) {
  for (auto& device : devices_) {
    device = lower(device);
    addDeviceNodes(state_->nodes, device);
  }
  // The kernel of the session itself: the clock of the session's own nodes.
  if (devices_.empty()) state_->nodes["/vq/clockbase"] = kClockHz;
  if (!devices_.empty()) state_->syncPath = "/" + devices_.front() + "/raw/stats/sync";

  std::promise<std::uint16_t> started;
  auto startedFuture = started.get_future();
  state_->thread = std::thread([this, &started, port] {
    auto io = kj::setupAsyncIo();
    // Requests from the test thread (stream, node changes) are served while
    // the kernel streams without pause, not only when its queue runs dry.
    io.waitScope.setBusyPollInterval(kKernelBusyPollInterval);
    state_->timer = &io.provider->getTimer();
    state_->executor = &kj::getCurrentThreadExecutor();
    auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
    state_->stop = kj::mv(stop.fulfiller);
    auto listener = io.provider->getNetwork().parseAddress("127.0.0.1", port).wait(io.waitScope)->listen();
    LoggingErrors errors;
    kj::TaskSet links(errors);
    auto accepting = acceptLoop(*listener, *state_, links).eagerlyEvaluate(nullptr);
    started.set_value(static_cast<std::uint16_t>(listener->getPort()));
    stop.promise.wait(io.waitScope);
    state_->subscribers.clear();
  });
  port_ = startedFuture.get();
}

SimKernel::~SimKernel() {
  state_->onLoop([this] { state_->stop->fulfill(); });
  state_->thread.join();
}

void SimKernel::holdClock() {
  state_->onLoop([&] {
    if (!state_->heldAt) state_->heldAt = std::chrono::steady_clock::now() - state_->started;
  });
}

void SimKernel::advanceClock(std::chrono::nanoseconds by) {
  state_->onLoop([&] { state_->advanced += by; });
}

std::uint64_t SimKernel::presentTicks() {
  return state_->onLoop([&] { return state_->presentTicks(); });
}

void SimKernel::stallReplies() {
  state_->onLoop([&] {
    if (state_->stalled) return;
    auto paf = kj::newPromiseAndFulfiller<void>();
    state_->resume = kj::mv(paf.fulfiller);
    state_->resumed = paf.promise.fork();
    state_->stalled = true;
  });
}

void SimKernel::resumeReplies() {
  state_->onLoop([&] {
    if (!state_->stalled) return;
    state_->stalled = false;
    state_->resume->fulfill();
    state_->resume = nullptr;
  });
}

std::size_t SimKernel::heldReplyCount() {
  return state_->onLoop([&] { return state_->heldReplies; });
}

void SimKernel::setFaults(const KernelFaults& faults) {
  state_->onLoop([&] { state_->faults = faults; });
}

void SimKernel::setNode(const std::string& path, KernelValue value) {
  state_->onLoop([&] { state_->nodes[lower(path)] = std::move(value); });
}

std::optional<KernelValue> SimKernel::node(const std::string& path) {
  return state_->onLoop([&]() -> std::optional<KernelValue> {
    auto it = state_->nodes.find(lower(path));
    if (it == state_->nodes.end()) return std::nullopt;
    return it->second;
  });
}

KernelRecord SimKernel::record() {
  return state_->onLoop([&] { return state_->record; });
}

std::size_t SimKernel::subscriberCount(const std::string& path) {
  return state_->onLoop([&] {
    auto it = state_->subscribers.find(lower(path));
    return it == state_->subscribers.end() ? std::size_t{0} : it->second.size();
  });
}

std::size_t SimKernel::stream(const std::string& path, std::size_t times, std::uint32_t valuesPerCall,
                              std::uint64_t ticksPerValue) {
  if (valuesPerCall == 0) valuesPerCall = 1;
  return state_->onLoop([&]() -> kj::Promise<std::size_t> {
    const std::string key = lower(path);
    auto subscribers = state_->subscribers.find(key);
    if (state_->stalled || state_->nodes.count(key) == 0 || subscribers == state_->subscribers.end())
      return std::size_t{0};
    // Every subscriber gets the same values with the same timestamps.
    const std::optional<std::uint64_t> grid =
        ticksPerValue == 0 ? std::nullopt : std::optional<std::uint64_t>(state_->gridStamp(key, times, ticksPerValue));
    auto accepted = kj::heap<std::size_t>(0);
    auto* count = accepted.get();
    kj::Vector<kj::Promise<void>> deliveries;
    // One chain per subscriber: a client that has gone refuses its calls and
    // is dropped, without holding up the others.
    for (auto& subscriber : subscribers->second) {
      kj::Promise<void> chain = kj::READY_NOW;
      for (std::size_t sent = 0; sent < times; sent += valuesPerCall) {
        const auto values = static_cast<std::uint32_t>(std::min<std::size_t>(valuesPerCall, times - sent));
        chain = chain.then([this, handle = subscriber.handle, key, count, values, grid, sent,
                            ticksPerValue]() mutable -> kj::Promise<void> {
          auto node = state_->nodes.find(key);
          if (node == state_->nodes.end()) return kj::READY_NOW;
          auto request = handle.sendValuesRequest(State::batchSize(node->first, values));
          if (grid) {
            state_->writeBatch(request, node->first, node->second, values, *grid + sent * ticksPerValue, ticksPerValue);
          } else {
            state_->writeBatch(request, node->first, node->second, values, state_->stamp(values));
          }
          return request.send().then([count, values] { *count += values; });
        });
      }
      deliveries.add(chain.catch_(
          [this, key, serial = subscriber.serial](kj::Exception&&) { state_->dropSubscriber(key, serial); }));
    }
    return kj::joinPromises(deliveries.releaseAsArray()).then([count] { return *count; }).attach(kj::mv(accepted));
  });
}

SimKernel::BatchOutcome SimKernel::sendBatch(const std::string& path, std::uint32_t count,
                                             std::chrono::milliseconds answerBound) {
  return state_->onLoop([&]() -> kj::Promise<BatchOutcome> {
    const std::string key = lower(path);
    auto node = state_->nodes.find(key);
    auto subscribers = state_->subscribers.find(key);
    if (node == state_->nodes.end() || subscribers == state_->subscribers.end()) return BatchOutcome{};
    auto outcomes = kj::heapArrayBuilder<kj::Promise<std::optional<std::string>>>(subscribers->second.size());
    for (auto& subscriber : subscribers->second) {
      // The call a streaming send makes, sent as a plain call so that its
      // return is awaited.
      auto request = subscriber.handle.typelessRequest(capnp::typeId<vantrel_capnp::StreamingHandle>(), 0,
                                                       State::batchSize(node->first, count));
      state_->writeBatch(request.initAs<vantrel_capnp::StreamingHandle::SendValuesParams>(), node->first, node->second,
                         count, state_->stamp(count));
      auto answered =
          request.send().then([](auto&&) -> std::optional<std::string> { return std::nullopt; },
                              [this, key, serial = subscriber.serial](kj::Exception&& e) -> std::optional<std::string> {
                                if (e.getType() == kj::Exception::Type::DISCONNECTED)
                                  state_->dropSubscriber(key, serial);
                                return std::string(e.getDescription().cStr());
                              });
      const auto bound = answerBound.count();
      outcomes.add(answered.exclusiveJoin(
          state_->timer->afterDelay(bound * kj::MILLISECONDS).then([bound]() -> std::optional<std::string> {
            return "no answer within " + std::to_string(bound) + " ms";
          })));
    }
    return kj::joinPromises(outcomes.finish()).then([](kj::Array<std::optional<std::string>>&& results) {
      BatchOutcome outcome;
      for (auto& result : results) {
        if (result) {
          outcome.refusals.push_back(std::move(*result));
        } else {
          ++outcome.accepted;
        }
      }
      return outcome;
    });
  });
}

}  // namespace vantrel::sim
