#include <gtest/gtest.h>

#include <algorithm>

#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"
#include "vqInterface/vqCore/session/SessionTestSupport.hpp"

namespace vantrel {
namespace {

using testing::FakeConnection;
using testing::Journal;
using testing::JournalSink;

class SessionFixture : public ::testing::Test {
 protected:
  explicit SessionFixture(ClientSessionOptions options = {}) {
    auto connection = std::make_unique<FakeConnection>(journal);
    conn = connection.get();
    session = std::make_unique<ClientSession>("localhost", 8004, std::move(connection), 6, std::move(options));
  }
  void useLog() { session->setCommandLog(&sink); }
  std::vector<std::string> take() { return std::exchange(*journal, {}); }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  JournalSink sink{journal};
  FakeConnection* conn = nullptr;
  std::unique_ptr<ClientSession> session;
};

using ClientSessionTest = SessionFixture;

TEST_F(ClientSessionTest, EveryCallIsLoggedBeforeItIsSent) {
  useLog();
  session->connect();
  session->setDouble("/dev1/oscs/0/freq", 2.5);
  session->getString("/dev1/features/devtype");
  session->subscribe("/dev1/demods/0/sample");
  session->sync();
  session->setVector("/dev1/awgs/0/waveform/waves/0", "abcd", 0, 4);
  const std::vector<std::string> expected = {
      "conn connect localhost 8004 6",
      "log connect",
      "log set /dev1/oscs/0/freq 2.5",
      "conn setDouble /dev1/oscs/0/freq 2.500000 mode 0",
      "log ? /dev1/features/devtype",
      "conn getBytes /dev1/features/devtype",
      "log subs /dev1/demods/0/sample",
      "conn subscribe /dev1/demods/0/sample",
      "log # sync",
      "conn sync",
      "log set /dev1/awgs/0/waveform/waves/0 vector_uint8_4",
      "conn setVector /dev1/awgs/0/waveform/waves/0 type 0 count 4 mode 0",
  };
  EXPECT_EQ(take(), expected);
}

TEST_F(ClientSessionTest, FailedCallStaysInTheLog) {
  useLog();
  conn->failReads = true;
  EXPECT_THROW(session->getDouble("/dev1/x"), ApiTimeoutException);
  EXPECT_EQ(take(), (std::vector<std::string>{"log ? /dev1/x", "conn getDouble /dev1/x"}));
}

TEST_F(ClientSessionTest, NoSinkNoRecords) {
  session->setDouble("/dev1/x", 1);
  session->setCommandLog(&sink);
  session->setCommandLog(nullptr);
  session->setInt("/dev1/x", 1);
  EXPECT_EQ(sink.records, 0);
}

TEST_F(ClientSessionTest, GuardedDeviceOperationsNeedAConnection) {
  useLog();
  session->updateDevices();
  session->connectDevice("dev12", "1GbE", "");
  session->disconnectDevice("dev12");
  session->sync();
  session->echoDevice("dev12");
  EXPECT_EQ(take(), (std::vector<std::string>{"log # sync", "conn sync", "log # echoDevice", "conn echoDevice DEV12"}));
  conn->connected = true;
  session->connectDevice("dev12", "pcie", "p");
  session->connectDevice("dev12", "bogus", "");
  session->updateDevices();
  EXPECT_EQ(take(), (std::vector<std::string>{"log # connectDevice dev12 pcie", "conn connectDevice DEV12 8 p",
                                              "log # connectDevice dev12 bogus", "conn connectDevice DEV12 16 ",
                                              "log update", "conn updateDevices"}));
}

TEST_F(ClientSessionTest, ConnectStatesAndDisconnect) {
  useLog();
  conn->connected = true;
  session->deviceTimestamps().set("/dev1/x", 5);
  session->connect();  // already connected: nothing sent, nothing recorded, table kept
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(session->deviceTimestamps().syntheticTimestamp("/dev1/y"), 5u);
  session->disconnect();
  session->disconnect();  // second call does nothing
  EXPECT_EQ(take(), (std::vector<std::string>{"conn disconnect"}));
  session->connect();
  EXPECT_EQ(session->deviceTimestamps().syntheticTimestamp("/dev1/y"), 1u);  // emptied by connect
}

TEST_F(ClientSessionTest, ConnectFailuresBecomeUserMessages) {
  struct Case {
    std::function<void()> error;
    std::string message;
  };
  const std::string prefix =
      "Could not connect to a Vantrel Vozarovidiv data server on host 'localhost' and port 8004. "
      "Make sure that the server is running, host / port names are correct, API / DataServer "
      "versions match.";
  const std::vector<Case> cases = {
      {[] { VQ_THROW(ApiConnectionException()); }, prefix},
      {[] { throw std::runtime_error("boom"); }, prefix + " boom"},
      {[] { VQ_THROW(ApiLevelException()); },
       "Unsupported API level for specified server on host 'localhost' and port 8004. Make sure that the selected "
       "API level 6 is supported."},
  };
  for (const auto& c : cases) {
    conn->connectError = c.error;
    try {
      session->connect();
      ADD_FAILURE() << "no exception";
    } catch (const VQAPIException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.getCode(), 0x8000);
    }
    EXPECT_TRUE(session->connectRequested());
  }
  take();
  session.reset();  // a failed connect still disconnects at destruction
  EXPECT_EQ(take(), (std::vector<std::string>{"conn disconnect"}));
}

TEST_F(ClientSessionTest, SetModesAndAcknowledgedValues) {
  EXPECT_EQ(session->syncSetInt("/dev1/x", 4), 4);  // no acknowledged value: the value sent
  conn->ackInt = 9;
  EXPECT_EQ(session->syncSetInt("/dev1/x", 4), 9);
  conn->ackDouble = 0.5;
  EXPECT_EQ(session->syncSetDouble("/dev1/x", 1.0), 0.5);
  session->asyncSetString("/dev1/s", "t");
  session->syncSetByte("/dev1/b", {1, 2});
  EXPECT_EQ(take(), (std::vector<std::string>{"conn setInt /dev1/x 4 mode 1", "conn setInt /dev1/x 4 mode 1",
                                              "conn setDouble /dev1/x 1.000000 mode 1",
                                              "conn setString /dev1/s t mode 2", "conn setBytes /dev1/b 2 mode 1"}));
}

TEST_F(ClientSessionTest, TransactionsFallBackToPlainSets) {
  useLog();
  conn->transactions = false;
  session->beginTransaction();
  session->transactionalSetInt("/dev1/x", 3);
  session->endTransaction();
  EXPECT_EQ(take(), (std::vector<std::string>{"log set /dev1/x 3", "conn setInt /dev1/x 3 mode 0"}));
  conn->transactions = true;
  session->beginTransaction();
  session->transactionalSetDouble("/dev1/a", 1);
  session->transactionalSetByte("/dev1/b", {65});
  session->endTransaction();
  // The begin record leaves its line open; each piece is recorded before its call.
  EXPECT_EQ(take(),
            (std::vector<std::string>{"log # unknown", "conn beginTransaction", "log [/dev1/a 1]",
                                      "conn setDouble /dev1/a 1.000000 mode 3", "log # unknown /dev1/b A",
                                      "conn setBytes /dev1/b 1 mode 3", "log # unknown", "conn endTransaction"}));
}

class RecordingProcessor final : public SessionCommandProcessor {
 public:
  void setCommandLog(ApiCommandInfoSink* s) override { sink = s; }
  void reset() override { ++resets; }
  void forgetPaths(const std::vector<std::string>& paths) override { forgotten = paths; }
  ApiCommandInfoSink* sink = nullptr;
  int resets = 0;
  std::vector<std::string> forgotten;
};

TEST_F(ClientSessionTest, UnsubscribeForgetsLowerCasedPathsAndDisconnectResets) {
  auto owned = std::make_unique<RecordingProcessor>();
  auto* processor = owned.get();
  session->setCommandProcessor(std::move(owned));
  useLog();
  EXPECT_EQ(processor->sink, &sink);
  conn->unsubscribed = {"/DEV1/Demods/0/Sample"};
  session->unsubscribe("/dev1/demods/0/sample");
  EXPECT_EQ(processor->forgotten, (std::vector<std::string>{"/dev1/demods/0/sample"}));
  session->connect();
  session->disconnect();
  EXPECT_EQ(processor->resets, 1);
}

TEST_F(ClientSessionTest, SampleReads) {
  EXPECT_THROW(session->getSample("/dev1/dios/0/input"), VQAPIException);
  session->getDioSample("/dev1/dios/0/input");
  session->getSample("/dev1/DEMODS/0/sample");
  EXPECT_EQ(take(), (std::vector<std::string>{"conn getSample /dev1/dios/0/input 16 6",
                                              "conn getSample /dev1/demods/0/sample 64 3"}));
}

TEST_F(ClientSessionTest, TimeBaseAndRateAreReadOncePerBase) {
  conn->doubles["/dev1234/system/properties/timebase"] = 1.0 / 60e6;
  conn->doubles["/vq/clockbase"] = 60e6;
  EXPECT_DOUBLE_EQ(session->getTimeBase("/dev1234/demods/0/sample"), 1.0 / 60e6);
  EXPECT_DOUBLE_EQ(session->getTimeBase("/dev1234/sigins/0/range"), 1.0 / 60e6);
  EXPECT_DOUBLE_EQ(session->getTimeBase("/vq/about/revision"), 1.0 / 60e6);
  EXPECT_DOUBLE_EQ(session->getTimeBase("/session/x"), 1.0 / 60e6);
  EXPECT_DOUBLE_EQ(session->getMaxDemodRate("/dev1234/demods/0/rate"), 1.0);
  EXPECT_DOUBLE_EQ(session->getMaxDemodRate("/DEV1234/demods/1/rate"), 1.0);
  EXPECT_EQ(take(), (std::vector<std::string>{"conn getDouble /dev1234/system/properties/timebase",
                                              "conn getDouble /vq/clockbase", "conn getDouble /vq/clockbase",
                                              "conn getDouble /dev1234/system/properties/maxdemodrate"}));
  try {
    session->getTimeBase("a/b");
    ADD_FAILURE();
  } catch (const VQAPIException& e) {
    EXPECT_EQ(std::string(e.what()), "Could not extract base path from 'a/b'.");
  }
  EXPECT_THROW(session->getMaxDemodRate("/vq/x"), VQException);  // no device: empty segment refused
  conn->failReads = true;
  EXPECT_THROW(session->getTimeBase("/dev7/x"), ApiTimeoutException);
  conn->failReads = false;
  session->getTimeBase("/dev7/x");  // nothing was cached by the failure
  EXPECT_EQ(take().back(), "conn getDouble /dev7/system/properties/timebase");
}

TEST_F(ClientSessionTest, DeviceFamilyFromPath) {
  useLog();
  EXPECT_EQ(session->getDeviceFamilyFromPath("/vq/config/port"), "");
  EXPECT_TRUE(take().empty());
  EXPECT_THROW(session->getDeviceFamilyFromPath("/dev*/demods"), VQException);
  conn->strings["/dev1/features/devtype"] = "VRXDT";
  EXPECT_EQ(session->getDeviceFamilyFromPath("/dev1/awgs/0"), "VRX");
  EXPECT_EQ(take(), (std::vector<std::string>{"log ? /dev1/features/devtype", "conn getBytes /dev1/features/devtype",
                                              "log ? /dev1/features/options", "conn getBytes /dev1/features/options"}));
}

// Node properties with one preprocessed node whose preprocessor doubles the count.
class FakeNodeProperties final : public DeviceNodeProperties {
 public:
  bool hasPropertyPrefix(const std::string& path, const std::string&) override { return path == "/dev1/wave"; }
  std::optional<PreprocessedValue> preprocess(const std::string&, const std::string& family, const void*,
                                              std::uint32_t type, std::uint64_t count) override {
    lastFamily = family;
    PreprocessedValue out(type);
    for (std::uint64_t i = 0; i < count * 2; ++i) out.append(std::uint8_t{0});
    return out;
  }
  std::string lastFamily;
};

class PreprocessingSession : public SessionFixture {
 protected:
  PreprocessingSession() : SessionFixture(ClientSessionOptions{&props, {}}) {}
  static inline FakeNodeProperties props;
};

TEST_F(PreprocessingSession, VectorSetRunsTheNodesPreprocessor) {
  conn->strings["/dev1/features/devtype"] = "XLSDT";
  const char data[4] = {};
  session->setVector("/dev1/plain", data, 0, 4);
  EXPECT_EQ(conn->lastVectorData, data);
  session->setVector("/dev1/wave", data, 0, 4);
  EXPECT_EQ(props.lastFamily, "XLS");
  EXPECT_EQ(take().back(), "conn setVector /dev1/wave type 0 count 8 mode 0");
}

TEST_F(ClientSessionTest, EmulatedGetWithoutLeavesReturnsAtOnce) {
  conn->newGet = false;
  std::vector<std::string> messages;
  session->setMessageObserver([&](logging::Severity, const std::string& m) { messages.push_back(m); });
  EXPECT_TRUE(session->get(NodePaths("/dev1/nothing"), 3).empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(take(), (std::vector<std::string>{"conn listNodes /dev1/nothing 7"}));
  conn->tq2 = true;
  session->get(NodePaths("/dev1/nothing"), 0x1F);
  EXPECT_EQ(take(), (std::vector<std::string>{"conn listNodes /dev1/nothing 15"}));
}

TEST_F(ClientSessionTest, CloneIsUnconnectedWithSameIdentity) {
  useLog();
  session->connect();
  auto copy = session->clone();
  EXPECT_EQ(copy->host(), "localhost");
  EXPECT_EQ(copy->port(), 8004);
  EXPECT_EQ(copy->apiLevel(), 6);
  EXPECT_FALSE(copy->isConnected());
  EXPECT_EQ(copy->commandLog(), nullptr);
}

TEST(AsyncTags, NeverZero) {
  auto journal = std::make_shared<Journal>();
  ClientSession session("h", 1, std::make_unique<FakeConnection>(journal), 6);
  EXPECT_EQ(session.nextAsyncTag(), 1u);
  EXPECT_EQ(session.nextAsyncTag(), 2u);
}

TEST_F(ClientSessionTest, BulkGetIsUsedWhenTheServerHasIt) {
  useLog();
  EXPECT_TRUE(session->get(NodePaths("/dev1/a,/dev1/b"), 3).empty());
  EXPECT_EQ(take(), (std::vector<std::string>{"log ? /dev1/a,/dev1/b 3", "conn getNodes /dev1/a,/dev1/b"}));
}

// ---- asynchronous request tracking ----------------------------------------

class AsyncRequestTrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<std::int64_t> seconds = std::make_shared<std::int64_t>(0);
  std::shared_ptr<TimeTracker> clock = TimeTracker::create(
      TimeTracker::Clock([s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*s)); }));
  AsyncRequestTracker tracker;
  std::vector<std::string> messages;
  SessionMessageObserver observer = [this](logging::Severity, const std::string& m) { messages.push_back(m); };
};

