// Throughput of the binmsg reader: frames of NodeValue messages pushed
// through the state engine from memory in 1 MiB receive buffers, beside a
// memcpy of the same bytes as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "io/protocol/session/binmsg/server/MessageHeader.hpp"
#include "io/protocol/session/binmsg/server/StateEngine.hpp"

namespace {

using vantrel::ReceiveView;
using vantrel::SessionRawSequence;
using vantrel::session_protocol::StateEngine;

constexpr std::size_t kBufferSize = 1u << 20;

// NodeValue (type 15): u16 value type, u32 count, text path, `count` doubles.
std::vector<char> nodeValueStream(std::size_t valuesPerMessage, std::size_t totalBytes) {
  const std::string path = "/dev1234/demods/0/sample";
  std::vector<char> body;
  auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) body.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(1, 2);                 // value type: double
  put(valuesPerMessage, 4);  // count
  put(path.size(), 2);
  body.insert(body.end(), path.begin(), path.end());
  for (std::size_t i = 0; i < valuesPerMessage; ++i) {
    const double v = 0.5 * static_cast<double>(i);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    put(bits, 8);
  }
  std::vector<char> stream;
  while (stream.size() < totalBytes) {
    vantrel::writeMessageHeader(vantrel::makeMessageHeader(15, 0, body), stream);
    stream.insert(stream.end(), body.begin(), body.end());
  }
  return stream;
}

void BM_StateEngineNodeValues(benchmark::State& state) {
  const auto stream = nodeValueStream(static_cast<std::size_t>(state.range(0)), 16u << 20);
  std::vector<char> buffer(kBufferSize);
  StateEngine engine;
  std::deque<SessionRawSequence> out;
  std::size_t messages = 0;
  for (auto _ : state) {
    // The bytes arrive in receive buffers; records point into them in place.
    for (std::size_t from = 0; from < stream.size(); from += kBufferSize) {
      const std::size_t n = std::min(kBufferSize, stream.size() - from);
      std::memcpy(buffer.data(), stream.data() + from, n);
      ReceiveView view{buffer.data(), n, buffer.data()};
      engine.process(view, out, 0);
      messages += out.size();
      for (const auto& r : out) {
        if (r.bufferIndex() >= vantrel::session_protocol::TemporaryBuffers::kFirstId) {
          engine.temporaryBuffers().release(r.bufferIndex());
        }
      }
      out.clear();
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StateEngineNodeValues)->Arg(1)->Arg(64)->Arg(4096);

// Baseline: the same bytes copied into the same receive buffer.
void BM_MemcpySameBytes(benchmark::State& state) {
  const auto stream = nodeValueStream(static_cast<std::size_t>(state.range(0)), 16u << 20);
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    for (std::size_t from = 0; from < stream.size(); from += kBufferSize) {
      const std::size_t n = std::min(kBufferSize, stream.size() - from);
      std::memcpy(buffer.data(), stream.data() + from, n);
      benchmark::DoNotOptimize(buffer.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(1)->Arg(64)->Arg(4096);

}  // namespace
