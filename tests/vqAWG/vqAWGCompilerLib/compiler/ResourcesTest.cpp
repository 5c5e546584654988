/*
 * Exercises the tree of scopes that holds the names of a compilation: declaring, looking up
 * through parents, typed reads and writes, function overloads and return values. The fixture's
 * global scope sits on a static scope, newScope hangs children below it, and a lookup climbs from
 * the nearest scope outwards. Refused operations raise a ResourcesException, whose exact text is
 * compared through refusal(). Registers are numbered by the static counter GlobalResources::reg,
 * so the tests that expect register 1 need the numbering to start anew with every fixture.
 */
#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/compiler/ScopeFixture.hpp"

namespace vantrel {
namespace {

using testing::refusal;

class ResourcesTest : public testing::ScopeFixture {};

TEST_F(ResourcesTest, ChildScopesAreNamedAfterTheirParent) {
  auto child = global->newScope("if-args");
  auto grandchild = child->newScope("body");
  EXPECT_EQ(child->name, "global:if-args");
  EXPECT_EQ(grandchild->name, "global:if-args:body");
  // The link to the parent is weak while the parent holds its children strongly. A strong link
  // both ways would be a cycle that keeps the scopes alive forever.
  EXPECT_EQ(child->parent.lock(), global);
  EXPECT_EQ(child->staticScope, statics);
  ASSERT_EQ(global->children.size(), 1U);
  EXPECT_EQ(global->children[0], child);
}

// The second call alone makes the difference, not the kinds passed: loop then branch and loop then
// loop both end as eSCOPE_LOOPED_BRANCH. Setting a kind twice by accident is therefore not
// harmless.
TEST_F(ResourcesTest, ScopeKindBecomesLoopedBranchOnSecondSet) {
  auto a = global->newScope("a");
  a->setScopeKind(eSCOPE_LOOP);
  EXPECT_EQ(a->kind, eSCOPE_LOOP);
  a->setScopeKind(eSCOPE_BRANCH);
  EXPECT_EQ(a->kind, eSCOPE_LOOPED_BRANCH);
  auto b = global->newScope("b");
  b->setScopeKind(eSCOPE_LOOP);
  b->setScopeKind(eSCOPE_LOOP);
  EXPECT_EQ(b->kind, eSCOPE_LOOPED_BRANCH);
}

TEST_F(ResourcesTest, InnerDeclarationHidesOuter) {
  global->declareConstValue("x", 0, 1.0);
  auto child = global->newScope("c");
  // An outer ordinary name may be declared again in a child and is then hidden, not overwritten:
  // global still reads 1.0. The sibling scope "d" does not see the 2.0 either, because lookup goes
  // up and never sideways.
  child->declareConstValue("x", 0, 2.0);
  EXPECT_EQ(child->getConstValue("x", 1).value.toDouble(), 2.0);
  EXPECT_EQ(global->getConstValue("x", 1).value.toDouble(), 1.0);
  EXPECT_TRUE(child->variableExists("x"));
  auto other = global->newScope("d");
  EXPECT_EQ(other->getConstValue("x", 1).value.toDouble(), 1.0);
}

TEST_F(ResourcesTest, ScopesOfAnySizeResolveNamesAlike) {
  // Small scopes are scanned, large ones looked up by name: the nearest
  // declaration wins either way, lookups between declarations see the new
  // names, and a taken name is refused.
  for (int n : {3, 15, 16, 17, 400}) {
    auto outer = global->newScope("outer" + std::to_string(n));
    auto inner = outer->newScope("inner");
    for (int i = 0; i < n; ++i) {
      outer->declareConstValue("k" + std::to_string(i), 0, i);
      // Lookups between the declarations: the names made so far resolve.
      EXPECT_EQ(outer->getConstValue("k" + std::to_string(i / 2), 1).value.toDouble(), i / 2) << n;
      // Only even names are hidden in the inner scope. For n = 3 it holds k0 = 1000 and k2 = 1002,
      // while k1 is found in the outer scope as 1.
      if (i % 2 == 0) inner->declareConstValue("k" + std::to_string(i), 0, 1000 + i);
    }
    for (int i = 0; i < n; ++i) {
      const double expected = i % 2 == 0 ? 1000 + i : i;
      EXPECT_EQ(inner->getConstValue("k" + std::to_string(i), 1).value.toDouble(), expected) << n << " " << i;
      // definedInScope looks at this scope alone, so the odd names count as undefined here
      // although the line above just resolved them through the parent.
      EXPECT_TRUE(inner->definedInScope("k" + std::to_string(i)) == (i % 2 == 0)) << n << " " << i;
    }
    EXPECT_FALSE(inner->variableExists("k" + std::to_string(n)));
    EXPECT_EQ(refusal([&] { outer->declareVar("k" + std::to_string(n - 1), 0); }),
              "tried to define 'k" + std::to_string(n - 1) + "' but it is already defined");
    EXPECT_EQ(outer->getConstValue("k" + std::to_string(n - 1), 1).value.toDouble(), n - 1);  // the first stays
  }
}

TEST_F(ResourcesTest, FreshFunctionScopesOfManyParametersResolveThem) {
  // The signature is free text at this point: "(many)" names no kinds, and addParameter takes 40
  // parameters without comparing them with it.
  auto f = global->addFunction("f", "(many)", eVAR);
  for (int i = 0; i < 40; ++i) f->addParameter("p" + std::to_string(i), eCONST);
  f->scope->declareConst("leftover", 0);
  for (int i = 0; i < 40; i += 7) EXPECT_TRUE(f->scope->variableExists("p" + std::to_string(i)));
  // Replaces the body scope by a new one that holds the parameters only. Names declared in the old
  // scope, such as "leftover", must not survive into the next call.
  f->renewScope();
  EXPECT_FALSE(f->scope->variableExists("leftover"));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(f->scope->definedInScope("p" + std::to_string(i))) << i;
  // A name added after the renewal, and after 40 lookups, must still be found, so whatever serves
  // lookups by name in a large scope has to follow later declarations.
  f->scope->declareConst("late", 0);
  EXPECT_TRUE(f->scope->definedInScope("late"));
}

TEST_F(ResourcesTest, DeclarationsRefuseTakenNames) {
  // Put into the static scope by hand, as this fixture declares no predefined constants by itself.
  statics->declareConstValue("true", 1, 1.0);
  global->declareConst("a", 0);
  EXPECT_EQ(refusal([&] { global->declareCvar("a", 0); }), "tried to define 'a' but it is already defined");
  EXPECT_EQ(global->getVarType("a"), eCONST);  // the first stays
  EXPECT_EQ(refusal([&] { global->newScope("x")->declareVar("true", 0); }),
            "tried to define 'true' but it is already defined");
  // The name has to be checked before a register is taken. The other order would leave a gap in
  // the numbering after each refused declaration.
  const std::int32_t before = GlobalResources::reg;
  EXPECT_EQ(refusal([&] { global->declareVar("a", 0); }), "tried to define 'a' but it is already defined");
  EXPECT_EQ(GlobalResources::reg, before);  // no register taken by a refused declaration
}

// The integer after the name is the subkind. Registers go to vars alone, in order of declaration:
// "v" gets 1 and "p" gets 2, while the string keeps -1. Whether an entry starts as assigned
// depends on kind and subkind: a plain var or cvar does not, a wave does, and so does anything
// declared here with subkind 2, the one VarKindsTest names "arg", because a parameter gets its
// value from the call.
TEST_F(ResourcesTest, DeclarationRecords) {
  global->declareVar("v", 0);
  global->declareVar("p", 2);
  global->declareString("s", 0);
  global->declareConst("c", 2);
  global->declareCvar("cv", 0);
  global->declareWave("w", 0);
  global->declareWave("w2", std::string("__w2"));
  global->declareConstValue("k", 1, 2.5);
  const auto& vs = global->variables;
  ASSERT_EQ(vs.size(), 8U);
  EXPECT_EQ(vs[0].varType, eVAR);
  EXPECT_EQ(vs[0].reg, 1);
  EXPECT_FALSE(vs[0].assigned);
  EXPECT_EQ(vs[1].reg, 2);
  EXPECT_EQ(vs[1].subkind, 0);  // a var keeps no subkind
  EXPECT_TRUE(vs[1].assigned);
  EXPECT_EQ(vs[2].varType, eSTRING);
  EXPECT_EQ(vs[2].reg, -1);
  EXPECT_EQ(vs[2].value, Value(""));
  EXPECT_EQ(vs[3].subkind, 2);
  EXPECT_TRUE(vs[3].assigned);
  EXPECT_FALSE(vs[4].assigned);
  EXPECT_TRUE(vs[5].assigned);
  EXPECT_EQ(vs[6].value, Value("__w2"));
  EXPECT_EQ(vs[7].value, Value(2.5));
  EXPECT_EQ(vs[7].subkind, 1);
  EXPECT_TRUE(vs[7].assigned);
}

// One undeclared name gives two wordings: getVarType calls it unknown, all the other accessors
// here call it uninitialized, the same text they use for a name that is declared but has no value
// yet.
TEST_F(ResourcesTest, UnknownNamesGiveTheirMessages) {
  EXPECT_EQ(refusal([&] { global->getVarType("nope"); }), "tried to access unknown variable 'nope'");
  EXPECT_EQ(refusal([&] { global->getConstValue("nope", 0); }), "tried to access uninitialized variable 'nope'");
  EXPECT_EQ(refusal([&] { global->getVarRegister("nope"); }), "tried to access uninitialized variable 'nope'");
  EXPECT_EQ(refusal([&] { global->setCvar("nope", 0, 1); }), "tried to access uninitialized variable 'nope'");
  EXPECT_EQ(refusal([&] { global->markVarAssigned("nope"); }), "tried to access uninitialized variable 'nope'");
  EXPECT_EQ(refusal([&] { global->checkVarReadable("nope"); }), "tried to access uninitialized variable 'nope'");
}

TEST_F(ResourcesTest, TypedSettersAndGetters) {
  global->declareString("s", 0);
  global->declareConst("c", 0);
  global->declareCvar("cv", 0);
  global->declareWave("w", 0);
  global->declareVar("v", 0);

  // The string is declared but never written, and reading it is refused. The empty text that
  // DeclarationRecords finds in such an entry is thus not handed out as a value.
  EXPECT_EQ(refusal([&] { global->getString("s", 1); }), "tried to access uninitialized variable 's'");
  global->setString("s", "hello", 0);
  EXPECT_EQ(global->getString("s", 1).value, Value("hello"));
  global->setWave("w", "__w0", 0);
  EXPECT_EQ(global->getWave("w", 1).value, Value("__w0"));
  // The subkind given with the write replaces the one from the declaration: "cv" was declared with
  // 0 and reads back as 1. The result carries no register, as a cvar lives at compile time.
  global->setCvar("cv", 1, 3.0);
  const EvalResultValue cv = global->getCvar("cv", 1);
  EXPECT_EQ(cv.varType, eCVAR);
  EXPECT_EQ(cv.subkind, 1);
  EXPECT_EQ(cv.value, Value(3.0));
  EXPECT_EQ(cv.reg, -1);

  // Writes of the wrong kind.
  EXPECT_EQ(refusal([&] { global->setString("c", "x", 0); }), "type mismatch, can't write string to const");
  EXPECT_EQ(refusal([&] { global->setCvar("c", 0, 1); }), "type mismatch, can't write cvar to const");
  EXPECT_EQ(refusal([&] { global->markVarAssigned("c"); }), "type mismatch, can't write var to const");
  // Reads of the wrong kind, with the orders of the messages as users know them.
  EXPECT_EQ(refusal([&] { global->getString("cv", 0); }), "type mismatch, can't read var as cvar");
  EXPECT_EQ(refusal([&] { global->getWave("cv", 0); }), "type mismatch, can't read cvar as wave");
  EXPECT_EQ(refusal([&] { global->getConstValue("cv", 0); }), "type mismatch, can't write const to cvar");
  EXPECT_EQ(refusal([&] { global->getCvar("c", 0); }), "type mismatch, can't write CVAR to const");

  // Reading a var as an operand.
  EXPECT_EQ(refusal([&] { global->checkVarReadable("v"); }), "tried to access uninitialized variable 'v'");
  // Only the assigned flag changes, because the value of a var sits in its device register and is
  // not known while compiling. Before this call the same check refuses "v".
  global->markVarAssigned("v");
  EXPECT_NO_THROW(global->checkVarReadable("v"));
  EXPECT_EQ(refusal([&] { global->checkVarReadable("s"); }), "type mismatch, can't read string as var");
}

// A const declared without a value accepts one write; the second is refused and 1.0 stays. Passing
// true as third argument lifts that rule, so 5.0 replaces 1.0. Parameters depend on it:
// DeclarationRecords shows that a const of subkind 2 counts as assigned from the start.
TEST_F(ResourcesTest, ConstIsAssignedOnce) {
  global->declareConst("c", 0);
  global->setConst("c", 0, false, 1.0);
  EXPECT_EQ(refusal([&] { global->setConst("c", 0, false, 2.0); }), "tried to modify const value");
  EXPECT_EQ(global->getConstValue("c", 1).value, Value(1.0));
  global->setConst("c", 2, true, 5.0);  // binding a const parameter
  EXPECT_EQ(global->getConstValue("c", 1).value, Value(5.0));
}

// A write climbs from the current scope to the one that owns the name, and it is refused if a
// run-time scope lies on that path, the owner included. The tree here is global with "cv", the
// loop with "local", and the body with "scratch". The compiler computes a cvar while compiling,
// whereas the device decides how often the body runs, so a change made there would have no single
// value.
TEST_F(ResourcesTest, CompileTimeWritesUnderRuntimeControlAreRefused) {
  global->declareCvar("cv", 0);
  auto loop = global->newScope("for");
  loop->setScopeKind(eSCOPE_LOOP);
  auto inner = loop->newScope("body");
  EXPECT_EQ(refusal([&] { inner->setCvar("cv", 0, 1); }),
            "can't modify a cvar variable depending on a var or inside of a repeat loop");
  loop->declareCvar("local", 0);  // declared in the loop scope itself: refused too
  EXPECT_EQ(refusal([&] { inner->setCvar("local", 0, 1); }),
            "can't modify a cvar variable depending on a var or inside of a repeat loop");
  inner->declareCvar("scratch", 0);  // declared below the loop scope: the loop is not crossed
  inner->setCvar("scratch", 0, 2);
  EXPECT_EQ(inner->getCvar("scratch", 1).value, Value(2.0));
  // No kind is set on this scope, so it is no obstacle, and the write lands in the global entry,
  // where it reads back as 7.
  auto constIf = global->newScope("if");
  constIf->setCvar("cv", 0, 7);
  EXPECT_EQ(global->getCvar("cv", 1).value, Value(7.0));
  EXPECT_TRUE(inner->crossesRuntimeScope("cv"));
  EXPECT_FALSE(constIf->crossesRuntimeScope("cv"));
  // A name that nobody declared is searched up to the top, and that path leads through the loop as
  // well, hence true.
  EXPECT_TRUE(inner->crossesRuntimeScope("undeclared"));
}

TEST_F(ResourcesTest, LookaheadWritesOnlyMarkAssigned) {
  global->declareCvar("cv", 0);
  global->setCvar("cv", 1, 4.0);
  auto look = global->newScope("la");
  // The flag belongs to the scope the write goes through, not to the one that owns the name. "cv"
  // lives in global, yet writing it by way of this scope keeps both the value 4.0 and the subkind
  // 1.
  look->lookahead = true;
  look->setCvar("cv", 2, 9.0);
  const EvalResultValue r = global->getCvar("cv", 1);
  EXPECT_EQ(r.value, Value(4.0));
  EXPECT_EQ(r.subkind, 1);
  global->declareString("s", 0);
  look->setString("s", "x", 0);
  EXPECT_EQ(global->getString("s", 1).value, Value(""));  // assigned, old value kept
}

TEST_F(ResourcesTest, ReturnBookkeeping) {
  auto child = global->newScope("c");
  EXPECT_EQ(refusal([&] { child->setReturnValue(Value(1.0)); }), "return statement not in a function");
  EXPECT_EQ(refusal([&] { child->getReturnType(); }), "return statement not in a function");
  // With lookahead set, a return outside a function is tolerated instead of refused.
  child->lookahead = true;
  EXPECT_NO_THROW(child->setReturnValue(Value(1.0)));

  auto f = global->addFunction("f", "(const)", eCONST);
  auto body = f->scope->newScope("if");
  // Set from a scope nested in the function; value and type are reached by climbing to the
  // function scope, which knows the return type eCONST.
  body->setReturnValue(Value(3.0));
  EXPECT_EQ(body->getReturnValue(), Value(3.0));
  EXPECT_EQ(body->getReturnType(), eCONST);
  // Writes the register into every scope from here up to the function's own, so both "if" and the
  // function scope read 12.
  body->setReturnRegister(12);
  EXPECT_EQ(body->returnRegister, 12);
  EXPECT_EQ(f->scope->returnRegister, 12);
  EXPECT_EQ(global->returnRegister, 0);  // not beyond the function scope
  EXPECT_EQ(f->scope->getReturnRegister(), 12);
}

TEST_F(ResourcesTest, SignatureMatching) {
  struct Case {
    const char* own;
    const char* other;
    bool match;
  };
  // Numeric kinds stand in for each other: var, const and cvar all match. A string or wave does
  // not match a var, and the number of arguments must agree. An empty text equals "()" here.
  const Case cases[] = {
      {"()", "()", true},           {"(var)", "(const)", true},
      {"(var)", "(cvar)", true},    {"(cvar, var)", "(const, const)", true},
      {"(var)", "(string)", false}, {"(wave)", "(wave)", true},
      {"(wave)", "(var)", false},   {"()", "", true},
      {"(var)", "()", false},
  };
  for (const Case& c : cases) {
    Resources::Function f("f", c.own, eVOID, global);
    EXPECT_EQ(f.matches(c.other), c.match) << c.own << " vs " << c.other;
  }
}

TEST_F(ResourcesTest, FunctionsAndOverloads) {
  global->addFunction("f", "(var)", eVOID);
  // Refused although the texts differ, because "(const)" matches the existing "(var)" and a call
  // could not tell them apart. "(string)" matches neither and becomes an overload.
  EXPECT_EQ(refusal([&] { global->addFunction("f", "(const)", eVOID); }),
            "tried to define 'f' but it is already defined");
  global->addFunction("f", "(string)", eVOID);
  auto child = global->newScope("c");
  child->addFunction("f", "(wave)", eVOID);
  // The nearest scope comes first, then its parent's overloads in the order they were added.
  EXPECT_EQ(child->functionAlternatives("f"), (std::vector<std::string>{"f(wave)", "f(var)", "f(string)"}));
  EXPECT_TRUE(child->functionAlternatives("g").empty());
  // An empty signature asks for the name alone: no overload of "f" here takes zero arguments, yet
  // the answer is true.
  EXPECT_TRUE(child->functionExists("f", ""));
  EXPECT_TRUE(child->functionExists("f", "(cvar)"));
  EXPECT_FALSE(global->functionExists("f", "(wave)"));
  // The result is the overload as it was defined, so its signature reads "(var)" and not the
  // "(const)" that was asked for.
  EXPECT_EQ(child->findFunction("f", "(const)")->signature, "(var)");
  EXPECT_EQ(child->findFunction("g", "(var)"), nullptr);
  EXPECT_FALSE(global->findMain());
  global->addFunction("main", "()", eVOID);
  EXPECT_TRUE(global->findMain());
  // findMain does not climb to the parent: the global scope has a main, its child still answers
  // false.
  EXPECT_FALSE(child->findMain());
}

TEST_F(ResourcesTest, FunctionParameters) {
  auto f = global->addFunction("f", "(var, const)", eVOID);
  EXPECT_EQ(f->scope->name, "f");
  EXPECT_EQ(f->scope->parent.lock(), global);
  EXPECT_EQ(f->scope->returnType, eVOID);
  EXPECT_TRUE(global->children.empty());  // the body scope is not a child
  f->addParameter("a", eVAR);
  f->addParameter("b", eCONST);
  EXPECT_EQ(refusal([&] { f->addParameter("b", eCVAR); }), "tried to define 'b' but it is already defined");
  EXPECT_EQ(refusal([&] { f->addParameter("z", eVOID); }),
            "invalid argument type void in function 'f'; expects argument 'z' to be const, cvar, string, wave or var");
  ASSERT_EQ(f->parameters.size(), 2U);
  // The parameter record itself has no register. One is given to the declaration in the body
  // scope, and renewScope hands out a new one each time.
  EXPECT_EQ(f->parameters[0].reg, -1);
  EXPECT_TRUE(f->parameters[0].assigned);
  EXPECT_TRUE(f->parameters[1].value.empty());
  EXPECT_EQ(f->scope->getConstValue("b", 1).subkind, 2);

  auto g = global->addFunction("g", "(var)", eCONST);
  // A const result must be known while compiling, which an argument known only at run time would
  // prevent. The refused parameter is not added, so the list stays empty.
  EXPECT_EQ(refusal([&] { g->addParameter("a", eVAR); }),
            "function 'g' can't have a var argument with a const return value");
  EXPECT_TRUE(g->parameters.empty());

  auto list = std::make_shared<Expression>(ePARAMLIST, 1);
  auto p1 = std::make_shared<Expression>(eVARIABLE, 1);
  p1->name = "s";
  p1->varType = eSTRING;
  auto p2 = std::make_shared<Expression>(eVARIABLE, 1);
  p2->name = "w";
  p2->varType = eWAVE;
  // The null child is skipped, leaving two parameters from three entries. A null list, passed
  // further down, adds nothing and raises nothing.
  list->children = {p1, nullptr, p2};
  auto h = global->addFunction("h", "(string, wave)", eVOID);
  h->addParameters(list);
  h->addParameters(nullptr);
  ASSERT_EQ(h->parameters.size(), 2U);
  EXPECT_EQ(h->parameters[1].name, "w");
}

TEST_F(ResourcesTest, RenewScopeGivesEveryCallFreshParameters) {
  global->declareVar("g", 0);
  EXPECT_EQ(global->getVarRegister("g"), 1);
  auto f = global->addFunction("f", "(var)", eVAR);
  f->addParameter("a", eVAR);  // takes register 2 in the definition's scope
  f->scope->declareConst("leftover", 0);
  // The return register is carried over to the renewed scope, unlike "leftover", which is dropped.
  // The 9 shows up again after the renewal.
  f->scope->setReturnRegister(9);

  f->renewScope();
  // The first scope is named after the function alone; a renewed one also carries the signature.
  EXPECT_EQ(f->scope->name, "f(var)");
  EXPECT_EQ(f->scope->parent.lock(), global);
  EXPECT_EQ(f->scope->returnType, eVAR);
  EXPECT_EQ(f->scope->returnRegister, 9);
  EXPECT_FALSE(f->scope->variableExists("leftover"));
  const std::int32_t first = f->scope->getVarRegister("a");
  f->renewScope();
  const std::int32_t second = f->scope->getVarRegister("a");
  // Two calls must not share the register of "a", or the second would overwrite the argument of
  // the first. Both numbers lie above 2, which the definition's own scope already took.
  EXPECT_NE(first, second);
  EXPECT_GT(first, 2);
  EXPECT_EQ(global->getVarRegister("g"), 1);  // a global var keeps its register
  EXPECT_TRUE(f->scope->variableExists("g"));
}

TEST_F(ResourcesTest, SetBodyKeepsItsOwnCopy) {
  auto f = global->addFunction("f", "()", eVOID);
  auto body = std::make_shared<Expression>(eSTMTLIST, 4);
  f->setBody(body);
  ASSERT_NE(f->body, nullptr);
  EXPECT_NE(f->body, body);
  // setBody stores a copy, so a later change to the caller's tree leaves the function's line at 4.
  body->line = 99;
  EXPECT_EQ(f->body->line, 4);
}

// A child needs a link to its parent, which newScope gets from the shared owner of the object. An
// object on the stack has no such owner, and the standard library answers with std::bad_weak_ptr.
// Scopes that are to have children must therefore be created through std::make_shared.
TEST(ResourcesStandaloneTest, ScopeWithoutOwnerCannotMakeChildren) {
  Resources loose("loose", nullptr);
  EXPECT_THROW(loose.newScope("x"), std::bad_weak_ptr);
}

}  // namespace
}  // namespace vantrel
