// Connecting a handle to the simulated data server through the exports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/c/ClientSessionLink.hpp"
#include "api/c/ServerLink.hpp"
#include "api/c/SimFixture.hpp"
#include "support/Eventually.hpp"

namespace vantrel {
namespace {

using Connect = testing::SimHandle;

// A handle whose refused binmsg hello is followed by a Cap'n Proto attempt
// that waits a short time instead of the broker's 20 s: the simulated server
// speaks only binmsg and never answers that attempt. The handle of the test
// is made anew with the library's link under that bound; the default link
// factory is restored afterwards.
class ShortBrokerWait {
 public:
  explicit ShortBrokerWait(VQConnectionProxy*& handle) : saved_(defaultServerLinkFactory()) {
    setDefaultServerLinkFactory([](const ApiLinkParameters& parameters) -> std::unique_ptr<ApiServerLink> {
      return std::make_unique<ClientSessionLink>(parameters, std::chrono::milliseconds(300));
    });
    EXPECT_EQ(vqAPIDestroy(handle), 0u);
    handle = nullptr;
    EXPECT_EQ(vqAPIInit(&handle), 0u);
  }
  ~ShortBrokerWait() { setDefaultServerLinkFactory(saved_); }

 private:
  ApiServerLinkFactory saved_;
};

// A port on which nothing listens any more.
std::uint16_t closedPort() {
  sim::SimServer gone;
  gone.start();
  const std::uint16_t port = gone.port();
  gone.stop();
  return port;
}

TEST_F(Connect, HelloBelowTheConnectionsMinimumIsRefusedBeforeTheRevisionCheck) {
  ShortBrokerWait shortWait(handle_);
  sim::SimConfig config;
  config.revision = 15728;
  startServer(config);
  EXPECT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0x8000u);
  EXPECT_NE(lastError().find("Could not connect to a Vantrel Vozarovidiv data server"), std::string::npos)
      << lastError();
}

TEST_F(Connect, TheClientSessionLinkIsInstalledWhileTheLibraryLoads) {
  EXPECT_TRUE(static_cast<bool>(defaultServerLinkFactory()));
}

TEST_F(Connect, ServerBelowTheMinimumRevisionIsRefusedWithItsText) {
  // The server reports revision 15728 in its revision node. Its hello line
  // announces a current revision: the connection's own handshake refuses
  // hellos below its (higher) minimum before the revision node is read.
  sim::SimConfig config;
  config.revision = 15728;
  config.banner = "vqDataServer V23.02 revision 230241338, simulated";
  startServer(config);
  EXPECT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0x8000u);
  EXPECT_EQ(lastError(),
            "The Data Server version is below 0.0.15729. Please update the Vantrel Vozarovidiv Data Server.");
  // The failed connect leaves no connection behind.
  double value = 0.0;
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &value), 0x800Cu);
}

TEST_F(Connect, MinimumRevisionAndTheLibrarysOwnRevisionConnect) {
  for (std::uint64_t revision : {std::uint64_t{15729}, std::uint64_t{230241338}}) {
    sim::SimConfig config;
    config.revision = revision;
    config.banner = "vqDataServer V23.02 revision 230241338, simulated";
    startServer(config);
    EXPECT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << revision << ": " << lastError();
    EXPECT_EQ(lastError(), "");
    std::int32_t level = -1;
    EXPECT_EQ(vqAPIGetConnectionAPILevel(handle_, &level), 0u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(vqAPIDisconnect(handle_), 0u);
    server_->stop();
  }
}

TEST_F(Connect, FreshHandleAnswersNodeCallsWithConnectionInvalid) {
  double value = 7.0;
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &value), 0x800Cu);
  EXPECT_EQ(value, 7.0);
  const std::string failure = lastError();
  EXPECT_FALSE(failure.empty());
  // A null argument is refused before the handle is looked at.
  EXPECT_EQ(vqAPIGetValueD(handle_, nullptr, &value), 0x801Fu);
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIGetValueD(nullptr, nullptr, &value), 0x801Fu);
  EXPECT_EQ(lastError(), failure);
  char buffer[4];
  EXPECT_EQ(vqAPIGetLastError(handle_, buffer, 0), 0x8010u);
  EXPECT_EQ(vqAPIDisconnect(handle_), 0x800Cu);
  std::int32_t level = 0;
  EXPECT_EQ(vqAPIGetConnectionAPILevel(handle_, nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIGetConnectionAPILevel(handle_, &level), 0x800Cu);
}

