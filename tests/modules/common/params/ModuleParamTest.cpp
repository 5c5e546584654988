/*
 * Tests module parameters: typed values registered by path in a module's map, with an optional
 * bound member, limits and callback. A set applies the limits and the change rule of its kind,
 * stores the value, writes the member, marks the parameter as changed and runs the callback once
 * the mutex is free. A read of the map turns subscribed, changed parameters into nodes and clears
 * their marks. Many tests therefore read once after creation, because a new parameter counts as
 * changed. The kinds differ in what they call a change and in how they convert numbers.
 */
#include "modules/common/params/ModuleParam.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "logging/LogCapture.hpp"
#include "support/FailingAllocations.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A module's parameter map and mutex, and a counting callback.
struct ParamsFixture : ::testing::Test {
  // Shared by the parameters of the fixture, and declared first so that it outlives them.
  std::mutex mutex;
  ModuleParamMap params;
  ModuleParamFactory factory{params, mutex};
  int calls = 0;
  ModuleParam::Callback countCalls() {
    return [this] { ++calls; };
  }
};

// Runs one module read over every parameter, as the module's read does.
CoreNodeTree readAll(ModuleParamMap& params) {
  // Each call is one read and, besides returning nodes, clears the change marks; tests discard the
  // result when only the clearing matters.
  CoreNodeTree nodes;
  for (auto& [path, param] : params) param->collectIfChanged(nodes);
  return nodes;
}

// The reference points into the node, so the tree that holds the node has to stay alive while it
// is used.
template <class T>
const T& onlySample(const std::shared_ptr<VqNode>& node) {
  auto* typed = dynamic_cast<vqData<T>*>(node.get());
  EXPECT_NE(typed, nullptr);
  return typed->lastChunk().samples.at(0);
}

using ModuleParamReadTest = ParamsFixture;

TEST_F(ModuleParamReadTest, NewParameterIsReportedByTheFirstReadOnlyUntilItChanges) {
  auto x = factory.makeParam<ModuleParamDouble>("avg/tc", 0.5);
  auto n = factory.makeParam<ModuleParamInt>("count", 7);
  ASSERT_EQ(params.size(), 2u);
  // The path is stored with a leading slash, and the map and the node tree use that form as their
  // key.
  EXPECT_EQ(x->path(), "/avg/tc");

  auto first = readAll(params);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_DOUBLE_EQ(onlySample<CoreDouble>(first["/avg/tc"]).value, 0.5);
  EXPECT_EQ(onlySample<CoreInteger>(first["/count"]).value, 7);
  EXPECT_EQ(first["/count"]->lastChunkTimestamp(), 1u);  // the number of the read
  EXPECT_FALSE(first["/count"]->isTimestamped());

  EXPECT_TRUE(readAll(params).empty());
  n->set(8);
  auto third = readAll(params);
  ASSERT_EQ(third.size(), 1u);
  // The empty second read still counted, so the stamp is 3 and not 2.
  EXPECT_EQ(third["/count"]->lastChunkTimestamp(), 3u);
}

TEST_F(ModuleParamReadTest, UnsubscribedParameterIsNeverReportedAndItsCounterStays) {
  auto x = factory.makeParam<ModuleParamDouble>("x", 1.0);
  x->unsubscribe();
  EXPECT_TRUE(readAll(params).empty());
  EXPECT_TRUE(readAll(params).empty());
  x->subscribe();
  // Still counts as changed: the skipped reads did not advance its counter.
  auto nodes = readAll(params);
  ASSERT_EQ(nodes.size(), 1u);
  // Reads made while unsubscribed do not count: this was the third call but the first counted
  // read, hence 1.
  EXPECT_EQ(nodes["/x"]->lastChunkTimestamp(), 1u);
}

