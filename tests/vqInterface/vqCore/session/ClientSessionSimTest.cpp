/*
 * Runs complete client sessions against a simulated data server in the same process. Sim starts
 * the server and stops it on destruction, and each test takes the port from the running server to
 * build a session that is not yet connected. Command sinks and message observers are attached
 * before connect(), so they see the traffic from the beginning. Results are judged from the values
 * a session returns, the commands and messages it reports and, for writes, the values held by the
 * server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "sim/SimServer.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/session/ApiCommandLog.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"
#include "vqInterface/vqCore/session/SimSession.hpp"

namespace vantrel {

// Defined outside the unnamed namespace because it belongs to the testing namespace and is
// declared in a header. The session is returned unconnected, so callers can attach observers
// first.
std::unique_ptr<ClientSession> testing::makeSimSession(std::uint16_t port, ClientSessionOptions options) {
  return std::make_unique<ClientSession>("127.0.0.1", port, std::make_unique<BinmsgConnection>(), 5,
                                         std::move(options));
}

namespace {

using testing::makeSimSession;

constexpr std::uint16_t kAsyncGetAsPollData = 30;

// Ties the server's running time to a scope. Declared ahead of the session, it is destroyed after
// it, so the server is still up while the session closes.
struct Sim {
  explicit Sim(sim::SimConfig config = {}) : server(std::move(config)) { server.start(); }
  ~Sim() { server.stop(); }
  sim::SimServer server;
};

// A sink that writes through a writer into a string, all classes enabled
// unless a mask is given; counts records per command id.
class StringSink final : public ApiCommandInfoSink {
 public:
  explicit StringSink(std::uint32_t mask = 0xFFFFFFFFu) : writer(out, mask) {}
  void write(const ApiCommandInfo& info) override {
    // Counting happens before the writer applies its mask, so commands that the text leaves out
    // are counted too. Records of other kinds are written but not counted.
    if (auto* basic = dynamic_cast<const BasicApiCommandInfo*>(&info)) ++counts[basic->commandId];
    info.writeTo(writer);
  }
  // Drops the first line, which belongs to the log header, so tests compare the commands alone.
  // Text without a line break gives an empty body.
  std::string body() const {
    const std::string text = out.str();
    const auto newline = text.find('\n');
    return newline == std::string::npos ? std::string() : text.substr(newline + 1);
  }
  // Has to stay above the writer: members are constructed in declaration order, and the writer is
  // given this stream in the constructor.
  std::ostringstream out;
  ApiCommandLogWriter writer;
  std::map<std::uint32_t, int> counts;
};

TEST(ClientSessionSim, FailedConnectGivesTheUserMessage) {
  std::uint16_t port;
  {
    // The inner scope starts and stops a server just to obtain a port number on which nothing is
    // expected to listen afterwards.
    Sim sim;
    port = sim.server.port();
  }
  auto session = makeSimSession(port);
  try {
    session->connect();
    FAIL() << "connected to a stopped server";
  } catch (const VQAPIException& e) {
    const std::string expected =
        "Could not connect to a Vantrel Vozarovidiv data server on host '127.0.0.1' and port " + std::to_string(port) +
        ". Make sure that the server is running, host / port names are correct, API / "
        "DataServer versions match.";
    // Compares the beginning alone, so further detail after the fixed sentence is allowed.
    EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
  }
}

TEST(ClientSessionSim, TimeBaseAndMaxDemodRateAreReadOncePerDevice) {
  sim::SimConfig config;
  config.devices = {sim::DeviceSetup::parse("dev1234:VRXDT"), sim::DeviceSetup::parse("dev2000:VRXDT")};
  Sim sim(config);
  auto session = makeSimSession(sim.server.port());
  StringSink sink;
  session->setCommandLog(&sink);
  session->connect();
  // Repeats every question three times, so an answer that is not cached shows up as extra reads in
  // the count below.
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(session->getTimeBase("/dev1234/demods/0/sample"), 1.0 / 60e6);
    EXPECT_DOUBLE_EQ(session->getTimeBase("/dev2000/demods/1/sample"), 1.0 / 60e6);
    // A path outside any device is answered from the server's own clock base.
    EXPECT_DOUBLE_EQ(session->getTimeBase("/vq/about/revision"), 1.0 / 60e6);
    EXPECT_DOUBLE_EQ(session->getMaxDemodRate("/dev1234/demods/0/rate"), 14.0625e6);
  }
  // Twelve calls lead to four reads: one time base for each of the two devices, one clock base for
  // the server and one maximum rate.
  EXPECT_EQ(sink.counts[command_id::kGetDouble], 4);
  // The empty line is the connect line the header carries after a connect.
  EXPECT_EQ(sink.body(),
            "\n? /dev1234/system/properties/timebase\n? /dev2000/system/properties/timebase\n? /vq/clockbase\n"
            "? /dev1234/system/properties/maxdemodrate\n");
}

TEST(ClientSessionSim, BulkGetMakesOneNodePerLeaf) {
  Sim sim;
  auto session = makeSimSession(sim.server.port());
  session->connect();
  // The path names a branch, and the result has one node for each leaf below it.
  auto nodes = session->get(NodePaths("/dev1234/oscs"), 0);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->path(), "/dev1234/oscs/0/freq");
  EXPECT_DOUBLE_EQ(nodes[0]->lastValueAsDouble(), 10e3);
  EXPECT_EQ(nodes[1]->path(), "/dev1234/oscs/1/freq");
  EXPECT_DOUBLE_EQ(nodes[1]->lastValueAsDouble(), 20e3);
  EXPECT_DOUBLE_EQ(nodes[1]->timeBase(), 1.0 / 60e6);
}

// A clock that moves three seconds on every reading, so that the idle
// time-out of the emulated get passes after a few polls.
TimeTracker::Clock fastClock() {
  // The counter is shared by all copies of the returned function, so time keeps advancing however
  // often the clock is copied. The readings are 3, 6, 9 seconds and so on.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  return [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->fetch_add(3) + 3)); };
}

TEST(ClientSessionSim, EmulatedGetNamesTheLeafThatNeverAnswers) {
  sim::SimConfig config;
  config.revision = 63299;  // a server without the bulk read
  Sim sim(config);
  ClientSessionOptions options;
  options.clock = fastClock();
  auto session = makeSimSession(sim.server.port(), options);
  std::vector<std::pair<logging::Severity, std::string>> messages;
  session->setMessageObserver([&](logging::Severity s, const std::string& m) { messages.emplace_back(s, m); });
  session->connect();
  ASSERT_TRUE(session->isConnected());
  // Set after connect(), so the fault hits a request of the get itself.
  sim.server.faults().withholdReply(kAsyncGetAsPollData);  // the first leaf's request goes unanswered
  auto nodes = session->get(NodePaths("/dev1234/oscs"), 0);
  // The get returns what did arrive instead of failing as a whole. The missing leaf is reported in
  // a single warning that names it.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->path(), "/dev1234/oscs/1/freq");
  EXPECT_DOUBLE_EQ(nodes[0]->lastValueAsDouble(), 20e3);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, logging::warning);
  EXPECT_EQ(messages[0].second, "Unable to get node(s):\n/dev1234/oscs/0/freq");

  // Every leaf answers: nothing is logged and all nodes arrive.
  messages.clear();
  // The list mixes a branch with two leaves and a single leaf, so three nodes are expected. The
  // withheld reply has been used up by the first get.
  nodes = session->get(NodePaths("/dev1234/oscs,/dev1234/demods/0/order"), 0);
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_TRUE(messages.empty());
}

// More leaves than are sent before the replies are drained: every leaf
// arrives once, in the order of the listing, named as listed.
TEST(ClientSessionSim, EmulatedGetOfManyLeavesReturnsEachInListingOrder) {
  sim::SimConfig config;
  config.revision = 63299;  // a server without the bulk read
  Sim sim(config);
  auto session = makeSimSession(sim.server.port());
  std::vector<std::pair<logging::Severity, std::string>> messages;
  session->setMessageObserver([&](logging::Severity s, const std::string& m) { messages.emplace_back(s, m); });
  session->connect();
  ASSERT_TRUE(session->isConnected());
  std::vector<std::string> leaves;
  // Nodes come back with lower-case paths, so the listing is lowered before the comparison.
  for (auto& leaf : session->listNodes(NodePaths("/dev1234/demods"), 7)) leaves.push_back(toAsciiLower(leaf));
  // Guards the purpose of the test: with a short listing the requests might all go out at once,
  // and the draining in between would go untested.
  ASSERT_GT(leaves.size(), 10u);
  const auto nodes = session->get(NodePaths("/dev1234/demods"), 0);
  std::vector<std::string> got;
  for (const auto& node : nodes) got.push_back(node->path());
  // Comparing whole vectors catches missing, repeated and reordered leaves in one check.
  EXPECT_EQ(got, leaves);
  EXPECT_TRUE(messages.empty());
}

TEST(ClientSessionSim, DeviceTypeAndOptionsComeFromTheNodes) {
  sim::SimConfig config;
  // The setup string gives the device, its type and its options. The last option is one the client
  // does not know.
  config.devices = {sim::DeviceSetup::parse("dev1234:VRXDT:MF,PID,NOPE")};
  Sim sim(config);
  auto session = makeSimSession(sim.server.port());
  std::vector<std::string> messages;
  session->setMessageObserver([&](logging::Severity, const std::string& m) { messages.push_back(m); });
  session->connect();
  const DeviceType type = queryDeviceType(*session, "dev1234");
  EXPECT_EQ(type.typeNameString(), "VRXDT");
  EXPECT_TRUE(type.hasOption(DeviceOption::MF));
  EXPECT_TRUE(type.hasOption(DeviceOption::PID));
  // The unknown option is left out of the set and reported in one message, while the two known
  // ones are kept.
  EXPECT_EQ(type.options().size(), 2u);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Unrecognized option(s) for device dev1234: NOPE. Consider upgrading to a newer Talvex version."}));
  // The family is the shorter "VRX", not the full type name "VRXDT".
  EXPECT_EQ(session->getDeviceFamilyFromPath("/dev1234/demods/0/rate"), "VRX");
}

TEST(ClientSessionSim, TransactionLogAndValues) {
  Sim sim;
  auto session = makeSimSession(sim.server.port());
  // Enables a single class of records, so the log text below holds the transaction and none of the
  // other traffic.
  StringSink sink(0x40000000);
  session->setCommandLog(&sink);
  session->connect();
  session->beginTransaction();
  session->transactionalSetDouble("/dev1234/oscs/0/freq", 1);
  session->transactionalSetDouble("/dev1234/oscs/1/freq", 2);
  session->endTransaction();
  // Both assignments appear in one record, the second on an indented line of its own, and not as
  // two separate commands.
  EXPECT_EQ(sink.body(), "\n# unknown[/dev1234/oscs/0/freq 1] \n         [/dev1234/oscs/1/freq 2]# unknown\n");
  // Read from the server after endTransaction(), which shows that the values were really sent and
  // not just logged.
  EXPECT_DOUBLE_EQ(*sim.server.doubleValue("/dev1234/oscs/0/freq"), 1.0);
  EXPECT_DOUBLE_EQ(*sim.server.doubleValue("/dev1234/oscs/1/freq"), 2.0);
}

// Sessions on several threads share the device node properties and the
// node post-processing hook; each has its own connection and caches. Run
// under ThreadSanitizer this shows the shared state is race-free.
TEST(ClientSessionSim, ConcurrentSessionsShareStateSafely) {
  Sim sim;
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  // Replaces the static hook over and over while the sessions create nodes, so installing and
  // calling it overlap as much as possible.
  std::thread hook([&] {
    while (!stop) ClientSession::setNodePostProcessor([](VqNode& node, ClientSession&) { (void)node.path(); });
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      // An exception leaving a thread function would end the whole program, so it is turned into a
      // recorded failure inside the thread.
      try {
        auto session = makeSimSession(sim.server.port());
        session->connect();
        const std::uint8_t wave[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (int i = 0; i < 20; ++i) {
          if (session->getTimeBase("/dev1234/demods/" + std::to_string(i % 8) + "/sample") != 1.0 / 60e6) ++failures;
          if (session->getMaxDemodRate("/dev1234/demods/0/rate") != 14.0625e6) ++failures;
          // The index alternates between 0 and 1 with a different phase in neighbouring threads,
          // so several sessions write to the same two waveform nodes.
          session->setVector("/dev1234/awgs/0/waveform/waves/" + std::to_string((t + i) % 2), wave, 0, 8);
          if (session->getDeviceFamilyFromPath("/dev1234/awgs/0") != "VRX") ++failures;
          if (session->get(NodePaths("/dev1234/oscs"), 0).size() != 2u) ++failures;
        }
        session->disconnect();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  // The sessions are joined before the hook thread is told to stop, so the hook keeps changing for
  // as long as any session works.
  for (auto& thread : threads) thread.join();
  stop = true;
  hook.join();
  // The hook is static and would outlast this test, so it is cleared for the tests that follow.
  ClientSession::setNodePostProcessor({});
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vantrel
