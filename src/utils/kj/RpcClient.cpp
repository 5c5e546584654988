#include "utils/kj/RpcClient.hpp"

#include <cstring>

#include <kj/array.h>
#include <kj/debug.h>

namespace vantrel::kj_asio {

namespace {

// A Cap'n Proto server's greeting block is one JSON object line padded to
// its fixed length; only its length matters here. A server of the
// line-based binmsg protocol greets with its own hello line instead and then
// waits for the client's: waiting for the whole block would only end with
// the caller's time-out. So a block whose first line is complete and does
// not begin a JSON object is refused as soon as that line has arrived.
constexpr kj::byte kGreetingFirstByte = '{';

bool isForeignHello(const kj::byte* buffer, std::size_t got, std::size_t more) {
  return buffer[0] != kGreetingFirstByte && std::memchr(buffer + got, '\n', more) != nullptr;
}

kj::Promise<void> readGreeting(kj::AsyncIoStream& stream, kj::byte* buffer, std::size_t got, std::size_t size) {
  return stream.tryRead(buffer + got, 1, size - got)
      .then([&stream, buffer, got, size](std::size_t more) -> kj::Promise<void> {
        if (more == 0) {
          kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "connection closed inside the greeting block", got, size));
        }
        if (isForeignHello(buffer, got, more)) {
          kj::throwFatalException(KJ_EXCEPTION(FAILED, "the server did not greet with a Cap'n Proto greeting block"));
        }
        if (got + more == size) return kj::READY_NOW;
        return readGreeting(stream, buffer, got + more, size);
      });
}

}  // namespace

kj::Promise<std::unique_ptr<RpcClient>> RpcClient::launch(kj::Network& network, kj::StringPtr host, std::uint16_t port,
                                                          capnp::ReaderOptions options, std::uint64_t greetingSize) {
  return network.parseAddress(host, port)
      .then([](kj::Own<kj::NetworkAddress>&& address) {
        auto connected = address->connect();
        return connected.attach(kj::mv(address));
      })
      .then([greetingSize](kj::Own<kj::AsyncIoStream>&& stream) -> kj::Promise<kj::Own<kj::AsyncIoStream>> {
        if (greetingSize == 0) return kj::mv(stream);
        auto scratch = kj::heapArray<kj::byte>(greetingSize);
        auto* buffer = scratch.begin();
        return readGreeting(*stream, buffer, 0, greetingSize)
            .then([stream = kj::mv(stream)]() mutable { return kj::mv(stream); })
            .attach(kj::mv(scratch));
      })
      .then([options](kj::Own<kj::AsyncIoStream>&& stream) {
        return std::make_unique<RpcClient>(kj::mv(stream), options);
      });
}

RpcClient::RpcClient(kj::Own<kj::AsyncIoStream> stream, capnp::ReaderOptions options)
    : stream_(kj::mv(stream)),
      network_(*stream_, options),
      rpcSystem_(capnp::makeRpcClient(network_)),
      disconnected_(network_.onDisconnect().fork()) {}

RpcClient::~RpcClient() = default;

capnp::Capability::Client RpcClient::bootstrap() {
  capnp::MallocMessageBuilder message;
  auto vatId = message.initRoot<capnp::rpc::twoparty::VatId>();
  vatId.setSide(capnp::rpc::twoparty::Side::SERVER);
  return rpcSystem_.bootstrap(vatId);
}

Hopefully<void> RpcClient::onDisconnect() {
  return disconnected_.addBranch().then(
      []() { return utils::ts::ExceptionOr<void>(); },
      [](kj::Exception&& exception) {
        return utils::ts::ExceptionOr<void>::fromException(VQException(
            std::string("Unexpected exception while waiting for disconnection: ") + exception.getDescription().cStr()));
      });
}

}  // namespace vantrel::kj_asio
