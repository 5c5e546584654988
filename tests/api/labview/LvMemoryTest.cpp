#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "api/common/VQException.hpp"
#include "api/labview/LvHost.hpp"
#include "api/labview/LvMemory.hpp"
#include "api/labview/LvPoll.hpp"
#include "event/VqValueType.hpp"

namespace vantrel {
namespace {

using lvtest::host;
using lvtest::resetHost;

// A null slot gets a handle on the first call. Going from 3 to 3 leaves the host's call count at
// 1, while shrinking to 0 takes a second call and keeps a handle whose count reads 0.
TEST(LvMemory, ResizesOnlyWhenTheCountDiffers) {
  resetHost();
  lv::HandleSlot slot = nullptr;
  ASSERT_TRUE(lv::resizeArray(&slot, LV_NUMERIC_DOUBLE, 3));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(lv::count(slot), 3);
  EXPECT_EQ(host().resizeCalls, 1);
  EXPECT_TRUE(lv::resizeArray(&slot, LV_NUMERIC_DOUBLE, 3));
  EXPECT_EQ(host().resizeCalls, 1);
  EXPECT_TRUE(lv::resizeArray(&slot, LV_NUMERIC_DOUBLE, 0));
  EXPECT_EQ(lv::count(slot), 0);
  EXPECT_EQ(host().resizeCalls, 2);
  lvtest::freeHandle(slot);
}

TEST(LvMemory, ARefusalLeavesTheCountAndReportsFailure) {
  resetHost();
  lv::HandleSlot slot = lvtest::makeHandle(LV_NUMERIC_UINT8, 2);
  // The number is the index of the first resize call to refuse, so 0 refuses them from the very
  // first.
  host().refuseFromCall = 0;
  EXPECT_FALSE(lv::resizeArray(&slot, LV_NUMERIC_UINT8, 5));
  EXPECT_EQ(lv::count(slot), 2);
  EXPECT_THROW(lv::resizeArrayOrThrow(&slot, LV_NUMERIC_UINT8, 5), std::bad_alloc);
  // Five characters do not fit a count of two, so this needs the host and fails like the array
  // resize.
  EXPECT_FALSE(lv::setString(&slot, "hello"));
  // An equal count needs no host and so cannot be refused.
  EXPECT_TRUE(lv::setString(&slot, "hi"));
  // The text was written although the host still refuses, so only the resize is skipped for an
  // equal length, not the copy.
  EXPECT_EQ(lvtest::handleText(slot), "hi");
  lvtest::freeHandle(slot);
}

TEST(LvMemory, CountsBeyondTheHostsInt32AreRefusedWithoutAsking) {
  resetHost();
  lv::HandleSlot slot = nullptr;
  // 1 << 31 is 2147483648, one more than an int32 count can hold. The null slot afterwards shows
  // that no handle was made.
  EXPECT_FALSE(lv::resizeArray(&slot, LV_NUMERIC_UINT8, std::size_t{1} << 31));
  EXPECT_EQ(host().resizeCalls, 0);
  EXPECT_EQ(slot, nullptr);
}

// The elements follow a four-byte count. Types aligned to eight bytes need four bytes of padding
// after it, while narrower ones start directly at byte 4.
TEST(LvMemory, WideElementsStartAtByteEight) {
  for (auto type : {LV_NUMERIC_INT64, LV_NUMERIC_UINT64, LV_NUMERIC_DOUBLE, LV_NUMERIC_COMPLEX_DOUBLE}) {
    EXPECT_EQ(lv::elementOffset(type), 8u) << type;
  }
  for (auto type :
       {LV_NUMERIC_INT16, LV_NUMERIC_INT32, LV_NUMERIC_UINT8, LV_NUMERIC_UINT16, LV_NUMERIC_UINT32, LV_NUMERIC_FLOAT}) {
    EXPECT_EQ(lv::elementOffset(type), 4u) << type;
  }
}

struct EventDeleter {
  void operator()(VQEvent* e) const { delete e; }
};

std::unique_ptr<VQEvent, EventDeleter> lvTestEvent(VqValueType type, std::uint32_t count) {
  std::unique_ptr<VQEvent, EventDeleter> e(new VQEvent{});
  e->valueType = static_cast<std::uint32_t>(type);
  e->count = count;
  // The decoder reads only through a value pointer that lies in the record's own area, so it must
  // point at data before any decoding.
  e->value = e->data;
  return e;
}

// The width written is that of V, so callers name the type where a literal would be too narrow: a
// plain -3 would fill four bytes instead of eight. The offset is not checked against the size of
// the area.
template <class V>
void lvPut(VQEvent& e, std::size_t offset, V v) {
  std::memcpy(e.data + offset, &v, sizeof v);
}

TEST(LvPoll, IntegerKeepsItsLow32BitsAndItsDoubleValue) {
  auto e = lvTestEvent(VqValueType::Integer, 1);
  // 2^32 + 5 is 4294967301: its low 32 bits are 5, and a double holds the whole number exactly.
  lvPut<std::int64_t>(*e, 0, (std::int64_t{1} << 32) + 5);
  const auto v = lv::decodeFirstValue(*e);
  EXPECT_TRUE(v.hasInt);
  EXPECT_EQ(v.intValue, 5);
  EXPECT_EQ(v.doubleValue, 4294967301.0);
  EXPECT_EQ(v.timestamp, 0u);
}

TEST(LvPoll, DoublesOutsideInt32GiveTheMinimum) {
  struct Case {
    double value;
    std::int32_t expected;
  };
  // The range is judged after truncation toward zero: 2147483647.5 becomes 2147483647 and still
  // fits, and -7.9 becomes -7, but 2.9e9 does not fit and gives the minimum, as NaN does.
  const Case cases[] = {{2.9e9, std::numeric_limits<std::int32_t>::min()},
                        {-2.9e9, std::numeric_limits<std::int32_t>::min()},
                        {std::nan(""), std::numeric_limits<std::int32_t>::min()},
                        {-7.9, -7},
                        {2147483647.5, 2147483647}};
  for (const Case& c : cases) {
    auto e = lvTestEvent(VqValueType::Double, 1);
    lvPut(*e, 0, c.value);
    EXPECT_EQ(lv::decodeFirstValue(*e).intValue, c.expected) << c.value;
  }
}

TEST(LvPoll, TimestampedTypesDeliverTheFirstTimestamp) {
  // A timestamped record is eight bytes of timestamp followed by the value at byte 8. Only the
  // first of the two records is filled, so the results must come from that one.
  auto d = lvTestEvent(VqValueType::DoubleTs, 2);
  lvPut<std::uint64_t>(*d, 0, 77);
  lvPut(*d, 8, 1.5);
  auto dv = lv::decodeFirstValue(*d);
  EXPECT_EQ(dv.timestamp, 77u);
  EXPECT_EQ(dv.doubleValue, 1.5);
  EXPECT_EQ(dv.intValue, 1);

  auto i = lvTestEvent(VqValueType::IntegerTs, 1);
  lvPut<std::uint64_t>(*i, 0, 9);
  lvPut<std::int64_t>(*i, 8, -3);
  auto iv = lv::decodeFirstValue(*i);
  EXPECT_EQ(iv.timestamp, 9u);
  EXPECT_EQ(iv.intValue, -3);

  auto b = lvTestEvent(VqValueType::ByteArrayTs, 1);
  lvPut<std::uint64_t>(*b, 0, 123);
  auto bv = lv::decodeFirstValue(*b);
  EXPECT_EQ(bv.timestamp, 123u);
  EXPECT_FALSE(bv.hasInt);
}

TEST(LvPoll, EmptyOrForeignEventsDecodeNothing) {
  auto empty = lvTestEvent(VqValueType::Double, 0);
  EXPECT_FALSE(lv::decodeFirstValue(*empty).hasInt);
  auto demod = lvTestEvent(VqValueType::DemodSample, 1);
  EXPECT_FALSE(lv::decodeFirstValue(*demod).hasInt);
  // A value pointer outside the record's own value area is not followed.
  auto stray = lvTestEvent(VqValueType::Double, 1);
  double outside = 4.0;
  stray->value = &outside;
  EXPECT_FALSE(lv::decodeFirstValue(*stray).hasInt);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST(LvPoll, RecordsMustLieBetweenTheValuePointerAndTheAreasEnd) {
  std::unique_ptr<VQEvent> e(new VQEvent{});
  e->valueType = 46;
  e->count = 1;
  // Eight bytes remain before the end of the area. One record of 16 bytes would overrun it and
  // throws, while one of 8 bytes ends exactly at the limit and is accepted.
  e->value = e->data + kVQEventValueAreaSize - 8;
  EXPECT_THROW(lv::eventRecords(*e, 16), VQException);
  EXPECT_EQ(lv::eventRecords(*e, 8), e->data + kVQEventValueAreaSize - 8);
  // With no records there is nothing to bound, so the size that threw above now gives null.
  e->count = 0;
  EXPECT_EQ(lv::eventRecords(*e, 16), nullptr);
  e->count = 1;
  double outside = 0;
  e->value = &outside;
  EXPECT_THROW(lv::eventRecords(*e, 8), VQException);
  EXPECT_EQ(lv::eventValueBytes(*e), 0u);
}

}  // namespace
}  // namespace vantrel
