#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "sim/RawClient.hpp"
#include "sim/SimServer.hpp"

namespace vantrel::sim {
namespace {

using test::Msg;
using test::Payload;
using test::RawClient;

using namespace test::message_type;

const std::string kDemod0 = "/dev1234/demods/0/sample";

SimConfig manualConfig() {
  SimConfig c;
  c.manualClock = true;
  return c;
}

Payload path(const std::string& p) { return Payload().text(p); }

bool isReply(const Msg& m, std::uint16_t type, std::uint16_t ref) { return m.type == type && m.ref == ref; }

// Sends a request and returns its first reply frame of the reference.
Msg request(RawClient& c, std::uint16_t type, std::uint16_t ref, const Payload& p) {
  c.send(type, ref, p);
  auto m = c.readUntil([&](const Msg& m) { return m.ref == ref; });
  if (!m) throw std::runtime_error("no reply");
  return *m;
}

std::vector<std::uint64_t> demodTimestamps(const Msg& m, std::vector<double>* freqs = nullptr) {
  std::vector<std::uint64_t> ts;
  const std::size_t off = m.valuesOffset();
  for (std::uint32_t i = 0; i < m.count(); ++i) {
    ts.push_back(m.at<std::uint64_t>(off + i * 64));
    if (freqs) freqs->push_back(m.at<double>(off + i * 64 + 24));
  }
  return ts;
}

// Collects demodulator samples of a path until n have arrived.
std::vector<std::uint64_t> collectDemod(RawClient& c, std::size_t n, std::vector<double>* freqs = nullptr) {
  std::vector<std::uint64_t> all;
  while (all.size() < n) {
    auto m = c.readUntil([](const Msg& m) { return m.type == kNodeValue && m.ref == 0 && m.valueType() == 3; });
    if (!m) break;
    auto ts = demodTimestamps(*m, freqs);
    all.insert(all.end(), ts.begin(), ts.end());
  }
  return all;
}

TEST(SimHello, ReadsExtendedClientReplyAndAcknowledges) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  auto banner = c.readLine();
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->rfind("vqDataServer V23.02 revision 230241338, ", 0), 0u) << *banner;
  EXPECT_EQ(banner->back(), '\r');
  c.sendRaw("proto bin v4 r386048378\n");
  auto ack = c.read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, kHelloAck);
  EXPECT_EQ(ack->ref, 0);
  ASSERT_EQ(ack->payload.size(), 6u);
  EXPECT_EQ(ack->at<std::uint16_t>(0), 23);
  EXPECT_EQ(ack->at<std::uint16_t>(2), 2);
  EXPECT_EQ(ack->at<std::uint16_t>(4), 41338);
  ASSERT_EQ(server.clientHellos().size(), 1u);
  EXPECT_EQ(server.clientHellos()[0], "proto bin v4 r386048378");
}

