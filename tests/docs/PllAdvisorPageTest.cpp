// docs/modules/pllAdvisor.md run as it says: the response of the current
// gains at the execute, an advice asked for before or after it with what it
// proposes and reports, the recomputation at an edit of the gains or the
// rate (rounded to its steps), the edits that start nothing, the 1 MHz rule,
// edits overwritten by a computation under way, a "calculate" other than 0
// or 1, and the response a read hands over.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "docs/PageRun.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "support/ParamWriteGate.hpp"

namespace vantrel {
namespace {

constexpr const char* kDetected = "Detected PLL coefficient change. Will calculate frequency response.";
constexpr const char* kTooWide = "Demodulator bandwidth larger than 1MHz is not supported for PLL.";

class PllAdvisorPage : public docs::PageRun {
 protected:
  void SetUp() override {
    PageRun::SetUp();
    connectToNewServer();
    module_ = create("pllAdvisor");
  }

  std::vector<docs::WavePoint> bode() {
    const auto entries = read(module_, "bode");
    if (entries.size() != 1) {
      ADD_FAILURE() << entries.size() << " entries";
      return {};
    }
    EXPECT_EQ(entries.front().valueType, 66u);
    EXPECT_EQ(entries.front().chunks, 1u);
    return docs::wavePoints(entries.front().value);
  }

  // Waits until the published response differs from `before`.
  std::vector<docs::WavePoint> nextBode(const std::vector<docs::WavePoint>& before) {
    std::vector<docs::WavePoint> now;
    EXPECT_TRUE(testing::eventually([&] {
      now = bode();
      return !now.empty() && (before.empty() || now.size() != before.size() || now.back().x != before.back().x);
    }));
    return now;
  }

  // The module thread has applied every write before this call and ended
  // the step in which it applied them (a second write is applied only at
  // the start of the next step).
  void stepEnded() {
    getDouble(module_, "center");
    setDouble(module_, "center", getDouble(module_, "center") + 1.0);
    getDouble(module_, "center");
  }

  static bool isQuantisedRate(double rate) {
    for (int k = 0; k <= 7; ++k) {
      if (rate == 14062500.0 / std::ldexp(1.0, k)) return true;
    }
    return false;
  }

  std::uint64_t module_ = 0;
};

// The execute publishes the response of the defaults: p 1, i 0, d 0 at the
// rate 14062500 Hz, 20 kHz of demodulator bandwidth, order 1.
TEST_F(PllAdvisorPage, TheExecutePublishesTheResponseOfTheCurrentGains) {
  EXPECT_TRUE(bode().empty());
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  const auto points = nextBode({});
  ASSERT_GE(points.size(), 2u);
  EXPECT_GT(points.front().grid, 0.0);
  EXPECT_LT(points.front().grid, points.back().grid);
  EXPECT_EQ(getDouble(module_, "p"), 1.0);
  EXPECT_EQ(getDouble(module_, "rate"), 14062500.0);
  EXPECT_EQ(getDouble(module_, "demodbw"), 20000.0);
  EXPECT_EQ(getInt(module_, "calculate"), 0);
  // Among the parameters a read with an empty path gives.
  EXPECT_NE(find(read(module_, ""), "/bode"), nullptr);
}

// "calculate" 1, before or after the execute, reads 0 again once the
// advice is published: p, i, demodbw and a rate of 14062500 / 2^k, d 0,
// and the outcome with "stable" and "targetfail" as the page defines them.
TEST_F(PllAdvisorPage, AnAdviceBeforeOrAfterTheExecute) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "after");
    const std::uint64_t module = create("pllAdvisor");
    setDouble(module, "targetbw", 5000.0);
    setInt(module, "order", 2);
    setDouble(module, "d", 0.5);
    if (before) setInt(module, "calculate", 1);
    ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
    if (!before) setInt(module, "calculate", 1);
    ASSERT_TRUE(waitForInt(module, "calculate", 0));
    EXPECT_NE(getDouble(module, "p"), 1.0);
    EXPECT_NE(getDouble(module, "demodbw"), 20000.0);
    EXPECT_TRUE(isQuantisedRate(getDouble(module, "rate"))) << getDouble(module, "rate");
    EXPECT_EQ(getDouble(module, "d"), 0.0);
    EXPECT_GT(getDouble(module, "pllbw"), 0.0);
    EXPECT_EQ(getInt(module, "stable"), getDouble(module, "pm") >= 60.0 ? 1 : 0);
    EXPECT_EQ(getInt(module, "targetfail"), getDouble(module, "targetbw") > getDouble(module, "pllbw") ? 1 : 0);
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  }
}

