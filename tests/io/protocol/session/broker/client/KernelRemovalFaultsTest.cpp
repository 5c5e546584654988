// A kernel connection that ends while memory runs out: each allocation of
// the removal that its end sets going fails in turn. The kernel must leave
// the index and its routes all the same, and its loss must be told, once,
// and reach the session's poll as what it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/common/ResultCode.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/broker/client/Broker.hpp"
#include "io/protocol/session/broker/client/ConnectionsIndex.hpp"
#include "io/protocol/session/client-async/Fakes.hpp"
#include "support/FailingAllocations.hpp"
#include "utils/kj/ExecutionContext.hpp"

namespace vantrel {
namespace {

using utils::ts::ExceptionOr;

// More points than any removal has: a run that never meets a point without
// a failure is a fault of its own.
constexpr std::uint64_t kMostPoints = 2000;

KernelUid uidOf(std::uint8_t last) {
  boost::uuids::uuid bytes{};
  bytes.data[15] = last;
  return KernelUid(bytes);
}

// A kernel connection that ends when the test ends it. The continuation of
// its end arms the failing allocation, so that the points are those of what
// the end sets going (the removal), not the test's.
class EndingKernel final : public testing::FakeAsyncConnection {
 public:
  EndingKernel(bool ownFailure, bool& destroyed) : ownFailure_(ownFailure), destroyed_(destroyed) {}
  ~EndingKernel() noexcept override { destroyed_ = true; }

  Hopefully<void> onDisconnect() override {
    return end_.addBranch().then([this] {
      if (point_) testing::failOneAllocationOfThisThread(*point_);
      return ExceptionOr<void>();
    });
  }
  bool isConnected() const override { return !ended_; }
  bool endedByOwnFailure() const override { return ended_ && ownFailure_; }
  Hopefully<void> subscribe(const NodePath&) override { return ExceptionOr<void>(); }

  // Ends it; what the end sets going runs with the allocation `point` of
  // this thread failing (none: nothing fails).
  void end(std::optional<std::uint64_t> point) {
    point_ = point;
    ended_ = true;
    ends_.fulfiller->fulfill();
  }

 private:
  const bool ownFailure_;
  bool& destroyed_;
  bool ended_ = false;
  std::optional<std::uint64_t> point_;
  kj::PromiseFulfillerPair<void> ends_ = kj::newPromiseAndFulfiller<void>();
  kj::ForkedPromise<void> end_ = ends_.promise.fork();
};

class KernelRemovalFaults : public ::testing::Test {
 protected:
  ~KernelRemovalFaults() noexcept override {}
  void TearDown() override { testing::stopFailingAllocations(); }