TEST(SimHello, RefusesBadClientRepliesWithErrorAndClose) {
  struct Case {
    const char* line;
    bool accepted;
  };
  const Case cases[] = {
      {"proto bin r386048378\n", true},
      {"proto bin\n", false},
      {"proto bin r41000\n", false},
      {"proto bin 0\n", false},
      {"proto bin r386048378 x\n", false},
      {"proto bin r99999999999\n", false},
      {"hello\n", false},
  };
  SimServer server;
  server.start();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    RawClient c(server.port());
    ASSERT_TRUE(c.readLine());
    c.sendRaw(k.line);
    auto m = c.read();
    ASSERT_TRUE(m);
    if (k.accepted) {
      EXPECT_EQ(m->type, kHelloAck);
    } else {
      EXPECT_EQ(m->type, kError);
      EXPECT_EQ(m->ref, 0);
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

TEST(SimHello, Tq2ModeAndConfigurableRevision) {
  SimConfig cfg;
  cfg.tq2Mode = true;
  cfg.revision = 34345;
  SimServer server(cfg);
  server.start();
  RawClient c(server.port());
  const std::string banner = c.hello("proto bin 0\n");
  EXPECT_EQ(banner.rfind("vqServer V23.02 revision 34345, ", 0), 0u) << banner;
}

TEST(SimNodes, GetSetAndStatuses) {
  SimServer server(manualConfig());
  server.start();
  RawClient c(server.port());
  c.hello();

  auto r = request(c, kGet, 1, path("/vq/clockbase"));
  ASSERT_EQ(r.type, kGetReply);
  EXPECT_EQ(r.at<std::uint32_t>(0), 1u);
  auto v = c.read();
  ASSERT_TRUE(v);
  EXPECT_TRUE(isReply(*v, kNodeValue, 1));
  EXPECT_EQ(v->valueType(), 1);
  EXPECT_EQ(v->count(), 1u);
  EXPECT_EQ(v->at<double>(v->valuesOffset()), 60e6);

  r = request(c, kGet, 2, path("/DEV1234/FEATURES/DEVTYPE"));
  EXPECT_EQ(r.at<std::uint32_t>(0), 1u);
  v = c.read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->valueType(), 7);
  EXPECT_EQ(std::string(v->payload.data() + v->valuesOffset() + 4, v->at<std::uint32_t>(v->valuesOffset())), "VRXDT");

  EXPECT_EQ(request(c, kGet, 3, path("/dev1234/nothing")).at<std::uint32_t>(0), 0u);

  r = request(c, kSyncSetDouble, 4, Payload().text("/dev1234/oscs/0/freq").put<double>(1.5e6));
  ASSERT_EQ(r.type, kSetReply);
  EXPECT_EQ(r.at<std::uint32_t>(0), 1u);
  v = c.read();
  ASSERT_TRUE(v);
  EXPECT_TRUE(isReply(*v, kNodeValue, 4));
  EXPECT_EQ(v->valueType(), 1);
  EXPECT_EQ(v->at<double>(v->valuesOffset()), 1.5e6);
  ASSERT_EQ(server.writeLog().size(), 1u);
  const auto rec = server.writeLog().entries()[0];
  EXPECT_EQ(rec.path, "/dev1234/oscs/0/freq");
  EXPECT_EQ(rec.kind, WriteKind::Double);
  EXPECT_TRUE(rec.sync);
  EXPECT_EQ(rec.real, 1.5e6);

  // Integer node: the echo carries the value the device accepted.
  r = request(c, kSetInteger, 5, Payload().text("/dev1234/demods/0/order").put<std::int64_t>(12));
  v = c.read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->valueType(), 2);
  EXPECT_EQ(v->at<std::int64_t>(v->valuesOffset()), 8);  // clamped by the device

  // Refusals.
  r = request(c, kSetDouble, 6, Payload().text("/vq/clockbase").put<double>(1.0));
  EXPECT_EQ(r.type, kError);
  EXPECT_EQ(r.at<std::uint16_t>(0), 0x8013);
  r = request(c, kSetDouble, 7, Payload().text("/dev1234/none").put<double>(1.0));
  EXPECT_TRUE(isReply(r, kSetReply, 7));
  EXPECT_EQ(r.at<std::uint32_t>(0), 0u);
  r = request(c, kSetComplex, 8, Payload().text("/dev1234/oscs/0/freq").put<double>(1.0).put<double>(2.0));
  EXPECT_EQ(r.type, kError);
  EXPECT_EQ(r.at<std::uint16_t>(0), 0x801C);
  r = request(c, kSetBytes, 9, Payload().text("/dev1234/demods/0/rate").put<std::uint32_t>(2).put('a').put('b'));
  EXPECT_EQ(r.at<std::uint32_t>(0), 4u);  // type mismatch
  r = request(c, kSetBytes, 10,
              Payload().text("/dev1234/sigouts/0/on").put<std::uint32_t>(3).put('b').put('a').put('d'));
  EXPECT_EQ(r.at<std::uint32_t>(0), 3u);  // invalid keyword
  r = request(c, kSetBytes, 11, Payload().text("/dev1234/sigouts/0/on").put<std::uint32_t>(2).put('o').put('n'));
  EXPECT_EQ(r.at<std::uint32_t>(0), 1u);
  v = c.read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->valueType(), 2);
  EXPECT_EQ(v->at<std::int64_t>(v->valuesOffset()), 2);  // echo: bytes written
  EXPECT_EQ(server.integerValue("/dev1234/sigouts/0/on"), 1);

  // Complex node.
  r = request(c, kSetComplex, 12, Payload().text("/dev1234/qas/0/rotations/0").put<double>(0.5).put<double>(-0.5));
  EXPECT_EQ(r.at<std::uint32_t>(0), 1u);
  v = c.read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->valueType(), 34);
  EXPECT_EQ(v->at<double>(v->valuesOffset() + 8), 0.5);
  EXPECT_EQ(v->at<double>(v->valuesOffset() + 16), -0.5);

  // A truncated request is answered with an error, and the session goes on.
  r = request(c, kSetDouble, 13, Payload().text("/dev1234/oscs/0/freq").put<std::uint16_t>(1));
  EXPECT_EQ(r.type, kError);
  EXPECT_EQ(request(c, kSync, 14, {}).type, kSyncReply);
}

