// The event converters through the real library, with the host stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/labview/LvHost.hpp"
#include "api/labview/LvLibrary.hpp"
#include "vqLabVIEW.h"

namespace vantrel {
namespace {

using lvtest::Cluster;
using lvtest::handleCount;
using lvtest::handleValues;
using lvtest::host;
using lvtest::resetHost;

// An event record of the library, filled by hand as a poll would fill it.
class LvConvEvent {
 public:
  LvConvEvent(std::uint32_t type, std::uint32_t count, const char* path = "/DEV1/X")
      : event_(VQ_LV_EXPORT(vqAPIAllocateEventEx)()) {
    event_->valueType = type;
    event_->count = count;
    event_->value = event_->data;
    std::memset(event_->data, 0, sizeof event_->data);
    std::strncpy(event_->path, path, sizeof event_->path - 1);
  }
  ~LvConvEvent() { VQ_LV_EXPORT(vqAPIDeallocateEventEx)(event_); }
  template <class V>
  void put(std::size_t offset, V v) {
    std::memcpy(event_->data + offset, &v, sizeof v);
  }
  VQEvent* get() { return event_; }

 private:
  VQEvent* event_;
};

// A cluster whose handle slots sit at 0, 8, ..., 8 * (slots - 1) after `first`.
Cluster& lvArrays(Cluster& c, std::size_t first, std::size_t slots) {
  for (std::size_t i = 0; i < slots; ++i) c.handlesAt({first + 8 * i});
  return c;
}

TEST(LvConverters, DemodSamplesPutPhaseBeforeFrequency) {
  resetHost();
  LvConvEvent e(3, 2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::size_t b = 64 * i;
    e.put<std::uint64_t>(b, 100 + i);
    e.put(b + 8, 1.0 + i);                // x
    e.put(b + 16, 2.0 + i);               // y
    e.put(b + 24, 3.0 + i);               // frequency
    e.put(b + 32, 4.0 + i);               // phase
    e.put<std::uint32_t>(b + 40, 5 + i);  // bits
    e.put<std::uint32_t>(b + 44, 6 + i);  // trigger
    e.put(b + 48, 7.0 + i);
    e.put(b + 56, 8.0 + i);
  }
  Cluster c(72);
  lvArrays(c, 0, 9);
  ASSERT_EQ(VQ_LV_EXPORT(vqDemodSampleToLVEx)(e.get(), c.data()), 0u);
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(0), 8), (std::vector<std::uint64_t>{100, 101}));
  EXPECT_EQ(handleValues<double>(c.slot(24), 10), (std::vector<double>{4.0, 5.0}));  // phase
  EXPECT_EQ(handleValues<double>(c.slot(32), 10), (std::vector<double>{3.0, 4.0}));  // frequency
  EXPECT_EQ(handleValues<std::uint32_t>(c.slot(40), 7), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(handleValues<double>(c.slot(56), 10), (std::vector<double>{8.0, 9.0}));
  EXPECT_EQ(handleValues<std::uint32_t>(c.slot(64), 7), (std::vector<std::uint32_t>{6, 7}));

  // Same size again: nothing is resized.
  const int calls = host().resizeCalls;
  ASSERT_EQ(VQ_LV_EXPORT(vqDemodSampleToLVEx)(e.get(), c.data()), 0u);
  EXPECT_EQ(host().resizeCalls, calls);

  // The single-event cluster carries the demodulator index from the path.
  LvConvEvent indexed(3, 1, "/DEV1234/DEMODS/3/SAMPLE");
  indexed.put<std::uint64_t>(0, 42);
  indexed.put(32, 0.5);
  Cluster one(72);
  lvArrays(one, 8, 8);
  ASSERT_EQ(VQ_LV_EXPORT(vqDemodSampleToLV)(indexed.get(), one.data()), 0u);
  EXPECT_EQ(one.at<std::int32_t>(0), 3);
  EXPECT_EQ(handleValues<std::uint64_t>(one.slot(8), 8), std::vector<std::uint64_t>{42});
  EXPECT_EQ(handleValues<double>(one.slot(32), 10), std::vector<double>{0.5});
  LvConvEvent noIndex(3, 1, "/DEV1234/SCOPE/WAVE");
  EXPECT_EQ(VQ_LV_EXPORT(vqDemodSampleToLV)(noIndex.get(), one.data()), 0x8000u);
}

struct LvTestComplex {
  double re, im;
};

TEST(LvConverters, ImpedancePairsRealAndImaginaryParts) {
  resetHost();
  LvConvEvent e(68, 1);
  e.put<std::uint64_t>(0, 9);
  e.put(8, 1.25);   // realz
  e.put(16, -2.5);  // imagz
  e.put(24, 1e3);   // frequency
  e.put<std::uint32_t>(44, 0xABCD);
  e.put(72, 0.75);  // bias
  Cluster c(80);
  lvArrays(c, 0, 10);
  ASSERT_EQ(VQ_LV_EXPORT(vqImpSampleToLVEx)(e.get(), c.data()), 0u);
  const auto z = handleValues<LvTestComplex>(c.slot(8), 13);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].re, 1.25);
  EXPECT_EQ(z[0].im, -2.5);
  EXPECT_EQ(handleValues<double>(c.slot(16), 10), std::vector<double>{1e3});
  EXPECT_EQ(handleValues<std::uint32_t>(c.slot(40), 7), std::vector<std::uint32_t>{0xABCD});
  EXPECT_EQ(handleValues<double>(c.slot(72), 10), std::vector<double>{0.75});
}

