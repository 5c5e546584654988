#include "utils/kj/RpcClient.hpp"

#include <kj/array.h>

namespace vantrel::kj_asio {

kj::Promise<std::unique_ptr<RpcClient>> RpcClient::launch(kj::Network& network, kj::StringPtr host,
                                                          std::uint16_t port, capnp::ReaderOptions options,
                                                          std::uint64_t greetingSize) {
  return network.parseAddress(host, port)
      .then([](kj::Own<kj::NetworkAddress>&& address) {
        auto connected = address->connect();
        return connected.attach(kj::mv(address));
      })
      .then([greetingSize](kj::Own<kj::AsyncIoStream>&& stream) -> kj::Promise<kj::Own<kj::AsyncIoStream>> {
        if (greetingSize == 0) return kj::mv(stream);
        auto scratch = kj::heapArray<kj::byte>(greetingSize);
        // read(buffer, minBytes, maxBytes) resolves only once minBytes have
        // arrived (however many pieces that takes) or the stream ended.
        auto reading = stream->read(scratch.begin(), greetingSize, greetingSize);
        return reading.then([stream = kj::mv(stream), greetingSize](std::size_t got) mutable {
          if (got < greetingSize) {
            kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "connection closed inside the greeting block",
                                                 got, greetingSize));
          }
          return kj::mv(stream);
        }).attach(kj::mv(scratch));
      })
      .then([options](kj::Own<kj::AsyncIoStream>&& stream) {
        return std::make_unique<RpcClient>(kj::mv(stream), options);
      });
}

RpcClient::RpcClient(kj::Own<kj::AsyncIoStream> stream, capnp::ReaderOptions options)
    : stream_(kj::mv(stream)),
      network_(*stream_, capnp::rpc::twoparty::Side::CLIENT, options),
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
            std::string("Unexpected exception while waiting for disconnection: ") +
            exception.getDescription().cStr()));
      });
}

}  // namespace vantrel::kj_asio
