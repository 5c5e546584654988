// The binmsg connection against the simulated data server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include "api/common/VQException.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "logging/LogTestSupport.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "support/VectorElementCodes.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

using ::vantrel::testing::kEventBound;
using ::vantrel::testing::vectorType;

std::string throwFunction(const boost::exception& e) {
  const auto* f = boost::get_error_info<boost::throw_function>(e);
  return f == nullptr ? std::string() : std::string(*f);
}

struct Sim {
  explicit Sim(sim::SimConfig config = {}) : server(std::move(config)) { server.start(); }
  ~Sim() { server.stop(); }
  sim::SimServer server;
};

sim::SimConfig tq2Config() {
  sim::SimConfig c;
  c.tq2Mode = true;
  c.versionText = "17.06";
  c.revision = 40000;
  c.devices = {sim::DeviceSetup::parse("dev1234:VRXDT"), sim::DeviceSetup::parse("dev2000:VRXDT")};
  return c;
}

class Connected : public ::testing::Test {
 protected:
  void connect(VQAPIVersion_enum level = 5) { conn.connect("127.0.0.1", sim.server.port(), level); }
  void SetUp() override { connect(); }
  Sim sim;
  BinmsgConnection conn;
  std::unique_ptr<VQEvent> event = std::make_unique<VQEvent>();
};

double eventDouble(const VQEvent& e) {
  double d;
  std::memcpy(&d, e.data + (e.valueType == 32 ? 8 : 0), 8);
  return d;
}

TEST(BinmsgHello, ClientReplyDependsOnLevelAndLevelIsReported) {
  Sim sim;
  BinmsgConnection conn;
  EXPECT_EQ(conn.connectionApiLevel(), 1u);
  conn.connect("127.0.0.1", sim.server.port(), 5);
  EXPECT_TRUE(conn.isConnected());
  EXPECT_EQ(conn.connectionApiLevel(), 5u);
  EXPECT_FALSE(conn.isTq2Server());
  EXPECT_TRUE(conn.hasTransactionSupport());
  EXPECT_TRUE(conn.hasNewGetSupport());
  EXPECT_EQ(conn.serverVersion(), VersionRecord(23, 2, 41338));
  auto copy = conn.clone();
  EXPECT_FALSE(copy->isConnected());
  EXPECT_EQ(copy->connectionApiLevel(), 1u);
  conn.connect("127.0.0.1", sim.server.port(), 1);
  EXPECT_EQ(conn.connectionApiLevel(), 1u);
  const auto hellos = sim.server.clientHellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0], "proto bin v4 r386048378");
  EXPECT_EQ(hellos[1], "proto bin r386048378");
  conn.disconnect();
  EXPECT_FALSE(conn.isConnected());
  EXPECT_EQ(conn.connectionApiLevel(), 1u);
  conn.disconnect();  // harmless twice
}

TEST(BinmsgHello, UnsupportedLevelChangesNothing) {
  BinmsgConnection conn;
  try {
    conn.connect("127.0.0.1", 1, 3);
    FAIL();
  } catch (const ApiLevelException& e) {
    EXPECT_EQ(throwFunction(e), "verifySupportedApiLevel");
  }
  EXPECT_EQ(conn.connectionApiLevel(), 1u);
  EXPECT_FALSE(conn.isConnected());
}

TEST(BinmsgHello, RevisionThresholds) {
  struct Case {
    bool tq2;
    std::uint64_t revision;
    bool accepted;
  };
  const Case cases[] = {{false, 26999, false},
                        {false, 27000, true},
                        {true, 34345, false},
                        {true, 34346, true},
                        {false, 99999999999, false}};
  for (const auto& c : cases) {
    sim::SimConfig config = c.tq2 ? tq2Config() : sim::SimConfig{};
    config.revision = c.revision;
    Sim sim(config);
    BinmsgConnection conn;
    if (c.accepted) {
      EXPECT_NO_THROW(conn.connect("127.0.0.1", sim.server.port(), 1)) << c.revision;
      EXPECT_EQ(conn.isTq2Server(), c.tq2);
      EXPECT_FALSE(conn.hasTransactionSupport());
    } else {
      try {
        conn.connect("127.0.0.1", sim.server.port(), 1);
        ADD_FAILURE() << c.revision;
      } catch (const ApiConnectionException& e) {
        EXPECT_EQ(throwFunction(e), "connect");
      }
      EXPECT_FALSE(conn.isConnected());
      EXPECT_EQ(conn.connectionApiLevel(), 1u);
    }
  }
}