TEST(LvConverters, SmallerRecordsKeepTheirFields) {
  resetHost();
  {
    LvConvEvent dio(6, 2);
    dio.put<std::uint64_t>(16, 5);
    dio.put<std::uint32_t>(24, 0xF0F0);
    Cluster c(16);
    lvArrays(c, 0, 2);
    ASSERT_EQ(VQ_LV_EXPORT(vqDIOSampleToLV)(dio.get(), c.data()), 0u);
    EXPECT_EQ(handleValues<std::uint32_t>(c.slot(8), 7), (std::vector<std::uint32_t>{0, 0xF0F0}));
    EXPECT_EQ(handleValues<std::uint64_t>(c.slot(0), 8), (std::vector<std::uint64_t>{0, 5}));
  }
  {
    LvConvEvent cnt(46, 1);
    cnt.put<std::int32_t>(8, -4);
    cnt.put<std::uint32_t>(12, 2);
    Cluster c(24);
    lvArrays(c, 0, 3);
    ASSERT_EQ(VQ_LV_EXPORT(vqCNTSampleToLV)(cnt.get(), c.data()), 0u);
    EXPECT_EQ(handleValues<std::int32_t>(c.slot(8), 3), std::vector<std::int32_t>{-4});
    EXPECT_EQ(handleValues<std::uint32_t>(c.slot(16), 7), std::vector<std::uint32_t>{2});
  }
  {
    LvConvEvent trig(47, 1);
    trig.put<std::uint64_t>(8, 77);
    trig.put<std::uint32_t>(32, 11);  // sequence index
    Cluster c(56);
    lvArrays(c, 0, 7);
    ASSERT_EQ(VQ_LV_EXPORT(vqTRIGSampleToLV)(trig.get(), c.data()), 0u);
    EXPECT_EQ(handleValues<std::uint64_t>(c.slot(8), 8), std::vector<std::uint64_t>{77});
    EXPECT_EQ(handleValues<std::uint32_t>(c.slot(48), 7), std::vector<std::uint32_t>{11});
  }
  {
    LvConvEvent ints(33, 1);
    ints.put<std::int64_t>(8, -(std::int64_t{1} << 40));
    Cluster c(16);
    lvArrays(c, 0, 2);
    ASSERT_EQ(VQ_LV_EXPORT(vqIntDataTSToLV)(ints.get(), c.data()), 0u);
    EXPECT_EQ(handleValues<std::int64_t>(c.slot(8), 4), std::vector<std::int64_t>{-(std::int64_t{1} << 40)});
  }
}

TEST(LvConverters, EmptyWrongAndOversizedEvents) {
  resetHost();
  Cluster c(16);
  lvArrays(c, 0, 2);
  c.slot(0) = lvtest::makeHandle(8, 3);
  c.slot(8) = lvtest::makeHandle(10, 3);
  LvConvEvent empty(32, 0);
  ASSERT_EQ(VQ_LV_EXPORT(vqDoubleDataTSToLV)(empty.get(), c.data()), 0u);
  EXPECT_EQ(handleCount(c.slot(0)), 0);
  EXPECT_EQ(handleCount(c.slot(8)), 0);

  LvConvEvent wrong(33, 1);
  EXPECT_EQ(VQ_LV_EXPORT(vqDoubleDataTSToLV)(wrong.get(), c.data()), 0x801Au);
  EXPECT_EQ(VQ_LV_EXPORT(vqDoubleDataTSToLV)(nullptr, c.data()), 0x8000u);
  // A count that claims more entries than the value area holds.
  LvConvEvent huge(32, 0x400000 / 16 + 1);
  EXPECT_EQ(VQ_LV_EXPORT(vqDoubleDataTSToLV)(huge.get(), c.data()), 0x8000u);
  EXPECT_EQ(handleCount(c.slot(0)), 0);
  // The host refuses: allocation failure.
  LvConvEvent two(32, 2);
  host().refuseFromCall = host().resizeCalls.load();
  EXPECT_EQ(VQ_LV_EXPORT(vqDoubleDataTSToLV)(two.get(), c.data()), 0x8002u);
  resetHost();
}