TEST(SimNodes, ListingsPlainAndJson) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  c.hello();
  auto text = [](const Msg& m) { return std::string(m.payload.data(), m.payload.size() - 1); };
  auto r = request(c, kListNodes, 1, Payload().text("").put<std::uint32_t>(0));
  ASSERT_EQ(r.type, kListReply);
  EXPECT_EQ(r.payload.back(), '\0');
  EXPECT_EQ(text(r), "DEV1234\nVQ");
  r = request(c, kListNodes, 2, Payload().text("/dev1234/demods/0").put<std::uint32_t>(2));
  EXPECT_NE(text(r).find("/DEV1234/DEMODS/0/SAMPLE"), std::string::npos);
  EXPECT_NE(text(r).find("/DEV1234/DEMODS/0/RATE"), std::string::npos);
  r = request(c, kListNodes, 3, Payload().text("/dev1234/*/0/sample").put<std::uint32_t>(7));
  EXPECT_EQ(text(r), "/DEV1234/AUXINS/0/SAMPLE\n/DEV1234/DEMODS/0/SAMPLE");
  r = request(c, kListJson, 4, Payload().text("/dev1234/demods/0/rate").put<std::uint32_t>(0));
  ASSERT_EQ(r.type, kListJsonReply);
  const std::string json(r.payload.data());
  EXPECT_EQ(json.front(), '{');
  EXPECT_NE(json.find("\"/DEV1234/DEMODS/0/RATE\": {"), std::string::npos);
  r = request(c, kListJson, 5, Payload().text("/dev1234/nothing").put<std::uint32_t>(0));
  EXPECT_TRUE(r.payload.empty());
}

TEST(SimStreams, DemodStreamIsContiguousAtRateInDeviceTime) {
  SimServer server(manualConfig());
  server.start();
  RawClient c(server.port());
  c.hello();
  request(c, kSyncSetDouble, 1, Payload().text("/dev1234/demods/0/rate").put<double>(1000.0));
  auto echo = c.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->at<double>(echo->valuesOffset()), 1000.0);
  const std::uint64_t spacing = 60000;  // 1 / (rate x timebase)
  const std::uint64_t t0 = server.deviceTick();
  ASSERT_EQ(request(c, kSubscribe, 2, path(kDemod0)).type, kSubscribeReply);
  server.advanceClock(1.0);
  const std::uint64_t t1 = server.deviceTick();
  const std::size_t expected = (t1 - 1) / spacing - t0 / spacing;
  EXPECT_EQ(expected, 1000u);
  auto ts = collectDemod(c, expected);
  ASSERT_EQ(ts.size(), expected);
  EXPECT_EQ(ts.front() % spacing, 0u);
  for (std::size_t i = 1; i < ts.size(); ++i) ASSERT_EQ(ts[i] - ts[i - 1], spacing) << i;
  EXPECT_LT(ts.back(), t1);
  // Nothing more while the device clock stands still.
  std::vector<Msg> between;
  c.send(kSync, 3);
  ASSERT_TRUE(c.readUntil([](const Msg& m) { return m.type == kSyncReply; }, &between));
  for (const auto& m : between) EXPECT_NE(m.type, kNodeValue);
}

