#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize-async.h>

#include "api/common/ResultCode.hpp"
#include "support/EmptyServer.hpp"
#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/Hopefully.hpp"
#include "utils/kj/RpcClient.hpp"

namespace vantrel::kj_asio {
namespace {

using testing::EmptyServer;

// A capability whose every call runs out of memory on the peer's side.
class OutOfMemoryServer final : public capnp::Capability::Server {
 public:
  DispatchCallResult dispatchCall(uint64_t, uint16_t,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer>) override {
    throw std::bad_alloc();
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
  kj::Promise<void> peer(kj::Array<kj::Array<kj::byte>> pieces, bool serve,
                         kj::Own<capnp::Capability::Server> server = kj::heap<EmptyServer>()) {
    return listener->accept().then(
        [this, pieces = kj::mv(pieces), serve, server = kj::mv(server)](kj::Own<kj::AsyncIoStream>&& stream) mutable {
          kj::Promise<void> writes = kj::READY_NOW;
          for (auto& piece : pieces) {
            writes = writes.then([&stream = *stream, &piece] { return stream.write(piece.begin(), piece.size()); });
          }
          return writes
              .then([this, stream = kj::mv(stream), serve, server = kj::mv(server)]() mutable -> kj::Promise<void> {
                if (!serve) return kj::READY_NOW;
                serverNetwork = kj::heap<capnp::TwoPartyVatNetwork>(*stream, capnp::rpc::twoparty::Side::SERVER);
                serverRpc = kj::heap<capnp::RpcSystem<capnp::rpc::twoparty::VatId>>(
                    capnp::makeRpcServer(*serverNetwork, capnp::Capability::Client(kj::mv(server))));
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

// A failure the peer sends back is the peer's, even when its text names
// memory that ran out there: never one of this process, neither for a call
// nor for the link (which stays up).
TEST_F(RpcClientTest, APeersOwnMemoryFailureIsNoFailureOfOurs) {
  auto serving = peer(split(256, {256}), true, kj::heap<OutOfMemoryServer>()).eagerlyEvaluate(nullptr);
  auto client = RpcClient::launch(context->network(), "127.0.0.1", listener->getPort(), {}, 256).wait(ws);
  serving.wait(ws);
  auto call = client->bootstrap().typelessRequest(0x1234, 0, nullptr).send();
  try {
    call.wait(ws);
    FAIL() << "the call succeeded";
  } catch (const kj::Exception& e) {
    const std::string description = e.getDescription().cStr();
    ASSERT_NE(description.find("std::bad_alloc"), std::string::npos) << description;
    EXPECT_FALSE(madeByOwnFailure(e)) << description;
    try {
      std::rethrow_exception(linkFailure(e));
    } catch (const VQException& failure) {
      EXPECT_NE(failure.getCode(), static_cast<std::int32_t>(result_code::kAllocationFailed)) << failure.what();
    }
  }
  EXPECT_FALSE(client->ended());
  EXPECT_FALSE(client->endedByOwnFailure());
}

// A peer that ends the link because its own memory ran out: the link ends,
// but not as ended by a failure of this process (whose answer to the abort
// repeats the peer's reason).
TEST_F(RpcClientTest, APeersAbortForItsOwnMemoryFailureEndsTheLinkAsThePeers) {
  auto abort = kj::heap<capnp::MallocMessageBuilder>();
  auto body = abort->initRoot<capnp::rpc::Message>().initAbort();
  body.setType(capnp::rpc::Exception::Type::FAILED);
  body.setReason("std::bad_alloc");
  auto serving = listener->accept()
                     .then([this, abort = kj::mv(abort)](kj::Own<kj::AsyncIoStream>&& stream) mutable {
                       auto greeting = kj::heapArray<kj::byte>(256);
                       memset(greeting.begin(), ' ', greeting.size());
                       auto& out = *stream;
                       serverStream = kj::mv(stream);
                       auto written = out.write(greeting.begin(), greeting.size());
                       return written.attach(kj::mv(greeting)).then([&out, abort = kj::mv(abort)]() mutable {
                         auto& message = *abort;
                         return capnp::writeMessage(out, message).attach(kj::mv(abort));
                       });
                     })
                     .eagerlyEvaluate(nullptr);
  auto client = RpcClient::launch(context->network(), "127.0.0.1", listener->getPort(), {}, 256).wait(ws);
  auto ended = client->onDisconnect();
  auto bootstrap = client->bootstrap();
  serving.wait(ws);
  try {
    bootstrap.whenResolved().wait(ws);
    FAIL() << "the bootstrap resolved";
  } catch (const kj::Exception& e) {
    const std::string description = e.getDescription().cStr();
    ASSERT_NE(description.find("std::bad_alloc"), std::string::npos) << description;
    EXPECT_FALSE(madeByOwnFailure(e)) << description;
  }
  (void)context->timer().timeoutAfter(30 * kj::SECONDS, kj::mv(ended)).wait(ws);
  EXPECT_TRUE(client->ended());
  EXPECT_FALSE(client->endedByOwnFailure());
}

// The words by which a description is told apart, as KJ and the RPC system
// give them: this process's own memory failures, and the peer's.
TEST(OwnFailureDescriptions, OnlyFailuresOfThisProcessCount) {
  struct Case {
    const char* description;
    bool ours;
  };
  const std::string noMemory = std::strerror(ENOMEM);
  const std::string calloc = "calloc(size, sizeof(word)): " + noMemory + "; size = 1024";
  const std::string remoteCalloc = "remote exception: " + calloc;
  const Case cases[] = {
      {"std::bad_alloc", true},
      {"std::exception: std::bad_alloc", true},
      {calloc.c_str(), true},
      {"remote exception: std::bad_alloc", false},
      {"remote exception: std::exception: std::bad_alloc", false},
      {remoteCalloc.c_str(), false},
      {"remote exception: remote exception: std::bad_alloc", false},
      {"Peer disconnected.", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describesOwnFailure(c.description), c.ours) << (c.description == nullptr ? "(null)" : c.description);
  }
}

TEST_F(RpcClientTest, RefusedConnectionFailsTheLaunch) {
  auto port = listener->getPort();
  listener = nullptr;
  EXPECT_THROW(RpcClient::launch(context->network(), "127.0.0.1", port, {}, 256).wait(ws), kj::Exception);
}

}  // namespace
}  // namespace vantrel::kj_asio
