/*
 * Tests the text handling behind signal references: splitting a reference into node path, signal
 * and operations, reading an index or device name out of a path, and the phase unwrapper. The
 * parsers are checked with tables of inputs, the unwrapper with a sequence, because its result
 * depends on the previous value.
 */
#include "vqInterface/vqCore/common/SignalPaths.hpp"

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

TEST(PathSignalPairTest, ParsesReferences) {
  struct Case {
    const char* reference;
    const char* path;
    const char* signal;
    const char* signalText;
    std::deque<std::string> operations;
  };
  // The first piece after the path is the signal unless it is a known operation such as avg, in
  // which case the signal is empty. Paths under /local/, in either case, take the first piece as
  // signal regardless. Later pieces become operations even when unknown, like foo, and AVG is not
  // recognised because operation names are case-sensitive.
  const Case cases[] = {
      {"/dev1/demods/0/sample.x.avg", "/dev1/demods/0/sample", "x", "x.avg", {"avg"}},
      {"/dev1/demods/0/sample.avg", "/dev1/demods/0/sample", "", "avg", {"avg"}},
      {"/dev1/demods/0/sample", "/dev1/demods/0/sample", "", "", {}},
      {"/local/x.avg", "/local/x", "avg", "avg", {}},
      {"/LOCAL/x.fft.std", "/LOCAL/x", "fft", "fft.std", {"std"}},
      {"/dev1/demods/0/sample.r.foo", "/dev1/demods/0/sample", "r", "r.foo", {"foo"}},
      {"/dev1/demods/0/sample.x.avg.fft", "/dev1/demods/0/sample", "x", "x.avg.fft", {"avg", "fft"}},
      {"/dev1/s.AVG", "/dev1/s", "AVG", "AVG", {}},
      {"/dev1/s..avg", "/dev1/s", "", "avg", {"avg"}},  // the empty piece is the signal
      {"", "", "", "", {}},
  };
  for (const auto& c : cases) {
    const PathSignalPair p(c.reference);
    EXPECT_EQ(p.path(), c.path) << c.reference;
    EXPECT_EQ(p.signal(), c.signal) << c.reference;
    EXPECT_EQ(p.signalText(), c.signalText) << c.reference;
    EXPECT_EQ(p.operations(), c.operations) << c.reference;
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.value, 0u);
    EXPECT_FALSE(p.flag);
  }
}

TEST(PathSignalPairTest, PathAndSignalText) {
  // With the signal passed separately the path is not searched for dots.
  const PathSignalPair p("/dev1/demods/0/sample.with.dots", "x.avg");
  EXPECT_EQ(p.path(), "/dev1/demods/0/sample.with.dots");
  EXPECT_EQ(p.signal(), "x");
  EXPECT_EQ(p.signalText(), "x.avg");
  EXPECT_EQ(p.operations(), std::deque<std::string>{"avg"});

  const PathSignalPair local("/local/q", "pwr");
  EXPECT_EQ(local.signal(), "pwr");
  const PathSignalPair empty("/dev1/x", "");
  EXPECT_EQ(empty.signal(), "");
  EXPECT_EQ(empty.signalText(), "");
}

TEST(ExtractIndexFromPathLevelTest, ReadsNumbersAndRejectsOthers) {
  const std::string path = "/dev1234/demods/3/sample";
  // Levels count from 0: dev1234 is level 0, demods 1 and the number 3 level 2. Empty pieces from
  // repeated slashes are not counted, as the next line shows.
  EXPECT_EQ(extractIndexFromPathLevel(path, 2), 3);
  EXPECT_EQ(extractIndexFromPathLevel("//a//17//", 1), 17);
  const std::pair<std::uint64_t, std::string> failures[] = {
      {0, "Invalid index string at level 0 in path /dev1234/demods/3/sample"},
      {4, "Index not found at level 4 in path /dev1234/demods/3/sample"},
  };
  for (const auto& [level, message] : failures) {
    try {
      extractIndexFromPathLevel(path, level);
      // Reached only when no exception came, which would otherwise go unnoticed.
      ADD_FAILURE() << level;
    } catch (const VQAPIException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(extractIndexFromPathLevel("/a/-1", 1), VQAPIException);
  // All digits, so it passes as a number but exceeds 64 bits; the conversion's own exception comes
  // out instead of VQAPIException.
  EXPECT_THROW(extractIndexFromPathLevel("/a/99999999999999999999", 1), boost::bad_lexical_cast);
}

TEST(ExtractDeviceIdTest, FindsTheDeviceElement) {
  // An element counts when dev, in any case, is followed by a digit; it may sit deeper in the
  // path, and the result is lowercase. No match gives an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"/dev1234/demods/0/sample", "dev1234"},
      {"/DEV12/x", "dev12"},
      {"/device/x", ""},
      {"/dev/x", ""},
      {"/zi/Dev7a/x", "dev7a"},
      {"", ""},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(extractDeviceId(path), id) << path;
}

TEST(PhaseUnwrapperTest, RemovesJumpsOfTwoPi) {
  auto unwrap = makePhaseUnwrapper(true);
  EXPECT_DOUBLE_EQ(unwrap(3.0), 3.0);
  // From 3 to -3 is a step of -6, larger than π, so 2π is added and the output moves only to about
  // 3.28.
  EXPECT_DOUBLE_EQ(unwrap(-3.0), -3.0 + 6.283185307179586);
  EXPECT_DOUBLE_EQ(unwrap(3.0), 3.0);
  // A copy continues independently from the same state.
  auto copy = unwrap;
  EXPECT_DOUBLE_EQ(copy(-3.0), -3.0 + 6.283185307179586);
  // Shows that the copy has its own state: from 3.0 the step to 0 is within π. Had the copy's 3.28
  // been shared, the step would exceed π and 2π would be added.
  EXPECT_DOUBLE_EQ(unwrap(0.0), 0.0);

  auto fresh = makePhaseUnwrapper(true);
  EXPECT_DOUBLE_EQ(fresh(3.5), 3.5 - 6.283185307179586);  // the first value is compared with 0

  auto identity = makePhaseUnwrapper(false);
  EXPECT_DOUBLE_EQ(identity(3.0), 3.0);
  EXPECT_DOUBLE_EQ(identity(-3.0), -3.0);
}

}  // namespace
}  // namespace vantrel