TEST(SimStreams, OscillatorWriteShowsFromItsApplyTick) {
  SimServer server(manualConfig());
  server.start();
  RawClient c(server.port());
  c.hello();
  request(c, kSyncSetDouble, 1, Payload().text("/dev1234/demods/0/rate").put<double>(2000.0));
  request(c, kSetInteger, 2, Payload().text("/dev1234/demods/0/harmonic").put<std::int64_t>(2));
  request(c, kSubscribe, 3, path(kDemod0));
  server.advanceClock(0.25);
  request(c, kSyncSetDouble, 4, Payload().text("/dev1234/oscs/0/freq").put<double>(1.25e6));
  server.advanceClock(0.25);
  std::vector<double> freqs;
  auto ts = collectDemod(c, 999, &freqs);
  ASSERT_GE(ts.size(), 999u);
  std::uint64_t applyTick = 0;
  for (const auto& r : server.writeLog().entries())
    if (r.path == "/dev1234/oscs/0/freq") applyTick = r.applyTick;
  ASSERT_NE(applyTick, 0u);
  std::size_t before = 0, after = 0;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (ts[i] < applyTick) {
      EXPECT_EQ(freqs[i], 2 * 10e3) << ts[i];
      ++before;
    } else {
      EXPECT_EQ(freqs[i], 2 * 1.25e6) << ts[i];
      ++after;
    }
  }
  EXPECT_GT(before, 400u);
  EXPECT_GT(after, 400u);
}

TEST(SimStreams, GapAndRateFaultsAppearInTimestamps) {
  SimServer server(manualConfig());
  server.start();
  RawClient c(server.port());
  c.hello();
  request(c, kSyncSetDouble, 1, Payload().text("/dev1234/demods/0/rate").put<double>(1000.0));
  request(c, kSubscribe, 2, path(kDemod0));
  server.faults().streamGap(kDemod0, 5);
  server.advanceClock(0.1);
  auto ts = collectDemod(c, 90);
  ASSERT_GE(ts.size(), 2u);
  server.faults().streamRateChange(kDemod0, 2000.0);
  server.advanceClock(0.1);
  auto more = collectDemod(c, 150);
  ASSERT_GE(more.size(), 2u);
  EXPECT_EQ(more[1] - more[0], 30000u);
  std::vector<std::uint64_t> d;
  for (std::size_t i = 1; i < ts.size(); ++i) d.push_back(ts[i] - ts[i - 1]);
  for (auto x : d) EXPECT_EQ(x, 60000u);
  // The gap sits before the first sample after the fault was armed.
  const std::uint64_t t0 = ts.front();
  EXPECT_EQ(t0 % 60000, 0u);
  EXPECT_GE(t0, 6 * 60000u);
}

TEST(SimStreams, SubscriptionsArePerSessionAndWritesArePushed) {
  SimServer server;
  server.start();
  RawClient a(server.port()), b(server.port());
  a.hello();
  b.hello();
  request(b, kSubscribe, 1, path("/dev1234/oscs/*/freq"));
  request(a, kSetDouble, 1, Payload().text("/dev1234/oscs/1/freq").put<double>(77.0));
  auto push = b.readUntil([](const Msg& m) { return m.type == kNodeValue && m.ref == 0; });
  ASSERT_TRUE(push);
  EXPECT_EQ(push->path(), "/dev1234/oscs/1/freq");
  EXPECT_EQ(push->at<double>(push->valuesOffset()), 77.0);
  // a did not subscribe: its next frames are only its own replies.
  std::vector<Msg> seen;
  a.send(kSync, 2);
  ASSERT_TRUE(a.readUntil([](const Msg& m) { return m.type == kSyncReply; }, &seen));
  for (const auto& m : seen) EXPECT_NE(m.ref, 0) << "unexpected push to an unsubscribed session";
  EXPECT_EQ(server.sessionCount(), 2u);
}

TEST(SimRequests, SyncComesAfterEarlierWrites) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  c.hello();
  for (std::uint16_t i = 1; i <= 3; ++i)
    c.send(kSetDouble, i, Payload().text("/dev1234/demods/1/timeconstant").put<double>(0.1 * i));
  c.send(kSync, 4);
  std::vector<Msg> before;
  ASSERT_TRUE(c.readUntil([](const Msg& m) { return m.type == kSyncReply; }, &before));
  EXPECT_EQ(server.writeLog().size(), 3u);
  int setReplies = 0;
  for (const auto& m : before) setReplies += m.type == kSetReply;
  EXPECT_EQ(setReplies, 3);
  const auto log = server.writeLog().entries();
  ASSERT_EQ(log.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(log[static_cast<std::size_t>(i)].real, 0.1 * (i + 1));
  EXPECT_LE(log[0].applyTick, log[2].applyTick);
}

