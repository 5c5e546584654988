// Demodulator samples per second from the unpaced simulated server: polled
// into a node tree through the session's command processor, beside a raw
// socket reader of the same stream in the same run (the baseline). The
// target is at least half the raw reader's rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "sim/SimServer.hpp"
#include "support/RawDemodReader.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace {

constexpr const char* kDemod = vantrel::bench::kBenchDemodPath;
using vantrel::bench::unpacedDemodConfig;

// Baseline: the same stream read off the socket by hand.
void BM_RawSocketDemodReader(benchmark::State& state) { vantrel::bench::rawDemodBaseline(state); }
BENCHMARK(BM_RawSocketDemodReader)->UseRealTime()->MinTime(1.0);

// The session's timed poll into a node tree; the tree's history is dropped
// after each iteration so that memory stays bounded.
void BM_PollAndAppendDemodIntoTree(benchmark::State& state) {
  vantrel::sim::SimServer server(unpacedDemodConfig());
  server.start();
  vantrel::ClientSession session("127.0.0.1", server.port(), std::make_unique<vantrel::BinmsgConnection>(), 5);
  session.connect();
  session.subscribe(vantrel::NodePath(kDemod));
  vantrel::CoreNodeTree tree;
  std::int64_t samples = 0;
  for (auto _ : state) {
    session.pollAndAppend(100, tree, 0, 0.0);
    auto it = tree.find(kDemod);
    if (it == tree.end()) continue;
    auto& node = dynamic_cast<vantrel::vqData<vantrel::CoreDemodSample>&>(*it->second);
    for (auto& chunk : node.chunks()) {
      samples += static_cast<std::int64_t>(chunk->samples.size());
      chunk->samples.clear();
    }
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  session.disconnect();
  server.stop();
}
BENCHMARK(BM_PollAndAppendDemodIntoTree)->UseRealTime()->MinTime(1.0);

}  // namespace
