// The host's SIGPIPE setting is the host's: a handler it installed is the
// same after connects over binmsg and over an orchestrator, and the
// library's writes to a peer that went while they were under way never call
// it; a host that left the default finds the signal ignored and is not
// ended. A program of its own: it changes the process's SIGPIPE setting.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/LoopbackPeer.hpp"
#include "sim/SimServer.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#include "support/Eventually.hpp"
#include "vqAPI.h"

namespace vantrel {
namespace {

std::atomic<int> gHostSigpipes{0};
void countHostSigpipe(int) { gHostSigpipes.fetch_add(1); }

struct sigaction sigpipeSetting() {
  struct sigaction now {};
  EXPECT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  return now;
}

void setSigpipe(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &action, nullptr), 0);
}

// A loopback relay between the library and a server: bytes pass both ways
// until a cut is armed. Then, once the library has written a burst (a large
// message under way), its bytes are no longer taken; once they pile up (the
// library writes into a full connection) the library's side is ended and
// reset, and the server's closed: a peer that went while the library wrote
// to it. Connections made later pass again.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target), thread_([this] { run(); }) {}
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return listener_.port(); }

  // The library's bytes are held once `burst` more have passed; the reset
  // comes once `piled` of them wait unread.
  void armCut(std::uint64_t burst = 256 * 1024, int piled = 16 * 1024) {
    piled_ = piled;
    holdAfter_ = passedFromLibrary_ + burst;
    armed_ = true;
  }
  // True once the reset was made (bounded wait).
  bool awaitReset() {
    return testing::eventually([this] { return reset_.exchange(false); });
  }

 private:
  struct Pair {
    testing::PeerSocket library;
    testing::PeerSocket server;
  };

  // Passes what `from` holds to `to`; false once either has gone.
  static bool pass(const testing::PeerSocket& from, const testing::PeerSocket& to, std::uint64_t& passed) {
    char bytes[65536];
    const ssize_t n = ::recv(from.fd(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) {
      try {
        to.send(bytes, static_cast<std::size_t>(n));
      } catch (const std::exception&) {
        return false;
      }
      passed += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void run() {
    std::vector<Pair> pairs;
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back(pollfd{listener_.fd(), POLLIN, 0});
      for (const Pair& pair : pairs) {
        fds.push_back(pollfd{pair.library.fd(), static_cast<short>(holding_ ? 0 : POLLIN), 0});
        fds.push_back(pollfd{pair.server.fd(), POLLIN, 0});
      }
      // The period only paces the look at the cut and the stop.
      (void)::poll(fds.data(), fds.size(), 10);
      const std::size_t polled = pairs.size();
      if (fds[0].revents & POLLIN) {
        testing::PeerSocket library = listener_.accept();
        pairs.push_back(Pair{std::move(library), testing::connectLoopback(target_)});
      }
      for (std::size_t i = 0; i < polled; ++i) {
        const short fromLibrary = fds[1 + 2 * i].revents;
        const short fromServer = fds[2 + 2 * i].revents;
        bool open = true;
        std::uint64_t fromLibraryBytes = 0;
        std::uint64_t fromServerBytes = 0;
        if (fromLibrary != 0) open = pass(pairs[i].library, pairs[i].server, fromLibraryBytes);
        if (open && fromServer != 0) open = pass(pairs[i].server, pairs[i].library, fromServerBytes);
        passedFromLibrary_ += fromLibraryBytes;
        if (!open) pairs[i].library.close();
      }
      std::erase_if(pairs, [](const Pair& pair) { return !pair.library.valid(); });
      if (armed_ && passedFromLibrary_ >= holdAfter_) holding_ = true;
      if (holding_) {
        for (Pair& pair : pairs) {
          int waiting = 0;
          if (::ioctl(pair.library.fd(), FIONREAD, &waiting) == 0 && waiting >= piled_) {
            for (Pair& each : pairs) {
              // An end, then the reset: the library's next write fails as
              // one to a peer that has gone (EPIPE).
              ::shutdown(each.library.fd(), SHUT_WR);
              each.library.resetClose();
              each.server.close();
            }
            pairs.clear();
            armed_ = false;
            holding_ = false;
            reset_ = true;
            break;
          }
        }
      }
    }
  }

  testing::LoopbackListener listener_{8, 64 * 1024};
  std::uint16_t target_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<std::uint64_t> holdAfter_{0};
  std::atomic<int> piled_{0};
  std::atomic<std::uint64_t> passedFromLibrary_{0};  // by the relay's thread
  bool holding_ = false;                             // the relay's thread's
  std::atomic<bool> reset_{false};
  std::thread thread_;
};

class HostSigpipeTest : public ::testing::Test {
 protected:
  static constexpr const char* kVectorNode = "/dev1234/awgs/0/waveform/waves/0";

  HostSigpipeTest() {
    // The simulated servers' threads take this thread's mask: with SIGPIPE
    // blocked there, every SIGPIPE the host could see is the library's. The
    // servers' event loops ignore it as well when they start.
    sigset_t pipe;
    sigset_t before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &before);
    server_ = std::make_unique<sim::SimServer>();
    server_->start();
    self_ = std::make_unique<sim::SimKernel>(std::vector<std::string>{});
    kernel_ = std::make_unique<sim::SimKernel>(std::vector<std::string>{"dev1234"});
    orchestrator_ = std::make_unique<sim::SimOrchestrator>();
    serverRelay_ = std::make_unique<Relay>(server_->port());
    kernelRelay_ = std::make_unique<Relay>(kernel_->port());
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    kernel_->setNode(kVectorNode, sim::VectorValue{});
    orchestrator_->setSelf(sim::OrchestratorAnswer::kernel(self_->port(), 0x01));
    orchestrator_->setDevice("DEV1234", sim::OrchestratorAnswer::kernel(kernelRelay_->port(), 0x0A));
    gHostSigpipes = 0;
  }
  ~HostSigpipeTest() override {
    if (handle_ != nullptr) vqAPIDestroy(handle_);
    kernelRelay_.reset();
    serverRelay_.reset();
    orchestrator_.reset();
    kernel_.reset();
    self_.reset();
    server_->stop();
  }

  std::string lastError() {
    char text[1024] = {};
    vqAPIGetLastError(handle_, text, sizeof text);
    return text;
  }

  // Connects through the relay (binmsg: to the data server; broker: to the
  // orchestrator, whose kernel of dev1234 is behind the relay) and reads a
  // value.
  void connect(bool broker) {
    ASSERT_EQ(vqAPIInit(&handle_), 0u);
    const std::uint16_t port = broker ? orchestrator_->port() : serverRelay_->port();
    ASSERT_EQ(vqAPIConnectEx(handle_, "127.0.0.1", port, VQ_API_LEVEL_6, nullptr), 0u) << lastError();
    double value = 0;
    ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/demods/0/rate", &value), 0u) << lastError();
  }
  // Writes a vector large enough to fill the connection while the relay
  // cuts it. The write fails; the handle is destroyed.
  void writeIntoACut(bool broker) {
    Relay& relay = broker ? *kernelRelay_ : *serverRelay_;
    relay.armCut();
    const std::vector<std::uint8_t> vector(4u << 20, 7);
    std::atomic<std::uint32_t> written{0};
    std::thread writer([&] { written = vqAPISetVector(handle_, kVectorNode, vector.data(), 0, vector.size()); });
    const bool cut = relay.awaitReset();
    writer.join();
    ASSERT_TRUE(cut) << "the library did not fill the connection: " << lastError();
    EXPECT_NE(written.load(), 0u) << "a vector written into a reset connection succeeded";
    EXPECT_EQ(vqAPIDestroy(handle_), 0u);
    handle_ = nullptr;
  }

  std::unique_ptr<sim::SimServer> server_;
  std::unique_ptr<sim::SimKernel> self_;
  std::unique_ptr<sim::SimKernel> kernel_;
  std::unique_ptr<sim::SimOrchestrator> orchestrator_;
  std::unique_ptr<Relay> serverRelay_;
  std::unique_ptr<Relay> kernelRelay_;
  VQConnectionProxy* handle_ = nullptr;
};

