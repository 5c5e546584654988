// What a connection costs before any data flows, against the fast streaming
// peer (in-process, but it allocates nothing per connection):
// - the heap a connected, idle session holds (vqAPIConnectEx, then one poll
//   that finds nothing, so that everything made on first use exists), as the
//   growth of the process heap over the unconnected handle; target 2 MB;
// - vqAPIConnectEx + vqAPIDisconnect beside the baseline of a bare TCP
//   connect + close to the same peer in the same run; target at most 3 ms
//   more than the baseline.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "api/c/ClientSessionLink.hpp"
#include "support/FastDemodPeer.hpp"
#include "support/RawSocket.hpp"
#include "vqAPI.h"

namespace {

constexpr const char* kDemod = "/dev1234/demods/0/sample";

// Bytes the allocator has handed out and not taken back (all arenas, mapped
// chunks included).
double heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

void BM_IdleSessionHeap(benchmark::State& state) {
  vantrel::installClientSessionLink();
  vantrel::bench::FastDemodPeer peer(kDemod);
  VQEvent* event = vqAPIAllocateEventEx();
  double connected = 0.0;
  double afterPoll = 0.0;
  for (auto _ : state) {
    VQConnectionProxy* conn = nullptr;
    if (vqAPIInit(&conn) != 0) {
      state.SkipWithError("init failed");
      break;
    }
    const double before = heapInUse();
    if (vqAPIConnectEx(conn, "127.0.0.1", peer.port(), VQ_API_LEVEL_6, nullptr) != 0) {
      state.SkipWithError("connect failed");
      vqAPIDestroy(conn);
      break;
    }
    connected = heapInUse() - before;
    vqAPIPollDataEx(conn, event, 0);
    afterPoll = heapInUse() - before;
    vqAPIDisconnect(conn);
    vqAPIDestroy(conn);
  }
  vqAPIDeallocateEventEx(event);
  state.counters["heap_connected_bytes"] = connected;
  state.counters["heap_idle_after_poll_bytes"] = afterPoll;
}
BENCHMARK(BM_IdleSessionHeap)->Iterations(20)->Unit(benchmark::kMillisecond);

// Baseline: the TCP handshake and close alone, against a listener that
// accepts and closes at once (the fast peer serves one client at a time and
// would make the baseline wait for it).
void BM_TcpConnectCloseBaseline(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      const int fd = ::accept(listener, nullptr, nullptr);  // ended by the shutdown below
      if (fd >= 0) ::close(fd);
    }
  });
  for (auto _ : state) {
    const int fd = vantrel::bench::connectLoopback(ntohs(a.sin_port), true);
    char byte = 0;
    (void)::recv(fd, &byte, 1, 0);  // the acceptor's close: the whole exchange is done
    ::close(fd);
  }
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  acceptor.join();
  ::close(listener);
}
BENCHMARK(BM_TcpConnectCloseBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ApiConnectDisconnect(benchmark::State& state) {
  vantrel::installClientSessionLink();
  vantrel::bench::FastDemodPeer peer(kDemod);
  VQConnectionProxy* conn = nullptr;
  if (vqAPIInit(&conn) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  for (auto _ : state) {
    if (vqAPIConnectEx(conn, "127.0.0.1", peer.port(), VQ_API_LEVEL_6, nullptr) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    vqAPIDisconnect(conn);
  }
  vqAPIDestroy(conn);
}
BENCHMARK(BM_ApiConnectDisconnect)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