TEST(BinmsgHello, Tq2ServerRefusesHigherLevels) {
  Sim sim(tq2Config());
  BinmsgConnection conn;
  EXPECT_THROW(conn.connect("127.0.0.1", sim.server.port(), 5), ApiLevelException);
  EXPECT_FALSE(conn.isConnected());
  conn.connect("127.0.0.1", sim.server.port(), 0);
  EXPECT_EQ(sim.server.clientHellos().back(), "proto bin 0");
  EXPECT_TRUE(conn.isTq2Server());
}

TEST(BinmsgRequests, EveryRequestNeedsAConnection) {
  BinmsgConnection conn;
  auto event = std::make_unique<VQEvent>();
  const NodePath p("/dev1/x");
  double d = 0;
  const std::vector<std::function<void()>> calls = {
      [&] { conn.getIntegerData(p); },
      [&] { conn.getDoubleData(p); },
      [&] { conn.getComplexData(p); },
      [&] { conn.getBinaryData(p); },
      [&] { conn.getSample(p, &d, 8, 1); },
      [&] { conn.setDoubleData(p, 1, SetValueMode::Wait); },
      [&] { conn.setIntegerData(p, 1, SetValueMode::Queued); },
      [&] {
        conn.setComplexData(p, {1, 1}, SetValueMode::NoWait);
      },
      [&] { conn.setStringData(p, "a", SetValueMode::Wait); },
      [&] { conn.listNodes(NodePaths(p), 0); },
      [&] { conn.listNodesJson(NodePaths(p), 0); },
      [&] { conn.getNodes(NodePaths(p), 0); },
      [&] { conn.updateDevices(); },
      [&] { conn.sync(); },
      [&] { conn.echoDevice(DeviceSerial("dev1")); },
      [&] { conn.beginTransaction(); },
      [&] { conn.endTransaction(); },
      [&] { conn.poll(*event, 0ms); },
      [&] { conn.setVector(p, &d, vectorType(5), 1, SetValueMode::Wait); },
      [&] { conn.subscribe(p); },
      [&] { conn.asyncSubscribe(p, true, 1); },
      [&] { conn.getValueAsPollData(p); },
      [&] { conn.asyncGetValueAsPollData(p, 1); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << i;
    } catch (const ApiConnectionException& e) {
      EXPECT_EQ(throwFunction(e), "checkConnected") << i;
    }
  }
  // listNodes checks its argument before the connection.
  try {
    conn.listNodes(NodePaths("/a,/b"), 0);
    FAIL();
  } catch (const VQAPIException& e) {
    EXPECT_EQ(e.getCode(), 0x801C);
    EXPECT_STREQ(e.what(), "Multiple path expressions are not allowed in listNodes().");
  }
}

TEST_F(Connected, GetsConvertAndTruncate) {
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/oscs/0/freq"), 10e3);
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/sigins/0/range"), 1.0);  // timestamped double
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/demods/0/order"), 4.0);
  // Truncation toward zero, for plain and timestamped doubles.
  for (const char* path : {"/dev1234/oscs/0/freq", "/dev1234/sigins/0/range"}) {
    ASSERT_TRUE(sim.server.setDouble(path, 2.9));
    EXPECT_EQ(conn.getIntegerData(path), 2) << path;
  }
  ASSERT_TRUE(sim.server.setDouble("/dev1234/sigins/0/range", -2.9));
  EXPECT_EQ(conn.getIntegerData("/dev1234/sigins/0/range"), -2);
  EXPECT_EQ(conn.getComplexData("/dev1234/qas/0/rotations/0"), std::complex<double>(1.0, 0.0));
  EXPECT_THROW(conn.getComplexData("/dev1234/oscs/0/freq"), VQException);
  EXPECT_THROW(conn.getDoubleData("/dev1234/nothing"), ApiNotFoundException);
  const auto label = conn.getBinaryData("/dev1234/features/devtype");
  EXPECT_EQ(std::string(label.begin(), label.end()), "VRXDT");
  std::int64_t order = 0;
  conn.getSample("/dev1234/demods/0/order", &order, 8, 2);
  EXPECT_EQ(order, 4);
  EXPECT_THROW(conn.getSample("/dev1234/demods/0/order", &order, 8, 1), ApiNotFoundException);
}

