// Routing of paths and devices to kernels through the connection manager,
// against a simulated orchestrator with simulated kernels behind it.
#include <gtest/gtest.h>

#include <memory>

#include "api/common/VQException.hpp"
#include "io/protocol/session/broker/client/BrokerConnectionManager.hpp"
#include "io/protocol/session/broker/client/MainAsyncClientConnectionFactory.hpp"
#include "logging/LogCapture.hpp"
#include "sim/SimServer.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/RpcClient.hpp"

namespace vantrel {
namespace {

using sim::OrchestratorAnswer;

// Takes the place of a real consumer of streamed values: it counts each put and keeps nothing of
// the value, so it can be handed to the connection factory at no cost.
class DroppingSink : public ValueSink {
 public:
  void put(vantrel_capnp::AnnotatedValue::Reader) override { ++count; }
  std::size_t count = 0;
};

// Every test talks over loopback to simulated servers, with client code and assertions sharing one
// event loop. A test may replace the orchestrator's answers before calling start() or later, since
// they are looked up per request.
class BrokerRoutingTest : public ::testing::Test {
 protected:
  ~BrokerRoutingTest() noexcept override {}
  void SetUp() override {
    // The second argument sets the kernel's uid. Each kernel gets a different one, because the
    // manager recognises and orders kernels by uid.
    orchestrator.setSelf(OrchestratorAnswer::kernel(selfKernel->port(), 0x01));
    orchestrator.setDevice("DEV1234", OrchestratorAnswer::kernel(kernelA->port(), 0x0A));
    // Differs from the 1674.1 that the tests read from kernelA, so a value read back tells which
    // kernel answered.
    kernelB->setNode("/dev5678/demods/0/rate", 5678.0);
    orchestrator.setDevice("DEV5678", OrchestratorAnswer::kernel(kernelB->port(), 0x0B));
  }
  void TearDown() override {
    // The manager works through a capability obtained from the RPC client, so it has to go before
    // the client does.
    manager.reset();
    rpc.reset();
  }

  // Waits for the RPC connection itself but hands back the manager's launch as a promise, so a
  // test can either unwrap it or inspect its failure. The client is kept in the fixture because
  // the manager's orchestrator capability depends on it.
  kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launch() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = capnp_orchestrator::kTraversalLimitWords;
    options.nestingLimit = capnp_orchestrator::kNestingLimit;
    rpc = kj_asio::RpcClient::launch(context->network(), "127.0.0.1", orchestrator.port(), options,
                                     capnp_orchestrator::kGreetingSize)
              .wait(ws);
    auto factory = std::make_unique<MainAsyncClientConnectionFactory>(context->network(), context->timer(), sink);
    return MainBrokerConnectionManager::launch(rpc->bootstrap().castAs<vantrel_capnp::Orchestrator>(),
                                               std::move(factory), 6);
  }
  // get() rethrows a failed launch, which ends the test at this point.
  void start() { manager = launch().wait(ws).get(); }

  // Throws when the lookup fails. The references returned do not keep a connection alive: once the
  // manager removes it, they dangle.
  std::vector<ConnectionRef> servers(const char* path) {
    return manager->getServersForPath(NodePath(path)).wait(ws).get();
  }
  double readDouble(AsyncClientConnection& connection, const char* path) {
    return connection.getDoubleData(NodePath(path)).wait(ws).get();
  }
  // Lets the loop run what a settled end of a connection set going.
  void settle(AsyncClientConnection& connection) {
    // Waiting for the disconnect alone could resume before the manager's own reaction to it has
    // run. evalLast runs once the loop has no other ready work, so the removal is done by then.
    // The connection may no longer exist after that and must not be touched.
    connection.onDisconnect().wait(ws);
    kj::evalLast([] {}).wait(ws);
  }