TEST(LvConverters, ByteArraysBackToBackWithLengths) {
  resetHost();
  LvConvEvent e(38, 1);
  e.put<std::uint64_t>(0, 555);
  e.put<std::uint32_t>(8, 3);
  std::memcpy(e.get()->data + 12, "xyz", 3);
  Cluster c(24);
  lvArrays(c, 0, 3);
  ASSERT_EQ(VQ_LV_EXPORT(vqByteArrayToLV)(e.get(), c.data()), 0u);
  EXPECT_EQ(lvtest::handleText(c.slot(8)), "xyz");
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(16), 8), std::vector<std::uint64_t>{3});
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(0), 8), std::vector<std::uint64_t>{555});

  // Untimestamped, with a length running past the value area: cut at its end.
  LvConvEvent plain(7, 1);
  plain.put<std::uint32_t>(0, 0xFFFFFFFF);
  ASSERT_EQ(VQ_LV_EXPORT(vqByteArrayToLV)(plain.get(), c.data()), 0u);
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(16), 8), std::vector<std::uint64_t>{0x400000 - 4});
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(0), 8), std::vector<std::uint64_t>{0});

  // A count no value area can hold sizes nothing.
  LvConvEvent huge(38, 0x7FFFFFFF);
  EXPECT_EQ(VQ_LV_EXPORT(vqByteArrayToLV)(huge.get(), c.data()), 0x8000u);
  EXPECT_EQ(handleCount(c.slot(0)), 1);

  LvConvEvent wrong(1, 2);
  EXPECT_EQ(VQ_LV_EXPORT(vqByteArrayToLV)(wrong.get(), c.data()), 0x801Au);
  EXPECT_EQ(handleCount(c.slot(0)), 2);  // prepared before the type test
}

std::vector<std::uint8_t> lvBytes(lvtest::Handle h) { return handleValues<std::uint8_t>(h, 5); }

