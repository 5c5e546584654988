// Scope shots pushed by the simulated server over loopback TCP and
// assembled as the binmsg poll would: the generator's samples come back.
#include <gtest/gtest.h>

#include "io/protocol/session/binmsg/scope/ScopeTestHarness.hpp"
#include "sim/RawClient.hpp"
#include "sim/SimServer.hpp"

namespace vantrel::test {
namespace {

TEST(ScopeOverSimServer, PushedShotsAssembleIntoRecords) {
  sim::SimServer server;
  server.start();
  sim::test::RawClient client(server.port());
  client.hello();
  const std::string path = "/dev1234/scopes/0/wave";
  client.send(11, 1, sim::test::Payload().text(path));
  ASSERT_TRUE(client.readUntil([](const sim::test::Msg& m) { return m.ref == 1; }));

  sim::ScopeShotParams params;
  params.encoding = 5;  // 12-bit samples behind the 76-byte header
  params.described = true;
  params.baseRate = 1.8e9;
  params.frameSize = 76 + 1200;
  params.channelMask = 3;
  params.frames = 6;
  params.framesPerPacket = 4;
  params.sequence = 3;
  const sim::ScopeShot first = generateScopeShot(params);
  params.sequence = 4;
  params.lostFrames = {5};
  params.seed = 2;
  const sim::ScopeShot second = generateScopeShot(params);
  ASSERT_TRUE(server.pushScopeShot(path, first));
  ASSERT_TRUE(server.pushScopeShot(path, second));

  ScopeHarness h(6);
  const std::size_t packets = first.packets.size() + second.packets.size();
  for (std::size_t i = 0; i < packets; ++i) {
    auto m = client.readUntil([](const sim::test::Msg& m) { return m.type == 15 && m.ref == 0; });
    ASSERT_TRUE(m) << i;
    auto frame = std::make_shared<std::vector<char>>(12, 0);
    frame->insert(frame->end(), m->payload.begin(), m->payload.end());
    h.add(frame);
  }
  auto records = h.drain();
  // The second shot's last frame is lost: its frames wait for a continuation
  // and are delivered once it is overdue.
  ASSERT_EQ(records.size(), 1u);
  h.advance(std::chrono::seconds(11));
  const auto late = h.drain();
  ASSERT_EQ(late.size(), 1u);
  records.push_back(late[0]);
  EXPECT_EQ(records[0].at<std::uint32_t>(60), 3u);
  ASSERT_EQ(records[0].sampleCount(), 2400u);
  EXPECT_EQ(records[0].at<std::uint8_t>(82), 0);
  for (std::size_t i = 0; i < first.samples.size(); ++i) ASSERT_EQ(records[0].sample(i), first.decoded(i)) << i;
  EXPECT_EQ(records[1].at<std::uint32_t>(60), 4u);
  ASSERT_EQ(records[1].sampleCount(), 2000u);
  EXPECT_EQ(records[1].at<std::uint8_t>(80), 1);
  EXPECT_EQ(records[1].at<std::uint8_t>(81), 0);
  for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(records[1].sample(i), second.decoded(i)) << i;
}

}  // namespace
}  // namespace vantrel::test
