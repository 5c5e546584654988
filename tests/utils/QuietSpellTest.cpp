// When an owner of buffers kept for reuse is told to give them back: after
// quiet calls that last the spell's length, once, looking at the clock only
// every few calls.
#include "utils/QuietSpell.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  QuietSpell::TimePoint now{};
  int readings = 0;
  QuietSpell::Clock clock() {
    return [this] {
      ++readings;
      return now;
    };
  }
};

TEST(QuietSpell, TellsOnceWhenTheQuietHasLastedItsLength) {
  FakeClock t;
  QuietSpell spell(100ms, 4, t.clock());
  // The clock is read every fourth quiet call only; the first look starts the spell.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(spell.quiet());
  EXPECT_EQ(t.readings, 0);
  EXPECT_FALSE(spell.quiet());
  EXPECT_EQ(t.readings, 1);
  t.now += 99ms;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(spell.quiet());
  t.now += 1ms;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(spell.quiet());
  EXPECT_TRUE(spell.quiet());
  // Once told, later quiet calls say nothing more and read no clock.
  const int readings = t.readings;
  t.now += 1h;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(spell.quiet());
  EXPECT_EQ(t.readings, readings);
  // Something kept again during the quiet: told again at the next look.
  spell.rearm();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(spell.quiet());
  EXPECT_TRUE(spell.quiet());
}

TEST(QuietSpell, BusyCallsStartTheSpellAgain) {
  FakeClock t;
  QuietSpell spell(100ms, 1, t.clock());
  EXPECT_FALSE(spell.quiet());  // starts at 0 ms
  t.now += 60ms;
  EXPECT_FALSE(spell.quiet());
  spell.busy();
  EXPECT_FALSE(spell.quiet());  // starts again at 60 ms
  t.now += 60ms;
  EXPECT_FALSE(spell.quiet());
  t.now += 40ms;
  EXPECT_TRUE(spell.quiet());
  // After a busy call a spell that was told is told again.
  spell.busy();
  EXPECT_FALSE(spell.quiet());
  t.now += 100ms;
  EXPECT_TRUE(spell.quiet());
  EXPECT_FALSE(QuietSpell(0ms, 0, t.clock()).quiet());  // a first look never tells
}

}  // namespace
}  // namespace vantrel