TEST_F(ModuleParamReadTest, RegisteringUnderAnExistingPathReplacesTheParameter) {
  auto first = factory.makeParam<ModuleParamInt>("mode", 1);
  std::weak_ptr<ModuleParamInt> weakFirst = first;
  auto second = factory.makeParam<ModuleParamString>("mode", "text");
  // The map dropped its share when the second parameter took over the path, so this releases the
  // last one.
  first.reset();
  EXPECT_TRUE(weakFirst.expired());
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params["/mode"], second);
  EXPECT_TRUE(second->isSubscribed());
}

using ModuleParamDoubleTest = ParamsFixture;

TEST_F(ModuleParamDoubleTest, RelativeChangesBelowOnePartInTenToTheTwelveChangeNothing) {
  double member = 0.0;
  auto x = factory.makeParam<ModuleParamDouble>("x", 1000.0, bindTo(member), countCalls());
  readAll(params);
  // A step of 1e-10 on 1000 is a relative change of 1e-13, under the limit of 1e-12.
  x->set(1000.0 + 1e-10);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(x->hasChanged());
  // Still 0.0 and not 1000.0, since creating a parameter does not write its initial value to the
  // member either.
  EXPECT_EQ(member, 0.0);               // binding not written
  EXPECT_EQ(x->get(), 1000.0 + 1e-10);  // yet the value is stored
  x->set(1001.0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(x->hasChanged());
  EXPECT_EQ(member, 1001.0);
}

TEST_F(ModuleParamDoubleTest, NotANumberChangeRules) {
  auto x = factory.makeParam<ModuleParamDouble>("x", kNaN, nullptr, countCalls());
  // NaN after NaN is no change by rule, although NaN never equals itself; a plain comparison would
  // run the callback at every repeat.
  x->set(kNaN);
  EXPECT_EQ(calls, 0);
  x->set(1.0);
  EXPECT_EQ(calls, 1);
  x->set(kNaN);  // NaN passes the limits unclamped
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(std::isnan(x->get()));
}

TEST_F(ModuleParamDoubleTest, ClampingLogsPathRequestAndLimitAndCountsAsAChangeEveryTime) {
  testing::LogCapture log("vqModParamT");
  auto x = factory.makeParam<ModuleParamDouble>("x", 10.0, nullptr, countCalls(), ModuleParamLimits<double>{0.0, 10.0});
  readAll(params);
  x->set(20.0);
  EXPECT_EQ(x->get(), 10.0);
  EXPECT_TRUE(x->hasChanged());  // even though 10 was held already
  EXPECT_EQ(calls, 1);           // unbound: the void binding always reports a change
  x->set(20.0);
  EXPECT_EQ(calls, 2);
  x->set(-0.5);
  EXPECT_EQ(x->get(), 0.0);
  EXPECT_EQ(log.count("Module parameter /x clamped from 20 to 10"), 2u) << log.all();
  EXPECT_EQ(log.count("Module parameter /x clamped from -0.5 to 0"), 1u) << log.all();
}

TEST_F(ModuleParamDoubleTest, FiniteOnlyLimitsKeepTheHeldValueForNaNAndClampInfinities) {
  testing::LogCapture log("vqModParamT");
  double member = 0.0;
  auto x = factory.makeParam<ModuleParamDouble>("x", 2.0, bindTo(member), countCalls(), boundedLimits(0.0, 10.0));
  readAll(params);
  // NaN has no nearest limit, so the held 2.0 takes its place and is what the log names as the
  // target.
  x->set(kNaN);
  EXPECT_EQ(x->get(), 2.0);
  EXPECT_EQ(member, 0.0);  // nothing written through
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(x->hasChanged());
  EXPECT_EQ(log.count("Module parameter /x clamped from nan to 2"), 1u) << log.all();
  const struct {
    double request;
    double held;
  } cases[] = {{std::numeric_limits<double>::infinity(), 10.0},
               {-std::numeric_limits<double>::infinity(), 0.0},
               {1e300, 10.0},
               {4.0, 4.0}};
  for (const auto& c : cases) {
    x->set(c.request);
    EXPECT_EQ(x->get(), c.held) << c.request;
    EXPECT_EQ(member, c.held) << c.request;
  }
  // The generic limits still let a NaN through, as before.
  auto y = factory.makeParam<ModuleParamDouble>("y", 2.0, nullptr, nullptr, ModuleParamLimits<double>{0.0, 10.0});
  y->set(kNaN);
  EXPECT_TRUE(std::isnan(y->get()));
}

TEST_F(ModuleParamDoubleTest, LimitMessagesMayUseAnySubsetOfTheArguments) {
  testing::LogCapture log("vqModParamT");
  // There is one message per limit. Argument 1 is the path and argument 3 the limit; a message may
  // leave arguments out, and it replaces the default text, which is why no line with the default
  // wording is expected below.
  ModuleParamLimits<double> limits{0.1, 100.0,
                                   "A refresh rate smaller than %3$.1f Hz is not beneficial due to long refresh "
                                   "times. Will clamp refresh rate.",
                                   "%1%: at most %3%"};
  auto rate = factory.makeParam<ModuleParamDouble>("refreshrate", 1.0, nullptr, nullptr, limits);
  rate->set(0.01);
  rate->set(500.0);
  EXPECT_EQ(log.count("A refresh rate smaller than 0.1 Hz is not beneficial"), 1u) << log.all();
  EXPECT_EQ(log.count("/refreshrate: at most 100"), 1u) << log.all();
  EXPECT_EQ(log.count("clamped from"), 0u);
}

TEST_F(ModuleParamDoubleTest, IntegerEntryAndSilentSet) {
  double member = 0.0;
  auto x = factory.makeParam<ModuleParamDouble>("x", 0.0, bindTo(member), countCalls());
  readAll(params);
  x->set(3);  // an int literal goes through the integer entry
  EXPECT_EQ(member, 3.0);
  EXPECT_EQ(calls, 1);
  readAll(params);
  // A silent set leaves out the callback, and the deprecation warning tested further down, but it
  // still writes the member and marks the parameter for the next read.
  x->setSilent(4.0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(member, 4.0);
  EXPECT_TRUE(x->hasChanged());
}

using ModuleParamIntTest = ParamsFixture;

TEST_F(ModuleParamIntTest, TheHeldValueAgainDoesNothingEvenOutsideTheLimits) {
  testing::LogCapture log("vqModParamT");
  auto n = factory.makeParam<ModuleParamInt>("n", 50, nullptr, countCalls(), ModuleParamLimits<std::int64_t>{0, 10});
  readAll(params);
  // The request is compared with the held value before the limits apply, so 50 stays although the
  // upper limit is 10; the initial value was not clamped either.
  n->set(50);
  EXPECT_EQ(n->get(), 50);
  EXPECT_FALSE(n->hasChanged());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(log.count("clamped"), 0u);
  n->set(20);
  EXPECT_EQ(n->get(), 10);
  EXPECT_EQ(log.count("Module parameter /n clamped from 20 to 10"), 1u) << log.all();
}

TEST_F(ModuleParamIntTest, UnsignedMembersSaturateToThe32BitRange) {
  // 32-bit and 64-bit unsigned members alike: the parameter keeps the
  // saturated value too.
  std::uint32_t narrow = 7;
  std::uint64_t wide = 7;
  auto a = factory.makeParam<ModuleParamInt>("a", 7, bindTo(narrow));
  auto b = factory.makeParam<ModuleParamInt>("b", 7, bindTo(wide));
  struct Case {
    std::int64_t requested;
    std::int64_t held;
  };
  // The order of the cases matters: 123456 moves both members off the upper end before 4294967295
  // is requested. For -5 the result is 0, where a plain cast to 32 bits would give 4294967291.
  for (const Case c : {Case{-5, 0}, Case{5000000000, 4294967295}, Case{123456, 123456}, Case{4294967295, 4294967295},
                       Case{std::numeric_limits<std::int64_t>::max(), 4294967295},
                       Case{std::numeric_limits<std::int64_t>::min(), 0}}) {
    SCOPED_TRACE(c.requested);
    a->set(c.requested);
    b->set(c.requested);
    EXPECT_EQ(a->get(), c.held);
    EXPECT_EQ(narrow, static_cast<std::uint32_t>(c.held));
    EXPECT_EQ(b->get(), c.held);
    EXPECT_EQ(wide, static_cast<std::uint64_t>(c.held));
  }
}

TEST_F(ModuleParamIntTest, BoolMemberReportsOnlyTruthChanges) {
  bool enable = false;
  auto e = factory.makeParam<ModuleParamInt>("enable", 0, bindTo(enable), countCalls(),
                                             ModuleParamLimits<std::int64_t>{0, 5});
  readAll(params);
  e->set(2);
  EXPECT_TRUE(enable);
  EXPECT_EQ(calls, 1);
  readAll(params);
  // 2 and 3 are both true, so the bound member stays as it is and the callback is left out. The
  // parameter's own value still went from 2 to 3, so the next read reports it.
  e->set(3);
  EXPECT_TRUE(enable);
  EXPECT_EQ(calls, 1);  // no member change, no callback
  EXPECT_TRUE(e->hasChanged());
  EXPECT_EQ(e->get(), 3);
}

TEST_F(ModuleParamIntTest, SignedMembersAndDoubleEntry) {
  std::int32_t low = 0;
  std::int64_t full = 0;
  auto a = factory.makeParam<ModuleParamInt>("a", 0, bindTo(low));
  auto b = factory.makeParam<ModuleParamInt>("b", 0, bindTo(full));
  // This is 4294967296 + 5. A signed 32-bit member takes the low bits and does not saturate as the
  // unsigned members do.
  a->set(std::int64_t{0x1'0000'0005});
  EXPECT_EQ(low, 5);  // low 32 bits
  b->set(2.9);
  EXPECT_EQ(full, 2);
  b->set(-2.9);
  EXPECT_EQ(full, -2);
  // Numbers no integer holds convert without failing.
  b->set(kNaN);
  // Casting NaN, 1e300 or an infinity straight to an integer is undefined in C++, so they need a
  // conversion of their own: NaN gives 0 and the others the nearest end of the range.
  EXPECT_EQ(full, 0);
  b->set(1e300);
  EXPECT_EQ(full, std::numeric_limits<std::int64_t>::max());
  b->set(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(full, std::numeric_limits<std::int64_t>::min());
}

TEST_F(ModuleParamIntTest, AssignPublishesWithoutLimitsBindingOrCallback) {
  std::int64_t member = 0;
  auto r = factory.makeParam<ModuleParamInt>("result", 0, bindTo(member), countCalls(),
                                             ModuleParamLimits<std::int64_t>{0, 1}, module_param_flags::kReadOnly);
  readAll(params);
  // With assign a module can publish a result of its own: 42 passes the limit of 1 unclamped and
  // is there for the next read.
  r->assign(42);
  EXPECT_EQ(r->get(), 42);
  EXPECT_EQ(member, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r->hasChanged());
  EXPECT_TRUE(r->isReadOnly());
}

TEST_F(ParamsFixture, DeprecatedParametersWarnOnEverySetButNotOnSilentSets) {
  testing::LogCapture log("vqModParamT");
  auto old = factory.makeParam<ModuleParamInt>("old", 0, nullptr, nullptr, ModuleParamLimits<std::int64_t>{},
                                               module_param_flags::kDeprecated);
  auto text = factory.makeParam<ModuleParamString>("oldtext", "", nullptr, nullptr, module_param_flags::kDeprecated);
  old->set(1);
  old->set(1);  // no change, still a warning
  old->setSilent(2);
  text->set(std::string("a"));
  const std::string warning =
      "Module parameter /old is deprecated. See the Talvex Programming Manual for more information.";
  // The words after the path keep the two parameters apart: /old followed by a space does not
  // match /oldtext.
  EXPECT_EQ(log.count(warning), 2u) << log.all();
  EXPECT_EQ(log.count("Module parameter /oldtext is deprecated. "), 1u) << log.all();
}

TEST_F(ParamsFixture, TextParameterWritesNumbersAsADefaultStreamDoes) {
  std::string member;
  auto s = factory.makeParam<ModuleParamString>("s", "", bindTo(member), countCalls());
  // A default stream writes six significant digits, so 123456789 becomes 1.23457e+08 and the text
  // no longer yields the same number.
  const std::vector<std::pair<double, std::string>> doubles = {
      {0.1, "0.1"}, {1e-7, "1e-07"}, {2.0, "2"}, {123456789.0, "1.23457e+08"}};
  for (const auto& [value, text] : doubles) {
    s->set(value);
    EXPECT_EQ(s->get(), text);
    EXPECT_EQ(member, text);
  }
  s->set(-3);
  EXPECT_EQ(s->get(), "-3");
  EXPECT_EQ(calls, 5);
  // Change is judged on the text: this string equals what the integer -3 produced, so the count
  // stays at four doubles plus one integer.
  s->set(std::string("-3"));
  EXPECT_EQ(calls, 5);

  auto nodes = readAll(params);
  EXPECT_EQ(onlySample<std::string>(nodes["/s"]), "-3");
}

TEST_F(ParamsFixture, VectorParameterChangeRulesAndFill) {
  auto v = factory.makeParam<ModuleParamVector<double>>("v", std::vector<double>{1.0, 2.0}, nullptr, countCalls());
  readAll(params);
  v->set(std::vector<double>{1.0, 2.0}, false);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(v->hasChanged());
  v->set(std::vector<double>{1.0, 2.0, 3.0}, false);
  EXPECT_EQ(calls, 1);
  v->set(std::vector<double>{kNaN}, false);
  v->set(std::vector<double>{kNaN}, false);  // NaN never compares equal
  EXPECT_EQ(calls, 3);

  readAll(params);
  v->set(std::vector<double>{1.0, 2.0, 3.0}, true);
  v->set(7);  // fills every element, keeps the length, marks nothing
  // Clears the mark left by the preceding vector set, so that hasChanged below speaks for the
  // scalar fill alone.
  readAll(params);
  v->set(7);
  EXPECT_EQ(v->get(), (std::vector<double>{7.0, 7.0, 7.0}));
  EXPECT_FALSE(v->hasChanged());

  auto bytes = factory.makeParam<ModuleParamVector<std::uint8_t>>("b", std::vector<std::uint8_t>{1, 2});
  // 300 = 256 + 44, so a byte keeps 44; the integer entry wraps where the floating entry below
  // saturates.
  bytes->set(300);  // integers keep their low bits
  EXPECT_EQ(bytes->get(), (std::vector<std::uint8_t>{44, 44}));
  bytes->set(-1.5);  // floating values truncate and saturate
  EXPECT_EQ(bytes->get(), (std::vector<std::uint8_t>{0, 0}));
  bytes->set(1e9);
  EXPECT_EQ(bytes->get(), (std::vector<std::uint8_t>{255, 255}));
}

TEST_F(ParamsFixture, VectorNodeCarriesTheElementType) {
  factory.makeParam<ModuleParamVector<double>>("d", std::vector<double>{1.5, -2.0});
  factory.makeParam<ModuleParamVector<std::uint16_t>>("u", std::vector<std::uint16_t>{9, 8, 7});
  auto nodes = readAll(params);
  const auto& d = onlySample<CoreVectorData>(nodes["/d"]);
  EXPECT_EQ(d.elementType(), 5u);
  ASSERT_EQ(d.elementCount(), 2u);
  double second = 0;
  // The second double starts 8 bytes in, and memcpy reads it without assuming that the byte buffer
  // is aligned for a double.
  std::memcpy(&second, d.data()->data() + 8, 8);
  EXPECT_EQ(second, -2.0);
  const auto& u = onlySample<CoreVectorData>(nodes["/u"]);
  EXPECT_EQ(u.elementType(), 1u);
  EXPECT_EQ(u.elementCount(), 3u);
}

TEST_F(ParamsFixture, AdvisorWaveIsAlwaysReadOnlyAndFlagsItsChunk) {
  // The flag asks for a settable parameter, yet the kind stays read-only. This parameter is built
  // by hand, so it needs the mutex passed in and registerParam to enter the map.
  auto wave = std::make_shared<ModuleParamCoreAdvisorWave>(&mutex, "bode", module_param_flags::kSettable);
  factory.registerParam(wave);
  EXPECT_TRUE(wave->isReadOnly());
  EXPECT_EQ(wave->typeName(), "VQAdvisorWave");
  wave->set(5.0);  // numbers mean nothing to a wave
  wave->assign(CoreAdvisorWave(0, 0, {1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}));
  auto nodes = readAll(params);
  ASSERT_NE(nodes.find("/bode"), nodes.end());
  EXPECT_TRUE(nodes["/bode"]->isTimestamped());
  EXPECT_EQ(nodes["/bode"]->lastChunkHeader()->flags & 16u, 16u);
  EXPECT_EQ(onlySample<CoreAdvisorWave>(nodes["/bode"]).getSignal("y"), (std::vector<double>{5.0, 6.0}));
  wave->assign(wave->value());  // assigning the held wave to itself keeps it
  EXPECT_EQ(wave->value().getSignal("x"), (std::vector<double>{3.0, 4.0}));
  EXPECT_TRUE(wave->hasChanged());

  // Vectors moved into a wave, and a wave moved into the parameter, keep
  // their storage (no copy of a large wave); the replaced wave comes back.
  std::vector<double> grid{7.0, 8.0};
  // Taken before the move: a moved vector hands over its buffer, so an equal address afterwards
  // proves that no copy was made.
  const double* gridStorage = grid.data();
  CoreAdvisorWave next(0, 0, std::move(grid), {9.0, 10.0}, {11.0, 12.0});
  EXPECT_EQ(next.getSignal("grid").data(), gridStorage);
  const double* xStorage = next.getSignal("x").data();
  wave->assign(std::move(next));
  EXPECT_EQ(wave->value().getSignal("x").data(), xStorage);
  EXPECT_EQ(wave->value().getSignal("grid"), (std::vector<double>{7.0, 8.0}));
  // The old wave ends up in next, so its vectors are freed with next and not inside assign.
  EXPECT_EQ(next.getSignal("x"), (std::vector<double>{3.0, 4.0}));
}

TEST_F(ParamsFixture, CallbackMaySetParametersOfItsModuleAgain) {
  struct Module {
    std::shared_ptr<ModuleParamInt> source;
    std::shared_ptr<ModuleParamInt> mirror;
    // Both parameters share one mutex that is not recursive, so if set still held it here, the
    // thread would lock it twice.
    void onSource() { mirror->set(source->get() * 2); }
  } module;
  // Creation runs no callback, so mirror may still be empty here; it only has to exist before
  // source is first set.
  module.source = factory.makeParam<ModuleParamInt>("source", 0, nullptr,
                                                    ModuleParamFactory::memberCallback(&module, &Module::onSource));
  module.mirror = factory.makeParam<ModuleParamInt>("mirror", 0);
  module.source->set(21);  // the callback runs after the mutex is released
  EXPECT_EQ(module.mirror->get(), 42);
}

TEST(ModuleParamChangeTest, DoubleChangeIsRelativeToTheSecondArgument) {
  const double inf = std::numeric_limits<double>::infinity();
  // A step of 1e-13 against 1.0 is below the relative limit of 1e-12, and 1e-11 on the next line
  // is above it.
  EXPECT_FALSE(doubleValueChanged(1.0, 1.0 + 1e-13));
  EXPECT_TRUE(doubleValueChanged(1.0, 1.0 + 1e-11));
  // Relative to 0 the allowance is 0 as well, so even this small step counts.
  EXPECT_TRUE(doubleValueChanged(1e-12, 0.0));
  EXPECT_FALSE(doubleValueChanged(kNaN, kNaN));
  EXPECT_TRUE(doubleValueChanged(kNaN, 0.0));
  EXPECT_TRUE(doubleValueChanged(inf, 1.0));
  // The difference of two infinities is NaN, yet equal infinities count as unchanged.
  EXPECT_FALSE(doubleValueChanged(inf, inf));
}

// A text set whose copy runs out of memory changes nothing: the parameter
// and its member keep the old text and no callback runs, so a module never
// holds a text it did not take; once memory is back the same set works.
TEST_F(ParamsFixture, ATextSetThatRunsOutOfMemoryChangesNothing) {
  const std::string oldText(64, 'o');  // longer than a string's own buffer: each copy allocates
  const std::string newText(96, 'n');
  std::string member;
  auto s = factory.makeParam<ModuleParamString>("s", "", bindTo(member), countCalls());
  s->set(oldText);
  const int callsBefore = calls;
  std::uint64_t failedPoints = 0;
  // Each pass fails a later allocation, for n = 0, 1, 2 and so on, until a set runs through
  // without meeting the failure. The points where memory can run out inside set are thus tried one
  // by one.
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool failed = false;
    // Armed after the trace text is built and disarmed before the checks, because those may
    // allocate too and would use up the failure.
    testing::failOneAllocationOfThisThread(n);
    try {
      s->set(newText);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    testing::stopFailingAllocations();
    if (failed) {
      ++failedPoints;
      EXPECT_EQ(s->get(), oldText);
      EXPECT_EQ(member, oldText);
      EXPECT_EQ(calls, callsBefore);
      continue;
    }
    EXPECT_EQ(s->get(), newText);
    EXPECT_EQ(member, newText);
    EXPECT_EQ(calls, callsBefore + 1);
    break;
  }
  EXPECT_GT(failedPoints, 0u) << "no allocation of the set failed";
}

// A callback that fails (memory ran out in the module's reaction) leaves its
// value stored but not taken: the set that repeats it, the same value, runs
// the callback again, where a held value otherwise changes nothing; once it
// succeeded, the same value is again no change. For every kind of setting.
TEST_F(ParamsFixture, TheSameValueAfterAFailedCallbackRunsTheCallbackAgain) {
  bool failNext = false;
  // Counts before it throws, so failed runs are included, and clears failNext first so that
  // exactly one run fails.
  const auto failOnce = [&] {
    ++calls;
    if (failNext) {
      failNext = false;
      throw std::bad_alloc();
    }
  };
  std::string textMember;
  std::int64_t intMember = 0;
  double doubleMember = 0;
  auto text = factory.makeParam<ModuleParamString>("t", "", bindTo(textMember), failOnce);
  auto integer = factory.makeParam<ModuleParamInt>("i", 0, bindTo(intMember), failOnce);
  auto real = factory.makeParam<ModuleParamDouble>("d", 0.0, bindTo(doubleMember), failOnce);
  auto vector = factory.makeParam<ModuleParamVector<double>>("v", std::vector<double>{}, nullptr, failOnce);
  struct Case {
    const char* kind;
    std::function<void()> set;
  };
  // The values differ from those the parameters were created with; otherwise the first set would
  // be no change and would not reach the failing callback.
  const Case cases[] = {
      {"text", [&] { text->set(std::string("program")); }},
      {"integer", [&] { integer->set(std::int64_t{1}); }},
      {"double", [&] { real->set(2.5); }},
      {"vector",
       [&] {
         vector->set(std::vector<double>{1.0, 2.0}, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    calls = 0;
    failNext = true;
    // The exception of the callback leaves set and reaches the caller after the value was stored,
    // so comparing values alone could not tell that the repeat still has work to do.
    EXPECT_THROW(c.set(), std::bad_alloc);
    EXPECT_EQ(calls, 1);
    c.set();  // the same value: heard again
    EXPECT_EQ(calls, 2);
    c.set();  // now taken: no change
    EXPECT_EQ(calls, 2);
  }
  EXPECT_EQ(textMember, "program");
  EXPECT_EQ(intMember, 1);
  EXPECT_EQ(doubleMember, 2.5);
}

}  // namespace
}  // namespace vantrel
