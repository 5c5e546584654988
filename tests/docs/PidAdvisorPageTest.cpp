// docs/modules/pidAdvisor.md run as it says, against a simulated device
// with PID and PLL units: an advice and the responses it publishes (bode
// over frequency, step over time, impulse empty), a response of the current
// gains, the recomputation at an execute and at a change, the plot ranges
// of both modes, the PLL's register rounding, the write to the device, and
// tuning on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "docs/PageRun.hpp"
#include "logging/LogCapture.hpp"
#include "modules/pid-advisor/PidSimConfig.hpp"

namespace vantrel {
namespace {

// An advice is a search over many simulations of the loop model: about a
// minute under the sanitizers even for one gain, so its wait is bounded
// further out than other events.
constexpr std::chrono::seconds kAdviceBound{300};

class PidAdvisorPage : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    sim::SimConfig config = testing::pidTuneServerConfig();
    config.devices = {sim::DeviceSetup::parse("dev1234:VRXDT")};
    connectToNewServer(std::move(config));
    module_ = create("pidAdvisor");
    setString(module_, "device", "dev1234");
  }

  std::vector<docs::WavePoint> wave(const char* path) {
    const auto entries = read(module_, path);
    if (entries.size() != 1) {
      ADD_FAILURE() << path << ": " << entries.size() << " entries";
      return {};
    }
    EXPECT_EQ(entries.front().valueType, 66u) << path;
    EXPECT_EQ(entries.front().chunks, 1u) << path;
    return docs::wavePoints(entries.front().value);
  }

  // Sets a one-shot command and waits until the module has set it back.
  void command(const char* path, std::chrono::seconds bound = testing::kEventBound) {
    setInt(module_, path, 1);
    ASSERT_TRUE(testing::eventually(
        [&] {
          std::int64_t value = -1;
          return vqAPIModGetInteger(handle_, module_, path, &value) == 0 && value == 0;
        },
        bound))
        << path;
  }

  std::uint64_t module_ = 0;
};

// "calculate" reads 0 once the advice is published: the proposed gains,
// "progress" at its end, and the responses of the proposed gains, "bode"
// over the frequencies from "display/freqstart" to "display/freqstop" and
// "step" over the times from "display/timestart" to "display/timestop";
// "impulse" stays empty.
TEST_F(PidAdvisorPage, AnAdvicePublishesGainsAndResponses) {
  setInt(module_, "auto", 0);
  setInt(module_, "pid/mode", 1);  // P alone: the shortest search
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  command("calculate", kAdviceBound);
  // Mode 1 lets P alone change.
  EXPECT_NE(getDouble(module_, "pid/p"), 1.0);
  EXPECT_EQ(getDouble(module_, "pid/i"), 100000.0);
  EXPECT_EQ(getDouble(module_, "pid/d"), 0.0);
  EXPECT_EQ(getDouble(module_, "progress"), 1.0);
  double progress = 0;
  ASSERT_EQ(vqAPIModProgress(handle_, module_, &progress), 0u) << lastError();
  EXPECT_EQ(progress, 1.0);

  const auto bode = wave("bode");
  ASSERT_GE(bode.size(), 2u);
  EXPECT_EQ(bode.front().grid, getDouble(module_, "display/freqstart"));
  EXPECT_EQ(bode.back().grid, getDouble(module_, "display/freqstop"));
  EXPECT_GT(bode.front().grid, 0.0);
  EXPECT_TRUE(std::is_sorted(bode.begin(), bode.end(), [](auto& a, auto& b) { return a.grid < b.grid; }));
  EXPECT_TRUE(std::any_of(bode.begin(), bode.end(), [](auto& p) { return p.y != 0.0; }));

  const auto step = wave("step");
  ASSERT_GE(step.size(), 2u);
  EXPECT_EQ(step.front().grid, getDouble(module_, "display/timestart"));
  EXPECT_EQ(step.back().grid, getDouble(module_, "display/timestop"));
  EXPECT_TRUE(std::all_of(step.begin(), step.end(), [](auto& p) { return p.y == 0.0; }));
  EXPECT_TRUE(std::any_of(step.begin(), step.end(), [](auto& p) { return p.x != 0.0; }));

  EXPECT_TRUE(wave("impulse").empty());
  EXPECT_GT(getDouble(module_, "bw"), 0.0);

  // A read with an empty path has the responses among the parameters.
  const auto all = read(module_, "");
  for (const char* path : {"/bode", "/step", "/impulse", "/bw", "/pm"}) EXPECT_NE(find(all, path), nullptr) << path;
}

