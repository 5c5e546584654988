// The automatic connection against a server that speaks only binmsg and
// whose connect the binmsg side refuses: the fallback to Cap'n Proto must
// not wait out its time-out for a greeting that never comes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/common/VQException.hpp"
#include "io/protocol/session/client/factory/MainClientConnectionFactory.hpp"

namespace vantrel {
namespace {

// Greets every client with one binmsg hello line and keeps the connection
// open without another byte, as a binmsg server waiting for the client's
// reply does.
class HelloOnlyServer {
 public:
  explicit HelloOnlyServer(std::string hello) : hello_(std::move(hello)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HelloOnlyServer() {
    stop_ = true;
    thread_.join();
    for (int client : clients_) ::close(client);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      clients_.push_back(client);
      (void)::send(client, hello_.data(), hello_.size(), MSG_NOSIGNAL);
    }
  }

  std::string hello_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

// A broker time-out far beyond the bound below: before the fix the connect
// took the whole of it.
constexpr auto kBrokerTimeout = std::chrono::seconds(120);
constexpr auto kGenerousBound = std::chrono::seconds(30);

TEST(AutoConnectionTest, RefusedBinmsgConnectFailsWithoutWaitingForAGreeting) {
  struct Case {
    const char* name;
    std::string hello;
    VQAPIVersion_enum level;
    std::int32_t code;
  };
  const Case cases[] = {
      {"API level the binmsg side refuses", "vqDataServer V21.07 revision 210727000\n", 2,
       ApiLevelException().getCode()},
      {"server below the minimum revision", "vqDataServer V0.0 revision 100\n", 6, ApiConnectionException().getCode()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelloOnlyServer server(c.hello);
    MainClientConnectionFactory factory(kBrokerTimeout);
    auto connection = factory.makeClientConnection(ServerKind::Automatic);
    const auto start = std::chrono::steady_clock::now();
    try {
      connection->connect("127.0.0.1", server.port(), c.level);
      ADD_FAILURE() << "connected";
    } catch (const ClientException& e) {
      EXPECT_EQ(e.getCode(), c.code) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGenerousBound);
  }
}

}  // namespace
}  // namespace vantrel
