// The teardown of an RPC link with memory running out on its thread: once
// the link discards its sends, releasing an imported capability takes no
// memory and cannot throw (a Release that could not be made used to leave
// the destructor of the capability's holder, which ended the process).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include <capnp/rpc-twoparty.h>

#include "support/EmptyServer.hpp"
#include "support/FailingAllocations.hpp"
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

}  // namespace
}  // namespace vantrel::kj_asio