TEST(LvConverters, ScopeShotsOfAllThreeLayouts) {
  resetHost();
  Cluster c(144);
  c.handlesAt({24, 32, 56, 64, 72, 104, 112, 120, 128});

  LvConvEvent ext(36, 1);
  ext.put<std::uint64_t>(0, 1000);
  ext.put(16, 1e-6);
  ext.put<std::uint8_t>(24, 1);
  ext.put<std::uint8_t>(25, 1);
  ext.put<float>(44, 0.5f);
  ext.put(88 + 8, 0.25);  // channel 1 offset
  ext.put<std::uint8_t>(83, 0);
  ext.put<std::uint32_t>(84, 1000);
  ext.put<std::uint64_t>(72, 1000);
  for (int i = 0; i < 2000; ++i) ext.put<std::int16_t>(376 + 2 * i, static_cast<std::int16_t>(i));
  ASSERT_EQ(VQ_LV_EXPORT(vqScopeWaveToLV)(ext.get(), c.data()), 0u);
  const auto int16 = handleValues<std::int16_t>(c.slot(112), 2);
  ASSERT_EQ(int16.size(), 2000u);
  EXPECT_EQ(int16[1999], 1999);
  EXPECT_EQ(handleCount(c.slot(120)), 0);
  EXPECT_EQ(handleCount(c.slot(128)), 0);
  EXPECT_EQ(lvBytes(c.slot(24)), (std::vector<std::uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(handleValues<double>(c.slot(104), 10)[1], 0.25);
  EXPECT_EQ(handleValues<float>(c.slot(72), 7)[0], 0.5f);
  EXPECT_EQ(c.at<std::uint32_t>(96), 1000u);
  EXPECT_EQ(c.at<std::uint64_t>(136), 1000u);

  // A sample count beyond the value area is cut to what the area holds.
  ext.put<std::uint32_t>(84, 0xFFFFFFFF);
  ext.put<std::uint8_t>(83, 2);
  ASSERT_EQ(VQ_LV_EXPORT(vqScopeWaveToLV)(ext.get(), c.data()), 0u);
  EXPECT_EQ(handleCount(c.slot(128)), (0x400000 - 376) / 4);
  EXPECT_EQ(handleCount(c.slot(112)), 0);

  // Sample format 3: all channel members, no samples.
  ext.put<std::uint8_t>(83, 3);
  ASSERT_EQ(VQ_LV_EXPORT(vqScopeWaveToLV)(ext.get(), c.data()), 0u);
  EXPECT_EQ(handleCount(c.slot(112)) + handleCount(c.slot(120)) + handleCount(c.slot(128)), 0);
  EXPECT_EQ(c.at<std::uint8_t>(95), 3);

  LvConvEvent old(4, 1);
  old.put(0, 2e-9);
  old.put<std::uint32_t>(8, 2);   // scope channel
  old.put<std::uint32_t>(12, 1);  // trigger channel
  old.put<std::uint32_t>(20, 3);
  ASSERT_EQ(VQ_LV_EXPORT(vqScopeWaveToLV)(old.get(), c.data()), 0u);
  EXPECT_EQ(lvBytes(c.slot(24)), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(lvBytes(c.slot(32)), (std::vector<std::uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(handleValues<float>(c.slot(72), 7), (std::vector<float>{1.0f, 0, 0, 0}));
  EXPECT_EQ(c.at<std::uint8_t>(93), 1);    // block marker
  EXPECT_EQ(c.at<std::uint64_t>(40), 1u);  // trigger enable
  EXPECT_EQ(handleCount(c.slot(112)), 3);

  LvConvEvent wrong(3, 1);
  EXPECT_EQ(VQ_LV_EXPORT(vqScopeWaveToLV)(wrong.get(), c.data()), 0x801Au);
}

TEST(LvConverters, VectorBlocks) {
  resetHost();
  Cluster c(88, 0xEE);
  lvArrays(c, 40, 6);
  for (std::size_t off = 40; off < 88; off += 8) c.slot(off) = nullptr;
  LvConvEvent e(67, 1);
  e.put<std::uint64_t>(0, 12);
  e.put<std::uint32_t>(12, 99);  // block number, not delivered
  e.put<std::uint64_t>(16, 10);
  e.put<std::uint32_t>(32, 10);
  e.put<std::uint8_t>(37, 5);
  for (int i = 0; i < 10; ++i) e.put(296 + 8 * i, i * 0.5);
  ASSERT_EQ(VQ_LV_EXPORT(vqCoreVector)(e.get(), c.data()), 0u);
  const auto values = handleValues<double>(c.slot(80), 10);
  ASSERT_EQ(values.size(), 10u);
  EXPECT_EQ(values[9], 4.5);
  EXPECT_EQ(c.at<std::uint64_t>(16), 10u);
  EXPECT_EQ(c.at<std::uint8_t>(12), 0xEE);  // padding untouched
  EXPECT_EQ(c.slot(40), nullptr);

  e.put<std::uint8_t>(37, 8);
  EXPECT_EQ(VQ_LV_EXPORT(vqCoreVector)(e.get(), c.data()), 0u);
  e.put<std::uint8_t>(37, 9);
  EXPECT_EQ(VQ_LV_EXPORT(vqCoreVector)(e.get(), c.data()), 0x801Au);
  // A block count beyond the value area is refused, not read past it.
  e.put<std::uint8_t>(37, 3);
  e.put<std::uint32_t>(32, 0x80000);
  EXPECT_NE(VQ_LV_EXPORT(vqCoreVector)(e.get(), c.data()), 0u);
  EXPECT_EQ(c.slot(64), nullptr);
}

TEST(LvConverters, PwaBinsAreBoundedByTheValueArea) {
  resetHost();
  LvConvEvent e(8, 1);
  e.put<std::uint64_t>(0, 7);
  e.put<std::uint32_t>(28, 2);
  e.put(48, 0.1);
  e.put<std::uint32_t>(48 + 24, 3);
  e.put(48 + 32 + 8, 2.5);
  Cluster c(80);
  lvArrays(c, 48, 4);
  ASSERT_EQ(VQ_LV_EXPORT(vqPWAWaveToLVSingle)(e.get(), c.data()), 0u);
  EXPECT_EQ(c.at<std::uint64_t>(0), 7u);
  EXPECT_EQ(handleValues<double>(c.slot(48), 10)[0], 0.1);
  EXPECT_EQ(handleValues<double>(c.slot(56), 10)[1], 2.5);
  EXPECT_EQ(handleValues<std::uint32_t>(c.slot(72), 7)[0], 3u);
  e.put<std::uint32_t>(28, 0xFFFFFFFF);
  ASSERT_EQ(VQ_LV_EXPORT(vqPWAWaveToLVSingle)(e.get(), c.data()), 0u);
  EXPECT_EQ(handleCount(c.slot(48)), (0x400000 - 48) / 32);
}

}  // namespace
}  // namespace vantrel
