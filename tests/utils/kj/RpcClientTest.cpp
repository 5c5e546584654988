#include <gtest/gtest.h>

#include <string>

#include <capnp/rpc-twoparty.h>

#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/RpcClient.hpp"

namespace vantrel::kj_asio {
namespace {

// A capability with no methods: enough to check that the bootstrap
// exchange works, which it only does when the greeting was consumed whole.
class EmptyServer final : public capnp::Capability::Server {
 public:
  DispatchCallResult dispatchCall(uint64_t interfaceId, uint16_t methodId,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer>) override {
    return internalUnimplemented("EmptyServer", interfaceId, methodId);
  }
};

class RpcClientTest : public ::testing::Test {
 protected:
  ~RpcClientTest() noexcept override {}
  kj::Own<ThreadLocalExecutionContext> context = ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  kj::Own<kj::ConnectionReceiver> listener = context->network().parseAddress("127.0.0.1", 0).wait(ws)->listen();

  // Accepts one connection, writes the greeting pieces, then serves RPC
  // (when serve is true) or closes.
  kj::Promise<void> peer(kj::Array<kj::Array<kj::byte>> pieces, bool serve) {
    return listener->accept().then([this, pieces = kj::mv(pieces), serve](kj::Own<kj::AsyncIoStream>&& stream) mutable {
      kj::Promise<void> writes = kj::READY_NOW;
      for (auto& piece : pieces) {
        writes = writes.then([&stream = *stream, &piece] { return stream.write(piece.begin(), piece.size()); });
      }
      return writes
          .then([this, stream = kj::mv(stream), serve]() mutable -> kj::Promise<void> {
            if (!serve) return kj::READY_NOW;
            serverNetwork = kj::heap<capnp::TwoPartyVatNetwork>(*stream, capnp::rpc::twoparty::Side::SERVER);
            serverRpc = kj::heap<capnp::RpcSystem<capnp::rpc::twoparty::VatId>>(
                capnp::makeRpcServer(*serverNetwork, capnp::Capability::Client(kj::heap<EmptyServer>())));
            serverStream = kj::mv(stream);
            return kj::READY_NOW;
          })
          .attach(kj::mv(pieces));
    });
  }

  static kj::Array<kj::Array<kj::byte>> split(std::size_t total, std::initializer_list<std::size_t> sizes) {
    auto builder = kj::heapArrayBuilder<kj::Array<kj::byte>>(sizes.size());
    for (auto size : sizes) {
      auto piece = kj::heapArray<kj::byte>(size);
      memset(piece.begin(), ' ', size);
      builder.add(kj::mv(piece));
    }
    (void)total;
    return builder.finish();
  }

  kj::Own<kj::AsyncIoStream> serverStream;
  kj::Own<capnp::TwoPartyVatNetwork> serverNetwork;
  kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> serverRpc;
};

TEST_F(RpcClientTest, GreetingInPiecesIsConsumedExactly) {
  auto serving = peer(split(256, {100, 1, 155}), true).eagerlyEvaluate(nullptr);
  auto client = RpcClient::launch(context->network(), "127.0.0.1", listener->getPort(), {}, 256).wait(ws);
  serving.wait(ws);
  // Misaligned framing would break the RPC link instead of resolving.
  client->bootstrap().whenResolved().wait(ws);
  auto first = client->onDisconnect();
  auto second = client->onDisconnect();
  serverRpc = nullptr;
  serverNetwork = nullptr;
  serverStream = nullptr;
  EXPECT_FALSE(first.wait(ws).hasException());
  EXPECT_FALSE(second.wait(ws).hasException());
}

TEST_F(RpcClientTest, PeerClosingInsideTheGreetingFailsTheLaunch) {
  auto serving = peer(split(100, {100}), false).eagerlyEvaluate(nullptr);
  EXPECT_THROW(RpcClient::launch(context->network(), "127.0.0.1", listener->getPort(), {}, 256).wait(ws),
               kj::Exception);
}

// A binmsg server greets with one hello line and then waits for the
// client: the launch fails as soon as that line is complete, while the peer
// keeps the connection open.
TEST_F(RpcClientTest, BinmsgHelloLineFailsTheLaunchAtOnce) {
  const std::string hello = "vqDataServer V21.07 revision 210727000\n";
  auto pieces = kj::heapArrayBuilder<kj::Array<kj::byte>>(2);
  for (const std::string& part : {hello.substr(0, 10), hello.substr(10)}) {
    auto piece = kj::heapArray<kj::byte>(part.size());
    memcpy(piece.begin(), part.data(), part.size());
    pieces.add(kj::mv(piece));
  }
  auto serving = peer(pieces.finish(), true).eagerlyEvaluate(nullptr);
  auto launch = RpcClient::launch(context->network(), "127.0.0.1", listener->getPort(), {}, 256);
  try {
    context->timer().timeoutAfter(30 * kj::SECONDS, kj::mv(launch)).wait(ws);
    FAIL() << "launched";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::FAILED) << e.getDescription().cStr();
    EXPECT_NE(std::string(e.getDescription().cStr()).find("did not greet with a Cap'n Proto greeting block"),
              std::string::npos)
        << e.getDescription().cStr();
  }
}

// Ended after a failure of this process while a call's message waits to be
// written (its writer queued, not run yet): nothing more goes out, the call
// fails, the link ends as ended by our own failure, and a second end
// changes nothing.
TEST_F(RpcClientTest, AnEndAfterOwnFailureWithAWriteUnderWayEndsTheLinkAsOurs) {
  auto serving = peer(split(256, {256}), true).eagerlyEvaluate(nullptr);
  auto client = RpcClient::launch(context->network(), "127.0.0.1", listener->getPort(), {}, 256).wait(ws);
  serving.wait(ws);
  client->bootstrap().whenResolved().wait(ws);
  auto ended = client->onDisconnect();
  auto call = client->bootstrap().typelessRequest(0x1234, 0, nullptr).send();
  EXPECT_FALSE(client->endedByOwnFailure());
  client->endAfterOwnFailure();
  client->endAfterOwnFailure();
  EXPECT_TRUE(client->endedByOwnFailure());
  EXPECT_THROW(call.wait(ws), kj::Exception);
  (void)ended.wait(ws);
  EXPECT_TRUE(client->ended());
  EXPECT_TRUE(client->endedByOwnFailure());
}

TEST_F(RpcClientTest, RefusedConnectionFailsTheLaunch) {
  auto port = listener->getPort();
  listener = nullptr;
  EXPECT_THROW(RpcClient::launch(context->network(), "127.0.0.1", port, {}, 256).wait(ws), kj::Exception);
}

}  // namespace
}  // namespace vantrel::kj_asio
