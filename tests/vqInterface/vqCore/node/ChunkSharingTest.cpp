// Copies of chunks share their samples until one side changes them: a copy
// costs no sample copy, and whatever the original does afterwards (appends,
// rotation, clearing, writes through any access) leaves the copy as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NodeTestSupport.hpp"
#include "vqInterface/vqCore/node/CopyOnWriteVector.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {
namespace {

using test::DoubleNode;
using test::rampNode;

std::vector<double> valuesOf(const CopyOnWriteVector<CoreDouble>& samples) {
  std::vector<double> out;
  for (const CoreDouble& s : samples) out.push_back(s.value);
  return out;
}

TEST(CopyOnWriteVector, EveryChangeLeavesTheOtherCopyAsItWas) {
  struct Case {
    const char* name;
    std::function<void(CopyOnWriteVector<int>&)> change;
  };
  const std::vector<Case> cases{
      {"push_back", [](auto& v) { v.push_back(9); }},
      {"index write", [](auto& v) { v[0] = 9; }},
      {"back write", [](auto& v) { v.back() = 9; }},
      {"iterator write", [](auto& v) { *v.begin() = 9; }},
      {"data write", [](auto& v) { v.data()[1] = 9; }},
      {"insert at a read position", [](auto& v) { v.insert(v.cbegin() + 1, 9); }},
      {"erase", [](auto& v) { v.erase(v.cbegin()); }},
      {"resize", [](auto& v) { v.resize(1); }},
      {"clear", [](auto& v) { v.clear(); }},
      {"assign from itself", [](auto& v) { v.assign(v.cbegin() + 1, v.cend()); }},
      {"swap with a vector",
       [](auto& v) {
         std::vector<int> other{7};
         v.swap(other);
       }},
      {"as std::vector&", [](auto& v) { static_cast<std::vector<int>&>(v).push_back(9); }},
      {"erase_if", [](auto& v) { erase_if(v, [](int x) { return x == 2; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyOnWriteVector<int> original{1, 2, 3};
    const CopyOnWriteVector<int> copy = original;
    EXPECT_TRUE(copy.shared());
    EXPECT_EQ(copy.data(), std::as_const(original).data());
    c.change(original);
    EXPECT_EQ(copy, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(copy.shared());
  }
  // An own buffer is changed in place; a cleared own buffer keeps its room.
  CopyOnWriteVector<int> own{1, 2, 3};
  const int* before = std::as_const(own).data();
  own[0] = 5;
  EXPECT_EQ(std::as_const(own).data(), before);
  own.clear();
  EXPECT_GE(own.capacity(), 3u);
}

// A snapshot of a result tree shares the sample buffers of every chunk; the
// module's appends, rotation and clearing afterwards leave it untouched.
TEST(ChunkSharing, TreeSnapshotSharesSamplesAndKeepsThemWhileTheSourceChanges) {
  auto node = rampNode({1, 2, 3});
  node->growBy(1);
  node->lastChunk().samples.emplace_back(4, 4.0);
  CoreNodeTree results;
  results["/dev1/x"] = node;

  CoreNodeTree snapshot;
  results.copyAllTo(snapshot);
  auto copy = std::dynamic_pointer_cast<DoubleNode>(snapshot["/dev1/x"]);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->chunkCount(), 2u);
  EXPECT_EQ(std::as_const(copy->chunks()[0]->samples).data(), std::as_const(node->chunks()[0]->samples).data());
  EXPECT_NE(copy->chunks()[0]->header, node->chunks()[0]->header);

  node->lastChunk().samples.emplace_back(5, 5.0);  // appends to the open chunk
  node->chunks()[0]->samples[0].value = -1.0;      // writes into an older one
  node->shiftBuffer();                             // recycles the oldest chunk
  node->clearLastBuffer();
  node->lastChunk().samples.emplace_back(6, 6.0);

  EXPECT_EQ(valuesOf(copy->chunks()[0]->samples), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(valuesOf(copy->chunks()[1]->samples), (std::vector<double>{4.0}));
}

// The snapshot is read on another thread while its source keeps appending
// to and rewriting the chunk they share.
TEST(ChunkSharing, SnapshotReadOnAnotherThreadWhileTheSourceAppends) {
  auto node = std::make_shared<DoubleNode>(true);
  node->resize(1);
  for (std::uint64_t t = 0; t < 20000; ++t) node->lastChunk().samples.emplace_back(t, 1.0);
  auto snapshot = std::dynamic_pointer_cast<DoubleNode>(node->cloneLastChunk());
  ASSERT_TRUE(snapshot);

  double sum = 0.0;
  std::thread reader([&] {
    for (int pass = 0; pass < 20; ++pass) {
      for (const CoreDouble& s : std::as_const(snapshot->lastChunk()).samples) sum += s.value;
    }
  });
  for (std::uint64_t t = 0; t < 2000; ++t) {
    node->lastChunk().samples.emplace_back(20000 + t, 2.0);
    node->lastChunk().samples[t].value = 3.0;
  }
  reader.join();
  EXPECT_EQ(sum, 20.0 * 20000.0);
  EXPECT_EQ(snapshot->lastChunk().samples.size(), 20000u);
  EXPECT_EQ(node->lastChunk().samples.size(), 22000u);
}

}  // namespace
}  // namespace vantrel
