// What a session keeps after its stream stopped: a burst of 20 MB of 200 kB
// node values that the caller consumes with a lag of 48 values (as a caller
// behind a fast stream does), then a peer that goes quiet while the caller
// keeps receiving for one second. Reported beside a session that never
// streamed and received for the same second: heap in use (all arenas, mapped
// chunks included) and resident set, each as growth over the process before
// the session was opened. Target: at most 2 MB more than the idle session.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "io/protocol/session/binmsg/server/MessageHeader.hpp"
#include "io/session/IoSessionRaw.hpp"
#include "support/RawSocket.hpp"

namespace {

using vantrel::IoSessionRaw;
using vantrel::SessionRawSequence;

constexpr int kMessages = 100;
constexpr std::size_t kBlock = 200000;
constexpr std::size_t kLag = 48;

double heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

double residentBytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::vector<char> burst() {
  std::vector<char> out;
  for (int i = 0; i < kMessages; ++i) {
    const std::string block(kBlock, static_cast<char>('a' + i % 26));
    vantrel::writeMessageHeader(vantrel::makeMessageHeader(15, 0, block.size()), out);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

void consumeAll(std::deque<SessionRawSequence>& queue, std::size_t keep) {
  std::size_t open = 0;
  for (auto& m : queue) open += m.isConsumed() ? 0 : 1;
  for (auto& m : queue) {
    if (open <= keep) break;
    if (!m.isConsumed()) {
      m.setConsumed();
      --open;
    }
  }
}

// One session: streams the burst when `stream` is set, then receives (with
// everything consumed) for one quiet second; reports the growth.
void run(benchmark::State& state, bool stream) {
  const std::vector<char> bytes = stream ? burst() : std::vector<char>{};
  double heap = 0.0;
  double resident = 0.0;
  for (auto _ : state) {
    std::uint16_t port = 0;
    const int listener = vantrel::bench::listenLoopback(port);
    const double heapBefore = heapInUse();
    const double residentBefore = residentBytes();
    {
      IoSessionRaw session(vantrel::TcpEndpoint{"127.0.0.1", port});
      const int peer = ::accept(listener, nullptr, nullptr);
      std::deque<SessionRawSequence> queue;
      std::thread sender([&] {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
          const auto w = ::send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += static_cast<std::size_t>(w);
        }
      });
      std::size_t received = 0;
      const auto streamDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (received < static_cast<std::size_t>(kMessages) && stream &&
             std::chrono::steady_clock::now() < streamDeadline) {
        const std::size_t before = received;
        session.receiveMessages(queue);
        if (!queue.empty()) received = queue.back().arrival() + 1;
        consumeAll(queue, kLag);
        if (received == before) session.waitForActivity(std::chrono::milliseconds(1));
      }
      sender.join();
      // The stream has stopped: everything is consumed, the caller keeps polling.
      consumeAll(queue, 0);
      const auto quietEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < quietEnd) {
        session.receiveMessages(queue);
        session.waitForActivity(std::chrono::milliseconds(1));
      }
      heap = heapInUse() - heapBefore;
      resident = residentBytes() - residentBefore;
      ::close(peer);
    }
    ::close(listener);
  }
  state.counters["heap_growth_bytes"] = heap;
  state.counters["resident_growth_bytes"] = resident;
}

void BM_NeverStreamedSessionAfterQuietSecond(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_NeverStreamedSessionAfterQuietSecond)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_StreamedSessionAfterQuietSecond(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_StreamedSessionAfterQuietSecond)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