TEST(SimRequests, VectorWriteInChunksAndReadBack) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  c.hello();
  const std::string node = "/dev1234/awgs/0/waveform/waves/0";
  std::vector<std::uint16_t> data(600);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint16_t>(i * 3);
  for (std::uint64_t off = 0; off < data.size(); off += 256) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(256, data.size() - off));
    Payload p;
    p.text(node).put<std::uint64_t>(data.size()).put<std::uint64_t>(off).put<std::uint32_t>(n).put<std::uint8_t>(1);
    for (std::uint32_t i = 0; i < n; ++i) p.put(data[off + i]);
    c.send(kSetVector, 9, p);
  }
  for (int i = 0; i < 3; ++i) {
    auto ack = c.read();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(isReply(*ack, kSetVectorReply, 9));
  }
  ASSERT_EQ(server.writeLog().size(), 1u);
  const auto rec = server.writeLog().entries()[0];
  EXPECT_EQ(rec.kind, WriteKind::Vector);
  ASSERT_EQ(rec.bytes.size(), 1200u);
  EXPECT_EQ(std::memcmp(rec.bytes.data(), data.data(), 1200), 0);

  request(c, kGet, 10, path(node));
  auto v = c.read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->valueType(), 67);
  const std::size_t o = v->valuesOffset();
  EXPECT_EQ(v->at<std::uint16_t>(o + 8), 32 + 1200);  // block length
  EXPECT_EQ(v->at<std::uint32_t>(o + 10), 1u);        // block count
  EXPECT_EQ(v->at<std::uint32_t>(o + 18), 1u);        // element type
  EXPECT_EQ(v->at<std::uint32_t>(o + 22), 1200u);     // total bytes
  EXPECT_EQ(std::memcmp(v->payload.data() + o + 42, data.data(), 1200), 0);

  // A chunk outside the vector is refused with an error of its reference.
  Payload bad;
  bad.text(node)
      .put<std::uint64_t>(4)
      .put<std::uint64_t>(3)
      .put<std::uint32_t>(2)
      .put<std::uint8_t>(1)
      .put<std::uint32_t>(0);
  EXPECT_EQ(request(c, kSetVector, 11, bad).type, kError);
}

TEST(SimRequests, TransactionAppliesAtTheEnd) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  c.hello();
  c.send(kBegin, 0);
  request(c, kSetDouble, 1, Payload().text("/dev1234/oscs/0/freq").put<double>(5.0));
  request(c, kSetDouble, 2, Payload().text("/dev1234/oscs/1/freq").put<double>(6.0));
  EXPECT_EQ(server.writeLog().size(), 0u);
  EXPECT_EQ(server.doubleValue("/dev1234/oscs/0/freq"), 10e3);
  auto r = c.readUntil([](const Msg& m) { return m.type == kTransactionReply; }, nullptr, RawClient::ms(200));
  EXPECT_FALSE(r);  // begin is not answered
  c.send(kEnd, 3, Payload().put<std::uint64_t>(60));
  r = c.readUntil([](const Msg& m) { return m.ref == 3; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, kTransactionReply);
  const auto log = server.writeLog().entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].transaction);
  EXPECT_EQ(log[0].applyTick, log[1].applyTick);
  EXPECT_EQ(server.doubleValue("/dev1234/oscs/1/freq"), 6.0);
}

TEST(SimRequests, AsyncGetAndGetNodes) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  c.hello();
  c.send(kAsyncGet, 0, Payload().text("/vq/clockbase").put<std::uint32_t>(7));
  auto reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->valueType(), 50);
  const std::size_t o = reply->valuesOffset();
  EXPECT_EQ(reply->at<std::uint16_t>(o + 16), 6);
  EXPECT_EQ(reply->at<std::uint16_t>(o + 18), 0);
  EXPECT_EQ(reply->at<std::uint32_t>(o + 20), 7u);
  auto value = c.read();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->ref, 0);
  EXPECT_EQ(value->valueType(), 1);
  c.send(kAsyncGet, 0, Payload().text("/vq/nothing").put<std::uint32_t>(8));
  reply = c.read();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->at<std::uint16_t>(reply->valuesOffset() + 18), 0);

  c.send(kGetNodes, 5, Payload().text("/dev1234/oscs,/dev1234/none").put<std::uint32_t>(0));
  std::vector<Msg> msgs;
  ASSERT_TRUE(c.readUntil([](const Msg& m) { return m.type == 39; }, &msgs));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].type, 38);
  EXPECT_EQ(msgs[0].at<std::uint32_t>(0), msgs.size() - 1);
  int values = 0, errors = 0;
  for (const auto& m : msgs) values += m.type == kNodeValue, errors += m.type == kError;
  EXPECT_EQ(values, 2);
  EXPECT_EQ(errors, 1);
}

