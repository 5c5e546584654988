#include "vqInterface/vqCore/discovery/MulticastDiscoveryInterface.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/system/system_error.hpp>
#include <climits>
#include <exception>
#include <iterator>

#include "logging/Logging.hpp"

namespace vantrel {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

bool isLoopbackAddress(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

MulticastDiscoveryInterface::MulticastDiscoveryInterface(asio::io_context& io, const std::string& localAddress,
                                                         std::uint64_t hops, const DiscoveryRequest* request,
                                                         const std::string& multicastTarget,
                                                         DiscoveryReceipts* receipts)
    : socket_(io),
      localAddressText_(localAddress),
      receipts_(receipts != nullptr ? receipts : &ownReceipts_),
      scanRequest_(request),
      hops_(hops) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(localAddress, error);
  if (!error) {
    addressValid_ = true;
    localEndpoint_ = udp::endpoint(address, 0);
    loopback_ = isLoopbackAddress(address);
  }
  target_ = loopback_ ? std::string("127.0.0.1") : multicastTarget;
}

MulticastDiscoveryInterface::~MulticastDiscoveryInterface() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

std::uint16_t MulticastDiscoveryInterface::localPort() const {
  boost::system::error_code error;
  const auto endpoint = socket_.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

std::size_t MulticastDiscoveryInterface::receiveBufferBytes() {
  // Read from the system itself: Asio's option halves what Linux reports,
  // to give back the size a caller asked for.
  int size = 0;
  socklen_t length = sizeof size;
  if (!socket_.is_open() || ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return 0;
  return size < 0 ? 0 : static_cast<std::size_t>(size);
}

void MulticastDiscoveryInterface::askReceiveBuffer(std::size_t bytes) {
  if (bytes == 0) return;
#ifdef __linux__
  // Linux doubles the size asked for, the room for its bookkeeping, and
  // reports the doubled size.
  const std::size_t asked = bytes / 2 + bytes % 2;
#else
  const std::size_t asked = bytes;
#endif
  const int value = static_cast<int>(std::min<std::size_t>(asked, INT_MAX / 2));
  // The size granted is read back by the scan, which reports a shortfall;
  // a refusal leaves the system's default.
  boost::system::error_code refused;
  socket_.set_option(asio::socket_base::receive_buffer_size(value), refused);
#ifdef SO_RCVBUFFORCE
  // The system caps what any process may ask (net.core.rmem_max); a process
  // that may administer this network can pass the cap for this fixed size.
  // For any other process the call fails (EPERM) and the capped size stays,
  // which the size read back shows.
  if (receiveBufferBytes() < bytes) {
    [[maybe_unused]] const int forced =
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof value);
  }
#endif
}

void MulticastDiscoveryInterface::open(std::size_t receiveBufferBytes) {
  try {
    if (!addressValid_) {
      LogRecord(logging::error) << "Failed to bind socket for discovery: '" << localAddressText_
                                << "' is no IP address";
      return;
    }
    socket_.open(localEndpoint_.protocol());
    if (hops_ > 1) {
      // The option takes one byte for IPv4 and an int for IPv6; Asio picks
      // the right form from the protocol.
      socket_.set_option(asio::ip::multicast::hops(static_cast<int>(std::min<std::uint64_t>(hops_, 255))));
    }
    socket_.set_option(asio::socket_base::reuse_address(true));
    askReceiveBuffer(receiveBufferBytes);
    socket_.bind(localEndpoint_);
    startReceive();
  } catch (const boost::system::system_error& failure) {
    LogRecord(logging::error) << "Failed to bind socket for discovery on interface "
                              << localEndpoint_.address().to_string() << ":" << localEndpoint_.port() << ": "
                              << failure.what();
    boost::system::error_code ignored;
    socket_.close(ignored);
  } catch (const std::exception& failure) {
    LogRecord(logging::error) << "Failed to bind socket for discovery: " << boost::diagnostic_information(failure);
  }
}

void MulticastDiscoveryInterface::startReceive() {
  socket_.async_receive_from(
      asio::buffer(receiveBuffer_), senderEndpoint_,
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
        if (error) return;
        DiscoveryReceipts& receipts = *self->receipts_;
        if (size > 0 && self->receiveBuffer_[0] == '{') {
          if (self->storedDatagrams_ < maxStoredDatagrams &&
              size <= receipts.maxHeldBytes - std::min(receipts.heldBytes, receipts.maxHeldBytes)) {
            self->datagrams_.push_front({receipts.arrivals++, self->senderEndpoint_.address().to_string(),
                                         std::string(self->receiveBuffer_.data(), size)});
            ++self->storedDatagrams_;
            receipts.heldBytes += size;
          } else {
            // Counted, and reported with the scan's budget.
            ++receipts.dropped;
          }
        } else {
          // No answer: counted, and listening goes on for real ones.
          ++receipts.notAnswers;
        }
        self->startReceive();
      });
}

void MulticastDiscoveryInterface::sendRequest(std::uint16_t port) {
  datagrams_.clear();
  storedDatagrams_ = 0;
  const std::string text = serializeDiscoveryRequest(*scanRequest_);
  boost::system::error_code error;
  const auto target = asio::ip::make_address(target_, error);
  if (!error) socket_.send_to(asio::buffer(text), udp::endpoint(target, port), 0, error);
  if (error) LogRecord(logging::warning) << "Failed to send discovery request: " << error.message();
}

void MulticastDiscoveryInterface::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void MulticastDiscoveryInterface::processAnswers() {
  DiscoveryScanBudget budget;
  processAnswers(budget);
}

void MulticastDiscoveryInterface::processAnswers(DiscoveryScanBudget& budget) { processAnswers({this}, budget); }

void MulticastDiscoveryInterface::processAnswers(const std::vector<MulticastDiscoveryInterface*>& endpoints,
                                                 DiscoveryScanBudget& budget) {
  // The budget goes to the earliest answers of the whole scan, whichever
  // socket received them; each endpoint lists its answers newest first.
  struct Received {
    const Datagram* datagram;
    const DiscoveryRequest* request;  // the request it may answer
    DiscoveryAnswerRecords* records;
  };
  std::vector<std::vector<DiscoveryAnswerRecords>> answers(endpoints.size());
  std::vector<Received> received;
  for (std::size_t e = 0; e < endpoints.size(); ++e) {
    const auto& datagrams = endpoints[e]->datagrams_;
    answers[e].resize(static_cast<std::size_t>(std::distance(datagrams.begin(), datagrams.end())));
    std::size_t newest = 0;
    for (const auto& datagram : datagrams) {
      received.push_back({&datagram, endpoints[e]->scanRequest_, &answers[e][newest++]});
    }
  }
  std::sort(received.begin(), received.end(),
            [](const Received& a, const Received& b) { return a.datagram->arrival < b.datagram->arrival; });
  for (const auto& [datagram, request, records] : received) {
    takeDiscoveryAnswer(datagram->bytes, datagram->sender, *request, budget, *records);
  }
  for (std::size_t e = 0; e < endpoints.size(); ++e) {
    DiscoveryAnswerRecords records;
    for (auto& answer : answers[e]) {
      records.devices.insert(records.devices.end(), std::make_move_iterator(answer.devices.begin()),
                             std::make_move_iterator(answer.devices.end()));
      records.servers.insert(records.servers.end(), std::make_move_iterator(answer.servers.begin()),
                             std::make_move_iterator(answer.servers.end()));
    }
    MulticastDiscoveryInterface& endpoint = *endpoints[e];
    endpoint.datagrams_.clear();
    endpoint.storedDatagrams_ = 0;
    endpoint.devices_ = std::move(records.devices);
    endpoint.servers_ = std::move(records.servers);
  }
}

}  // namespace vantrel
