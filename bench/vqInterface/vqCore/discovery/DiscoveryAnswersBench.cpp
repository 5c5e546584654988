// What a scan does with its answers once the wait is over: the 3 x 1,024
// datagrams its three sockets can hold, read through one scan budget. Large
// answers (about 120 NK devices each, about 1,300 empty device objects each,
// as many small numbered devices as fit) beside the same number of answers
// of one device each, the baseline of the same work per datagram. Then the
// whole findAll of a scan on loopback (a virtual wait, so only the work is
// timed) with 20 answers per socket of each kind, beside one-device answers.
// Last the findAll of a network of 500 data servers of 8 devices each, all
// answering the request at once, beside its baseline: one such server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/discovery/DiscoveryFloods.hpp"
#include "sim/discovery/DiscoveryResponder.hpp"
#include "utils/LocalAddresses.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"

namespace {

using vantrel::DiscoveryAnswerRecords;
using vantrel::DiscoveryRequest;
using vantrel::DiscoveryScanBudget;

constexpr std::size_t kDatagrams = 3 * 1024;

enum Kind : int { oneDevice = 0, nkDevices = 1, emptyDevices = 2, numbered = 3 };

std::string datagram(int kind, const std::string& id, std::size_t n) {
  switch (kind) {
    case nkDevices: return vqsim::floodAnswer(vqsim::FloodKind::nkDevices, id, n);
    case emptyDevices: return vqsim::floodAnswer(vqsim::FloodKind::emptyDevices, id, n);
    case numbered: return vqsim::floodAnswer(vqsim::FloodKind::numbered, id, n);
    default:
      return vqsim::serverAnswer(id, "s", 8004, "1",
                                 R"([{"serial":"DEV)" + std::to_string(100000 + n) + R"(","type":"NKD"}])");
  }
}

// Each kind of answer in turn, timed in milliseconds.
void everyKind(benchmark::internal::Benchmark* b) {
  b->ArgName("kind")->Arg(oneDevice)->Arg(nkDevices)->Arg(emptyDevices)->Arg(numbered)->Unit(benchmark::kMillisecond);
}

DiscoveryRequest request() {
  DiscoveryRequest r;
  r.kind = vantrel::DISCOVERY_KIND_REQUEST;
  r.version = 3;
  r.id = "bench-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  r.contents = vantrel::DISCOVERY_CONTENTS_SERVERS;
  return r;
}

void BM_ReadAnswersOfAScan(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const DiscoveryRequest r = request();
  std::vector<std::string> datagrams;
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < kDatagrams; ++n) {
    datagrams.push_back(datagram(kind, r.id, n));
    bytes += datagrams.back().size();
  }
  std::size_t records = 0;
  for (auto _ : state) {
    DiscoveryScanBudget budget;
    DiscoveryAnswerRecords kept;
    for (const auto& text : datagrams) vantrel::takeDiscoveryAnswer(text, "127.0.0.1", r, budget, kept);
    records = budget.records;
    benchmark::DoNotOptimize(kept.servers.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["input_bytes"] = static_cast<double>(bytes);
  state.counters["records_kept"] = static_cast<double>(records);
}
BENCHMARK(BM_ReadAnswersOfAScan)->Apply(everyKind);

class LoopbackSource final : public vantrel::LocalAddressSource {
 public:
  std::optional<std::vector<vantrel::InterfaceAddress>> interfaces() const override {
    return std::vector<vantrel::InterfaceAddress>{{"lo", true, vantrel::AddressFamily::ipv4, "127.0.0.1", {}}};
  }
  std::string nameOf(const vantrel::InterfaceAddress& address) const override { return address.numeric; }
  std::string hostName() const override { return "bench"; }
};

// Virtual time; each sleep first lets the responder answer the scan.
class AnsweredClock final : public vantrel::DiscoveryClock {
 public:
  explicit AnsweredClock(const vqsim::DiscoveryResponder& responder) : responder_(responder) {}
  std::uint64_t nowMs() override { return now_; }
  void sleepMs(std::int64_t milliseconds) override {
    responder_.waitForRequests(expected_, std::chrono::seconds(10));
    now_ += static_cast<std::uint64_t>(milliseconds);
  }
  void expect(std::size_t requests) { expected_ = requests; }

 private:
  const vqsim::DiscoveryResponder& responder_;
  std::uint64_t now_ = 1000;
  std::size_t expected_ = 0;
};

// Times findAll over scans whose responder answers as `answers` makes it;
// returns the number of ids of the last scan.
std::size_t timeFindAll(benchmark::State& state, const vqsim::DiscoveryResponder::AnswerMaker& answers) {
  vqsim::DiscoveryResponder responder;
  responder.setAnswerMaker(answers);
  LoopbackSource source;
  AnsweredClock clock(responder);
  vantrel::DiscoveryEnvironment environment;
  environment.addressSource = &source;
  environment.clock = &clock;
  environment.multicastTarget = "127.0.0.1";
  vantrel::CoreDefaultDeviceConnectivity frontEnd(responder.ports(), environment);
  std::size_t ids = 0;
  for (auto _ : state) {
    clock.expect(responder.requests().size() + 3);
    ids = frontEnd.findAll().size();
  }
  state.counters["ids"] = static_cast<double>(ids);
  return ids;
}

void BM_FindAllOfAScan(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  // 20 answers per socket fit in its receive buffer, so all of them count.
  timeFindAll(state, [kind](const std::string&, const std::string& id, std::size_t port) {
    std::vector<std::string> datagrams;
    for (std::size_t n = 0; n < 20; ++n) datagrams.push_back(datagram(kind, id, port * 100 + n));
    return datagrams;
  });
}
BENCHMARK(BM_FindAllOfAScan)->Apply(everyKind);

void BM_FindAllOfANetwork(benchmark::State& state) {
  const auto servers = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t devicesPerServer = 8;
  // Every server answers the request of the first port, at once.
  const std::size_t ids = timeFindAll(state, [servers](const std::string&, const std::string& id, std::size_t port) {
    std::vector<std::string> answers;
    for (std::size_t n = 0; port == 0 && n < servers; ++n) {
      answers.push_back(vqsim::networkServerAnswer(id, n, devicesPerServer));
    }
    return answers;
  });
  if (ids != servers * devicesPerServer) state.SkipWithError("not every device was listed");
}
// One server (the baseline) and 500.
BENCHMARK(BM_FindAllOfANetwork)->ArgName("servers")->Arg(1)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
