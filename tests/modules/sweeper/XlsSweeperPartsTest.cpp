// Parts of the XLS sweeper that need no server: observable values, the
// spacing limits and the omega-suppression rule of the auto bandwidth mode.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sweeper/DemodulatorsMastermind.hpp"
#include "modules/sweeper/XlsObservable.hpp"
#include "modules/sweeper/XlsSweeperParameters.hpp"
#include "modules/sweeper/XlsdtNodeData.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel::detail {
namespace {

std::vector<std::pair<double, double>> demodulation(const std::vector<double>& f) {
  std::vector<std::pair<double, double>> pairs;
  for (double x : f) pairs.emplace_back(x, x);
  return pairs;
}

TEST(XlsAutoBandwidth, SpacingLimitsShareTheGapsBetweenNeighbouringFrequencies) {
  constexpr double kNone = std::numeric_limits<double>::max();
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases{
      {{1000, 1100, 1300}, {50, 50, 150}},
      {{1000, 1300, 1100}, {50, 150, 50}},
      {{1000, 1200, 1250, 1600}, {175, 25, 25, 325}},
      {{1000, 1000, 1200}, {100, 100, 100}},
      {{1000}, {kNone}},
      {{5, 5}, {kNone, kNone}},
      {{}, {}},
  };
  for (const auto& [f, limits] : cases) EXPECT_EQ(spacingLimits(demodulation(f)), limits) << f.size() << " points";
}

TEST(XlsAutoBandwidth, OmegaSuppressionRule) {
  // 60 dB at order 4: d = 10^1.5 - 1.
  EXPECT_NEAR(omegaSuppressionTimeConstant(60.0, 4, 1000.0), 8.807e-4, 1e-7);
  EXPECT_EQ(omegaSuppressionTimeConstant(0.0, 4, 1000.0), 0.0);
}

TEST(XlsObservable, SignalsChangesOnlyInGroupOrderAndSurvivesDisconnectsDuringEmission) {
  ObservableValue<std::uint64_t> value;
  std::vector<std::string> calls;
  SignalConnection late = value.connect([&](std::uint64_t) { calls.push_back("group1"); }, 1);
  SignalConnection second;
  SignalConnection first = value.connect([&](std::uint64_t v) {
    calls.push_back("first" + std::to_string(v));
    second.reset();  // a slot later in the same emission is not called
  });
  second = value.connect([&](std::uint64_t) { calls.push_back("second"); });
  value.set(3);
  EXPECT_EQ(calls, (std::vector<std::string>{"first3", "group1"}));
  value.set(3);  // equal: nothing
  EXPECT_EQ(calls.size(), 2u);
  value.reset();
  EXPECT_FALSE(value.hasValue());
  EXPECT_THROW(value.get(), std::exception);
  value.set(3);  // after reset the same value is new again
  EXPECT_EQ(calls.size(), 4u);
  first.reset();
  late.reset();
  value.set(4);
  EXPECT_EQ(calls.size(), 4u);
}

TEST(XlsObservable, NanIsSignalledEveryTimeAndMapsCompareAlmostEqual) {
  ObservableValue<double> real;
  int calls = 0;
  auto c = real.connect([&](double) { ++calls; });
  real.set(std::nan(""));
  real.set(std::nan(""));
  EXPECT_EQ(calls, 2);
  ObservableValue<DemodulatorPropertiesMap> map;
  int mapCalls = 0;
  auto m = map.connect([&](const DemodulatorPropertiesMap&) { ++mapCalls; });
  const DemodulatorKey key{DeviceSerial("dev1"), DemodulatorIndex(0)};
  map.set({{key, {1e-3, 100, 4}}});
  map.set({{key, {1e-3 * (1 + 1e-17), 100, 4}}});
  EXPECT_EQ(mapCalls, 1);
  map.set({{key, {1e-3, 100, 3}}});
  EXPECT_EQ(mapCalls, 2);
}

// The disconnect finds the signal gone instead of touching its freed list
// (the suite runs under AddressSanitizer, which reports such a use).
TEST(XlsObservable, AConnectionOutlivingItsSignalIsHarmless) {
  SignalConnection connection;
  {
    ObservableValue<std::uint64_t> value;
    connection = value.connect([](std::uint64_t) {});
  }
  connection.reset();
}

TEST(XlsdtNodeData, OnlySingleDigitDemodulatorSamplePathsAreSwept) {
  constexpr const char* kRefused = "The XLSDT sweeper only supports demodulator data.";
  EXPECT_NO_THROW(checkSupportedNode("/dev1234/demods/0/sample"));
  EXPECT_NO_THROW(checkSupportedNode("/DEV1234/DEMODS/3/SAMPLE"));
  for (const char* path : {"/dev1234/demods/12/sample", "/dev1234/scopes/0/wave", "/dev1234/demods/0/sample/x"}) {
    EXPECT_EQ(testing::thrownMessage([&] { checkSupportedNode(path); }), kRefused) << path;
  }
}

}  // namespace
}  // namespace vantrel::detail