TEST_F(Connected, NumericSetsInEveryMode) {
  const NodePath freq("/dev1234/oscs/0/freq");
  EXPECT_EQ(conn.setDoubleData(freq, 1000.0, SetValueMode::Wait), std::optional<double>(1000.0));
  EXPECT_EQ(conn.setDoubleData(freq, 2000.0, SetValueMode::Sync), std::optional<double>(2000.0));
  EXPECT_EQ(conn.setDoubleData(freq, 3000.0, SetValueMode::NoWait), std::nullopt);
  const std::size_t before = sim.server.writeLog().size();
  EXPECT_EQ(conn.setDoubleData(freq, 4000.0, SetValueMode::Queued), std::nullopt);
  // The queued set leaves with the next request.
  EXPECT_DOUBLE_EQ(conn.getDoubleData(freq), 4000.0);
  EXPECT_GE(sim.server.writeLog().size(), before + 1);
  EXPECT_EQ(sim.server.writeLog().entries().back().real, 4000.0);
  // A double set on an integer node echoes an integer: no value, no error.
  EXPECT_EQ(conn.setDoubleData("/dev1234/demods/0/order", 3.0, SetValueMode::Wait), std::nullopt);
  EXPECT_EQ(conn.setIntegerData("/dev1234/demods/0/order", 5, SetValueMode::Sync), std::optional<std::int64_t>(5));
  EXPECT_EQ(conn.setComplexData("/dev1234/qas/0/rotations/0", {0.5, -0.5}, SetValueMode::Wait),
            std::optional<std::complex<double>>(std::complex<double>(0.5, -0.5)));
  try {
    conn.setComplexData(freq, {1, 1}, SetValueMode::Wait);
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(),
                 "Writing to the complex node '/dev1234/oscs/0/freq' with set double or integer is not supported. "
                 "Use setComplex instead.");
  }
  EXPECT_THROW(conn.setDoubleData("/dev1234/nothing", 1, SetValueMode::Wait), ApiNotFoundException);
  EXPECT_THROW(conn.setDoubleData("/dev1234/features/devtype", 1, SetValueMode::Wait), ApiServerException);
}

TEST_F(Connected, AcknowledgedValuesDependOnServerVersion) {
  sim::SimConfig old;
  old.revision = 63300;
  Sim oldSim(old);
  BinmsgConnection c;
  c.connect("127.0.0.1", oldSim.server.port(), 5);
  EXPECT_TRUE(c.hasTransactionSupport());
  EXPECT_EQ(c.setDoubleData("/dev1234/oscs/0/freq", 5.0, SetValueMode::Sync), std::nullopt);
  EXPECT_DOUBLE_EQ(c.getDoubleData("/dev1234/oscs/0/freq"), 5.0);
}

TEST_F(Connected, ByteAndStringSets) {
  conn.setStringData("/dev1234/system/label", "bench 3", SetValueMode::Wait);
  const auto label = conn.getBinaryData("/dev1234/system/label");
  EXPECT_EQ(std::string(label.begin(), label.end()), "bench 3");
  conn.setBinaryData("/dev1234/system/blob", {1, 2, 0, 3}, SetValueMode::Sync);
  EXPECT_EQ(sim.server.bytesValue("/dev1234/system/blob"), std::string("\x01\x02\x00\x03", 4));
  conn.setStringData("/dev1234/sigouts/0/on", "on", SetValueMode::Wait);
  EXPECT_EQ(sim.server.integerValue("/dev1234/sigouts/0/on"), 1);
  EXPECT_THROW(conn.setStringData("/dev1234/sigouts/0/on", "bogus", SetValueMode::Wait), ApiInvalidKeywordException);
  EXPECT_THROW(conn.setStringData("/dev1234/oscs/0/freq", "x", SetValueMode::Wait), ApiTypeMismatchException);
  EXPECT_THROW(conn.setStringData("/dev1234/nothing", "x", SetValueMode::Wait), ApiNotFoundException);
}

TEST_F(Connected, PathTooLongForTheWireIsRefusedBeforeSending) {
  const std::string longPath = "/dev1234/" + std::string(65536, 'a');
  EXPECT_THROW(conn.getDoubleData(NodePath(longPath)), ApiLengthException);
  // Nothing of the refused request rides along with the next one.
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/oscs/0/freq"), 10e3);
}

