// The teardown of an RPC link with memory running out on its thread: once
// the link discards its sends, releasing an imported capability takes no
// memory and cannot throw (a Release that could not be made used to leave
// the destructor of the capability's holder, which ended the process); the
// network's shutdown, which the RPC system asks for from its destructor,
// takes none either.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>

#include "support/EmptyServer.hpp"
#include "support/FailingAllocations.hpp"
#include "utils/kj/ClientVatNetwork.hpp"
#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/RpcClient.hpp"

namespace vantrel::kj_asio {
namespace {

using testing::EmptyServer;

struct Released {
  bool threw = false;
  std::uint64_t failed = 0;  // allocations that failed while it was released
};

// Connects to a peer that serves one capability, imports it, and releases
// it with every allocation of this thread failing.
Released releaseImportWhileMemoryRunsOut(bool discardSends) {
  kj::Own<ThreadLocalExecutionContext> context = ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  kj::Own<kj::ConnectionReceiver> listener = context->network().parseAddress("127.0.0.1", 0).wait(ws)->listen();
  kj::Own<kj::AsyncIoStream> serverStream;
  kj::Own<capnp::TwoPartyVatNetwork> serverNetwork;
  kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> serverRpc;
  kj::Promise<void> served = listener->accept().then([&](kj::Own<kj::AsyncIoStream>&& stream) {
    serverStream = kj::mv(stream);
    serverNetwork = kj::heap<capnp::TwoPartyVatNetwork>(*serverStream, capnp::rpc::twoparty::Side::SERVER);
    serverRpc = kj::heap<capnp::RpcSystem<capnp::rpc::twoparty::VatId>>(
        capnp::makeRpcServer(*serverNetwork, capnp::Capability::Client(kj::heap<EmptyServer>())));
  });
  std::unique_ptr<RpcClient> client =
      RpcClient::launch(context->network(), "127.0.0.1", static_cast<std::uint16_t>(listener->getPort()),
                        capnp::ReaderOptions(), 0)
          .wait(ws);
  served.wait(ws);
  auto* imported = new capnp::Capability::Client(client->bootstrap());
  imported->whenResolved().wait(ws);  // an import of the peer's now, not a question

  if (discardSends) client->discardSends();
  Released released;
  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failAllocationsOfThisThread(testing::kEveryAllocation);
  try {
    delete imported;
  } catch (...) {
    released.threw = true;
  }
  testing::stopFailingAllocations();
  released.failed = testing::failedAllocations() - failedBefore;
  client.reset();
  return released;
}

TEST(RpcTeardownFaults, AReleaseAfterDiscardSendsTakesNoMemoryAndCannotThrow) {
  const Released released = releaseImportWhileMemoryRunsOut(true);
  EXPECT_FALSE(released.threw);
  EXPECT_EQ(released.failed, 0u);
}

// What discardSends is for: without it the same release needs memory for
// its Release message, and its failure leaves the capability's destructor.
TEST(RpcTeardownFaults, AReleaseOnALiveLinkNeedsMemoryForItsMessage) {
  const Released released = releaseImportWhileMemoryRunsOut(false);
  EXPECT_TRUE(released.threw);
  EXPECT_GT(released.failed, 0u);
}

// The network's shutdown with every allocation of this thread failing, on
// an idle link, on one whose writer still has a message to write, and on
// one whose writing our own failure ended: it takes no memory and cannot
// throw; once what was queued is out the write side is shut (the peer reads
// the message, then the end), and a link whose writing ended writes nothing.
struct ShutdownCase {
  const char* name;
  bool messageQueued;
  bool writingEnded;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class NetworkShutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(NetworkShutdown, TakesNoMemoryAndShutsTheWriteSideOnceTheQueueIsOut) {
  kj::Own<ThreadLocalExecutionContext> context = ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  kj::Own<kj::ConnectionReceiver> listener = context->network().parseAddress("127.0.0.1", 0).wait(ws)->listen();
  kj::Promise<kj::Own<kj::AsyncIoStream>> accepted = listener->accept();
  kj::Own<kj::AsyncIoStream> clientStream =
      context->network().parseAddress("127.0.0.1", listener->getPort()).wait(ws)->connect().wait(ws);
  kj::Own<kj::AsyncIoStream> serverStream = accepted.wait(ws);

  ClientVatNetwork network(*clientStream, capnp::ReaderOptions());
  capnp::MallocMessageBuilder server;
  server.initRoot<capnp::rpc::twoparty::VatId>().setSide(capnp::rpc::twoparty::Side::SERVER);
  kj::Own<capnp::TwoPartyVatNetworkBase::Connection> connection =
      KJ_ASSERT_NONNULL(network.connect(server.getRoot<capnp::rpc::twoparty::VatId>().asReader()));
  if (GetParam().messageQueued) {
    kj::Own<capnp::OutgoingRpcMessage> message = connection->newOutgoingMessage(0);
    message->getBody().initAs<capnp::rpc::Message>().initBootstrap().setQuestionId(7);
    message->send();  // its writer runs on the next turn of the loop
  }
  if (GetParam().writingEnded) {
    network.endAfterOwnFailure();
    ASSERT_TRUE(network.endedByOwnFailure());
  }

  bool threw = false;
  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failAllocationsOfThisThread(testing::kEveryAllocation);
  kj::Promise<void> done = nullptr;
  try {
    done = connection->shutdown();
  } catch (...) {
    threw = true;
  }
  testing::stopFailingAllocations();
  EXPECT_FALSE(threw);
  EXPECT_EQ(testing::failedAllocations() - failedBefore, 0u);
  ASSERT_FALSE(threw);

  done.wait(ws);
  if (GetParam().writingEnded) {
    // Nothing was written, nor the write side shut: the peer still waits.
    EXPECT_FALSE(capnp::tryReadMessage(*serverStream).poll(ws));
    return;
  }
  if (GetParam().messageQueued) {
    kj::Own<capnp::MessageReader> read = capnp::readMessage(*serverStream).wait(ws);
    auto message = read->getRoot<capnp::rpc::Message>();
    ASSERT_TRUE(message.isBootstrap());
    EXPECT_EQ(message.getBootstrap().getQuestionId(), 7u);
  }
  EXPECT_EQ(capnp::tryReadMessage(*serverStream).wait(ws), nullptr) << "the write side was not shut";
}

const ShutdownCase kShutdownCases[] = {
    {"Idle", false, false}, {"WithAMessageQueued", true, false}, {"AfterItsOwnFailureWithAMessageQueued", true, true}};

INSTANTIATE_TEST_SUITE_P(Links, NetworkShutdown, ::testing::ValuesIn(kShutdownCases),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::kj_asio