// An edit of p, i, d or rate is recomputed and published; the rate is
// rounded to 14062500 / 2^k Hz, k = 0 to 7.
TEST_F(PllAdvisorPage, AnEditOfTheGainsOrTheRateIsRecomputed) {
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  auto points = nextBode({});
  struct Edit {
    const char* path;
    double written;
    double read;
  };
  const Edit edits[] = {
      {"p", 2.0, 2.0},
      {"i", 50.0, 50.0},
      {"d", 1e-6, 1e-6},
      {"rate", 100000.0, 14062500.0 / 128.0},
      {"rate", 5e6, 14062500.0 / 2.0},
      {"rate", -1.0, 14062500.0},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(std::string(edit.path) + " " + std::to_string(edit.written));
    const double pllbw = getDouble(module_, "pllbw");
    setDouble(module_, edit.path, edit.written);
    points = nextBode(points);
    EXPECT_DOUBLE_EQ(getDouble(module_, edit.path), edit.read);
    EXPECT_NE(getDouble(module_, "pllbw"), pllbw);
  }
}

// An edit of "demodbw", "order" or "targetbw" alone, or of the stored-only
// "center", "mode" and "q", starts nothing; the next recomputation uses
// it, a "demodbw" above 1 MHz as 1 MHz with a warning; order 0 models no
// filter.
TEST_F(PllAdvisorPage, EditsThatStartNothing) {
  testing::LogCapture log;
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  auto points = nextBode({});
  stepEnded();
  const std::size_t detected = log.count(kDetected);
  setDouble(module_, "demodbw", 2e6);
  setInt(module_, "order", 0);
  setDouble(module_, "targetbw", 123.0);
  setInt(module_, "mode", 3);
  setDouble(module_, "q", 7.0);
  stepEnded();
  EXPECT_EQ(log.count(kDetected), detected);
  EXPECT_EQ(getDouble(module_, "demodbw"), 2e6);

  setDouble(module_, "p", 3.0);
  points = nextBode(points);
  EXPECT_EQ(log.count(kDetected), detected + 1);
  EXPECT_EQ(getDouble(module_, "demodbw"), 1e6);
  EXPECT_EQ(log.count(kTooWide), 1u);
  EXPECT_EQ(getInt(module_, "order"), 0);
  EXPECT_EQ(getDouble(module_, "targetbw"), 123.0);
}

// Edits of p, i, d and rate made while a recomputation is under way are
// overwritten by its results (the module thread is held here at the rate
// it writes when it has noticed an edit).
TEST_F(PllAdvisorPage, EditsDuringAComputationAreOverwritten) {
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  auto points = nextBode({});
  auto* advisor = dynamic_cast<BasicCoreModule*>(handle_->session->modules().find(module_));
  ASSERT_NE(advisor, nullptr);
  {
    testing::ParamWriteGate gate(advisor->params().at("/rate"), [] { return true; });
    setDouble(module_, "p", 2.0);
    ASSERT_TRUE(gate.waitUntilHeld());
    setDouble(module_, "p", 5.0);
    setDouble(module_, "i", 9.0);
    gate.open();
  }
  points = nextBode(points);
  ASSERT_TRUE(waitForInt(module_, "calculate", 0));
  stepEnded();
  EXPECT_EQ(getDouble(module_, "p"), 2.0);
  EXPECT_EQ(getDouble(module_, "i"), 0.0);
}

// A "calculate" other than 0 or 1 keeps the module from noticing edits
// until it is set back.
TEST_F(PllAdvisorPage, ACalculateOtherThanZeroOrOneHoldsEdits) {
  testing::LogCapture log;
  ASSERT_EQ(vqAPIModExecute(handle_, module_), 0u) << lastError();
  const auto points = nextBode({});
  stepEnded();
  const std::size_t detected = log.count(kDetected);
  setInt(module_, "calculate", 2);
  setDouble(module_, "p", 4.0);
  stepEnded();
  stepEnded();
  EXPECT_EQ(log.count(kDetected), detected);
  setInt(module_, "calculate", 0);
  nextBode(points);
  EXPECT_EQ(log.count(kDetected), detected + 1);
}

}  // namespace
}  // namespace vantrel
