// What docs/modules/scopeModule.md says of the scope module, checked through
// the exports against the simulated data server, which sends scope shots as
// a device's scope does: the records of each mode (the shot as received in
// pass-through, scaled floats when averaging, spectra in the FFT mode), their
// timing and header, records, progress, the history and lastreplace, and
// that the module never finishes by itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "docs/ModulePage.hpp"
#include "sim/ScopeGenerator.hpp"
#include "support/ScopeShots.hpp"

namespace vantrel::docs {
namespace {

using testing::ModuleResults;

constexpr char kWave[] = "/dev1234/scopes/0/wave";

// The header fields of a scope record (value type 36) a test reads.
struct ScopeRecord {
  std::uint64_t timestamp = 0;
  double dt = 0;
  std::uint8_t channelEnable[4] = {};
  std::uint8_t channelMath[4] = {};
  float channelScaling[4] = {};
  std::uint64_t totalSamples = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleFormat = 0;
  std::uint32_t sampleCount = 0;
  double channelOffset[4] = {};
  const std::uint8_t* samples = nullptr;
};

ScopeRecord recordOf(const VQModuleEvent* chunk) {
  const auto* bytes = static_cast<const std::uint8_t*>(chunk->value);
  ScopeRecord r;
  std::memcpy(&r.timestamp, bytes, 8);
  std::memcpy(&r.dt, bytes + 16, 8);
  std::memcpy(r.channelEnable, bytes + 24, 4);
  std::memcpy(r.channelMath, bytes + 40, 4);
  std::memcpy(r.channelScaling, bytes + 44, 16);
  std::memcpy(&r.totalSamples, bytes + 72, 8);
  r.flags = bytes[82];
  r.sampleFormat = bytes[83];
  std::memcpy(&r.sampleCount, bytes + 84, 4);
  std::memcpy(r.channelOffset, bytes + 88, 32);
  r.samples = bytes + 376;
  return r;
}

class ScopePage : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    startServer();
    ASSERT_EQ(vqAPIConnectEx(handle_, "127.0.0.1", server_->port(), VQ_API_LEVEL_6, nullptr), 0u) << lastError();
    create("scopeModule");
  }
  // The module anew on a connection of API level 1 (vqAPIConnect).
  void reconnectAtLevelOne() {
    ASSERT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u) << lastError();
    create("scopeModule");
  }

  // The shot with sequence number n of two channels of 2000 16-bit samples.
  static sim::ScopeShotParams shot(std::uint32_t n) {
    sim::ScopeShotParams params = test::twoChannelShot();
    params.sequence = n;
    params.seed = n;
    return params;
  }
  // Sends the shot and waits until `records` reads `expected`, counted from
  // the module's last restart (see expectRestarted).
  void send(const sim::ScopeShotParams& params, std::int64_t expected) {
    ASSERT_TRUE(server_->pushScopeShot(kWave, sim::generateScopeShot(params)));
    ASSERT_TRUE(testing::eventually([&] { return getInt("records") >= expected; }))
        << "records " << getInt("records") << " of " << expected;
  }
  // Waits until `records` reads 0: the module took the restart (an execute,
  // or a parameter whose change restarts it) and counts anew. Until then
  // `records` may still read the count of before, and a shot sent before the
  // restart is taken may count in either, so the next shot goes out only
  // after this.
  void expectRestarted() {
    ASSERT_TRUE(testing::eventually([&] { return getInt("records") == 0; }))
        << "records " << getInt("records") << " after a restart";
  }
  void start(const char* mode) {
    setText("mode", mode);
    subscribe(kWave);
    execute();
  }
};

// The value of sample k of channel c as a record of 16-bit samples holds it.
std::int16_t rawSample(const ScopeRecord& r, std::uint32_t c, std::uint32_t k) {
  std::int16_t value = 0;
  std::memcpy(&value, r.samples + 2 * (static_cast<std::size_t>(c) * r.sampleCount + k), 2);
  return value;
}
// The same of a record of floats made by the module (its flags bit 3 set:
// totalSamples per channel).
float floatSample(const ScopeRecord& r, std::uint32_t c, std::uint32_t k) {
  float value = 0;
  std::memcpy(&value, r.samples + 4 * (static_cast<std::size_t>(c) * r.totalSamples + k), 4);
  return value;
}

