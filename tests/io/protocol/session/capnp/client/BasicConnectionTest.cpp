// The kernel connection against the simulated kernel: what goes on the wire,
// set modes, transactions and their faults.
#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "io/protocol/capnp/common/SessionProtocol.hpp"
#include "io/protocol/session/capnp/client/BasicAsyncCapnpConnection.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"
#include "logging/LogCapture.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/RpcClient.hpp"

namespace vantrel {
namespace {

// Each test gets its own simulated kernel and a connection to it over a local port. Everything
// runs on this thread's event loop, so calls make progress only while a test waits on the wait
// scope.
class BasicConnectionTest : public ::testing::Test {
 protected:
  ~BasicConnectionTest() noexcept override {}
  void SetUp() override {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = capnp_session::kTraversalLimitWords;
    options.nestingLimit = capnp_session::kNestingLimit;
    rpc = kj_asio::RpcClient::launch(context->network(), "127.0.0.1", kernel.port(), options,
                                     capnp_session::kGreetingSize)
              .wait(ws);
    connection = std::make_unique<BasicAsyncCapnpConnection>(rpc->bootstrap().castAs<vantrel_capnp::Session>());
  }
  void TearDown() override {
    // The connection was built on a capability taken from the RPC client, so it is released before
    // the client goes.
    connection.reset();
    rpc.reset();
  }

  sim::SimKernel kernel;
  // Declared before the wait scope, which is a reference obtained from it; swapping the two would
  // read an uninitialized pointer.
  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  std::unique_ptr<kj_asio::RpcClient> rpc;
  std::unique_ptr<BasicAsyncCapnpConnection> connection;
};

TEST_F(BasicConnectionTest, WireContentsOfListingsAndSets) {
  EXPECT_EQ(connection->listNodes("/dev1234/demods/0/rate", 0).wait(ws).get(),
            (std::vector<std::string>{"/dev1234/demods/0/rate"}));
  ASSERT_FALSE(connection->set("/dev1234/demods/0/rate", SetValueMode::Wait, 13.0).wait(ws).hasException());
  EXPECT_EQ(std::get<double>(*kernel.node("/dev1234/demods/0/rate")), 13.0);
  auto events = connection->getNodes("/dev1234/imps/0", 1).wait(ws).get();
  EXPECT_EQ(events.size(), 2u);  // imps/0/enable and imps/0/z
  events.clear();
  auto record = kernel.record();
  // The first listing is the explicit call. The set and the get each list their path first and
  // then send their own request, which gives five requests for three calls, and the flags below
  // differ for each of the three listings.
  EXPECT_EQ(record.requests,
            (std::vector<std::string>{"listNodes", "listNodes", "setValue", "listNodes", "getValues"}));
  EXPECT_EQ(record.listFlags, (std::vector<std::uint32_t>{0, 14, 7}));
  EXPECT_EQ(record.setOptions, (std::vector<std::uint16_t>{1}));
  ASSERT_EQ(record.clientIds.size(), 3u);
  for (const auto& id : record.clientIds) {
    EXPECT_EQ(id, record.clientIds[0]);
    // The high four bits of byte 6 and the top two bits of byte 8 are the version and variant
    // marks of a random (version 4) UUID. The loop also requires one id to be kept for the whole
    // connection.
    EXPECT_EQ(id[6] & 0xF0, 0x40);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
  }
}

TEST_F(BasicConnectionTest, RefusedBeforeAnythingIsSent) {
  // Waiting does not throw here: the refusal travels inside the result and is raised by get()
  // below.
  auto unknownMode = connection->set("/dev1234/demods/0/rate", static_cast<SetValueMode>(4), 1.0).wait(ws);
  try {
    unknownMode.get();
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Unknown SetValueMode");
  }
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  auto badType =
      connection->set("/dev1234/demods/0/rate", SetValueMode::Wait, bytes, static_cast<VQVectorElementType_enum>(9), 4)
          .wait(ws);
  EXPECT_TRUE(badType.hasException());
  // Even the listing that precedes a valid set must not have gone out, so both arguments are
  // checked before the path is resolved.
  EXPECT_TRUE(kernel.record().requests.empty());
}

TEST_F(BasicConnectionTest, TransactionNamesEveryMissingPath) {
  connection->beginTransaction().wait(ws).get();
  for (const char* path : {"/dev1234/nothing/a", "/dev1234/nothing/b"}) {
    // A queued set reports success at once even though its path does not exist; the failure is
    // held back until the transaction ends.
    EXPECT_FALSE(connection->set(path, SetValueMode::Queued, 1.0).wait(ws).hasException());
  }
  // Waiting for outstanding sets must not swallow the queued outcomes.
  connection->awaitPendingSets().wait(ws);
  try {
    connection->endTransaction().wait(ws).get();
    FAIL();
  } catch (const ApiNotFoundException& e) {
    EXPECT_EQ(e.getCode(), 0x4003);
    // Both failures arrive as one exception, with the paths joined in the order in which they were
    // set.
    EXPECT_NE(std::string(e.what()).find("Path '/dev1234/nothing/a, /dev1234/nothing/b'."), std::string::npos)
        << e.what();
  }
  // The first end has used up the stored failures, so a second one has nothing left to report.
  EXPECT_FALSE(connection->endTransaction().wait(ws).hasException());
}

// No transaction is begun here: a queued failure is kept for endTransaction all the same, and
// waiting for pending sets in between must not consume it.
TEST_F(BasicConnectionTest, ASingleQueuedFailureSurvivesAwaitPendingSets) {
  EXPECT_FALSE(connection->set("/dev1234/nothing", SetValueMode::Queued, std::int64_t{1}).wait(ws).hasException());
  connection->awaitPendingSets().wait(ws);
  EXPECT_THROW(connection->endTransaction().wait(ws).get(), ApiNotFoundException);
}

// The result is the outcome of the last command; every failure is logged.
TEST_F(BasicConnectionTest, ASetOverSeveralNodesLogsEveryFailure) {
  // Has to exist before the set, or the failures logged during it would be missed.
  testing::LogCapture log;
  sim::KernelFaults faults;
  faults.errorCode = 0x8000;
  faults.errorMessage = "read-only";
  kernel.setFaults(faults);
  try {
    // The path is a branch, so the set is spread over its two nodes, and the fault makes the
    // kernel refuse both.
    connection->set("/dev1234/imps/0", SetValueMode::Wait, std::int64_t{2}).wait(ws).get();
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
  }
  for (const char* node : {"/dev1234/imps/0/enable", "/dev1234/imps/0/z"}) {
    // Exactly one entry per node: a failure that the result does not carry must still be logged,
    // and none may be logged twice.
    EXPECT_EQ(log.count(std::string("Setting of path '") + node + "' failed"), 1u) << log.all();
  }
  // Both sets reached the kernel, so a failing node does not keep the other from being tried.
  EXPECT_EQ(kernel.record().setPaths.size(), 2u);
}

TEST_F(BasicConnectionTest, SyncValueAndDeviceDisconnect) {
  auto answer = connection->get("raw/stats/sync").wait(ws).get();
  auto value = capnp_session::getSingleValue(answer);
  // The request had neither a leading slash nor a device, yet the answer carries the full path
  // under "/dev1234".
  EXPECT_STREQ(value.getMetadata().getPath().cStr(), "/dev1234/raw/stats/sync");
  EXPECT_FALSE(connection->disconnectDevice().wait(ws).hasException());
  EXPECT_EQ(kernel.record().requests.back(), "disconnectDevice");
}

}  // namespace
}  // namespace vantrel
