// The path index tree: insertion, ordering, lookup by exact path and by
// pattern, visiting and removal.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/protocol/session/broker/pathindex/PathIndex.hpp"

#include "io/protocol/session/broker/pathindex/PathIndexImpl.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

const IncludeHidden kAll{true};
const IncludeHidden kVisible{false};

// Keeps the order in which the children iterate, so a comparison with a list checks the sorting as
// well as the names.
std::vector<std::string> names(const PathIndexNode<int>::Children& nodes) {
  std::vector<std::string> out;
  for (auto* node : nodes) out.push_back(node->name());
  return out;
}

std::vector<std::string> paths(const std::vector<PathIndexNode<int>*>& nodes) {
  std::vector<std::string> out;
  for (auto* node : nodes) out.push_back(node->path());
  return out;
}

// A pattern has to cover the whole name: "a*b" rejects "aba" because the trailing "a" is left
// over. Case counts, and "?" stands only for itself.
TEST(PathPatternTest, OnlyTheStarIsSpecial) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // The repeated letters are there to catch a matcher that settles too early. For "a*b" against
  // "abab", stopping the star at the first "b" leaves "ab" unmatched, so the star has to stretch
  // to "ba". In "*a*a" against "aaa" one of the stars has to take up the spare "a".
  const Case cases[] = {
      {"dev*", "dev", true}, {"dev*", "dev8", true},  {"dev*", "devices", true},
      {"dev*", "de", false}, {"*8", "dev8", true},    {"*8", "8", true},
      {"*8", "dev9", false}, {"d*v*8", "dev8", true}, {"d*v*8", "dv8", true},
      {"a*b", "ab", true},   {"a*b", "axb", true},    {"a*b", "abab", true},
      {"a*b", "aba", false}, {"a*b", "ba", false},    {"a?b", "a?b", true},
      {"a?b", "axb", false}, {"*", "", true},         {"**", "anything", true},
      {"", "", true},        {"", "a", false},        {"Dev*", "dev8", false},
      {"*a*a", "aaa", true}, {"a**", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesPathPattern(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
  }
}

TEST(PathIndexTest, InsertCreatesOnlyMissingNodesInByteOrder) {
  PathIndex<int> index;
  // A path without tokens names the root, which exists from the start, so nothing is reported as
  // created.
  auto rootInsert = index.insert("/");
  EXPECT_EQ(&rootInsert.node, &index.root());
  EXPECT_FALSE(rootInsert.created);
  EXPECT_FALSE(index.insert("").created);

  auto ab = index.insert("a/b");
  EXPECT_TRUE(ab.created);
  ab.node.value() = 7;
  EXPECT_EQ(ab.node.path(), "/a/b");
  EXPECT_EQ(ab.node.level().level(), 2u);
  // Leading and trailing slashes don't matter: this reaches the node made from "a/b", and its 7 is
  // still there. A second insert must not reset a value.
  auto again = index.insert("/a/b/");
  EXPECT_EQ(&again.node, &ab.node);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.node.value(), 7);
  auto abc = index.insert("/a/b/c");
  EXPECT_TRUE(abc.created);
  EXPECT_EQ(abc.node.parent(), &ab.node);
  EXPECT_EQ(ab.node.value(), 7);

  // "a" is already there as the parent of "b", so it must not appear twice. Order is by byte, not
  // by number or alphabet: "10" precedes "9" because '1' < '9', capitals precede small letters,
  // and a prefix such as "ab" precedes "abc".
  for (const char* name : {"9", "10", "a", "A", "abc", "ab"}) index.insert(name);
  EXPECT_EQ(names(index.root().derefRange()), (std::vector<std::string>{"10", "9", "A", "a", "ab", "abc"}));
  EXPECT_EQ(index.root().childrenNamed(PathTokenView("A"))->path(), "/A");
  EXPECT_EQ(index.root().childrenNamed(PathTokenView("B")), nullptr);
}