struct Route {
  const char* name;
  bool broker;
};
const Route kRoutes[] = {{"binmsg", false}, {"broker", true}, {"binmsg again", false}, {"broker again", true}};

TEST_F(HostSigpipeTest, AHostsHandlerStaysAndIsNeverCalledByTheLibrarysWrites) {
  setSigpipe(&countHostSigpipe);
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    connect(route.broker);
    EXPECT_EQ(sigpipeSetting().sa_handler, &countHostSigpipe) << "the connect replaced the host's SIGPIPE handler";
    writeIntoACut(route.broker);
    EXPECT_EQ(sigpipeSetting().sa_handler, &countHostSigpipe);
    EXPECT_EQ(gHostSigpipes.load(), 0) << "a write of the library raised SIGPIPE in the host's handler";
  }
}

// A host that ignores SIGPIPE itself keeps that, with its own flags.
TEST_F(HostSigpipeTest, AHostsOwnIgnoringStaysAsTheHostSetIt) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = SA_NODEFER;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, nullptr), 0);
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    connect(route.broker);
    const struct sigaction after = sigpipeSetting();
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    EXPECT_EQ(after.sa_flags & SA_NODEFER, SA_NODEFER) << "the connect replaced the host's setting";
    writeIntoACut(route.broker);
  }
}

// Where the host left the default (a write to a socket whose peer has gone
// would end the process), the signal is ignored once a connect made the
// library's loop. A host that sets the default back after the connect is
// not ended by the library's writes into a cut connection either: they
// never raise the signal.
TEST_F(HostSigpipeTest, AHostThatLeftTheDefaultIsNotEnded) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    setSigpipe(SIG_DFL);
    connect(route.broker);
    EXPECT_EQ(sigpipeSetting().sa_handler, SIG_IGN);
    setSigpipe(SIG_DFL);
    writeIntoACut(route.broker);
  }
}

}  // namespace
}  // namespace vantrel