  // Ends the kernel with the allocation `point` of the removal failing and
  // lets the loop run the removal; whether an allocation failed.
  bool endWithFailure(EndingKernel& kernel, std::uint64_t point) {
    const std::uint64_t failedBefore = testing::failedAllocations();
    kernel.end(point);
    EXPECT_NO_THROW(ws.poll()) << "the removal failed";
    testing::stopFailingAllocations();
    return testing::failedAllocations() != failedBefore;
  }

  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
};

// The index itself: kernel A serves dev1234 and vq, kernel B dev5678.
TEST_F(KernelRemovalFaults, TheIndexUnregistersAndUnroutesTheKernelAndTellsOfItOnce) {
  const KernelUid a = uidOf(0x0A);
  const KernelUid b = uidOf(0x0B);
  const std::vector<std::string> allRoutes{"/dev1234", "/vq"};
  std::uint64_t point = 0;
  for (; point < kMostPoints; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the removal failed");
    bool aDestroyed = false;
    bool bDestroyed = false;
    auto index = std::make_unique<ConnectionsIndex>();
    int told = 0;
    bool toldWithConnection = false;
    std::vector<std::string> toldRoutes;
    index->onRemoved([&](const KernelUid& uid, std::unique_ptr<AsyncClientConnection>& connection,
                         const std::vector<std::string>& routes) {
      testing::UncountedAllocations uncounted;
      ++told;
      toldWithConnection = uid == a && connection != nullptr;
      toldRoutes = routes;
    });
    auto kernelA = std::make_unique<EndingKernel>(false, aDestroyed);
    auto kernelB = std::make_unique<EndingKernel>(false, bDestroyed);
    EndingKernel& endingA = *kernelA;
    AsyncClientConnection* servesB = kernelB.get();
    auto ended = [](AsyncClientConnection& kernel) { return kernel.onDisconnect().then([](ExceptionOr<void>&&) {}); };
    auto endedA = ended(*kernelA);
    auto endedB = ended(*kernelB);
    index->addConnection(a, std::move(kernelA), kj::mv(endedA));
    index->addConnection(b, std::move(kernelB), kj::mv(endedB));
    index->addRoute(DeviceSerial("dev1234"), a);
    index->addRoute("vq", a);
    index->addRoute(DeviceSerial("dev5678"), b);

    const bool failed = endWithFailure(endingA, point);

    EXPECT_EQ(told, 1);
    EXPECT_TRUE(toldWithConnection);
    EXPECT_TRUE(aDestroyed) << "the removed connection outlived the removal";
    // Only when the list itself could not be made is the loss told without it.
    if (!failed) {
      EXPECT_EQ(toldRoutes, allRoutes);
    }
    if (!toldRoutes.empty()) {
      EXPECT_EQ(toldRoutes, allRoutes);
    }
    EXPECT_EQ(index->find(a), nullptr);
    EXPECT_FALSE(index->uidOf(&endingA).has_value());
    EXPECT_EQ(index->findDeviceConnection(DeviceSerial("dev1234")), nullptr);
    EXPECT_TRUE(index->serversForPath(NodePath("/dev1234/demods/0/rate")).empty());
    EXPECT_TRUE(index->serversForPath(NodePath("/vq/x")).empty());
    const ConnectionsByUid every = index->serversForPath(NodePath("/*"));
    ASSERT_EQ(every.size(), 1u);
    EXPECT_TRUE(every.begin()->first == b);
    EXPECT_EQ(index->all().size(), 1u);
    EXPECT_EQ(index->findDeviceConnection(DeviceSerial("dev5678")), servesB);
    EXPECT_FALSE(bDestroyed);

    // The kernel connected again takes its routes again.
    bool againDestroyed = false;
    auto again = std::make_unique<EndingKernel>(false, againDestroyed);
    AsyncClientConnection* servesAgain = again.get();
    auto endedAgain = ended(*again);
    index->addConnection(a, std::move(again), kj::mv(endedAgain));
    index->addRoute(DeviceSerial("dev1234"), a);
    EXPECT_EQ(index->findDeviceConnection(DeviceSerial("dev1234")), servesAgain);
    EXPECT_EQ(index->serversForPath(NodePath("/dev*/x")).size(), 2u);
    index.reset();
    if (HasFailure() || !failed) break;
  }
  EXPECT_GT(point, 0u) << "no allocation of the removal failed";
  EXPECT_LT(point, kMostPoints);
}

// A kernel connection registered while memory runs out: each allocation of
// its registration fails in turn. It is registered with its end watched (its
// end removes it and is told), or not at all (the failure is raised and the
// connection dropped); never kept registered after its end.
TEST_F(KernelRemovalFaults, AConnectionIsRegisteredOnlyWithItsEndWatched) {
  const KernelUid a = uidOf(0x0A);
  std::uint64_t point = 0;
  std::uint64_t refused = 0;
  for (; point < kMostPoints; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of the registration failed");
    bool destroyed = false;
    auto index = std::make_unique<ConnectionsIndex>();
    int told = 0;
    index->onRemoved(
        [&](const KernelUid&, std::unique_ptr<AsyncClientConnection>&, const std::vector<std::string>&) { ++told; });
    auto kernel = std::make_unique<EndingKernel>(true, destroyed);
    EndingKernel* ending = kernel.get();
    auto ended = kernel->onDisconnect().then([](ExceptionOr<void>&&) {});
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(point);
    bool raised = false;
    try {
      index->addConnection(a, std::move(kernel), kj::mv(ended));
    } catch (...) {
      raised = true;
    }
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    if (raised) {
      ++refused;
      EXPECT_EQ(index->find(a), nullptr) << "registered, and its end not watched";
      EXPECT_TRUE(index->empty());
      EXPECT_TRUE(destroyed) << "a connection not registered outlived the registration";
    } else {
      ASSERT_EQ(index->find(a), ending);
      ending->end(std::nullopt);
      EXPECT_NO_THROW(ws.poll());
      EXPECT_EQ(told, 1) << "its end went unnoticed";
      EXPECT_EQ(index->find(a), nullptr);
      EXPECT_TRUE(destroyed);
    }
    index.reset();
    if (HasFailure() || !failed) break;
  }
  EXPECT_GT(refused, 0u) << "no allocation of the registration failed it";
  EXPECT_LT(point, kMostPoints);
}

// The kernels of a test session: each made by the factory in turn.
class HandingFactory final : public AsyncClientConnectionFactory {
 public:
  kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> makeAsyncConnection(const std::string&, std::uint16_t,
                                                                                 VQAPIVersion_enum,
                                                                                 std::optional<WireProtocol>) override {
    std::unique_ptr<AsyncClientConnection> next = std::move(kernels.front());
    kernels.erase(kernels.begin());
    return ExceptionOr<std::unique_ptr<AsyncClientConnection>>(std::move(next));
  }
  std::vector<std::unique_ptr<AsyncClientConnection>> kernels;
};

// A session's kernels in a router, without an orchestrator: every kernel is
// connected and routed by the test.
class RouterManager final : public BrokerConnectionManager {
 public:
  explicit RouterManager(std::unique_ptr<AsyncClientConnectionFactory> factory) : router(std::move(factory), 6) {}
  ~RouterManager() noexcept override {}