// "progress" reads 0.05 to 0.95 while the search runs; a parameter write
// while it runs interrupts it: "calculate" reads 0 then as well, and
// nothing is published.
TEST_F(PidAdvisorPage, AWriteInterruptsAnAdvice) {
  setInt(module_, "auto", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  setInt(module_, "calculate", 1);
  double progress = 0;
  ASSERT_TRUE(
      testing::eventually([&] { return vqAPIModProgress(handle_, module_, &progress) == 0 && progress >= 0.05; }));
  EXPECT_LE(progress, 0.95);
  setDouble(module_, "dut/gain", 2.0);
  EXPECT_TRUE(waitForInt(module_, "calculate", 0));
  EXPECT_LE(getDouble(module_, "progress"), 0.95);
  EXPECT_TRUE(wave("bode").empty());
  EXPECT_EQ(getDouble(module_, "bw"), 0.0);
}

// "response" recomputes the responses of the gains as they stand; "auto"
// 1 (the default) does so at the execute and after a change of a model
// setting, without an advice.
TEST_F(PidAdvisorPage, ResponsesOfTheCurrentGains) {
  setInt(module_, "auto", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  EXPECT_TRUE(wave("bode").empty());
  command("response");
  EXPECT_FALSE(wave("bode").empty());
  EXPECT_EQ(getDouble(module_, "pid/p"), 1.0);
  EXPECT_EQ(getDouble(module_, "pid/i"), 100000.0);
  ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();

  const std::uint64_t automatic = create("pidAdvisor");
  setString(automatic, "device", "dev1234");
  EXPECT_EQ(getInt(automatic, "auto"), 1);
  ASSERT_EQ(vqAPIModExecute(handle_, automatic), 0u) << lastError();
  const auto bodeOf = [&] {
    const auto entries = read(automatic, "bode");
    return entries.size() == 1 ? docs::wavePoints(entries.front().value) : std::vector<docs::WavePoint>{};
  };
  std::vector<docs::WavePoint> first;
  ASSERT_TRUE(testing::eventually([&] { return !(first = bodeOf()).empty(); }));
  setDouble(automatic, "dut/gain", 5.0);
  ASSERT_TRUE(testing::eventually([&] {
    const auto now = bodeOf();
    return !now.empty() && now.front().x != first.front().x;
  }));
  EXPECT_EQ(getDouble(automatic, "pid/p"), 1.0);
  EXPECT_EQ(getDouble(automatic, "pid/i"), 100000.0);
}

// "advancedmode" 1 takes the plot ranges from "display/..."; 0 chooses them.
// Either way the ranges used are written back.
TEST_F(PidAdvisorPage, PlotRanges) {
  setInt(module_, "auto", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  setInt(module_, "advancedmode", 1);
  setDouble(module_, "display/freqstart", 10.0);
  setDouble(module_, "display/freqstop", 50000.0);
  setDouble(module_, "display/timestart", 0.0);
  setDouble(module_, "display/timestop", 0.002);
  command("response");
  auto bode = wave("bode");
  auto step = wave("step");
  ASSERT_FALSE(bode.empty());
  ASSERT_FALSE(step.empty());
  EXPECT_DOUBLE_EQ(bode.front().grid, 10.0);
  EXPECT_DOUBLE_EQ(bode.back().grid, 50000.0);
  EXPECT_DOUBLE_EQ(step.front().grid, 0.0);
  EXPECT_DOUBLE_EQ(step.back().grid, 0.002);

  setInt(module_, "advancedmode", 0);
  command("response");
  bode = wave("bode");
  step = wave("step");
  ASSERT_FALSE(bode.empty());
  ASSERT_FALSE(step.empty());
  EXPECT_NE(bode.back().grid, 50000.0);
  EXPECT_EQ(bode.front().grid, getDouble(module_, "display/freqstart"));
  EXPECT_EQ(bode.back().grid, getDouble(module_, "display/freqstop"));
  EXPECT_EQ(step.back().grid, getDouble(module_, "display/timestop"));
}

// "tf/input", "tf/output" and "tf/closedloop" choose the response "bode"
// shows: the open path gives another response than the closed loop.
TEST_F(PidAdvisorPage, TheTransferFunctionShown) {
  setInt(module_, "auto", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  setInt(module_, "advancedmode", 1);
  command("response");
  const auto closed = wave("bode");
  setInt(module_, "tf/closedloop", 0);
  command("response");
  const auto open = wave("bode");
  setInt(module_, "tf/closedloop", 1);
  setInt(module_, "tf/input", 1);
  setInt(module_, "tf/output", 3);
  command("response");
  const auto wider = wave("bode");
  ASSERT_FALSE(closed.empty());
  ASSERT_EQ(open.size(), closed.size());
  ASSERT_EQ(wider.size(), closed.size());
  EXPECT_NE(open.front().x, closed.front().x);
  EXPECT_NE(wider.front().x, closed.front().x);
}

// "pid/type" "pll", in any letter case, rounds P, I and D to the PLL's
// registers; any other text means the PID, whose gains stay as written.
TEST_F(PidAdvisorPage, ThePllTypeRoundsTheGains) {
  struct Type {
    const char* type;
    double written;
    double read;
  };
  const Type types[] = {
      {"PLL", 200.0, 719.0 * 256.0 / 920.35},
      {"pll", 100.0, 100.0},
      {"pll", 1e6, 36458.06052045417},
      {"pid", 200.0, 200.0},
      {"other", 1e6, 1e6},
  };
  for (const Type& t : types) {
    SCOPED_TRACE(std::string(t.type) + " " + std::to_string(t.written));
    setString(module_, "pid/type", t.type);
    setDouble(module_, "pid/p", t.written);
    EXPECT_DOUBLE_EQ(getDouble(module_, "pid/p"), t.read);
  }
}

// "todevice" writes the gains into the device's PID, or its PLL.
TEST_F(PidAdvisorPage, ToDeviceWritesTheGains) {
  setInt(module_, "auto", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  struct Unit {
    const char* type;
    const char* node;
  };
  for (const Unit& unit : {Unit{"pid", "/dev1234/pids/0/p"}, Unit{"pll", "/dev1234/plls/0/p"}}) {
    SCOPED_TRACE(unit.type);
    setString(module_, "pid/type", unit.type);
    setDouble(module_, "pid/p", 3.0);
    const double p = getDouble(module_, "pid/p");
    setInt(module_, "todevice", 1);
    EXPECT_TRUE(testing::eventually([&] {
      double value = 0;
      return vqAPIGetValueD(handle_, unit.node, &value) == 0 && value == p;
    }));
    EXPECT_TRUE(waitForInt(module_, "todevice", 0));
  }
}

// "tune" writes trial gains into the device's PID and stays 1 while it
// tunes; set to 0 it stops, leaving the best gains measured on the device
// and the module's own gains as they were. A pass that fails (here: a mode
// that lets no gain change) sets it back to 0.
TEST_F(PidAdvisorPage, TuningOnTheDevice) {
  testing::LogCapture log;
  setInt(module_, "auto", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  const auto trials = [&](const char* node) {
    std::vector<double> values;
    for (const auto& write : server_->writeLog().entries()) {
      if (write.path == node) values.push_back(write.real);
    }
    return values;
  };
  double i = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/pids/0/i", &i), 0u) << lastError();
  setInt(module_, "tuner/mode", 1);  // P alone
  setInt(module_, "tune", 1);
  ASSERT_TRUE(testing::eventually([&] { return trials("/dev1234/pids/0/p").size() >= 6; }));
  EXPECT_EQ(getInt(module_, "tune"), 1);
  setInt(module_, "tune", 0);
  ASSERT_TRUE(testing::eventually([&] { return log.count("PID Advisor: tuning interrupted") > 0; }));
  EXPECT_EQ(getInt(module_, "tune"), 0);
  const std::vector<double> written = trials("/dev1234/pids/0/p");
  for (double value : trials("/dev1234/pids/0/i")) EXPECT_EQ(value, i);
  double p = 0;
  ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/pids/0/p", &p), 0u) << lastError();
  EXPECT_EQ(p, written.back());
  EXPECT_NE(std::find(written.begin(), written.end() - 1, p), written.end() - 1);
  EXPECT_EQ(getDouble(module_, "pid/p"), 1.0);

  setInt(module_, "tuner/mode", 0);
  setInt(module_, "tune", 1);
  EXPECT_TRUE(waitForInt(module_, "tune", 0));
}

}  // namespace
}  // namespace vantrel