TEST(PathIndexTest, FindByPathAndPattern) {
  PathIndex<int> index;
  for (const char* path : {"/dev8/demods/0/rate", "/dev8/demods/1/rate", "/dev9/demods/0/rate", "/*/x", "/vq/x"}) {
    index.insert(path);
  }
  auto& root = index.root();
  // Unlike insert, a lookup by an empty path or "/" yields null, not the root, so callers have to
  // handle that case.
  EXPECT_EQ(root.find("", kAll, false), nullptr);
  EXPECT_EQ(root.find("/", kAll, true), nullptr);
  EXPECT_EQ(root.find("/dev8/demods", kAll, false)->path(), "/dev8/demods");
  EXPECT_EQ(root.find("/dev8/nothing", kAll, false), nullptr);

  std::vector<PathIndexNode<int>*> found;
  root.findAll("/dev*/demods/*/rate", found, kAll, true);
  EXPECT_EQ(paths(found),
            (std::vector<std::string>{"/dev8/demods/0/rate", "/dev8/demods/1/rate", "/dev9/demods/0/rate"}));
  // With several matches, find returns the last one in tree order, whereas findAll lists
  // "/dev8/demods/0/rate" first.
  EXPECT_EQ(root.find("/dev*/demods/*/rate", kAll, true)->path(), "/dev9/demods/0/rate");

  // Without wildcards a star is an ordinary character.
  found.clear();
  root.findAll("/*/x", found, kAll, false);
  EXPECT_EQ(paths(found), (std::vector<std::string>{"/*/x"}));
  found.clear();
  // Two stars still stand for a single level, so only nodes at depth two are found. They also
  // match the node that is itself named "*".
  root.findAll("/**/x", found, kAll, true);
  EXPECT_EQ(paths(found), (std::vector<std::string>{"/*/x", "/vq/x"}));
}

TEST(PathIndexTest, VisitingIsDepthFirstAndVisitorsPrune) {
  PathIndex<int> index;
  for (const char* path : {"/a/b/c", "/a/d", "/e"}) index.insert(path);
  std::vector<std::string> visited;
  index.root().visitDescendants(
      [&](PathIndexNode<int>& node) {
        visited.push_back(node.path());
        // Returning false skips only what lies below the node: "/a/b" is recorded and "/a/b/c" is
        // not, yet the walk goes on to its sibling "/a/d". The root is not handed to the visitor.
        return node.name() != "b";
      },
      kVisible);
  EXPECT_EQ(visited, (std::vector<std::string>{"/a", "/a/b", "/a/d", "/e"}));

  visited.clear();
  // The matched node is visited first and then its whole subtree, "/a/b/c" included, since this
  // visitor never prunes. "/e" lies outside the match.
  index.root().visitMatching(
      tokenizePath("/a"),
      [&](PathIndexNode<int>& node) {
        visited.push_back(node.path());
        return true;
      },
      kAll, true, true);
  EXPECT_EQ(visited, (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a/d"}));
}

// The walk that work which must not fail relies on (a kernel's routes
// dropped while memory runs out): pre-order, values changed in place, and
// no allocation at all.
TEST(PathIndexTest, TheWalkOverEveryDescendantAllocatesNothing) {
  PathIndex<int> index;
  // The tree has to be built before allocations start to fail, because inserting nodes needs
  // memory.
  for (const char* path : {"/a/b/c", "/a/d", "/e"}) index.insert(path);
  int order = 0;
  const std::uint64_t failedBefore = testing::failedAllocations();
  testing::failAllocationsOfThisThread(testing::kEveryAllocation);
  // The callback only counts and assigns an int, so an allocation noticed here would belong to the
  // walk.
  index.root().forEachDescendant([&order](PathIndexNode<int>& node) { node.value() = ++order; });
  testing::stopFailingAllocations();
  // An unchanged count means that none was even attempted, which is stronger than the walk merely
  // surviving a failure.
  EXPECT_EQ(testing::failedAllocations(), failedBefore);
  std::vector<std::string> visited;
  for (const char* path : {"/a", "/a/b", "/a/b/c", "/a/d", "/e"}) {
    // The number is the node's turn in the walk: "/a/b/c" got 3 before "/a/d" got 4, so a subtree
    // is finished before the next sibling.
    visited.push_back(path + std::string("=") + std::to_string(index.root().find(path, kAll, false)->value()));
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"/a=1", "/a/b=2", "/a/b/c=3", "/a/d=4", "/e=5"}));
}

TEST(PathIndexTest, RemoveTakesTheSubtreeAndFreshNodesStartDefault) {
  PathIndex<int> index;
  index.insert("/dev8/demods/0").node.value() = 3;
  index.insert("/dev8/oscs").node.value() = 4;
  index.insert("/dev9").node.value() = 5;
  // Removal goes through the node itself and takes "demods", "0" and "oscs" with it, so pointers
  // to any of these must not be used afterwards.
  index.root().find("/dev8", kAll, false)->remove();
  EXPECT_EQ(names(index.root().derefRange()), (std::vector<std::string>{"dev9"}));
  EXPECT_EQ(index.root().find("/dev9", kAll, false)->value(), 5);
  auto again = index.insert("/dev8/demods/0");
  EXPECT_TRUE(again.created);
  // The 3 stored before the removal must not come back; a new node holds a value-initialized int.
  EXPECT_EQ(again.node.value(), 0);
}

}  // namespace
}  // namespace vantrel
