// One module used as a page of the module reference tells a new user to use
// it: created through the exports on a handle connected to a simulated data
// server, its parameters set and read by their paths, and waits for what its
// thread does, each bounded. The server has the device model (demodulators
// that measure a test device, scripted signals), and its device time can be
// made to move only when the test moves it, so that a scripted edge is seen
// when the test lets the device get there, however loaded the machine is.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/c/ModuleReads.hpp"
#include "api/c/SimFixture.hpp"
#include "sim/DeviceModel.hpp"
#include "support/Eventually.hpp"

namespace vantrel::docs {

class ModulePage : public testing::SimHandle {
 protected:
  void TearDown() override {
    reads_.clear();  // the records go back before the module does
    if (module_ != 0) {
      EXPECT_EQ(vqAPIModClear(handle_, module_), 0u) << lastError();
    }
    SimHandle::TearDown();
  }

  // A server of one device (dev1234) with the device model; with
  // manualClock its device time moves only by advance().
  void connectToModelServer(bool manualClock) {
    sim::SimConfig config;
    config.deviceModel.enabled = true;
    config.manualClock = manualClock;
    connectToNewServer(std::move(config));
  }

  void create(const char* name) { ASSERT_EQ(vqAPIModCreate(handle_, &module_, name), 0u) << name << lastError(); }

