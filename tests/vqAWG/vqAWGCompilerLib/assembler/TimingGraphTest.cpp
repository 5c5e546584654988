/*
 * Checks TimingGraph, which records program elements, links them in control-flow order and
 * attaches delays to the links. openScope() leaves a pending link from its element, and
 * closeScope() turns pending links into links that end at the given element. Removing elements
 * reopens or bridges links, recordDelay() merges measured delays into them, and toJsonString()
 * prints the result. Delays are counted in cycles and shown as time through the period in
 * picoseconds given to the constructor.
 */
#include "vqAWG/vqAWGCompilerLib/assembler/TimingGraph.hpp"

#include <gtest/gtest.h>

#include <iterator>

namespace vantrel {
namespace {

// The line is set to the id, which is why both show the same number in the JSON test.
TimingElement element(std::int32_t id, std::int32_t kind = TimingElement::instruction, std::string code = "x") {
  TimingElement e;
  e.id = id;
  e.kind = kind;
  e.code = std::move(code);
  e.scope = "global";
  e.line = id;
  return e;
}

// Builds a chain of elements 1..n linked in order.
TimingGraph chain(int n, std::int32_t period = 3333) {
  TimingGraph graph(period);
  for (int i = 1; i <= n; ++i) {
    // The order matters: closing first links the previous element to this one, and opening last
    // leaves a pending link for the next. Opening before closing would link the element to itself.
    // A chain of n elements ends with n - 1 links and one pending.
    const TimingElement e = element(i);
    graph.closeScope(e, false);
    graph.addElement(e);
    graph.openScope(e, "", false);
  }
  return graph;
}

// Values are printed with three significant digits, and the unit is chosen before rounding. 300
// cycles are 999900 ps, still below 1 us, so 999.9 ns prints as 1e+03 ns, while 600 cycles reach
// 1999800 ps and print as 2 us. A negative delay stays in picoseconds.
TEST(AsmTimingGraph, FormatDelay) {
  const TimingGraph fast(3333);
  EXPECT_EQ(fast.formatDelay(0), "0 ps");
  EXPECT_EQ(fast.formatDelay(1), "3.33 ns");
  EXPECT_EQ(fast.formatDelay(12), "40 ns");
  EXPECT_EQ(fast.formatDelay(300), "1e+03 ns");
  EXPECT_EQ(fast.formatDelay(600), "2 us");
  EXPECT_EQ(fast.formatDelay(-1), "-3333 ps");
  EXPECT_EQ(fast.formatDelay(3000000), "10 ms");
  EXPECT_EQ(fast.formatDelay(3000000000LL), "10 s");
  EXPECT_EQ(fast.formatDelay(INT64_MAX), "9.22e+06 s");  // saturates instead of wrapping
  const TimingGraph slow(4444);
  EXPECT_EQ(slow.formatDelay(2) + ".." + slow.formatDelay(5), "8.89 ns..22.2 ns");
}

TEST(AsmTimingGraph, RecordingAndSuspension) {
  TimingGraph graph(3333);
  graph.addElement(element(1, TimingElement::start, "first"));
  // A second element with a known id is dropped, even when its kind and code differ.
  graph.addElement(element(1, TimingElement::end, "second"));
  ASSERT_EQ(graph.elements().size(), 1u);
  EXPECT_EQ(graph.elements()[0].code, "first");

  graph.closeScope(element(1), false);  // nothing pending: nothing happens
  EXPECT_TRUE(graph.links().empty());

  // Suspension nests: after two disable() calls one enable() is not enough, so element 3 is still
  // ignored. openScope() returns 0 meanwhile and leaves nothing pending.
  graph.disable();
  graph.disable();
  EXPECT_EQ(graph.openScope(element(1), "true", false), 0);
  graph.addElement(element(2));
  graph.enable();
  graph.addElement(element(3));
  EXPECT_TRUE(graph.pendingLinks().empty());
  EXPECT_EQ(graph.elements().size(), 1u);
  graph.enable();
  graph.enable();  // never below zero
  const std::int32_t id = graph.openScope(element(1), "true", true);
  // Element 4 was never added; closeScope() needs just its id to set the target of the link.
  graph.closeScope(element(4), false);
  ASSERT_EQ(graph.links().size(), 1u);
  EXPECT_EQ(graph.links()[0].id, id);
  EXPECT_EQ(graph.links()[0].target, 4);
  EXPECT_TRUE(graph.links()[0].never);
  graph.setLinkLabel(id, "case 1");
  EXPECT_EQ(graph.links()[0].label, "case 1");
}

TEST(AsmTimingGraph, AnIdIsRecordedOnceWhereverItLies) {
  // Ids after the first one recorded, below it and far above it: each is
  // kept once (the first element wins), and a removed id can be recorded
  // again.
  TimingGraph graph(3333);
  // The offsets from the first id 1000 are chosen widely, from below zero to 2^25, so that an id
  // store laid out around the first id is exercised near it and far from it.
  const std::int32_t far = 1000 + (1 << 25);
  const std::int32_t ids[] = {1000, 1001, 1070, 999, -5, 1000 + (1 << 24) - 1, far};
  for (const std::int32_t id : ids) graph.addElement(element(id, TimingElement::instruction, "first"));
  for (const std::int32_t id : ids) graph.addElement(element(id, TimingElement::instruction, "again"));
  ASSERT_EQ(graph.elements().size(), std::size(ids));
  for (const TimingElement& e : graph.elements()) EXPECT_EQ(e.code, "first") << e.id;

  graph.removeElement(1070);
  graph.removeElement(-5);
  graph.removeElement(far);
  EXPECT_EQ(graph.elements().size(), std::size(ids) - 3);
  // 1001 was not removed, so adding it again has no effect: 7 - 3 + 3 gives seven elements.
  for (const std::int32_t id : {1070, -5, far, 1001}) graph.addElement(element(id, TimingElement::instruction, "new"));
  ASSERT_EQ(graph.elements().size(), std::size(ids));
  for (const TimingElement& e : graph.elements()) {
    const bool readded = e.id == 1070 || e.id == -5 || e.id == far;
    EXPECT_EQ(e.code, readded ? "new" : "first") << e.id;
  }
}

TEST(AsmTimingGraph, RemoveElementReopensItsEnteringLinks) {
  TimingGraph graph = chain(3);
  graph.removeElement(10);  // above the last id: nothing changes
  EXPECT_EQ(graph.elements().size(), 3u);
  EXPECT_EQ(graph.links().size(), 2u);
  EXPECT_EQ(graph.pendingLinks().size(), 1u);

  graph.removeElement(3);
  EXPECT_EQ(graph.elements().size(), 2u);
  // The entering link survives as pending so that the next closeScope() can join 2 to whatever
  // follows, here 5.
  ASSERT_EQ(graph.links().size(), 1u);  // 2 -> 3 is pending again, 3 -> ? is gone
  ASSERT_EQ(graph.pendingLinks().size(), 1u);
  EXPECT_EQ(graph.pendingLinks()[0].source, 2);
  graph.closeScope(element(5), false);
  EXPECT_EQ(graph.links().back().source, 2);
  EXPECT_EQ(graph.links().back().target, 5);
}

TEST(AsmTimingGraph, RemoveElementsMatchingBridgesThem) {
  TimingGraph graph(3333);
  const TimingElement a = element(1, TimingElement::instruction, "a");
  const TimingElement args = element(2, TimingElement::instruction, "f-args");
  const TimingElement b = element(3, TimingElement::instruction, "b");
  for (const auto& e : {a, args, b}) {
    graph.closeScope(e, false);
    graph.addElement(e);
    graph.openScope(e, "", false);
  }
  // Matches a part of the code text, here the end of "f-args". The links 1 -> 2 and 2 -> 3
  // collapse into 1 -> 3, so control flow stays connected.
  graph.removeElementsMatching("-args");
  ASSERT_EQ(graph.elements().size(), 2u);
  ASSERT_EQ(graph.links().size(), 1u);
  EXPECT_EQ(graph.links()[0].source, 1);
  EXPECT_EQ(graph.links()[0].target, 3);

  graph.removeElementsMatching("");
  EXPECT_TRUE(graph.elements().empty());
}

// The link keeps its delay when the fifth visit is refused. Equal exact delays stay exact instead
// of becoming a range.
TEST(AsmTimingGraph, RecordDelayStopsAfterTheFourthVisit) {
  TimingGraph graph = chain(2);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(graph.recordDelay(1, 2, Delay{3, 3, Delay::exact})) << i;
  EXPECT_FALSE(graph.recordDelay(1, 2, Delay{3, 3, Delay::exact}));
  EXPECT_EQ(graph.links()[0].min, 3);
  EXPECT_EQ(graph.links()[0].kind, Delay::exact);
}

// Two different exact delays widen to the range 3..7. Once an open-ended delay joins, the link
// becomes atLeast with the smallest minimum, here 1.
TEST(AsmTimingGraph, RecordDelayMergesIntoRanges) {
  TimingGraph graph = chain(2);
  graph.recordDelay(1, 2, Delay{3, 3, Delay::exact});
  graph.recordDelay(1, 2, Delay{7, 7, Delay::exact});
  EXPECT_EQ(graph.links()[0].kind, Delay::range);
  EXPECT_EQ(graph.links()[0].min, 3);
  EXPECT_EQ(graph.links()[0].max, 7);
  graph.recordDelay(1, 2, Delay{1, 1, Delay::atLeast});
  EXPECT_EQ(graph.links()[0].kind, Delay::atLeast);
  EXPECT_EQ(graph.links()[0].min, 1);
}

TEST(AsmTimingGraph, RecordDelayFindsIndirectTargets) {
  TimingGraph graph = chain(4);  // 1 -> 2 -> 3 -> 4
  EXPECT_TRUE(graph.recordDelay(1, 4, Delay{5, 5, Delay::exact}));
  // The delay lands on the link that enters the target, 3 -> 4, and not on the first link of the
  // path.
  EXPECT_EQ(graph.links()[2].min, 5);
  EXPECT_EQ(graph.links()[0].min, 0);                                // reset on the way
  EXPECT_FALSE(graph.recordDelay(4, 1, Delay{5, 5, Delay::exact}));  // no way back
}

TEST(AsmTimingGraph, Json) {
  TimingGraph empty(3333);
  EXPECT_EQ(empty.toJsonString(false), R"({"elements":"","links":""})");

  TimingGraph graph(4444);
  const TimingElement start = element(1, TimingElement::start, "");
  const TimingElement cond = element(2, TimingElement::condition, "i < 3");
  // Kind 42 is no known kind and prints as "none".
  const TimingElement odd = element(3, 42, "x");
  graph.addElement(start);
  graph.addElement(cond);
  graph.addElement(odd);
  graph.openScope(start, "", false);
  graph.closeScope(cond, false);
  graph.openScope(cond, "true", false);
  graph.closeScope(odd, false);
  // The delays 2 and 5 merge into a range: 2 * 4444 ps is 8.89 ns and 5 * 4444 ps is 22.2 ns. The
  // link 2 -> 3 gets no delay and prints as -1 cycle, -4444 ps, with never "true" although
  // openScope() was given false.
  graph.recordDelay(1, 2, Delay{2, 2, Delay::exact});
  graph.recordDelay(1, 2, Delay{5, 5, Delay::exact});
  EXPECT_EQ(graph.toJsonString(false),
            R"({"elements":[{"id":"1","code":"","line":"1","type":"start","scope":"global"},)"
            R"({"id":"2","code":"i < 3","line":"2","type":"cond","scope":"global"},)"
            R"({"id":"3","code":"x","line":"3","type":"none","scope":"global"}],)"
            R"("links":[{"source":"1","target":"2","delay":"8.89 ns..22.2 ns","label":"","never":"false"},)"
            R"({"source":"2","target":"3","delay":"-4444 ps","label":"true","never":"true"}]})");
  const std::string pretty = graph.toJsonString(true);
  // Only the start and the final newline are compared: 19 characters cover the brace, the
  // four-space indent and the opening of the element array.
  EXPECT_EQ(pretty.substr(0, 19), "{\n    \"elements\": [");
  EXPECT_EQ(pretty.back(), '\n');
}

}  // namespace
}  // namespace vantrel