TEST(SimRequests, DeviceConnectAndDisconnect) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  c.hello();
  EXPECT_EQ(request(c, kDisconnectDevice, 1, path("DEV1234")).type, 25);
  EXPECT_EQ(request(c, kGet, 2, path("/dev1234/oscs/0/freq")).at<std::uint32_t>(0), 0u);
  EXPECT_EQ(request(c, kConnectDevice, 3, Payload().text("DEV1234").text("1GbE").text("")).type, 23);
  EXPECT_EQ(request(c, kGet, 4, path("/dev1234/oscs/0/freq")).at<std::uint32_t>(0), 1u);
  c.read();
  auto e = request(c, kConnectDevice, 5, Payload().text("DEV9").text("").text(""));
  EXPECT_EQ(e.type, kError);
  EXPECT_EQ(e.at<std::uint16_t>(0), 0x801B);
}

TEST(SimFaults, ReplyFaults) {
  SimServer server;
  server.start();
  const Payload get = path("/vq/clockbase");
  {
    RawClient c(server.port());
    c.hello();
    server.faults().delayReply(kGet, std::chrono::milliseconds(100));
    c.send(kGet, 1, get);
    c.send(kSync, 2);
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, kSyncReply);  // the delayed reply comes later
    auto late = c.read();
    ASSERT_TRUE(late);
    EXPECT_TRUE(isReply(*late, kGetReply, 1));
  }
  {
    RawClient c(server.port());
    c.hello();
    server.faults().withholdReply(kGet);
    c.send(kGet, 1, get);
    EXPECT_EQ(request(c, kSync, 2, {}).type, kSyncReply);
    server.faults().errorInsteadOfReply(kGet, 0x800F, "boom");
    auto e = request(c, kGet, 3, get);
    EXPECT_EQ(e.type, kError);
    EXPECT_EQ(e.at<std::uint16_t>(0), 0x800F);
    EXPECT_EQ(e.at<std::uint32_t>(2), 4u);
    EXPECT_EQ(std::string(e.payload.data() + 6, 4), "boom");
    server.faults().wrongReference(kGet);
    c.send(kGet, 4, get);
    auto w = c.read();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->type, kGetReply);
    EXPECT_EQ(w->ref, 5);
    c.read();
    server.faults().malformedHeader(kGet);
    c.send(kGet, 6, get);
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->totalLength, 8u);
  }
  {
    RawClient c(server.port());
    c.hello();
    server.faults().closeMidFrame(kGet);
    c.send(kGet, 1, get);
    EXPECT_FALSE(c.read());
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(SimServerLife, UnpacedStreamFillsLargeContiguousMessages) {
  SimConfig cfg;
  cfg.unpaced = true;
  cfg.unpacedSamplesPerMessage = 4096;
  SimServer server(cfg);
  server.start();
  RawClient c(server.port());
  c.hello();
  request(c, kSubscribe, 1, path(kDemod0));
  std::vector<std::uint64_t> all;
  for (int i = 0; i < 5; ++i) {
    auto m = c.readUntil([](const Msg& m) { return m.type == kNodeValue && m.valueType() == 3; });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->count(), 4096u);
    auto ts = demodTimestamps(*m);
    all.insert(all.end(), ts.begin(), ts.end());
  }
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i] - all[i - 1], all[1] - all[0]);
}

TEST(SimServerLife, UnpacedDoubleStreamSendsMessagesOfTheConfiguredSize) {
  SimConfig cfg;
  cfg.unpaced = true;
  cfg.unpacedDoubleStreams = true;
  cfg.unpacedSamplesPerMessage = 256;
  SimServer server(cfg);
  server.start();
  RawClient c(server.port());
  c.hello();
  const std::string temperature = "/dev1234/stats/physical/temperatures/0";
  request(c, kSubscribe, 1, path(temperature));
  std::vector<std::uint64_t> all;
  for (int i = 0; i < 4; ++i) {
    auto m = c.readUntil([](const Msg& m) { return m.type == kNodeValue && m.ref == 0; });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->valueType(), 32);  // timestamped doubles: u64 timestamp, f64 value
    EXPECT_EQ(m->path(), temperature);
    ASSERT_EQ(m->count(), 256u);
    for (std::uint32_t k = 0; k < m->count(); ++k) all.push_back(m->at<std::uint64_t>(m->valuesOffset() + k * 16));
  }
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i] - all[i - 1], all[1] - all[0]);
}

