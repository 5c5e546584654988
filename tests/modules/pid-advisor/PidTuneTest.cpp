// Tuning on the instrument: the tuning pass around the simplex search (what
// the device holds afterwards) and the error-stream measurement against the
// simulated server's PID, whose error noise reacts to the written
// coefficients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/pid-advisor/PidSimConfig.hpp"
#include "modules/pid-advisor/PidTune.hpp"
#include "sim/SimServer.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDev = "dev1234";

double bowl(const SearchVector& x) { return std::pow(x[0] - 3.0, 2) + std::pow(x[1] - 7.0, 2) + 0.5; }

TEST(PidTunePassTest, DeviceKeepsTheBestVertexNotTheLastTrial) {
  std::vector<SearchVector> evaluated;
  std::vector<double> costs;
  std::vector<SearchVector> writes;
  const PidTuneResult r = tuneCoefficients(
      {1.0, 1.0},
      [&](const SearchVector& x) {
        evaluated.push_back(x);
        costs.push_back(bowl(x));
        return costs.back();
      },
      [&](const SearchVector& x) { writes.push_back(x); }, 25);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes.front(), r.written);
  EXPECT_EQ(r.costEvaluations, evaluated.size());
  // The trial evaluated last is not what the device keeps ...
  ASSERT_FALSE(evaluated.empty());
  EXPECT_NE(evaluated.back(), r.written);
  // ... it keeps the lowest cost seen, which the search re-measured.
  const double lowest = *std::min_element(costs.begin(), costs.end());
  EXPECT_EQ(bowl(r.written), lowest);
  EXPECT_LT(bowl(r.written), bowl({1.0, 1.0}));
}

TEST(PidTunePassTest, NothingMeasuredRestoresTheStart) {
  // "tuner/averagetime" 0: every cost is no number; the search ends at once
  // and the device gets its own coefficients back.
  std::vector<SearchVector> writes;
  const PidTuneResult r = tuneCoefficients(
      {2.0, 5.0}, [](const SearchVector&) { return std::numeric_limits<double>::quiet_NaN(); },
      [&](const SearchVector& x) { writes.push_back(x); });
  EXPECT_EQ(r.written, SearchVector({2.0, 5.0}));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes.front(), SearchVector({2.0, 5.0}));
}

TEST(PidTunePassTest, FailedMeasurementLeavesTheBestMeasuredCoefficients) {
  struct Case {
    int failAt;             // evaluation that throws
    bool writeFails;        // the restoring write fails too
    SearchVector restored;  // what the restoring write is given
  };
  // Start simplex for x0 (4, 2): (4.2, 2), (4, 2.1), (4, 2); bowl at (3, 7).
  for (const Case& c : {Case{0, false, {4.0, 2.0}}, Case{2, false, {4.0, 2.1}}, Case{3, true, {4.0, 2.1}}}) {
    int calls = 0;
    std::vector<SearchVector> writes;
    EXPECT_THROW(tuneCoefficients(
                     {4.0, 2.0},
                     [&](const SearchVector& x) {
                       if (calls++ == c.failAt) throw VQInterruptException();
                       return bowl(x);
                     },
                     [&](const SearchVector& x) {
                       writes.push_back(x);
                       if (c.writeFails) throw VQException("device gone");
                     }),
                 VQInterruptException)
        << c.failAt;
    ASSERT_EQ(writes.size(), 1u) << c.failAt;
    EXPECT_EQ(writes.front(), c.restored) << c.failAt;
  }
}

class TuneMeasurementTest : public ::testing::Test {
 protected:
  TuneMeasurementTest() : server_(testing::pidTuneServerConfig()) {
    server_.start();
    session_ = testing::makeModuleSession(server_.port());
    session_->connect();
    settings_.tunerMode = 3;
    settings_.tunerAverageTime = 0.05;
  }
  ~TuneMeasurementTest() override {
    session_.reset();
    server_.stop();
  }
  std::unique_ptr<TuneMeasurement> measure(TuneWaitOptions wait = {}) {
    return std::make_unique<TuneMeasurement>(*session_, kDev, 1, settings_, &interrupt_, std::move(wait));
  }
  std::vector<sim::WriteRecord> writesTo(const std::string& relative) {
    std::vector<sim::WriteRecord> out;
    for (auto& w : server_.writeLog().entries())
      if (w.path == "/" + std::string(kDev) + "/" + relative) out.push_back(w);
    return out;
  }
  bool subscribed() { return !session_->listNodes(NodePaths("/dev1234/pids/1/stream/error"), 0x20 | 0x2).empty(); }

