/*
 * Tests a module parameter that holds a list of numbers, guarded by a mutex its owner supplies. A
 * set compares the new list with the held one; on a difference it stores the list, marks the
 * parameter changed and writes through to a ParamValueRef, whose return value decides whether the
 * callback runs. Fill operations, by contrast, overwrite the elements without write-through, mark
 * or callback. The fixture plays the owning module and counts write-throughs and callbacks, so
 * each test can tell these effects apart.
 */
#include "vqControlSystems/params/ModuleParamVector.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"
#include "logging/Logging.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {
namespace {

using List = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Write-back target that records what it was given; reports a change unless
// told otherwise.
struct RecordingRef : ParamValueRef<List> {
  // Both pointers are borrowed from the fixture, so the parameter has to be gone before the
  // fixture's members are.
  List* target;
  int* stores;
  bool reportChange = true;
  RecordingRef(List* t, int* s) : target(t), stores(s) {}
  bool store(const List& value) override {
    ++*stores;
    *target = value;
    // The answer only steers the callback; the value has been copied to the target either way.
    return reportChange;
  }
};

// A module's share: its parameter mutex, a bound member and the callback.
class VectorParamTest : public ::testing::Test {
 protected:
  std::unique_ptr<ModuleParamVector<double>> make(const List& initial, int flags = kVectorParamWritable,
                                                  bool reportChange = true) {
    // Kept under its concrete type until reportChange is set, because the base pointer it moves
    // into does not offer that field.
    auto ref = std::make_unique<RecordingRef>(&bound_, &stores_);
    ref->reportChange = reportChange;
    std::unique_ptr<ParamValueRef<List>> owner = std::move(ref);
    // The constructor empties the unique_ptr variable it is given, so owner must be a named
    // pointer of the base type rather than a temporary of the derived one.
    auto p = std::make_unique<ModuleParamVector<double>>(&mutex_, "coefficients", initial, owner,
                                                         [this] { ++callbacks_; }, flags);
    EXPECT_EQ(owner, nullptr);  // ownership taken over
    return p;
  }

  // Passed by address and shared with the parameter, as a module shares one mutex with its
  // parameters.
  std::mutex mutex_;
  List bound_;
  int stores_ = 0;
  int callbacks_ = 0;
};

TEST_F(VectorParamTest, ConstructionNeitherWritesThroughNorCalls) {
  auto p = make({1, 2, 3});
  EXPECT_EQ(p->get(), (List{1, 2, 3}));
  EXPECT_EQ(p->path(), "/coefficients");
  EXPECT_EQ(p->typeName(), "VQVectorData");
  // The initial value is not echoed to the bound member, which therefore stays empty here.
  EXPECT_EQ(stores_, 0);
  EXPECT_EQ(callbacks_, 0);
  EXPECT_FALSE(p->takeChanged());
}

// Each row runs against a fresh parameter; takeChanged, write-through count and callback count are
// checked separately because a silent set changes the first two but not the third.
TEST_F(VectorParamTest, SetStoresOnlyChanges) {
  struct Case {
    List initial, next;
    bool silent;
    bool changes;
    int callbacks;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, false, false, 0},    // equal element by element
      {{1, 2, 3}, {1, 2}, false, true, 1},        // other length
      {{1, 2, 3}, {1, 2, 4}, false, true, 1},     // one element differs
      {{1, 2, 3}, {4, 5, 6}, true, true, 0},      // silent: stored and marked
      {{1, kNaN}, {1, kNaN}, false, true, 1},     // NaN never compares equal
      {{}, {}, false, false, 0},
  };
  for (const Case& c : cases) {
    stores_ = callbacks_ = 0;
    bound_.clear();
    auto p = make(c.initial);
    // set consumes its argument, so a copy keeps the row available for the size checks. Only sizes
    // are compared, since a list holding NaN would not equal itself.
    List next = c.next;
    p->set(std::move(next), c.silent);
    EXPECT_EQ(p->takeChanged(), c.changes);
    EXPECT_EQ(stores_, c.changes ? 1 : 0);
    EXPECT_EQ(callbacks_, c.callbacks);
    if (c.changes) {
      EXPECT_EQ(bound_.size(), c.next.size());
      EXPECT_EQ(p->get().size(), c.next.size());
    }
  }
}

// Here the write-through target answers false: the list is held and marked changed, but the
// callback stays quiet.
TEST_F(VectorParamTest, UnchangedWriteThroughMarksButDoesNotCall) {
  auto p = make({1}, kVectorParamWritable, /*reportChange=*/false);
  p->set({2}, false);
  EXPECT_TRUE(p->takeChanged());
  EXPECT_EQ(callbacks_, 0);
  EXPECT_EQ(p->get(), (List{2}));
}

TEST_F(VectorParamTest, CallbackRunsAfterTheMutexIsReleased) {
  // Without a write-back target nothing can report "no change", and a changed list still triggers
  // the callback.
  std::unique_ptr<ParamValueRef<List>> none;
  bool couldLock = false;
  ModuleParamVector<double> p(&mutex_, "v", {}, none, [&] {
    // Taking the mutex inside the callback only works if set has let go of it first; a callback
    // that reads the parameter through get relies on this.
    couldLock = mutex_.try_lock();
    if (couldLock) mutex_.unlock();
  }, kVectorParamWritable);
  p.set({1.0}, false);
  EXPECT_TRUE(couldLock);
}