// Pass-through keeps each shot as it came: its sample type (16-bit here)
// and channel scaling, channel after channel; timeStamp is one sample
// interval after the last sample, so sample k lies at timeStamp -
// (sampleCount - k) x dt.
TEST_F(ScopePage, PassThroughRecordsKeepTheShotAsItCame) {
  start("passthrough");
  const sim::ScopeShotParams params = shot(1);
  const sim::ScopeShot sent = sim::generateScopeShot(params);
  send(params, 1);
  ModuleResults read(handle_, module_);
  const auto chunks = read.chunksOf(kWave);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(read.find(kWave)->valueType, 36u);
  EXPECT_EQ(chunks[0]->valueType, 36u);
  // The parameters come too, all entries in the order of their paths.
  EXPECT_NE(read.find("/mode"), nullptr);
  expectInPathOrder(read);
  const ScopeRecord r = recordOf(chunks[0]);
  EXPECT_EQ(r.sampleFormat & 3u, 0u) << "not the 16-bit samples sent";
  ASSERT_EQ(r.sampleCount, 2000u);
  EXPECT_EQ(r.channelEnable[0], 1u);
  EXPECT_EQ(r.channelEnable[1], 1u);
  EXPECT_EQ(r.channelMath[0], 0u);
  EXPECT_FLOAT_EQ(r.channelScaling[0], 1.0f / 32768);
  const double dt = 8.0 / 60e6;
  EXPECT_NEAR(r.dt, dt, 1e-15);
  const std::uint64_t dtTicks = 8;
  for (std::uint32_t k : {0u, 1u, 1999u}) {
    EXPECT_EQ(r.timestamp - (r.sampleCount - k) * dtTicks, test::sampleTime(params, k)) << k;
  }
  EXPECT_EQ(rawSample(r, 0, 1), static_cast<std::int16_t>(sent.decoded(2)));
  EXPECT_EQ(rawSample(r, 1, 1), static_cast<std::int16_t>(sent.decoded(3)));
  EXPECT_EQ(chunks[0]->header->flags & 1u, 1u);
  EXPECT_DOUBLE_EQ(progress(), 1.0);
  EXPECT_FALSE(finished()) << "the module finished by itself";
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  EXPECT_TRUE(finished());
}

// On a connection of API level 1 the module gets the old one-channel shots:
// channel 0 only, 16-bit.
TEST_F(ScopePage, AConnectionOfLevelOneGivesChannelZeroOnly) {
  ASSERT_EQ(vqAPIModClear(handle_, module_), 0u) << lastError();
  module_ = 0;
  reconnectAtLevelOne();
  start("passthrough");
  send(shot(1), 1);
  ModuleResults read(handle_, module_);
  const auto chunks = read.chunksOf(kWave);
  ASSERT_EQ(chunks.size(), 1u);
  const ScopeRecord r = recordOf(chunks[0]);
  EXPECT_EQ(r.channelEnable[0], 1u);
  EXPECT_EQ(r.channelEnable[1], 0u);
  EXPECT_EQ(r.sampleFormat & 3u, 0u);
}

// The averaging mode hands out float samples scaled to the input's unit
// (channelScaling 1, channelOffset 0): channelMath 0 with weight 1 (no
// averaging), 1 when averaging. The FFT mode hands out spectra
// (channelMath 2, or 3 averaged) with the dt of the shots.
TEST_F(ScopePage, AveragingAndFftRecordsHoldScaledFloats) {
  struct Case {
    const char* mode;
    std::int64_t weight;
    std::uint8_t math;
    std::uint32_t samples;  // per channel
  };
  const Case cases[] = {
      {"exp_moving_average", 1, 0, 2000}, {"exp_moving_average", 4, 1, 2000}, {"fft", 1, 2, 512}, {"fft", 4, 3, 512}};
  std::uint32_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.weight));
    setText("mode", c.mode);
    setInt("averager/weight", c.weight);
    if (sequence == 0) {
      subscribe(kWave);
    }
    execute();
    expectRestarted();
    const sim::ScopeShotParams params = shot(++sequence);
    const sim::ScopeShot sent = sim::generateScopeShot(params);
    send(params, 1);
    ModuleResults read(handle_, module_);
    const auto chunks = read.chunksOf(kWave);
    ASSERT_FALSE(chunks.empty());
    const ScopeRecord r = recordOf(chunks.back());
    EXPECT_EQ(r.sampleFormat & 3u, 2u);
    EXPECT_EQ(r.flags & 8u, 8u);
    EXPECT_EQ(r.totalSamples, c.samples);
    EXPECT_EQ(r.sampleCount, 0u);
    EXPECT_EQ(chunks.back()->header->gridcols, c.samples);
    EXPECT_EQ(chunks.back()->header->gridrows, 1u);
    EXPECT_NEAR(r.dt, 8.0 / 60e6, 1e-15);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(r.channelMath[ch], c.math) << ch;
      EXPECT_FLOAT_EQ(r.channelScaling[ch], 1.0f) << ch;
      EXPECT_EQ(r.channelOffset[ch], 0.0) << ch;
    }
    if (c.math == 0) {
      EXPECT_FLOAT_EQ(floatSample(r, 1, 1), static_cast<float>(sent.decoded(3)) / 32768.0f);
    }
    EXPECT_EQ(chunks.back()->header->flags & 1u, 1u);
  }
}