TEST_F(Connect, EveryPublicApiLevelIsOneTheConnectionAccepts) {
  ShortBrokerWait shortWait(handle_);
  startServer();
  for (VQAPIVersion_enum level : {VQ_API_LEVEL_0, VQ_API_LEVEL_1, VQ_API_LEVEL_4, VQ_API_LEVEL_5, VQ_API_LEVEL_6}) {
    ASSERT_EQ(vqAPIConnectEx(handle_, "127.0.0.1", server_->port(), level, "vqAPI_Core"), 0u)
        << level << ": " << lastError();
    std::int32_t used = -1;
    EXPECT_EQ(vqAPIGetConnectionAPILevel(handle_, &used), 0u);
    EXPECT_EQ(used, static_cast<std::int32_t>(level));
  }
  EXPECT_EQ(vqAPIConnectEx(handle_, "127.0.0.1", server_->port(), static_cast<VQAPIVersion_enum>(2), nullptr), 0x8000u);
  EXPECT_NE(lastError().find("Unsupported API level"), std::string::npos) << lastError();
}

TEST_F(Connect, ConnectExAcceptsOnlyTheExactImplementationName) {
  startServer();
  EXPECT_EQ(vqAPIConnectEx(handle_, "127.0.0.1", server_->port(), VQ_API_LEVEL_6, nullptr), 0u);
  double value = 0.0;
  EXPECT_NE(vqAPIGetValueD(handle_, "/dev1234/nothing", &value), 0u);
  const std::string before = lastError();
  ASSERT_FALSE(before.empty());
  for (const char* name : {"vqAPI_Cor", "vqAPI_Core ", "vqapi_core"}) {
    EXPECT_EQ(vqAPIConnectEx(handle_, "127.0.0.1", server_->port(), VQ_API_LEVEL_6, name), 0x800Cu) << name;
    EXPECT_EQ(lastError(), before) << name;
  }
  EXPECT_EQ(vqAPIConnectEx(handle_, nullptr, server_->port(), VQ_API_LEVEL_6, nullptr), 0x801Fu);
}

TEST_F(Connect, FailedReconnectSaysThatThePreviousConnectionIsClosed) {
  connectToNewServer();
  double value = 0.0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &value), 0u);

  EXPECT_EQ(vqAPIConnect(handle_, "127.0.0.1", closedPort()), 0x8000u);
  const std::string failure = lastError();
  EXPECT_NE(failure.find("Could not connect to a Vantrel Vozarovidiv data server on host '127.0.0.1'"),
            std::string::npos)
      << failure;
  EXPECT_NE(failure.find("The previous connection of this handle was closed; the handle is now disconnected."),
            std::string::npos)
      << failure;
  // The handle is disconnected, as the text says, and can connect again.
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &value), 0x800Cu);
  EXPECT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &value), 0u) << lastError();
  EXPECT_DOUBLE_EQ(value, 10e3);
}

TEST_F(Connect, FirstFailedConnectCarriesNoNoteAboutAPreviousConnection) {
  EXPECT_EQ(vqAPIConnect(handle_, "127.0.0.1", closedPort()), 0x8000u);
  EXPECT_EQ(lastError().find("previous connection"), std::string::npos) << lastError();
}

TEST_F(Connect, DisconnectClosesTheConnectionAndCanBeRepeated) {
  connectToNewServer();
  EXPECT_EQ(vqAPIDisconnect(handle_), 0u);
  EXPECT_EQ(vqAPIDisconnect(handle_), 0u);
  double value = 0.0;
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &value), 0x800Cu);
  EXPECT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &value), 0u) << lastError();
}

TEST_F(Connect, DestroyingAConnectedHandleClosesItsServerSession) {
  connectToNewServer();
  EXPECT_EQ(vqAPIDestroy(handle_), 0u);
  handle_ = nullptr;
  // The server notices the closed session.
  EXPECT_TRUE(testing::eventually([&] { return server_->sessionCount() == 0; })) << server_->sessionCount();
}

}  // namespace
}  // namespace vantrel
