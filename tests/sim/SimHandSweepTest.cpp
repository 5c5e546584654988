// A frequency sweep of the simulated RC low-pass measured by hand through the
// exported C calls: set the frequency, let the device clock run through the
// settling time, read the streamed samples and average those that are settled.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include "sim/SimServer.hpp"
#include "vqAPI.h"

namespace vantrel::sim {
namespace {

// Ticks per second, used to turn seconds into timestamp distances: the 0.02 s window spans
// 1,200,000 ticks.
constexpr double kClockbase = 60e6;
const char* const kFreq = "/dev1234/oscs/0/freq";
const char* const kSample = "/dev1234/demods/0/sample";

// Lets the unique_ptr release the event through the API's own call instead of delete.
struct EventDeleter {
  void operator()(VQEvent* e) const { vqAPIDeallocateEventEx(e); }
};

class HandSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    SimConfig cfg;
    cfg.manualClock = true;
    cfg.deviceModel.enabled = true;
    cfg.deviceModel.testDevice.kind = TestDevice::Kind::RcLowPass;
    cfg.deviceModel.testDevice.cornerHz = 10e3;
    // Keeps a copy of the model given to the server, so the expected curve and the simulation
    // share the same parameters.
    dut_ = cfg.deviceModel.testDevice;
    server_ = std::make_unique<SimServer>(cfg);
    server_->start();
    ASSERT_EQ(vqAPIInit(&handle_), 0u);
    ASSERT_EQ(vqAPIConnect(handle_, "127.0.0.1", server_->port()), 0u);
    event_.reset(vqAPIAllocateEventEx());
    ASSERT_TRUE(event_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here.
    if (handle_ != nullptr) {
      EXPECT_EQ(vqAPIDestroy(handle_), 0u);
    }
    server_->stop();
  }

  // Mean magnitude of the samples with timestamps in [from, to).
  double meanMagnitude(std::uint64_t from, std::uint64_t to) {
    double sum = 0;
    std::size_t n = 0;
    bool done = false;
    // Only a sample at or after `to` ends the loop, so the caller must first advance the clock
    // beyond the window. The NAN returned when no data comes makes the caller's EXPECT_NEAR fail.
    while (!done) {
      EXPECT_EQ(vqAPIPollDataEx(handle_, event_.get(), 2000), 0u);
      if (event_->count == 0) return NAN;  // nothing within the bounded wait
      // The cast below holds only for demodulator samples, so other events are passed over.
      if (event_->valueType != 3) continue;
      const auto* s = static_cast<const VQDemodSample*>(event_->value);
      for (std::uint32_t i = 0; i < event_->count; ++i) {
        if (s[i].timeStamp >= to) done = true;
        // Drops samples left over from the previous frequency or still settling, and those beyond
        // the window in the last event.
        if (s[i].timeStamp < from || s[i].timeStamp >= to) continue;
        sum += std::hypot(s[i].x, s[i].y);
        ++n;
      }
    }
    // At 2000 samples per second the 0.02 s window should hold about 40.
    EXPECT_GT(n, 5u);
    return sum / static_cast<double>(n);
  }

  TestDevice dut_;
  std::unique_ptr<SimServer> server_;
  VQConnectionProxy* handle_ = nullptr;
  std::unique_ptr<VQEvent, EventDeleter> event_;
};

TEST_F(HandSweep, TwentyPointSweepReproducesTheRcMagnitude) {
  ASSERT_EQ(vqAPISetValueI(handle_, "/dev1234/demods/0/order", 4), 0u);
  double tc = 0.002;
  // The call writes the value in effect back into tc, so the settling time below follows what the
  // device really uses.
  ASSERT_EQ(vqAPISyncSetValueD(handle_, "/dev1234/demods/0/timeconstant", &tc), 0u);
  double rate = 2000;
  ASSERT_EQ(vqAPISyncSetValueD(handle_, "/dev1234/demods/0/rate", &rate), 0u);
  ASSERT_EQ(vqAPISubscribe(handle_, kSample), 0u);
  const double settling = 15 * tc;  // order 4 settles to 1e-4 within 12.5 time constants
  const double window = 0.02;
  for (int i = 0; i < 20; ++i) {
    // Logarithmic steps, each about 1.62 times the last.
    double f = 100.0 * std::pow(10.0, 4.0 * i / 19.0);  // 100 Hz to 1 MHz
    ASSERT_EQ(vqAPISyncSetValueD(handle_, kFreq, &f), 0u);
    VQDemodSample now{};
    ASSERT_EQ(vqAPIGetDemodSample(handle_, kSample, &now), 0u);
    // A match also shows that this sample is from after the change, so its timestamp can start the
    // settling time.
    EXPECT_EQ(now.frequency, f);
    server_->advanceClock(settling + window + 0.005);  // and a few samples beyond the window
    const auto from = now.timeStamp + static_cast<std::uint64_t>(settling * kClockbase);
    const auto to = from + static_cast<std::uint64_t>(window * kClockbase);
    const double measured = meanMagnitude(from, to);
    const double expected = std::abs(dut_.response(f));
    // The ratio keeps the tolerance at 1% even at 1 MHz, where an RC with a 10 kHz corner passes
    // only about 0.01.
    EXPECT_NEAR(measured / expected, 1.0, 0.01) << f << " Hz";
  }
  ASSERT_EQ(vqAPIUnSubscribe(handle_, kSample), 0u);
}

TEST_F(HandSweep, TinyTimeConstantReadsBackTheFamilyMinimum) {
  double tc = 1e-12;
  ASSERT_EQ(vqAPISyncSetValueD(handle_, "/dev1234/demods/3/timeconstant", &tc), 0u);
  const double minimum = TimeConstantConverter(FamilyVrx).minimum();
  // The set call has replaced the requested 1e-12 in tc with the clamped value.
  EXPECT_DOUBLE_EQ(tc, minimum);
  double read = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/demods/3/timeconstant", &read), 0u);
  EXPECT_DOUBLE_EQ(read, minimum);
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/system/properties/mintimeconstant", &read), 0u);
  EXPECT_DOUBLE_EQ(read, minimum);
}

}  // namespace
}  // namespace vantrel::sim
