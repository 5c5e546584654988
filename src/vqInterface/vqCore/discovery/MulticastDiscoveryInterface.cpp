#include "vqInterface/vqCore/discovery/MulticastDiscoveryInterface.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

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
                                                         const std::string& multicastTarget)
    : socket_(io), localAddressText_(localAddress), scanRequest_(request), hops_(hops) {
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

void MulticastDiscoveryInterface::open() {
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
  socket_.async_receive_from(asio::buffer(receiveBuffer_), senderEndpoint_,
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                               if (error) return;
                               if (size > 0 && self->receiveBuffer_[0] == '{') {
                                 if (self->storedDatagrams_ < maxStoredDatagrams) {
                                   self->datagrams_.push_front({self->senderEndpoint_.address().to_string(),
                                                                std::string(self->receiveBuffer_.data(), size)});
                                   ++self->storedDatagrams_;
                                 } else if (self->storedDatagrams_++ == maxStoredDatagrams) {
                                   LogRecord(logging::warning)
                                       << "Too many discovery answers; further answers of this scan are dropped";
                                 }
                               }
                               // Anything else is no answer; keep listening for real ones.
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

void MulticastDiscoveryInterface::processAnswers(DiscoveryScanBudget& budget) {
  // The budget goes to the earliest answers; the lists keep the newest
  // first, the records of one answer in their order.
  std::vector<const Datagram*> newestFirst;
  newestFirst.reserve(storedDatagrams_ < maxStoredDatagrams ? storedDatagrams_ : maxStoredDatagrams);
  for (const auto& datagram : datagrams_) newestFirst.push_back(&datagram);
  std::vector<DiscoveryAnswerRecords> answers(newestFirst.size());
  for (std::size_t i = newestFirst.size(); i-- > 0;) {
    takeDiscoveryAnswer(newestFirst[i]->bytes, newestFirst[i]->sender, *scanRequest_, budget, answers[i]);
  }
  DiscoveryAnswerRecords records;
  for (auto& answer : answers) {
    records.devices.insert(records.devices.end(), std::make_move_iterator(answer.devices.begin()),
                           std::make_move_iterator(answer.devices.end()));
    records.servers.insert(records.servers.end(), std::make_move_iterator(answer.servers.begin()),
                           std::make_move_iterator(answer.servers.end()));
  }
  datagrams_.clear();
  storedDatagrams_ = 0;
  devices_ = std::move(records.devices);
  servers_ = std::move(records.servers);
}

}  // namespace vantrel