TEST_F(Connected, Listings) {
  const auto children = conn.listNodes(NodePaths("/dev1234/oscs"), 1 | 2 | 4);
  EXPECT_EQ(children, (std::vector<std::string>{"/dev1234/oscs/0/freq", "/dev1234/oscs/1/freq"}));
  EXPECT_EQ(conn.listNodesJson(NodePaths("/dev1234/nothing"), 0), "{\n}\n");
  const std::string json = conn.listNodesJson(NodePaths("/dev1234/oscs/0/freq"), 0);
  EXPECT_NE(json.find("\"/DEV1234/OSCS/0/FREQ\""), std::string::npos);
  EXPECT_EQ(json.back(), '\n');
}

TEST_F(Connected, GetNodesIsDecodedOnDemand) {
  auto events = conn.getNodes(NodePaths("/dev1234/oscs"), 0);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    e->fill(*event);
    EXPECT_FALSE(e->hasMoreValues());
    EXPECT_EQ(event->valueType, 1u);
    EXPECT_EQ(event->count, 1u);
  }
  EXPECT_STREQ(event->path, "/dev1234/oscs/1/freq");
  EXPECT_DOUBLE_EQ(eventDouble(*event), 20e3);
  try {
    conn.getNodes(NodePaths("/dev1234/oscs/0/freq,/dev1234/nothing"), 0);
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Getting one or more nodes from the data server failed. Refer to the log file for details.");
  }
  // An element that outlives its connection's queue refuses to decode instead of reading freed memory.
  auto kept = conn.getNodes(NodePaths("/dev1234/oscs/0/freq"), 0);
  ASSERT_EQ(kept.size(), 1u);
  conn.disconnect();
  EXPECT_THROW(kept[0]->fill(*event), VQException);
}

TEST_F(Connected, SubscribePollUnsubscribe) {
  conn.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(event->count, 0u);
  const NodePath freq("/dev1234/oscs/0/freq");
  conn.subscribe(freq);
  conn.setDoubleData(freq, 1234.0, SetValueMode::Wait);
  conn.poll(*event, kEventBound);
  ASSERT_EQ(event->valueType, 1u);
  EXPECT_STREQ(event->path, "/DEV1234/OSCS/0/FREQ");
  EXPECT_DOUBLE_EQ(eventDouble(*event), 1234.0);
  EXPECT_EQ(conn.unsubscribe(NodePath("/dev1234/oscs/*/freq")), (std::vector<std::string>{"/dev1234/oscs/0/freq"}));
  conn.setDoubleData(freq, 99.0, SetValueMode::Wait);
  conn.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
  // Streams and values as poll data.
  conn.subscribe("/dev1234/demods/0/sample");
  conn.poll(*event, kEventBound);
  EXPECT_EQ(event->valueType, 3u);
  EXPECT_STREQ(event->path, "/DEV1234/DEMODS/0/SAMPLE");
  conn.unsubscribe("/dev1234/demods/0/sample");
  conn.sync();
  conn.getValueAsPollData("/dev1234/oscs/1/freq");
  conn.poll(*event, kEventBound);
  EXPECT_STREQ(event->path, "/DEV1234/OSCS/1/FREQ");
  EXPECT_THROW(conn.getValueAsPollData("/dev1234/nothing"), ApiNotFoundException);
  EXPECT_TRUE(conn.asyncSubscribe(freq, true, 77));
  conn.poll(*event, kEventBound);
  EXPECT_EQ(event->valueType, 50u);  // the server's asynchronous reply
  EXPECT_TRUE(conn.asyncGetValueAsPollData(freq, 78));
}

TEST_F(Connected, SyncDropsDataReceivedBeforeItsReply) {
  const NodePath freq("/dev1234/oscs/0/freq");
  conn.subscribe(freq);
  conn.setDoubleData(freq, 1.0, SetValueMode::Wait);
  conn.sync();
  conn.poll(*event, 30ms);
  EXPECT_EQ(event->valueType, 0u);
  conn.setDoubleData(freq, 2.0, SetValueMode::NoWait);
  conn.poll(*event, kEventBound);
  ASSERT_EQ(event->valueType, 1u);
  EXPECT_DOUBLE_EQ(eventDouble(*event), 2.0);
  conn.echoDevice(DeviceSerial("dev1234"));
}

