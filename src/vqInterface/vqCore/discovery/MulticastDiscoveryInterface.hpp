// One UDP endpoint of a discovery scan: it sends the scan's request from one
// local address to one destination port and keeps every datagram that comes
// back until the scan reads them. Internal to discovery: this header pulls in
// Boost.Asio and must not be included by public or widely used headers.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <vector>

#include "threading/SharedMaker.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"

namespace vantrel {

// The multicast group data servers listen on.
inline constexpr const char* discoveryMulticastGroup = "239.253.1.1";

class MulticastDiscoveryInterface : public SharedMaker<MulticastDiscoveryInterface>,
                                    public std::enable_shared_from_this<MulticastDiscoveryInterface> {
 public:
  struct Datagram {
    std::string sender;  // IP address as text, no port
    std::string bytes;
  };

  // `multicastTarget` is where a request from a non-loopback address goes;
  // a loopback address always sends to 127.0.0.1.
  MulticastDiscoveryInterface(boost::asio::io_context& io, const std::string& localAddress, std::uint64_t hops,
                              const DiscoveryRequest* request,
                              const std::string& multicastTarget = discoveryMulticastGroup);
  virtual ~MulticastDiscoveryInterface();

  void open();
  bool isOpen() const { return socket_.is_open(); }
  void sendRequest(std::uint16_t port);
  void close();
  // Reads the stored datagrams into devices() and servers(), oldest first
  // as far as `budget` (shared by every endpoint of the scan) allows, and
  // lists them newest first.
  void processAnswers(DiscoveryScanBudget& budget);
  void processAnswers();
  bool isLoopback() const noexcept { return loopback_; }

  const std::vector<DiscoveredDevice>& devices() const noexcept { return devices_; }
  const std::vector<DiscoveredServer>& servers() const noexcept { return servers_; }
  const std::string& target() const noexcept { return target_; }
  // The bound local endpoint's port (0 before open).
  std::uint16_t localPort() const;

 private:
  void startReceive();

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint localEndpoint_;
  boost::asio::ip::udp::endpoint senderEndpoint_;
  std::array<char, 4096> receiveBuffer_{};
  std::string localAddressText_;
  bool addressValid_ = false;
  bool loopback_ = false;
  std::string target_;
  // Answers are kept until the wait ends; a flood of them must not exhaust
  // memory, so at most this many (4 MiB of text) are kept per endpoint.
  static constexpr std::size_t maxStoredDatagrams = 1024;
  std::forward_list<Datagram> datagrams_;  // newest first
  std::size_t storedDatagrams_ = 0;
  const DiscoveryRequest* scanRequest_;
  std::vector<DiscoveredDevice> devices_;
  std::vector<DiscoveredServer> servers_;
  std::uint64_t hops_;
};

}  // namespace vantrel