  sim::SimServer server_;
  std::unique_ptr<ClientSession> session_;
  PidAdvisorSettings settings_;
  std::atomic<bool> interrupt_{false};
};

TEST_F(TuneMeasurementTest, SubscribesSetsTheRateAndUnsubscribesWhenDestroyed) {
  {
    auto m = measure();
    EXPECT_TRUE(subscribed());
    const auto rates = writesTo("pids/1/stream/rate");
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates.front().real, 220000.0);
    EXPECT_EQ(m->readDeviceCoefficients(), SearchVector({1.0, 10.0}));
  }
  EXPECT_FALSE(subscribed());
}

TEST_F(TuneMeasurementTest, FailedRateSetLeavesNoSubscription) {
  constexpr std::uint16_t kSetDoubleRequest = 8;
  server_.faults().errorInsteadOfReply(kSetDoubleRequest, 0x8000, "refused");
  EXPECT_THROW(measure(), VQException);
  EXPECT_FALSE(subscribed());
}

TEST_F(TuneMeasurementTest, CostFollowsTheErrorNoiseOfTheWrittenCoefficients) {
  auto m = measure();
  // At the optimum the error alternates by the noise level: variance 0.25.
  const double best = (*m)(SearchVector{2.0, 20.0});
  EXPECT_NEAR(best, 0.25 * 0.25, 1e-3);
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/1/p"), 2.0);
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/1/i"), 20.0);
  // Twice the optimum in P: the noise grows by a quarter of its distance.
  const double off = (*m)(SearchVector{4.0, 20.0});
  EXPECT_NEAR(off, std::pow(0.25 * 4.0, 2), 1e-2);
  EXPECT_GT(off, best);
  EXPECT_THROW((*m)(SearchVector{1.0}), std::out_of_range);
}

TEST_F(TuneMeasurementTest, DerivativeLimitOnlyAndNoSamplesWanted) {
  settings_.tunerMode = 8;
  settings_.tunerAverageTime = 0.0;
  auto m = measure();
  EXPECT_EQ(m->readDeviceCoefficients(), SearchVector({0.0}));
  EXPECT_EQ(m->writeCoefficients({1e-5}), " D Limit TC = 1e-05");
  EXPECT_TRUE(std::isnan((*m)(SearchVector{2e-5})));
  EXPECT_TRUE(writesTo("pids/1/p").empty());
  EXPECT_EQ(writesTo("pids/1/dlimittimeconstant").size(), 2u);
}

TEST_F(TuneMeasurementTest, SilentErrorStreamEndsTheWait) {
  // A disabled PID streams nothing; the measurement must not wait for ever.
  ASSERT_TRUE(server_.setInteger("/dev1234/pids/1/enable", 0));
  auto virtualNow = std::make_shared<std::chrono::steady_clock::time_point>();
  TuneWaitOptions wait;
  wait.clock = [virtualNow] { return *virtualNow += 1s; };
  wait.pollTimeout = 1ms;
  wait.silenceLimit = 5s;
  auto m = measure(wait);
  EXPECT_THROW((*m)(SearchVector{2.0, 20.0}), VQTimeoutException);
  // Within the limit a raised flag still ends it first.
  interrupt_ = true;
  EXPECT_THROW((*m)(SearchVector{2.0, 20.0}), VQInterruptException);
}

TEST_F(TuneMeasurementTest, TuningPassApproachesTheOptimumAndKeepsIt) {
  settings_.tunerMode = 3;
  auto m = measure();
  const PidTuneResult r = tuneCoefficients(
      m->readDeviceCoefficients(), [&](const SearchVector& x) { return (*m)(x); },
      [&](const SearchVector& x) {
        m->writeCoefficients(x);
        session_->sync();
      },
      15);
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/1/p"), r.written.at(0));
  EXPECT_EQ(server_.doubleValue("/dev1234/pids/1/i"), r.written.at(1));
  // Closer to the optimum (2, 20) than the device's start (1, 10).
  EXPECT_LT(std::abs(r.written[1] - 20.0), 10.0);
}

}  // namespace
}  // namespace vantrel
