/*
 * Checks the state that a GlobalResources object resets when it is built, and how scopes look up
 * names and print themselves. Register numbers, label numbers and the random engine are reached
 * through static functions but belong to the calling thread, and constructing a new object
 * restarts them. The remaining tests follow lookups from the global scope into the static one,
 * with their warnings and marks, and compare dumps of the scope tree with exact text.
 */
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/compiler/ScopeFixture.hpp"

namespace vantrel {
namespace {

class GlobalResourcesTest : public testing::ScopeFixture {};

// Prints the pointer through a stream, as the expected headers need it, since a scope's address
// differs from run to run.
std::string address(const Resources& scope) {
  std::ostringstream os;
  os << static_cast<const void*>(&scope);
  return os.str();
}

TEST_F(GlobalResourcesTest, CountersRestartWithEveryCompilation) {
  EXPECT_EQ(global->name, "global");
  EXPECT_EQ(global->staticScope, statics);
  EXPECT_EQ(statics->name, "static");
  // Using up registers and a label first makes a missing reset visible: the next register would
  // otherwise not be 1.
  for (int i = 0; i < 50; ++i) GlobalResources::newRegister();
  GlobalResources::newLabel("x");
  // Construction alone does the reset, even though the same static scope is shared and the earlier
  // global object still exists.
  auto again = std::make_shared<GlobalResources>(statics);
  EXPECT_EQ(GlobalResources::newRegister(), 1);
  EXPECT_EQ(GlobalResources::newRegister(), 2);
  // One counter numbers all labels whatever their prefix, so "end" gets 0 and then 3. An empty
  // prefix is replaced by "label".
  EXPECT_EQ(GlobalResources::newLabel("end"), "end0");
  EXPECT_EQ(GlobalResources::newLabel("ret"), "ret1");
  EXPECT_EQ(GlobalResources::newLabel(""), "label2");
  EXPECT_EQ(GlobalResources::newLabel("end"), "end3");
}

TEST_F(GlobalResourcesTest, RandomSequenceRepeatsPerCompilationAndPerThread) {
  // The engine is fetched anew for each number, so fetching it must not seed it again.
  auto draw = [] {
    std::vector<std::uint64_t> out;
    for (int i = 0; i < 4; ++i) out.push_back(GlobalResources::initRandomEngine()());
    return out;
  };
  const auto first = draw();
  // 5489 is the default seed of the standard 64-bit Mersenne Twister.
  EXPECT_EQ(first.front(), std::mt19937_64(5489)());
  auto again = std::make_shared<GlobalResources>(statics);
  const auto partial = GlobalResources::initRandomEngine()();
  EXPECT_EQ(partial, first[0]);

  // A compilation on another thread neither sees nor disturbs this thread's state.
  std::vector<std::uint64_t> other;
  std::int32_t otherRegister = 0;
  std::thread t([&] {
    // The thread builds its own static and global scopes, with a callback that discards warnings,
    // so its counters and engine start afresh.
    auto s = std::make_shared<StaticResources>([](const std::string&) {});
    auto g = std::make_shared<GlobalResources>(s);
    other = draw();
    for (int i = 0; i < 10; ++i) otherRegister = GlobalResources::newRegister();
  });
  // The results written by the thread may be read only after the join.
  t.join();
  EXPECT_EQ(other, first);
  EXPECT_EQ(otherRegister, 10);
  // This thread has drawn one number since its last reset, so the second of the sequence must
  // follow. It has taken no register since then, so the next one is 1.
  EXPECT_EQ(GlobalResources::initRandomEngine()(), first[1]);
  EXPECT_EQ(GlobalResources::newRegister(), 1);
}

TEST_F(GlobalResourcesTest, DeprecatedConstantsWarnAtEveryLookup) {
  statics->declareConstValue("AWG_INTEGRATION_ARM", 0, 67043328);
  statics->declareConstValue("AWG_TRIGGER1", 0, 1);
  // Three lookups give three warnings, so repeats are not suppressed. The lookup of AWG_TRIGGER1
  // adds none.
  for (int i = 0; i < 3; ++i) global->getConstValue("AWG_INTEGRATION_ARM", 1);
  global->getConstValue("AWG_TRIGGER1", 1);
  ASSERT_EQ(warnings.size(), 3U);
  EXPECT_EQ(warnings[0], "constant 'AWG_INTEGRATION_ARM' is deprecated, please use 'startQA' function");
  // Existence tests neither warn nor mark.
  EXPECT_TRUE(global->variableExists("AWG_INTEGRATION_ARM"));
  EXPECT_EQ(warnings.size(), 3U);
}

TEST_F(GlobalResourcesTest, SampleRateUseIsMarkedByLookupsOnly) {
  // The existence test comes first because the mark, once set by a lookup, would hide whether this
  // call had set it.
  EXPECT_FALSE(global->variableExists("DEVICE_SAMPLE_RATE"));
  EXPECT_FALSE(statics->sampleRateUsed);
  EXPECT_EQ(global->getVariable("DEVICE_SAMPLE_RATE"), nullptr);
  EXPECT_TRUE(statics->sampleRateUsed);  // even though it is not declared
}

TEST_F(GlobalResourcesTest, DumpOfOneScope) {
  // The entries print in order of declaration. The variable shows its register, which is 1 as the
  // first taken, the string and the wave show their text, and 1.0 / 3.0 appears with six digits.
  global->declareVar("v", 0);
  global->declareString("s", 0);
  global->setString("s", "hi", 0);
  global->declareConstValue("c", 0, 1.0 / 3.0);
  global->declareWave("w", std::string("__w0"));
  global->declareCvar("cv", 0);
  global->addFunction("f", "(var, const)", eVOID);
  const std::string expected = "scope global (" + address(*global) + ", )\n" +
                               "------------------------------------\n"
                               "v: v(Reg: 1)\n"
                               "s: s -> hi\n"
                               "c: c -> 0.333333\n"
                               "w: w -> __w0\n"
                               "cv:cv -> 0\n"
                               "f: f(var, const)\n"
                               "\n";
  EXPECT_EQ(Resources::describe(*global), expected);
  std::ostringstream os;
  global->dump(os);
  EXPECT_EQ(os.str(), expected);
}

// The expected order is global, a, a:1, b: the child of a comes before its sibling b. Each header
// holds the full path, the address and the kind, which is blank for the global scope.
TEST_F(GlobalResourcesTest, DumpWalksChildrenDepthFirst) {
  auto a = global->newScope("a");
  auto a1 = a->newScope("1");
  auto b = global->newScope("b");
  a->setScopeKind(eSCOPE_LOOP);
  b->setScopeKind(eSCOPE_BRANCH);
  // Lookahead adds the L after the kind in the header of b.
  b->lookahead = true;
  a1->setScopeKind(eSCOPE_LOOP);
  // Setting the loop kind a second time turns the scope into a LoopedBranch, while a, set once,
  // stays a Loop.
  a1->setScopeKind(eSCOPE_LOOP);
  auto f = global->addFunction("f", "()", eVOID);
  f->scope->declareConst("hidden", 0);  // function bodies are not part of the dump
  std::ostringstream os;
  global->dump(os);
  const std::string dashes = "------------------------------------\n";
  const std::string expected = "scope global (" + address(*global) + ", )\n" + dashes + "f: f()\n\n" +
                               "scope global:a (" + address(*a) + ", Loop)\n" + dashes + "\n" + "scope global:a:1 (" +
                               address(*a1) + ", LoopedBranch)\n" + dashes + "\n" + "scope global:b (" + address(*b) +
                               ", Branch L)\n" + dashes + "\n";
  EXPECT_EQ(os.str(), expected);
}

TEST_F(GlobalResourcesTest, DumpSurvivesRecordsWithoutValue) {
  auto f = global->addFunction("f", "(const)", eVOID);
  f->addParameter("p", eCONST);
  // The scope is renewed after the parameter is added, so that it holds a record for p. With no
  // value bound, the dump must print a question mark.
  f->renewScope();  // parameter records carry no value until bound
  EXPECT_NE(Resources::describe(*f->scope).find("c: p -> ?\n"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
