// RecordArray against std::vector: the same operations give the same records,
// on the heap and after the array has moved into a mapping of its own and
// grown there; copies stay independent.
#include "vqInterface/vqCore/node/RecordArray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "vqInterface/vqCore/node/CoreSamples.hpp"

namespace vantrel {
namespace {

struct Rec {
  std::uint64_t t = 7;  // default members: resize must value-initialise
  double v[7] = {1, 2, 3, 4, 5, 6, 7};
  friend bool operator==(const Rec&, const Rec&) = default;
};
static_assert(sizeof(Rec) == 64);

Rec rec(std::uint64_t t) {
  Rec r;
  r.t = t;
  r.v[3] = static_cast<double>(t) * 0.5;
  return r;
}

template <class A, class B>
void expectSame(const A& a, const B& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "record " << i;
}

// Records well past the mapping threshold (1 MiB = 16,384 records of 64 bytes).
constexpr std::size_t kMany = 600'000;
constexpr std::size_t kMiB = (std::size_t{1} << 20) / sizeof(Rec);  // records in a mebibyte

TEST(RecordArray, OperationsMatchVectorOnHeapAndInMapping) {
  std::vector<Rec> want;
  RecordArray<Rec> got;
  std::uint64_t t = 0;
  // Appends of varied sizes, one by one and as ranges, grow it into a mapping.
  while (want.size() < kMany) {
    std::vector<Rec> block;
    for (std::size_t i = 0; i < 1 + t % 5000; ++i) block.push_back(rec(t++));
    want.insert(want.end(), block.begin(), block.end());
    got.insert(got.end(), block.data(), block.data() + block.size());
    want.push_back(rec(t));
    got.push_back(rec(t++));
  }
  expectSame(got, want);
  EXPECT_GE(got.storageBytes(), got.size() * sizeof(Rec));
  EXPECT_LE(got.storageBytes(), got.size() * sizeof(Rec) * 9 / 8 + 2 * 4096);

  struct Step {
    const char* what;
    void (*onVector)(std::vector<Rec>&);
    void (*onArray)(RecordArray<Rec>&);
  };
  const Step steps[] = {
      {"insert in the middle", [](auto& v) { v.insert(v.begin() + 100, 3, rec(999)); },
       [](auto& v) { v.insert(v.begin() + 100, 3, rec(999)); }},
      {"erase a range", [](auto& v) { v.erase(v.begin() + 10, v.begin() + 5000); },
       [](auto& v) { v.erase(v.begin() + 10, v.begin() + 5000); }},
      {"insert its own records", [](auto& v) { v.insert(v.end(), v.begin() + 1, v.begin() + 40000); },
       [](auto& v) { v.insert(v.end(), v.begin() + 1, v.begin() + 40000); }},
      {"resize up (value-initialised)", [](auto& v) { v.resize(v.size() + 20000); },
       [](auto& v) { v.resize(v.size() + 20000); }},
      {"push its own back", [](auto& v) { v.push_back(v.back()); }, [](auto& v) { v.push_back(v.back()); }},
      {"resize down", [](auto& v) { v.resize(v.size() - 70000); }, [](auto& v) { v.resize(v.size() - 70000); }},
      {"shrink to fit", [](auto& v) { v.shrink_to_fit(); }, [](auto& v) { v.shrink_to_fit(); }},
      {"down to the heap", [](auto& v) { v.resize(100); },
       [](auto& v) {
         v.resize(100);
         v.shrink_to_fit();
       }},
      {"erase_if", [](auto& v) { std::erase_if(v, [](const Rec& r) { return r.t % 3 == 0; }); },
       [](auto& v) { erase_if(v, [](const Rec& r) { return r.t % 3 == 0; }); }},
      {"assign", [](auto& v) { v.assign(kMany, rec(5)); }, [](auto& v) { v.assign(kMany, rec(5)); }},
      {"clear", [](auto& v) { v.clear(); }, [](auto& v) { v.clear(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.onVector(want);
    step.onArray(got);
    expectSame(got, want);
  }
}

TEST(RecordArray, CopiesAreIndependentAndMovesKeepRecords) {
  RecordArray<Rec> a;
  for (std::uint64_t i = 0; i < kMany; ++i) a.push_back(rec(i));
  RecordArray<Rec> b(a);
  b[5].t = 123456;
  b.push_back(rec(1));
  EXPECT_EQ(a[5].t, 5u);
  EXPECT_EQ(a.size(), kMany);
  EXPECT_EQ(b.size(), kMany + 1);
  RecordArray<Rec> c(std::move(b));
  EXPECT_EQ(c[5].t, 123456u);
  EXPECT_TRUE(b.empty());
  c = a;
  EXPECT_TRUE(c == a);
  const std::vector<Rec> v(a.begin(), a.end());
  RecordArray<Rec> d(v);
  EXPECT_TRUE(d == a);
}

// A large array's memory goes back to the system when the array is dropped,
// except the one dropped last, which the next large array takes, whichever
// thread drops or takes it: a history of megabytes dropped after a burst is
// not kept for good, and arrays made and dropped again and again (a module
// thread's history dropped by the reading thread) reuse their pages.
TEST(RecordArray, DroppedLargeArraysLeaveOneSpare) {
  std::size_t burstBytes = 0;
  std::thread reader([&] {
    RecordArray<Rec> burst(8 * kMiB, rec(1));
    burstBytes = burst.storageBytes();
  });
  reader.join();
  EXPECT_EQ(detail::recordMappingSpareBytes(), burstBytes) << "the array was not a mapping of its own";
  std::size_t steadyBytes = 0;
  {
    RecordArray<Rec> steady(2 * kMiB + 1, rec(2));
    steadyBytes = steady.storageBytes();
    EXPECT_EQ(detail::recordMappingSpareBytes(), 0u);  // it took the burst's mapping, cut to its size
  }
  {
    RecordArray<Rec> again(2 * kMiB + 1, rec(3));  // the steady one's mapping, reused
    EXPECT_EQ(again.storageBytes(), steadyBytes);
    EXPECT_EQ(again[2 * kMiB].t, 3u);
    RecordArray<Rec> other(3 * kMiB, rec(4));
    EXPECT_EQ(other.storageBytes(), 3 * kMiB * sizeof(Rec));
  }
  // Both dropped: only the later one stays.
  EXPECT_EQ(detail::recordMappingSpareBytes(), steadyBytes);
  // Small arrays live on the heap and never become the spare.
  { RecordArray<Rec> small(kMiB / 4, rec(5)); }
  EXPECT_EQ(detail::recordMappingSpareBytes(), steadyBytes);
  detail::releaseRecordMappingSpare();
  EXPECT_EQ(detail::recordMappingSpareBytes(), 0u);
  // A very large one (a long history) goes back whole.
  { RecordArray<Rec> history(detail::kRecordArraySpareMaxBytes / sizeof(Rec) + 1, rec(6)); }
  EXPECT_EQ(detail::recordMappingSpareBytes(), 0u);
}

// A demodulator history keeps its records in a RecordArray: appended events
// beyond the mapping threshold read back in order, and a clone shares them
// until the node appends again.
TEST(RecordArray, DemodHistoryGrowsInPlaceAndClonesShare) {
  vqData<CoreDemodSample> node(true);
  node.resize(1);
  using Samples = std::decay_t<decltype(node.lastChunk().samples.view())>;
  static_assert(std::is_same_v<Samples, RecordArray<CoreDemodSample>>);
  auto& samples = node.lastChunk().samples.mutate();
  for (std::uint64_t i = 0; i < kMany; ++i) {
    CoreDemodSample s;
    s.timestamp = i * 8;
    s.x = static_cast<double>(i);
    samples.push_back(s);
  }
  auto clone = node.cloneLastChunk();
  auto* copy = dynamic_cast<vqData<CoreDemodSample>*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(node.lastChunk().samples.shared());
  node.lastChunk().samples.push_back(CoreDemodSample{});
  ASSERT_EQ(copy->lastChunk().samples.size(), kMany);
  for (std::uint64_t i = 0; i < kMany; ++i) ASSERT_EQ(copy->lastChunk().samples[i].x, static_cast<double>(i));
}

}  // namespace
}  // namespace vantrel
