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

// What the sockets of one scan received, counted as it arrives: numbers the
// datagrams in their order of arrival over all the sockets and bounds the
// text they keep together.
struct DiscoveryReceipts {
  std::size_t maxHeldBytes = discoveryMaxReceivedBytes;
  std::uint64_t arrivals = 0;
  std::size_t heldBytes = 0;
  std::size_t dropped = 0;     // datagrams not kept (beyond maxHeldBytes or an endpoint's count)
  std::size_t notAnswers = 0;  // datagrams not kept since they cannot be an answer (not beginning with "{")
};

class MulticastDiscoveryInterface : public SharedMaker<MulticastDiscoveryInterface>,
                                    public std::enable_shared_from_this<MulticastDiscoveryInterface> {
 public:
  struct Datagram {
    std::uint64_t arrival = 0;  // the place of its receipt among the scan's datagrams
    std::string sender;         // IP address as text, no port
    std::string bytes;
  };

  // `multicastTarget` is where a request from a non-loopback address goes;
  // a loopback address always sends to 127.0.0.1. `receipts` counts what
  // is received; the endpoints of one scan share the scan's, which outlive
  // them (null: receipts of its own).
  MulticastDiscoveryInterface(boost::asio::io_context& io, const std::string& localAddress, std::uint64_t hops,
                              const DiscoveryRequest* request,
                              const std::string& multicastTarget = discoveryMulticastGroup,
                              DiscoveryReceipts* receipts = nullptr);
  virtual ~MulticastDiscoveryInterface();

  // Opens and binds the socket, asking the system to hold
  // `receiveBufferBytes` of received datagrams (0: the system's default).
  void open(std::size_t receiveBufferBytes = 0);
  bool isOpen() const { return socket_.is_open(); }
  // What the system holds of received datagrams for the open socket, as it
  // reports it (0 when unknown).
  std::size_t receiveBufferBytes();
  void sendRequest(std::uint16_t port);
  void close();
  // Reads the stored datagrams of every endpoint of one scan into their
  // devices() and servers(): charged to `budget` in the order they arrived
  // over all the endpoints, and listed per endpoint newest first, the
  // records of one answer in their order.
  static void processAnswers(const std::vector<MulticastDiscoveryInterface*>& endpoints, DiscoveryScanBudget& budget);
  // This endpoint alone, with `budget` or one of its own.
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
  void askReceiveBuffer(std::size_t bytes);

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint localEndpoint_;
  boost::asio::ip::udp::endpoint senderEndpoint_;
  std::array<char, discoveryDatagramBytes> receiveBuffer_{};
  std::string localAddressText_;
  bool addressValid_ = false;
  bool loopback_ = false;
  std::string target_;
  // Answers are kept until the wait ends; a flood of them must not exhaust
  // memory, so at most this many (4 MiB of text) are kept per endpoint, and
  // no more than the scan's receipts allow. Every datagram that may be an
  // answer counts as it arrives, whatever it holds.
  static constexpr std::size_t maxStoredDatagrams = discoveryMaxDatagramsPerSocket;
  std::forward_list<Datagram> datagrams_;  // newest first
  std::size_t storedDatagrams_ = 0;
  DiscoveryReceipts ownReceipts_;
  DiscoveryReceipts* receipts_;
  const DiscoveryRequest* scanRequest_;
  std::vector<DiscoveredDevice> devices_;
  std::vector<DiscoveredServer> servers_;
  std::uint64_t hops_;
};

}  // namespace vantrel