TEST(SimServerLife, UnpacedStreamsTakeTurns) {
  SimConfig cfg;
  cfg.unpaced = true;
  cfg.unpacedSamplesPerMessage = 16;
  SimServer server(cfg);
  server.start();
  RawClient c(server.port());
  c.hello();
  // One request subscribes the eight demodulator streams at once, so that
  // every message read was made after all of them were subscribed.
  request(c, kSubscribe, 1, path("/dev1234/demods/*/sample"));
  std::map<std::string, int> messages;
  for (int i = 0; i < 80; ++i) {
    auto m = c.readUntil([](const Msg& m) { return m.type == kNodeValue && m.ref == 0 && m.valueType() == 3; });
    ASSERT_TRUE(m);
    ++messages[m->path()];
  }
  EXPECT_EQ(messages.size(), 8u);
  for (const auto& [streamPath, count] : messages) EXPECT_GE(count, 8) << streamPath;
}

TEST(SimServerLife, StopClosesSessionsAndRestartIsClean) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  c.hello();
  request(c, kSubscribe, 1, path(kDemod0));
  server.stop();
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_FALSE(server.running());
  server.stop();  // idempotent
}

// A server whose reads are stalled takes nothing more from a client's
// socket: the client's writes stop once the socket buffers are full, the
// session stays open meanwhile, and once reads go on every request sent is
// applied, in order.
TEST(SimServerLife, StalledReadsStopTheClientsWritesUntilResumed) {
  SimServer server;
  server.start();
  RawClient c(server.port());
  c.hello();
  server.stallReads();

  const Payload set = Payload().text("/dev1234/demods/1/timeconstant").put<double>(0.5);
  std::vector<char> frame(12);
  const std::uint16_t type = kSetDouble;
  const std::uint16_t ref = 1;
  const auto total = static_cast<std::uint32_t>(12 + set.bytes.size());
  std::memcpy(frame.data(), &type, 2);
  std::memcpy(frame.data() + 4, &total, 4);
  std::memcpy(frame.data() + 8, &ref, 2);
  frame.insert(frame.end(), set.bytes.begin(), set.bytes.end());

  const int flags = ::fcntl(c.fd(), F_GETFL);
  ASSERT_EQ(::fcntl(c.fd(), F_SETFL, flags | O_NONBLOCK), 0);
  std::size_t sent = 0;    // frames sent whole
  std::size_t offset = 0;  // bytes of the next frame sent
  bool full = false;
  // Far more than loopback socket buffers hold.
  while (!full && sent < 2'000'000) {
    const auto w = ::send(c.fd(), frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
    if (w < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      full = true;
    } else {
      offset += static_cast<std::size_t>(w);
      if (offset == frame.size()) {
        ++sent;
        offset = 0;
      }
    }
  }
  ASSERT_TRUE(full) << "the server went on reading";
  EXPECT_EQ(server.sessionCount(), 1u);
  ASSERT_EQ(::fcntl(c.fd(), F_SETFL, flags), 0);

  server.resumeReads();
  if (offset > 0) {
    c.sendRaw(std::string(frame.data() + offset, frame.size() - offset));
    ++sent;
  }
  c.send(kSync, 2);
  std::vector<Msg> before;
  ASSERT_TRUE(c.readUntil([](const Msg& m) { return m.type == kSyncReply; }, &before, std::chrono::seconds(30)));
  EXPECT_EQ(server.writeLog().size(), sent);
}

TEST(SimConfigParse, DeviceSpecs) {
  const auto d = DeviceSetup::parse("DEV1234:VRXDT:MF,PID");
  EXPECT_EQ(d.serial, "dev1234");
  EXPECT_EQ(d.type, "VRXDT");
  EXPECT_EQ(d.options, (std::vector<std::string>{"MF", "PID"}));
  EXPECT_TRUE(DeviceSetup::parse("dev1:T").options.empty());
  for (const char* bad : {"", "dev1", "dev1:", ":T", "foo:T", "devx:T"})
    EXPECT_THROW(DeviceSetup::parse(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace vantrel::sim