TEST(BinmsgNoPoll, UnpolledDataIsDroppedAfterTenSecondsWithLog) {
  testing::LoggingGuard guard;
  testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::startLogging("vqBinmsg", dir.path().string(), true));
  ::testing::internal::GetCapturedStdout();
  logging::setSeverityThreshold(logging::debug);
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  BinmsgConnection conn([offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); });
  Sim sim;
  conn.connect("127.0.0.1", sim.server.port(), 5);
  const NodePath freq("/dev1234/oscs/0/freq");
  conn.subscribe(freq);
  conn.setDoubleData(freq, 1.0, SetValueMode::Wait);  // the pushed value follows the echo
  conn.getDoubleData(freq);                           // this wait passes over the push
  offset->store(11);
  conn.getDoubleData(freq);  // the no-poll timer has expired: the push is dropped
  auto event = std::make_unique<VQEvent>();
  conn.poll(*event, 30ms);
  EXPECT_EQ(event->valueType, 0u);
  logging::stopLogging();
  const auto lines = testing::readLogLines(dir.path(), "vqBinmsg");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("No poll within 10 sec. Dropped pending data to avoid memory overflow."), std::string::npos)
      << all;
  EXPECT_NE(all.find("Dropped pending data for paths: /dev1234/oscs/0/freq"), std::string::npos) << all;
}

TEST(BinmsgNoPoll, PolledDataWithinTheTimeIsKept) {
  BinmsgConnection conn;
  Sim sim;
  conn.connect("127.0.0.1", sim.server.port(), 5);
  const NodePath freq("/dev1234/oscs/0/freq");
  conn.subscribe(freq);
  conn.setDoubleData(freq, 1.0, SetValueMode::Wait);
  conn.getDoubleData(freq);
  conn.getDoubleData(freq);
  auto event = std::make_unique<VQEvent>();
  conn.poll(*event, kEventBound);
  EXPECT_EQ(event->valueType, 1u);
}

TEST(BinmsgTransactions, BothMessageForms) {
  for (std::uint64_t revision : {230241338ull, 220300000ull}) {
    sim::SimConfig config;
    config.revision = revision;
    Sim sim(config);
    BinmsgConnection conn;
    conn.connect("127.0.0.1", sim.server.port(), 5);
    ASSERT_TRUE(conn.hasTransactionSupport());
    conn.beginTransaction();
    conn.setDoubleData("/dev1234/oscs/0/freq", 42.0, SetValueMode::Queued);
    conn.setIntegerData("/dev1234/demods/0/order", 2, SetValueMode::Queued);
    EXPECT_DOUBLE_EQ(*sim.server.doubleValue("/dev1234/oscs/0/freq"), 10e3);
    conn.endTransaction();
    EXPECT_DOUBLE_EQ(*sim.server.doubleValue("/dev1234/oscs/0/freq"), 42.0);
    const auto entries = sim.server.writeLog().entries();
    ASSERT_EQ(entries.size(), 2u) << revision;
    EXPECT_TRUE(entries[0].transaction);
    EXPECT_TRUE(entries[1].transaction);
  }
}

TEST_F(Connected, DeviceRequests) {
  conn.updateDevices();
  conn.disconnectDevice(DeviceSerial("dev1234"));
  EXPECT_THROW(conn.getDoubleData("/dev1234/oscs/0/freq"), ApiNotFoundException);
  conn.connectDevice(DeviceSerial("dev1234"), DEVICE_INTERFACE_1GBE, "");
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/oscs/0/freq"), 10e3);
  EXPECT_THROW(conn.disconnectDevice(DeviceSerial("dev999")), ApiServerException);
}

TEST(BinmsgTq2, EchoSyncKeepsOtherDataForThePoll) {
  Sim sim(tq2Config());
  BinmsgConnection conn;
  conn.connect("127.0.0.1", sim.server.port(), 1);
  ASSERT_TRUE(conn.isTq2Server());
  EXPECT_FALSE(conn.hasTransactionSupport());
  EXPECT_FALSE(conn.hasNewGetSupport());
  const NodePath freq("/dev1234/oscs/0/freq");
  EXPECT_FALSE(conn.asyncSubscribe(freq, true, 5));  // carried out synchronously
  conn.setDoubleData(freq, 7.0, SetValueMode::Wait);
  conn.sync();
  // Both devices echoed the same value through their echo nodes.
  const auto entries = sim.server.writeLog().entries();
  std::vector<std::int64_t> echoes;
  for (const auto& e : entries) {
    if (e.path.find("/status/echowrite") != std::string::npos) echoes.push_back(e.integer);
  }
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_EQ(echoes[0], echoes[1]);
  EXPECT_EQ(sim.server.integerValue("/dev2000/status/echoread"), echoes[0]);
  // The value pushed before the sync is still there for the caller.
  auto event = std::make_unique<VQEvent>();
  conn.poll(*event, kEventBound);
  ASSERT_EQ(event->valueType, 1u);
  EXPECT_STREQ(event->path, "/DEV1234/OSCS/0/FREQ");
  EXPECT_DOUBLE_EQ(eventDouble(*event), 7.0);
  conn.poll(*event, 30ms);
  EXPECT_EQ(event->valueType, 0u);  // the echo traffic itself is not handed out
  conn.echoDevice(DeviceSerial("dev2000"));
  conn.beginTransaction();
  conn.endTransaction();
}