TEST_F(VectorParamTest, FillAndNode) {
  auto p = make({1, 2, 3});
  p->setDouble(2.5, false);
  // A fill replaces each element and keeps the length, so an empty list stays empty.
  EXPECT_EQ(p->get(), (List{2.5, 2.5, 2.5}));
  p->setInt(-3, false);
  EXPECT_EQ(p->get(), (List{-3.0, -3.0, -3.0}));
  EXPECT_EQ(stores_, 0);
  EXPECT_EQ(callbacks_, 0);
  EXPECT_FALSE(p->takeChanged());
  auto empty = make({});
  empty->setDouble(1.0, false);
  EXPECT_TRUE(empty->get().empty());

  // makeNode returns a pointer to a base type; the cast checks that the node really carries vector
  // records.
  const auto node = std::dynamic_pointer_cast<vqData<CoreVectorData>>(p->makeNode());
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->chunks().size(), 1u);
  ASSERT_EQ(node->chunks()[0]->samples.size(), 1u);
  const CoreVectorData& record = node->chunks()[0]->samples[0];
  EXPECT_EQ(record.elementType(), VQ_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(record.timestamp(), 0u);
  ASSERT_EQ(record.elementCount(), 3u);
  // The record stores raw bytes, so the element type checked above is what justifies reading them
  // as doubles.
  const auto* values = reinterpret_cast<const double*>(record.data()->data());
  EXPECT_EQ(values[2], -3.0);
  const auto emptyNode = std::dynamic_pointer_cast<vqData<CoreVectorData>>(empty->makeNode());
  ASSERT_NE(emptyNode, nullptr);
  EXPECT_EQ(emptyNode->chunks()[0]->samples[0].elementCount(), 0u);
  // An empty list still gives one record, and it keeps its element type so that a reader can tell
  // what the list would hold.
  EXPECT_EQ(emptyNode->chunks()[0]->samples[0].elementType(), VQ_VECTOR_ELEMENT_TYPE_DOUBLE);
}

TEST_F(VectorParamTest, VectorPayloadSetter) {
  auto p = make({});
  CoreVectorData doubles;
  const List values{0.5, -1.0};
  doubles.assignDoubles(values);
  // The payload takes the same route as an ordinary set, which is why the callback count rises to
  // 1.
  setFromVectorPayload(*p, doubles);
  EXPECT_EQ(p->get(), values);
  EXPECT_EQ(callbacks_, 1);
  CoreVectorData complex;
  const std::vector<std::complex<double>> c{{1, 2}};
  complex.assignComplexDoubles(c);
  // Complex elements have no place in a list of doubles; the exception comes before the held value
  // is touched.
  EXPECT_THROW(setFromVectorPayload(*p, complex), VQTypeMismatchException);
  EXPECT_EQ(p->get(), values);  // nothing stored
}

struct CountingVisitor : VectorParamVisitor {
  int visits = 0;
  void* seen = nullptr;
  void visit(ModuleParamVector<double>&, void* extra) override {
    ++visits;
    seen = extra;
  }
};

TEST_F(VectorParamTest, VisitorGetsTheExtraArgument) {
  auto p = make({1});
  CountingVisitor v;
  int extra = 0;
  // Called through the base class, so accept has to dispatch to the visit overload for double and
  // hand the extra pointer on unchanged.
  VectorParamBase& base = *p;
  base.accept(v, &extra);
  EXPECT_EQ(v.visits, 1);
  EXPECT_EQ(v.seen, &extra);
}

// Starts real logging so that warnings can be counted. Standard output is captured only while
// logging starts, and raising the threshold to fatal afterwards keeps the warnings out of the
// output without stopping the count.
class DeprecatedVectorParamTest : public VectorParamTest {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(logging::startLogging("vqT", dir_.path().string(), true));
    ::testing::internal::GetCapturedStdout();
    logging::setSeverityThreshold(logging::fatal);
  }
  std::uint64_t warnings() const { return logging::recordCounts()[logging::warning]; }
  testing::LoggingGuard guard_;
  testing::TempDir dir_;
};

TEST_F(DeprecatedVectorParamTest, EverySetWarnsFillsDoNot) {
  auto p = make({1}, kVectorParamWritable | kVectorParamDeprecated);
  // The counters belong to the logging system, not to the parameter, so the test compares
  // differences.
  const std::uint64_t before = warnings();
  p->set({1}, false);  // no change, still warned
  p->set({2}, false);
  EXPECT_EQ(warnings() - before, 2u);
  p->setDouble(3.0, false);
  p->setInt(4, false);
  EXPECT_EQ(warnings() - before, 2u);
  auto plain = make({1});
  plain->set({2}, false);
  EXPECT_EQ(warnings() - before, 2u);
}

// Each stored list has equal elements, so a read that mixed two writes would show unequal values.
// The writers use different lengths, 8 and 3, to force resizing. Their sets are silent, which
// keeps two threads from incrementing the plain int callbacks_.
TEST_F(VectorParamTest, ConcurrentSetsKeepWholeLists) {
  auto p = make({});
  std::thread a([&] {
    for (int i = 0; i < 500; ++i) p->set(List(8, 1.0 + (i % 2)), true);
  });
  std::thread b([&] {
    for (int i = 0; i < 500; ++i) p->set(List(3, 5.0 + (i % 2)), true);
  });
  for (int i = 0; i < 500; ++i) {
    const List v = p->get();
    for (double x : v) EXPECT_EQ(x, v.front());
  }
  a.join();
  b.join();
}

}  // namespace
}  // namespace vantrel