  void setDouble(const std::string& path, double value) {
    ASSERT_EQ(vqAPIModSetDoubleData(handle_, module_, path.c_str(), value), 0u) << path << " " << lastError();
  }
  void setInt(const std::string& path, std::int64_t value) {
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, module_, path.c_str(), value), 0u) << path << " " << lastError();
  }
  void setText(const std::string& path, const std::string& value) {
    ASSERT_EQ(vqAPIModSetString(handle_, module_, path.c_str(), value.c_str()), 0u) << path << " " << lastError();
  }
  void subscribe(const std::string& path) {
    ASSERT_EQ(vqAPIModSubscribe(handle_, module_, path.c_str()), 0u) << path << " " << lastError();
  }
  void execute() { ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError(); }

  // The parameter's value; NaN (or the lowest integer) with a failure when
  // the module does not answer.
  double getDouble(const std::string& path) {
    double value = std::nan("");
    EXPECT_EQ(vqAPIModGetDouble(handle_, module_, path.c_str(), &value), 0u) << path << " " << lastError();
    return value;
  }
  std::int64_t getInt(const std::string& path) {
    std::int64_t value = INT64_MIN;
    EXPECT_EQ(vqAPIModGetInteger(handle_, module_, path.c_str(), &value), 0u) << path << " " << lastError();
    return value;
  }
  std::string getText(const std::string& path) {
    char text[4096] = "";
    std::int32_t length = 0;
    EXPECT_EQ(vqAPIModGetString(handle_, module_, path.c_str(), text, &length, sizeof text), 0u)
        << path << " " << lastError();
    return text;
  }

  bool finished() {
    std::int64_t value = -1;
    EXPECT_EQ(vqAPIModFinished(handle_, module_, &value), 0u) << lastError();
    return value == 1;
  }
  double progress() {
    double value = std::nan("");
    EXPECT_EQ(vqAPIModProgress(handle_, module_, &value), 0u) << lastError();
    return value;
  }

  // Device ticks of a span of device time, and device time now.
  std::uint64_t ticks(double seconds) const {
    return static_cast<std::uint64_t>(std::llround(seconds * server_->config().clockbase));
  }
  std::uint64_t now() const { return server_->deviceTick(); }

  // Moves device time on by `step` seconds at every check until the
  // condition holds; false when it did not hold within the bound.
  template <class Condition>
  bool advanceUntil(Condition&& condition, double step = 0.002) {
    return testing::eventually([&] {
      if (condition()) return true;
      server_->advanceClock(step);
      return false;
    });
  }
  // The same, with a write of the integer parameter's own value after every
  // step: the module thread applies it between two of its polls, and the get
  // after it returns once it has, so the module keeps pace with device time
  // (a step or two behind when the condition holds) without a read.
  template <class Condition>
  bool pacedUntil(Condition&& condition, double step, const std::string& parameter) {
    const std::int64_t value = getInt(parameter);
    return testing::eventually([&] {
      if (condition()) return true;
      server_->advanceClock(step);
      setInt(parameter, value);
      return getInt(parameter) != value;  // the module failed: ends the wait
    });
  }
  // Moves device time on until it has reached the tick.
  void advanceTo(std::uint64_t tick, double step = 0.002) {
    while (server_->deviceTick() < tick) server_->advanceClock(step);
  }

  // Reads until a read hands over chunks of the path whose newest chunk was
  // changed at or after `changedFrom` (device time standing); those chunks,
  // of the read `read` points to then. The reads stay until the test ends.
  std::vector<VQModuleEvent*> readChunks(const std::string& path, testing::ModuleResults*& read,
                                         std::uint64_t changedFrom = 0) {
    std::vector<VQModuleEvent*> chunks;
    const bool arrived = testing::eventually([&] {
      reads_.push_back(std::make_unique<testing::ModuleResults>(handle_, module_));
      chunks = reads_.back()->chunksOf(path);
      return !chunks.empty() && chunks.back()->header->changedtimestamp >= changedFrom;
    });
    EXPECT_TRUE(arrived) << "no chunk of " << path;
    read = reads_.back().get();
    return chunks;
  }
  // The same once the device has run to 0.1 s after the tick.
  std::vector<VQModuleEvent*> chunksAfter(std::uint64_t tick, const std::string& path, testing::ModuleResults*& read,
                                          std::uint64_t changedFrom = 0) {
    advanceTo(tick + ticks(0.1));
    return readChunks(path, read, changedFrom);
  }

  // The same once the device has run to 0.1 s after the tick and the module
  // has finished.
  std::vector<VQModuleEvent*> finishedChunks(std::uint64_t tick, const std::string& path,
                                             testing::ModuleResults*& read) {
    advanceTo(tick + ticks(0.1));
    EXPECT_TRUE(testing::eventually([&] { return finished(); })) << "the module did not finish";
    return readChunks(path, read);
  }

  // With device time standing while a trigger waits for its frame:
  // `triggered` comes to read 1 and still reads 1 after a read, which hands
  // over no chunk of `path`.
  void expectTriggeredThroughARead(const std::string& path) {
    ASSERT_TRUE(testing::eventually([&] { return getInt("triggered") == 1; }));
    {
      testing::ModuleResults read(handle_, module_);
      ASSERT_EQ(read.result(), 0u) << lastError();
      EXPECT_TRUE(read.chunksOf(path).empty());
    }
    EXPECT_EQ(getInt("triggered"), 1) << "the read reset it";
  }

  // A frame (with kDelay) whose trigger watched the first edge through a
  // low-pass filter: the filtered step crossed the level 10 ms to 100 ms
  // after the step itself.
  void expectFilteredTrigger(const VQModuleEvent& frame) {
    const std::uint64_t trigger = frame.header->createdtimestamp + ticks(-kDelay);
    EXPECT_GT(trigger, edge(0) + ticks(0.01)) << "the trigger signal was not filtered";
    EXPECT_LT(trigger, edge(0) + ticks(0.1));
  }

  // The entries of a read come in the order of their paths.
  static void expectInPathOrder(const testing::ModuleResults& read) {
    std::string previous;
    for (const auto& entry : read.entries()) {
      EXPECT_LT(previous, entry.path);
      previous = entry.path;
    }
  }

  // Rising edges of x of demodulator 0 that an edge trigger on
  // sample.x at level kEdgeLevel sees: `count` pulses of 10 V, kPulseWidth
  // long, kEdgeSpacing apart, the first kFirstEdge seconds of device time
  // from now (x of the test device stays below 1 V).
  static constexpr double kEdgeLevel = 5.0;
  static constexpr double kPulseWidth = 0.05;
  static constexpr double kFirstEdge = 0.5;
  static constexpr double kEdgeSpacing = 0.3;
  // The frames the trigger tests cut: from 5 ms before their trigger, 20 ms long.
  static constexpr double kDelay = -0.005;
  static constexpr double kDuration = 0.02;
  void scriptEdges(std::uint64_t count) {
    firstEdge_ = now() + ticks(kFirstEdge);
    ASSERT_TRUE(server_->scriptSignal(
        "/dev1234/demods/0/sample",
        sim::ScriptedSignal::pulses(0.0, 10.0, firstEdge_, ticks(kPulseWidth), ticks(kEdgeSpacing), count)));
  }
  std::uint64_t edge(std::uint64_t k) const { return firstEdge_ + ticks(kEdgeSpacing * static_cast<double>(k)); }
  // The start of a frame `delay` seconds from a trigger.
  std::uint64_t frameStart(std::uint64_t trigger, double delay) const {
    return delay < 0 ? trigger - ticks(-delay) : trigger + ticks(delay);
  }
  // Whether `tick` lies within one demodulator sample spacing of `expected`.
  bool nearTick(std::uint64_t tick, std::uint64_t expected) const {
    const std::uint64_t distance = tick > expected ? tick - expected : expected - tick;
    return distance <= spacing_;
  }
  // Reads the spacing of the samples of demodulator 0.
  void readDemodSpacing() {
    double rate = 0;
    ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/demods/0/rate", &rate), 0u) << lastError();
    spacing_ = ticks(1.0 / rate);
  }

  std::uint64_t module_ = 0;
  std::uint64_t spacing_ = 0;
  std::uint64_t firstEdge_ = 0;
  std::vector<std::unique_ptr<testing::ModuleResults>> reads_;
};

}  // namespace vantrel::docs