class Progress : public ProgressCallback {
 public:
  void operator()(double p) override { values.push_back(p); }
  std::vector<double> values;
};

class CancelAfter : public CancelCallback {
 public:
  explicit CancelAfter(int n) : left(n) {}
  bool operator()() override { return --left < 0; }
  int left;
};

TEST_F(Connected, VectorWriteWithProgress) {
  std::vector<double> data(1000000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i) * 0.5;
  auto progress = std::make_shared<Progress>();
  conn.setProgressCallback(progress);
  conn.setVector("/dev1234/awgs/0/waveform/waves/0", data.data(), vectorType(5), data.size(), SetValueMode::Wait);
  ASSERT_EQ(progress->values.size(), 7814u);
  EXPECT_EQ(progress->values.front(), 0.0);
  EXPECT_EQ(progress->values.back(), 1.0);
  ASSERT_TRUE(sim.server.writeLog().waitForSize(1, kEventBound));
  const auto entry = sim.server.writeLog().entries().back();
  EXPECT_EQ(entry.kind, sim::WriteKind::Vector);
  EXPECT_EQ(entry.elementType, 5);
  ASSERT_EQ(entry.bytes.size(), data.size() * 8);
  EXPECT_EQ(std::memcmp(entry.bytes.data(), data.data(), entry.bytes.size()), 0);
  // Cancelled after three chunks: the write stops, acknowledged chunks are awaited.
  auto cancel = std::make_shared<CancelAfter>(3);
  progress->values.clear();
  conn.setCancelCallback(cancel);
  conn.setVector("/dev1234/awgs/0/waveform/waves/1", data.data(), vectorType(5), data.size(), SetValueMode::Wait);
  EXPECT_EQ(progress->values.size(), 4u);
  conn.setCancelCallback({});
  // An expired callback counts as none.
  progress.reset();
  std::uint16_t words[3] = {1, 2, 3};
  conn.setVector("/dev1234/awgs/0/waveform/waves/1", words, vectorType(1), 3, SetValueMode::Wait);
  EXPECT_THROW(conn.setVector("/dev1234/awgs/0/waveform/waves/1", words, vectorType(9), 3, SetValueMode::Wait),
               ApiLengthException);
  EXPECT_THROW(conn.setVector("/dev1234/nothing", words, vectorType(1), 3, SetValueMode::Wait), ApiServerException);
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/oscs/0/freq"), 10e3);
}

TEST(BinmsgFaults, IoFailureAfterTheSessionOpenedLeavesItClosed) {
  Sim sim;
  BinmsgConnection conn;
  conn.connect("127.0.0.1", sim.server.port(), 5);
  sim.server.faults().closeMidFrame(4);
  EXPECT_ANY_THROW(conn.getDoubleData("/dev1234/oscs/0/freq"));
  // The connection keeps its session after a request failure; the caller reconnects.
  conn.connect("127.0.0.1", sim.server.port(), 5);
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/oscs/0/freq"), 10e3);
}

TEST(BinmsgFaults, TimeoutsAndLateReplies) {
  Sim sim;
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  BinmsgConnection conn([offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); });
  conn.connect("127.0.0.1", sim.server.port(), 5);
  sim.server.faults().withholdReply(4);
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done) {
      offset->fetch_add(1);
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_THROW(conn.getDoubleData("/dev1234/oscs/0/freq"), ApiTimeoutException);
  done = true;
  clock.join();
  sim.server.faults().errorInsteadOfReply(4, 0x801F, "nope");
  try {
    conn.getDoubleData("/dev1234/oscs/0/freq");
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x801F);
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos);
  }
  EXPECT_DOUBLE_EQ(conn.getDoubleData("/dev1234/oscs/0/freq"), 10e3);
}

}  // namespace
}  // namespace vantrel