TEST_F(AsyncRequestTrackerTest, FirstEntryWinsAndRemovalClearsTheCache) {
  tracker.track(*clock, 6, "/dev1/a", 5);
  tracker.track(*clock, 28, "/dev1/b", 5);  // repeated tag: the index keeps the first
  EXPECT_EQ(tracker.find(5).path, "/dev1/a");
  tracker.remove(5);
  EXPECT_EQ(tracker.find(5).tag, 0u);
  tracker.remove(5);              // nothing left under the tag
  EXPECT_EQ(tracker.size(), 1u);  // the second entry still ages
  EXPECT_EQ(tracker.find(99).tag, 0u);
}

TEST_F(AsyncRequestTrackerTest, ExpiryDropsOldEntriesAndStaysQuietForStreams) {
  tracker.track(*clock, 6, "/dev12/demods/0/sample", 1);
  tracker.track(*clock, 6, "/dev12/sigins/0/range", 2);
  *seconds = 30;
  tracker.track(*clock, 6, "/dev12/sigins/0/range", 3);
  *seconds = 61;
  tracker.expire(*clock, observer);
  EXPECT_EQ(tracker.size(), 1u);
  EXPECT_EQ(tracker.find(1).tag, 0u);
  EXPECT_EQ(tracker.find(3).tag, 3u);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "ASYNC: no reply for tag=2 within timeout=60s, cmd=6, path=/dev12/sigins/0/range - stop tracking"}));
  *seconds = 100;
  tracker.expire(*clock, observer);
  EXPECT_TRUE(tracker.empty());
}

