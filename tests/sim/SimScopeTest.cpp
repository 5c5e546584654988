#include <gtest/gtest.h>

#include <cstring>

#include "sim/RawClient.hpp"
#include "sim/ScopeGenerator.hpp"
#include "sim/SimServer.hpp"

namespace vantrel::sim {
namespace {

using test::Msg;
using test::Payload;
using test::RawClient;

using namespace test::message_type;
const std::string kScope = "/dev1234/scopes/0/wave";

template <class T>
T field(const std::vector<char>& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

std::vector<char> valuesOf(const Msg& m) {
  return std::vector<char>(m.payload.begin() + static_cast<std::ptrdiff_t>(m.valuesOffset()), m.payload.end());
}

TEST(SimScopeGenerator, HeadersFollowTheShot) {
  ScopeShotParams params;
  params.encoding = 7;
  params.described = true;
  params.baseRate = 2.4e9;
  params.frameSize = 1276;  // 76-byte header, 1200 data bytes of 24-bit samples
  params.channelMask = 3;
  params.frames = 3;
  params.sequence = 0x123456;
  params.rate = 2;
  params.preTrigger = 100;
  params.totalSegments = 4;
  params.controlExtension = 0x1234;
  params.lostFrames = {1};
  const ScopeShot shot = generateScopeShot(params);
  ASSERT_EQ(shot.packets.size(), 2u);
  EXPECT_EQ(shot.samplesPerFrame, 400u);
  EXPECT_EQ(shot.samples.size(), 1200u);
  const auto& p = shot.packets[1];
  ASSERT_EQ(p.size(), 12u + 1276u);
  EXPECT_EQ(field<std::uint16_t>(p, 0), 7);
  EXPECT_EQ(field<double>(p, 2), 2.4e9);
  EXPECT_EQ(field<std::uint16_t>(p, 10), 1276);
  const std::size_t f = 12;
  EXPECT_EQ(field<std::uint32_t>(p, f), 0x123456u | (2u << 24));
  EXPECT_EQ(field<std::uint32_t>(p, f + 4) & 0xFFFFFFu, 3u);  // total frames
  EXPECT_EQ(field<std::uint32_t>(p, f + 8) & 0xFFFFFFu, 2u);  // frame 1 lost: frame 2 follows frame 0
  EXPECT_EQ(field<std::uint32_t>(p, f + 4) >> 24 & 3u, 3u);   // both channels enabled
  EXPECT_EQ(field<std::uint32_t>(p, f + 36), 300u);           // 1200 bytes in 32-bit words
  EXPECT_EQ(field<std::int32_t>(p, f + 32), 100);
  // Trigger at sample 100 of 600 per channel: the last sample is 499 intervals later.
  EXPECT_EQ(field<std::uint64_t>(p, f + 44) - params.triggerTS, 499u << 2);
  EXPECT_EQ(field<std::uint16_t>(p, f + 68), 4);
  EXPECT_EQ(field<std::uint16_t>(p, f + 70), 0x1234);
  // First 24-bit sample of frame 2, little-endian in three bytes.
  const std::int32_t v = shot.samples[800];
  EXPECT_EQ(static_cast<std::uint8_t>(p[f + 76]), static_cast<std::uint32_t>(v) & 0xFFu);
  EXPECT_EQ(static_cast<std::uint8_t>(p[f + 78]), (static_cast<std::uint32_t>(v) >> 16) & 0xFFu);
  EXPECT_EQ(shot.decoded(800), static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8));
}

TEST(SimScopeGenerator, PlainFormAndPacking) {
  ScopeShotParams twelve;
  twelve.encoding = 1;
  twelve.frameSize = 244;  // 244 % 64 == 52: the plain form says 12-bit
  twelve.frames = 1;
  const ScopeShot shot = generateScopeShot(twelve);
  const auto& p = shot.packets[0];
  EXPECT_EQ(field<std::uint16_t>(p, 0), 244);
  // Two 12-bit values in three bytes: the extremes -2048 and 2047 first.
  EXPECT_EQ(shot.samples[0], -2048);
  EXPECT_EQ(shot.samples[1], 2047);
  EXPECT_EQ(static_cast<std::uint8_t>(p[2 + 52]), 0x00);
  EXPECT_EQ(static_cast<std::uint8_t>(p[2 + 53]), 0xF8);
  EXPECT_EQ(static_cast<std::uint8_t>(p[2 + 54]), 0x7F);
  EXPECT_EQ(shot.decoded(0), -32768);
  EXPECT_EQ(shot.decoded(1), 2047 << 4);

  ScopeShotParams wrong;
  wrong.encoding = 3;  // 24-bit cannot travel in the plain form
  wrong.frameSize = 1252;
  EXPECT_THROW(generateScopeShot(wrong), std::invalid_argument);
  ScopeShotParams ragged;
  ragged.encoding = 1;
  ragged.described = true;
  ragged.frameSize = 116;  // 64 data bytes: not whole 12-bit groups in words
  EXPECT_THROW(generateScopeShot(ragged), std::invalid_argument);

  ScopeShotParams swapped;
  swapped.frames = 4;
  swapped.swapPackets = true;
  const ScopeShot s = generateScopeShot(swapped);
  ASSERT_EQ(s.packets.size(), 4u);
  const std::uint32_t order[] = {1, 0, 3, 2};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(field<std::uint32_t>(s.packets[i], 2 + 8) & 0xFFFFFFu, order[i]);
}

TEST(SimScope, SubscribersReceiveThePacketsInOrder) {
  SimServer server;
  server.start();
  RawClient a(server.port()), b(server.port());
  a.hello();
  b.hello();
  a.send(kSubscribe, 1, Payload().text(kScope));
  ASSERT_TRUE(a.readUntil([](const Msg& m) { return m.ref == 1; }));
  ScopeShotParams params;
  params.frames = 5;
  params.framesPerPacket = 2;
  const ScopeShot shot = generateScopeShot(params);
  EXPECT_TRUE(server.pushScopeShot("/DEV1234/SCOPES/0/WAVE", shot));
  EXPECT_FALSE(server.pushScopeShot("/dev1234/demods/0/sample", shot));
  for (std::size_t p = 0; p < shot.packets.size(); ++p) {
    auto m = a.readUntil([](const Msg& m) { return m.type == kNodeValue && m.ref == 0; });
    ASSERT_TRUE(m) << p;
    EXPECT_EQ(m->valueType(), 35);
    EXPECT_EQ(m->count(), shot.packetFrames[p]);
    EXPECT_EQ(m->path(), kScope);
    EXPECT_EQ(valuesOf(*m), shot.packets[p]) << p;
  }
  // b did not subscribe.
  std::vector<Msg> seen;
  b.send(kSync, 2);
  ASSERT_TRUE(b.readUntil([](const Msg& m) { return m.type == kSyncReply; }, &seen));
  for (const auto& m : seen) EXPECT_NE(m.ref, 0);
  // A get returns the last packet.
  b.send(kGet, 3, Payload().text(kScope));
  auto value = b.readUntil([](const Msg& m) { return m.ref == 3 && m.type == kNodeValue; });
  ASSERT_TRUE(value);
  EXPECT_EQ(valuesOf(*value), shot.packets.back());
  // A wrong frame count travels as given.
  EXPECT_TRUE(server.pushScopePacket(kScope, shot.packets[0], 9));
  auto faulty = a.readUntil([](const Msg& m) { return m.type == kNodeValue && m.ref == 0; });
  ASSERT_TRUE(faulty);
  EXPECT_EQ(faulty->count(), 9u);
}

}  // namespace
}  // namespace vantrel::sim