// historylength records are kept; with lastreplace 1 a read leaves the
// newest complete record in the module, so the next read gives it again,
// and in the averaging mode each new record replaces the last one. records
// counts the records since the last restart: a read leaves it, a restart
// sets it back to 0.
TEST_F(ScopePage, TheHistoryAndLastReplace) {
  setInt("historylength", 3);
  start("passthrough");
  for (std::uint32_t n = 1; n <= 5; ++n) send(shot(n), n);
  {
    ModuleResults read(handle_, module_);
    EXPECT_EQ(read.chunksOf(kWave).size(), 3u);
    ModuleResults again(handle_, module_);
    EXPECT_TRUE(again.chunksOf(kWave).empty()) << "a read left records";
  }
  EXPECT_EQ(getInt("records"), 5) << "a read reset records";
  setInt("lastreplace", 1);
  expectRestarted();
  send(shot(6), 1);
  {
    ModuleResults read(handle_, module_);
    EXPECT_EQ(read.chunksOf(kWave).size(), 1u);
    ModuleResults again(handle_, module_);
    EXPECT_EQ(again.chunksOf(kWave).size(), 1u) << "the newest record did not stay";
  }
  setInt("clearhistory", 1);
  EXPECT_EQ(getInt("clearhistory"), 0);
  setText("mode", "exp_moving_average");
  execute();
  expectRestarted();
  for (std::uint32_t n = 7; n <= 9; ++n) send(shot(n), n - 6);
  ModuleResults read(handle_, module_);
  EXPECT_EQ(read.chunksOf(kWave).size(), 1u) << "records were added, not replaced";
}

// Each execute starts a run of its own: a shot the device sent while the
// module was finished is no record of the next run, whose read holds the
// shots sent after its execute only.
TEST_F(ScopePage, AShotSentWhileTheModuleIsFinishedIsNoRecordOfTheNextRun) {
  start("passthrough");
  send(shot(1), 1);
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  {
    ModuleResults first(handle_, module_);
    ASSERT_EQ(first.chunksOf(kWave).size(), 1u);
  }
  ASSERT_TRUE(server_->pushScopeShot(kWave, sim::generateScopeShot(shot(2))));
  execute();
  expectRestarted();
  const sim::ScopeShotParams after = shot(3);
  const sim::ScopeShot sent = sim::generateScopeShot(after);
  send(after, 1);
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  ModuleResults second(handle_, module_);
  const auto chunks = second.chunksOf(kWave);
  ASSERT_EQ(chunks.size(), 1u) << "the shot of the pause came too";
  EXPECT_EQ(rawSample(recordOf(chunks[0]), 0, 1), static_cast<std::int16_t>(sent.decoded(2)))
      << "the record is not the shot sent after the execute";
}

// records counts the records completed since the module last started: an
// execute, clearhistory 1 and, while it runs, a change of mode, lastreplace,
// externalscaling, the averager's weight and resampling mode or an fft
// option start it anew and set records back to 0 (historylength, or a
// write of the value a parameter has, does not); so does a finish, which
// sets progress to 0 as well.
TEST_F(ScopePage, ARestartSetsRecordsBackToZero) {
  struct Change {
    const char* path;
    double value;
    bool restarts;
  };
  const Change changes[] = {{"historylength", 50, false},
                            {"externalscaling", 2.0, true},
                            {"lastreplace", 1, true},
                            {"averager/weight", 4, true},
                            {"averager/resamplingmode", 1, true},
                            {"fft/window", 1, true},
                            {"fft/power", 1, true},
                            {"fft/spectraldensity", 1, true},
                            {"mode", 1, true},
                            {"mode", 1, false},
                            {"clearhistory", 1, true}};
  start("passthrough");
  std::uint32_t sequence = 0;
  send(shot(++sequence), 1);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.path);
    const std::int64_t before = getInt("records");
    if (std::strcmp(c.path, "externalscaling") == 0) {
      setDouble(c.path, c.value);
    } else {
      setInt(c.path, static_cast<std::int64_t>(c.value));
    }
    if (c.restarts) expectRestarted();
    // The next shot counts on from where records stood, or from 0.
    const std::int64_t expected = c.restarts ? 1 : before + 1;
    send(shot(++sequence), expected);
    EXPECT_EQ(getInt("records"), expected);
  }
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
  expectRestarted();
  EXPECT_EQ(progress(), 0.0);
}

// vqAPIModProgress is the share of the first shot received.
TEST_F(ScopePage, ProgressIsTheShareOfTheShotReceived) {
  start("passthrough");
  const sim::ScopeShot sent = sim::generateScopeShot(shot(1));
  ASSERT_EQ(sent.packets.size(), 4u);
  ASSERT_TRUE(server_->pushScopePacket(kWave, sent.packets[0], sent.packetFrames[0]));
  EXPECT_TRUE(testing::eventually([&] { return progress() == 0.25; })) << progress();
  EXPECT_EQ(getInt("records"), 0);
  for (std::size_t i = 1; i < sent.packets.size(); ++i) {
    ASSERT_TRUE(server_->pushScopePacket(kWave, sent.packets[i], sent.packetFrames[i]));
  }
  EXPECT_TRUE(testing::eventually([&] { return getInt("records") == 1; }));
  EXPECT_DOUBLE_EQ(progress(), 1.0);
}

}  // namespace
}  // namespace vantrel::docs