TEST(StreamingNodePaths, Pattern) {
  for (const char* path : {"/dev12/demods/0/sample", "/dev1/pids/3/stream/error", "/dev1/stats/cmdstream/packetslost",
                           "/dev7/scopes/0/wave"})
    EXPECT_TRUE(isStreamingNodePath(path)) << path;
  for (const char* path : {"/dev12/sigins/0/range", "/dev/demods/0/sample", "/dev1/demods/x/sample",
                           "/DEV1/demods/0/sample", "/dev1/demods/0/sample/x"})
    EXPECT_FALSE(isStreamingNodePath(path)) << path;
}

// ---- device type query ------------------------------------------------------

class DeviceTypeQueryTest : public SessionFixture {
 protected:
  DeviceTypeQueryTest() {
    session->setMessageObserver([this](logging::Severity s, const std::string& m) { messages.emplace_back(s, m); });
  }
  void answer(const std::string& type, const std::string& options) {
    conn->strings["/dev12/features/devtype"] = type;
    conn->strings["/dev12/features/options"] = options;
  }
  std::vector<std::pair<logging::Severity, std::string>> messages;
};

TEST_F(DeviceTypeQueryTest, EmptyIdReadsNothing) {
  EXPECT_EQ(queryDeviceType(*session, "").typeCode(), 0u);
  EXPECT_TRUE(take().empty());
}