  kj_asio::Hopefully<std::vector<ConnectionRef>> getServersForPath(const NodePath& path) override {
    std::vector<ConnectionRef> servers;
    for (const auto& [uid, connection] : router.serversForPath(path)) servers.push_back(connection);
    return ExceptionOr<std::vector<ConnectionRef>>(std::move(servers));
  }
  kj_asio::Hopefully<std::vector<ConnectionRef>> getServersForPaths(const NodePaths&) override {
    return kj_asio::failed<std::vector<ConnectionRef>>(VQException("not used by this test"));
  }
  kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial&, const DeviceInterface&) override {
    return kj_asio::failed<ConnectionRef>(VQException("not used by this test"));
  }
  std::vector<ConnectionRef> allConnections() override { return router.allConnections(); }
  bool hasConnections() override { return router.hasConnections(); }
  void onKernelLost(KernelLossObserver observer) override { router.onKernelLost(std::move(observer)); }
  bool isRegistered(const AsyncClientConnection* connection) override { return router.isRegistered(connection); }
  std::optional<KernelDescription> describe(const AsyncClientConnection* connection) override {
    return router.describe(connection);
  }

  BrokerRouter router;
};

// Through the broker: the kernel of dev1234 streams for the session (it
// holds a subscription) and ends; the kernel of dev5678 stays. The next
// poll reports the loss once, as what it was: a lost server as a lost
// connection (in the loss's words while memory allowed them), a link that a
// failure of this process closed as a local failure.
TEST_F(KernelRemovalFaults, TheLossOfAStreamingKernelReachesThePollOnceAsWhatItWas) {
  const std::string words = "Connection lost. The data server at 127.0.0.1:8004 serving dev1234 disconnected.";
  for (const bool ownFailure : {false, true}) {
    std::uint64_t point = 0;
    for (; point < kMostPoints; ++point) {
      SCOPED_TRACE(std::string(ownFailure ? "link closed by a failure of ours" : "server went") + ", allocation " +
                   std::to_string(point) + " of the removal failed");
      bool aDestroyed = false;
      bool bDestroyed = false;
      auto factory = std::make_unique<HandingFactory>();
      auto kernelA = std::make_unique<EndingKernel>(ownFailure, aDestroyed);
      EndingKernel& endingA = *kernelA;
      factory->kernels.push_back(std::move(kernelA));
      factory->kernels.push_back(std::make_unique<EndingKernel>(false, bDestroyed));
      auto managed = std::make_unique<RouterManager>(std::move(factory));
      RouterManager& manager = *managed;
      auto broker = std::make_unique<Broker>(
          std::make_unique<FairQueue>(context->timer(), FairQueue::kPerPathByteLimit), std::move(managed));
      const KernelUid a = uidOf(0x0A);
      const KernelUid b = uidOf(0x0B);
      manager.router.newConnection(KernelDescriptor{"127.0.0.1", 8004, a, WireProtocol::Capnp}).wait(ws).get();
      manager.router.newConnection(KernelDescriptor{"127.0.0.1", 8005, b, WireProtocol::Capnp}).wait(ws).get();
      manager.router.addRoute(DeviceSerial("dev1234"), a);
      manager.router.addRoute(DeviceSerial("dev5678"), b);
      broker->subscribe(NodePath("/dev1234/demods/0/sample")).wait(ws).get();

      const bool failed = endWithFailure(endingA, point);

      EXPECT_TRUE(aDestroyed) << "the lost kernel outlived its removal";
      EXPECT_EQ(manager.router.findDeviceConnection(DeviceSerial("dev1234")), nullptr);
      EXPECT_TRUE(manager.router.serversForPath(NodePath("/dev1234/demods/0/sample")).empty());
      EXPECT_EQ(manager.router.allConnections().size(), 1u);
      auto event = std::make_unique<VQEvent>();
      const ExceptionOr<void> first = broker->poll(*event, std::chrono::milliseconds(0)).wait(ws);
      ASSERT_TRUE(first.hasException()) << "the loss was not reported";
      try {
        std::rethrow_exception(first.exception());
      } catch (const VQIOConnectionResetException& e) {
        const std::string text = e.what();
        EXPECT_FALSE(ownFailure) << text;
        if (!failed) {
          EXPECT_EQ(text, words);
        }
        EXPECT_EQ(text.rfind("Connection lost. ", 0), 0u) << text;
        EXPECT_NE(text.find(" disconnected."), std::string::npos) << text;
      } catch (const VQException& e) {
        EXPECT_TRUE(ownFailure) << "a lost server read as: " << e.what();
        EXPECT_EQ(e.getCode(), result_code::kAllocationFailed) << e.what();
        EXPECT_EQ(std::string(e.what()).find("Connection lost"), std::string::npos) << e.what();
      }
      // Reported once: the session goes on with the kernel that stayed.
      EXPECT_FALSE(broker->poll(*event, std::chrono::milliseconds(0)).wait(ws).hasException());
      broker.reset();
      if (HasFailure() || !failed) break;
    }
    EXPECT_GT(point, 0u) << "no allocation of the removal failed";
    EXPECT_LT(point, kMostPoints);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vantrel