  // The kernels are held by pointer so that a test can end one with reset() and put another in its
  // place.
  std::unique_ptr<sim::SimKernel> selfKernel = std::make_unique<sim::SimKernel>(std::vector<std::string>{});
  std::unique_ptr<sim::SimKernel> kernelA = std::make_unique<sim::SimKernel>(std::vector<std::string>{"dev1234"});
  std::unique_ptr<sim::SimKernel> kernelB = std::make_unique<sim::SimKernel>(std::vector<std::string>{"dev5678"});
  sim::SimOrchestrator orchestrator;
  DroppingSink sink;
  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::current();
  // Initialised from context, so it must stay declared after it.
  kj::WaitScope& ws = context->waitScope();
  std::unique_ptr<kj_asio::RpcClient> rpc;
  std::unique_ptr<BrokerConnectionManager> manager;
};

TEST_F(BrokerRoutingTest, FirstAccessAsksTheOrchestratorOnce) {
  start();
  // Launching already asks for the self kernel and connects it, before any path is looked up.
  EXPECT_EQ(orchestrator.record().selfKernelInfoRequests, 1u);
  EXPECT_EQ(manager->allConnections().size(), 1u);

  auto first = servers("/dev1234/demods/0/rate");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(readDouble(first[0], "/dev1234/demods/0/rate"), 1674.1);
  // Different case and a different node, yet the same device: the comparison of addresses below
  // shows that the very same connection object comes back.
  auto again = servers("/DEV1234/demods/0");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(&again[0].get(), &first[0].get());
  auto device = manager->getServerFor(DeviceSerial("dev1234"), DeviceInterface(2)).wait(ws).get();
  EXPECT_EQ(&device.get(), &first[0].get());

  auto record = orchestrator.record();
  ASSERT_EQ(record.kernelInfoRequests.size(), 1u);
  EXPECT_EQ(record.kernelInfoRequests[0].serial, "DEV1234");
  // The single request stems from the first path lookup; the later call with interface 2 was
  // answered from the known route.
  EXPECT_EQ(record.kernelInfoRequests[0].interfaceType, 4);
  EXPECT_FALSE(record.kernelInfoRequests[0].flag);

  // The self kernel serves /vq without a question; a path naming no device
  // and no route has no server and asks nothing.
  EXPECT_EQ(servers("/vq/x").size(), 1u);
  EXPECT_TRUE(servers("/foo/bar").empty());
  EXPECT_EQ(orchestrator.record().kernelInfoRequests.size(), 1u);
}

TEST_F(BrokerRoutingTest, SeveralPathsListEachKernelOnceInUidOrder) {
  start();
  // Three paths on two devices, with dev5678 named first: the result has two entries, and kernelA
  // leads because of its uid, not its place in the list.
  NodePaths paths("/dev5678/demods/0/rate,/dev1234/demods/0/rate,/dev1234/oscs/0/freq");
  auto found = manager->getServersForPaths(paths).wait(ws).get();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(readDouble(found[0], "/dev1234/demods/0/rate"), 1674.1);  // uid 0a... before 0b...
  EXPECT_EQ(readDouble(found[1], "/dev5678/demods/0/rate"), 5678.0);
  // Both device kernels were connected by the lookup above, so the wildcard finds them and the
  // self kernel; "/dev*" leaves the self kernel out.
  EXPECT_EQ(servers("/*").size(), 3u);  // vq, dev1234, dev5678
  EXPECT_EQ(servers("/dev*/x").size(), 2u);
}

TEST_F(BrokerRoutingTest, OrchestratorRefusalsBecomeErrors) {
  start();
  // Builds an answer that is valid except for its uid: with length 15 it is one byte short of the
  // 16 a UUID needs.
  auto uidOfLength = [&](std::size_t length) {
    auto answer = OrchestratorAnswer::kernel(kernelA->port(), 0x0A);
    answer.uid.resize(length);
    return answer;
  };
  orchestrator.setDevice("DEV1", OrchestratorAnswer::error("no such device"));
  orchestrator.setDevice("DEV2", OrchestratorAnswer::nullResult());
  orchestrator.setDevice("DEV3", uidOfLength(15));
  // The third argument selects the wire protocol; 2 is one the client does not know.
  orchestrator.setDevice("DEV4", OrchestratorAnswer::kernel(kernelA->port(), 0x0A, 2));
  struct Case {
    const char* path;
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"/dev1/x", 0x800E, "no such device"},
      {"/dev2/x", 0x800F, "Received non-conformant response from orchestrator."},
      {"/dev3/x", 0x801F, "Cannot deserialize UUID from capnp. The capnp data is 15 bytes instead of 16"},
      {"/dev4/x", 0x8000, "Unknown client wire protocol"},
  };
  // A lookup that returns normally is recorded as a failure, and the loop still goes on to the
  // remaining cases.
  for (const auto& c : cases) {
    try {
      servers(c.path);
      ADD_FAILURE() << c.path;
    } catch (const VQException& e) {
      EXPECT_EQ(e.getCode(), c.code) << c.path;
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // Only the self kernel is left: DEV3 and DEV4 name kernelA's live port, but a refused answer
  // registers no connection.
  EXPECT_EQ(manager->allConnections().size(), 1u);
}

TEST_F(BrokerRoutingTest, AKernelThatEndsTakesItsRoutesAlong) {
  testing::LogCapture log;
  start();
  auto b = servers("/dev5678/demods/0/rate");
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(manager->allConnections().size(), 2u);
  // Read now, because the kernel is gone by the time the log line is checked.
  const std::uint16_t port = kernelB->port();
  kernelB.reset();
  settle(b[0]);
  EXPECT_EQ(manager->allConnections().size(), 1u);
  EXPECT_EQ(log.count("Closing connection to data server at 127.0.0.1:" + std::to_string(port)), 1u);
  // The route went with the kernel: the next access asks again, and the
  // kernel that is gone cannot be connected.
  EXPECT_THROW(servers("/dev5678/demods/0/rate"), VQException);
  // One request from the first lookup and one from the failed retry.
  EXPECT_EQ(orchestrator.record().kernelInfoRequests.size(), 2u);
}

TEST_F(BrokerRoutingTest, LosingTheSelfKernelReconnectsVqOnDemand) {
  start();
  auto vq = servers("/vq/x");
  ASSERT_EQ(vq.size(), 1u);
  selfKernel.reset();
  settle(vq[0]);
  EXPECT_TRUE(manager->allConnections().empty());
  selfKernel = std::make_unique<sim::SimKernel>(std::vector<std::string>{});
  // The replacement has its own port and uid, so the orchestrator must announce it before the next
  // lookup.
  orchestrator.setSelf(OrchestratorAnswer::kernel(selfKernel->port(), 0x02));
  EXPECT_EQ(servers("/vq/x").size(), 1u);
  // One request at launch, the second caused by the lookup of /vq/x after the loss.
  EXPECT_EQ(orchestrator.record().selfKernelInfoRequests, 2u);
}

TEST_F(BrokerRoutingTest, TwoDevicesOfOneKernelShareOneConnection) {
  start();
  // Same port and same uid as DEV1234, which is what makes both devices belong to one kernel.
  orchestrator.setDevice("DEV4321", OrchestratorAnswer::kernel(kernelA->port(), 0x0A));
  // Both lookups are in flight together, so both connect the kernel; the one
  // that completes second must get the registered connection, not its own.
  auto first = manager->getServersForPath(NodePath("/dev1234/demods/0/rate"));
  // Started before the first promise is waited on; waiting in between would let this lookup find
  // the finished connection and miss the race.
  auto second = manager->getServersForPath(NodePath("/dev4321/demods/0/rate"));
  auto a = first.wait(ws).get();
  auto b = second.wait(ws).get();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(&a[0].get(), &b[0].get());
  EXPECT_EQ(readDouble(b[0], "/dev1234/demods/0/rate"), 1674.1);
  // The self kernel and the one shared connection; a duplicate left registered would make it 3.
  EXPECT_EQ(manager->allConnections().size(), 2u);
}

TEST_F(BrokerRoutingTest, ADeadBinmsgKernelIsRemoved) {
  sim::SimServer binmsg;
  binmsg.start();
  // Replaces the fixture's answer for DEV1234; the last argument, 0, selects the binmsg protocol
  // instead of the default.
  orchestrator.setDevice("DEV1234", OrchestratorAnswer::kernel(binmsg.port(), 0x0C, 0));
  start();
  auto found = servers("/dev1234/demods/0/rate");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NO_THROW(readDouble(found[0], "/dev1234/demods/0/rate"));
  binmsg.stop();
  // The loss shows on the next request; the kernel then leaves the index.
  EXPECT_THROW(readDouble(found[0], "/dev1234/demods/0/rate"), VQException);
  // Has to be checked before the loop runs again, while the connection object still exists.
  EXPECT_FALSE(found[0].get().isConnected());
  kj::evalLast([] {}).wait(ws);  // the removal the loss set going; found[0] is gone now
  EXPECT_EQ(manager->allConnections().size(), 1u);
}

TEST_F(BrokerRoutingTest, LaunchFailsWhenTheSelfKernelCannotBeReached) {
  orchestrator.setSelf(OrchestratorAnswer::error("no kernel here"));
  // Does not go through start(), whose get() would throw here; the outcome is kept so that the
  // exception can be examined.
  auto result = launch().wait(ws);
  ASSERT_TRUE(result.hasException());
  try {
    result.get();
  } catch (const ApiServerException& e) {
    // The same code that a refused device lookup gives. An exception of another type is not caught
    // and fails the test.
    EXPECT_EQ(e.getCode(), 0x800E);
  }
}

}  // namespace
}  // namespace vantrel