TEST_F(DeviceTypeQueryTest, Reports) {
  struct Case {
    std::string type, options;
    std::optional<std::pair<logging::Severity, std::string>> message;
  };
  const std::vector<Case> cases = {
      {"", "MF", std::make_pair(logging::debug, "Unexpected empty device type received from the data server.")},
      {"NOSUCHTYPE", "MF\nXYZ",
       std::make_pair(logging::warning,
                      "The type of device dev12 ('NOSUCHTYPE') is unknown to Talvex. Consider "
                      "upgrading to a newer Talvex version.")},
      {"VRXDT", "PID\nZZZ\nMF",
       std::make_pair(logging::warning,
                      "Unrecognized option(s) for device dev12: ZZZ. Consider upgrading to a newer Talvex version.")},
      {"VRXDT", "MF\nPID", std::nullopt},
      {"VRXDT", "MF\nMF",
       std::make_pair(logging::warning,
                      "Unrecognized option(s) for device dev12: MF. Consider upgrading to a newer Talvex version.")},
  };
  for (const auto& c : cases) {
    messages.clear();
    take();
    answer(c.type, c.options);
    queryDeviceType(*session, "dev12");
    EXPECT_EQ(take().size(), 2u);  // both nodes are read in every case
    if (c.message) {
      ASSERT_EQ(messages.size(), 1u) << c.type << " " << c.options;
      EXPECT_EQ(messages[0], *c.message);
    } else {
      EXPECT_TRUE(messages.empty()) << messages[0].second;
    }
  }
}

TEST(UnrecognizedOptions, MultisetDifferenceInAscendingOrder) {
  EXPECT_EQ(unrecognizedOptionTexts({"b", "a", "c", "a"}, {"c", "a"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vantrel
