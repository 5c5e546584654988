// The per-path dispatch and the XLS scope data processor: device times from
// integer events, XLS vectors cut into segments and laid out as scope
// channels, sequence numbers, history bounds and refused element types; and
// the vector-to-doubles conversion they share with the parameter setter.
#include "modules/scope/NodeDataProcessor.hpp"

#include <complex>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "event/VqValueType.hpp"
#include "modules/common/params/ModuleParamSetter.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeTexts.hpp"
#include "support/EventBuilder.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel::detail {
namespace {

// Feeds hand-built vectors and events straight into the processors, with no server or session, and
// checks what comes out. The XlsProcessing fixture holds the parameters, the node and the name
// generator, which the processors of one test share, so chunks and sequence numbers carry on from
// one processor to the next. The dispatch test looks at the map of device times instead, and the
// last test calls the conversion function on its own.
constexpr std::uint32_t kTypeUint16 = 1, kTypeFloat = 4, kTypeAsciiz = 6;

XlsScopeVectorData realVector(std::vector<double> values, std::uint32_t segments) {
  XlsScopeVectorData v;
  v.assignDoubles(values);
  v.header.timestamp = 1000;
  v.header.interval = 16;
  v.header.value32 = 990;
  v.header.word40 = 0x103;  // input select 3 in the low byte
  v.header.double24 = 0.25;
  v.header.segmentCount = segments;
  return v;
}

// Sample i is the pair (i, -i), so the sign tells the real part from the imaginary part once they
// are split into channels.
XlsScopeVectorData complexVector(std::size_t n) {
  XlsScopeVectorData v;
  std::vector<std::complex<double>> values;
  for (std::size_t i = 0; i < n; ++i) values.emplace_back(static_cast<double>(i), -static_cast<double>(i));
  v.assignComplexDoubles(values);
  v.header.timestamp = 1000;
  v.header.interval = 16;
  v.header.segmentCount = 1;
  return v;
}

class XlsProcessing : public ::testing::Test {
 protected:
  // The processor gets a pointer to params, so a setting changed between two processData calls
  // takes effect on the same processor; the history test relies on this. A processor must not
  // outlive the fixture.
  XlsDataProcessor processor() { return XlsDataProcessor(node, &params, names); }
  // Needs a record in the node, since back() on an empty list is undefined. Call it again after
  // further input to get the newer record.
  const CoreScopeWave& last() const { return node->chunks().back()->samples.back(); }

  ScopeModuleParams params;
  std::shared_ptr<ScopeNode> node = std::make_shared<ScopeNode>(true);
  std::shared_ptr<ChunkNameGenerator> names = std::make_shared<ChunkNameGenerator>();
};

TEST_F(XlsProcessing, RealVectorInTimeModeIsOneChannelOfWholeSegments) {
  params.averagerWeight = 1;
  XlsDataProcessor p = processor();
  std::vector<double> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  // 1000 values in 3 segments give 1000 / 3 = 333 samples per segment, 999 in all; the last value
  // is dropped.
  EXPECT_TRUE(p.processData(realVector(values, 3), 1e-9));
  EXPECT_EQ(p.records(), 1u);
  EXPECT_EQ(p.progress(), 1.0);
  const CoreScopeWave& w = last();
  EXPECT_EQ(w.totalsamples, 999u);
  EXPECT_EQ(w.totalsegments, 3u);
  EXPECT_EQ(w.floatData.size(), 999u);
  EXPECT_EQ(w.floatData[998], 998.0f);
  EXPECT_EQ(w.enabledchannels, 1u);
  EXPECT_EQ(w.channelenable[0], 1);
  EXPECT_EQ(w.channelinput[0], 3);
  EXPECT_EQ(w.channelmath[0], 0);
  // The record is stamped at its end, counting kept samples only: 1000 + 16 * 999 = 16984.
  EXPECT_EQ(w.timestamp, 1000u + 16u * 999u);
  EXPECT_EQ(w.firstsampletimestamp, 1000u);
  EXPECT_EQ(w.triggertimestamp, 990u);
  EXPECT_EQ(w.dt, 16 / 4e9);
  EXPECT_EQ(w.flags, 8);
  EXPECT_EQ(w.sampleformat, 2);
  EXPECT_EQ(w.spare, 0.25);
  const ChunkHeader& header = *node->lastChunkHeader();
  EXPECT_TRUE(header.isFinished());
  EXPECT_EQ(header.gridrows, 3u);
  EXPECT_EQ(header.gridcols, 333u);
  EXPECT_EQ(node->lastChunkTimestamp(), w.timestamp);
}

TEST_F(XlsProcessing, ComplexVectorsAndFftLayouts) {
  XlsDataProcessor p = processor();
  EXPECT_TRUE(p.processData(complexVector(4), 1e-9));
  EXPECT_EQ(last().channelenable[0], 1);
  EXPECT_EQ(last().channelenable[1], 1);
  EXPECT_EQ(last().totalsamples, 4u);
  // Channels are stored one after the other, not interleaved. totalsamples counts one channel, so
  // it is 4 while floatData holds 8 values.
  EXPECT_EQ(std::vector<float>(last().floatData.begin(), last().floatData.end()),
            (std::vector<float>{0, 1, 2, 3, 0, -1, -2, -3}));
  const std::uint32_t first = last().sequencenumber;

  params.mode = kScopeModeFft;
  XlsDataProcessor fft = processor();
  EXPECT_TRUE(fft.processData(complexVector(16), 1e-9));
  // The number goes on from the record of the previous processor, so it is not counted per
  // processor.
  EXPECT_EQ(last().sequencenumber, first + 1);
  EXPECT_EQ(last().channelenable[2], 1);
  EXPECT_EQ(last().channelenable[0], 0);
  EXPECT_EQ(last().channelmath[2], 6);
  // In FFT mode 16 real samples give 16 / 2 = 8 values, and the channel math differs from that of
  // complex input (2, not 6).
  EXPECT_TRUE(fft.processData(realVector(std::vector<double>(16, 1.0), 1), 1e-9));
  EXPECT_EQ(last().channelmath[2], 2);
  EXPECT_EQ(last().totalsamples, 8u);
  EXPECT_EQ(last().sequencenumber, first + 2);
}

TEST_F(XlsProcessing, HistoryBoundsAndRefusedVectors) {
  params.historyLength = 3;
  XlsDataProcessor p = processor();
  for (int i = 0; i < 5; ++i) p.processData(realVector({1, 2, 3, 4}, 1), 1e-9);
  EXPECT_EQ(node->chunkCount(), 3u);
  // A length of 1 does not trim the node: the 3 chunks kept so far stay and 3 more join them,
  // which makes 6.
  params.historyLength = 1;
  for (int i = 0; i < 3; ++i) p.processData(realVector({1, 2, 3, 4}, 1), 1e-9);
  EXPECT_EQ(node->chunkCount(), 6u);

  XlsScopeVectorData floats;
  const float raw[2] = {1.0f, 2.0f};
  floats.assignBytes(kTypeFloat, std::span(reinterpret_cast<const std::uint8_t*>(raw), sizeof raw));
  EXPECT_EQ(testing::thrownMessage([&] { p.processData(floats, 1e-9); }), scope_texts::kUnsupportedXlsElementType);

  // A segment count of 0 is one segment; more segments than samples make no record.
  EXPECT_TRUE(p.processData(realVector({1, 2}, 0), 1e-9));
  EXPECT_EQ(last().totalsamples, 2u);
  // 2 samples over 5 segments leave 2 / 5 = 0 samples per segment.
  EXPECT_FALSE(p.processData(realVector({1, 2}, 5), 1e-9));
  // 5 + 3 records from the loops and 1 from the vector with segment count 0; the refused float
  // vector and the one with too many segments add nothing.
  EXPECT_EQ(p.records(), 9u);
}

TEST(ScopeNodeDataDispatch, IntegerEventsKeepTheDeviceTime) {
  ScopeModuleParams params;
  std::map<std::string, std::int64_t> times;
  NodeDataProcessor processor(std::make_shared<ScopeNode>(true), &params, &times, 1, TimeTracker::create(), 1e-9,
                              std::make_shared<ChunkNameGenerator>());
  test::EventBuffer event = test::EventBuilder(static_cast<std::uint32_t>(VqValueType::Integer), "/DEV1234/STATUS/TIME")
                                .addAll<std::int64_t>({5, 7, 9})
                                .build();
  VqEventHolder holder("/dev1234/status/time", *event);
  // Of the three values the last one, 9, stays. It is filed under the lower-case device name
  // without the slash, and false says that no record was completed.
  EXPECT_FALSE(processor.process(holder));
  EXPECT_EQ(times.at("dev1234"), 9);
  EXPECT_EQ(processor.progress(), 0.0);
  EXPECT_EQ(processor.records(), 0u);

  // The temporary vector of zeros lives until the end of this whole statement, so its data is
  // still there when build() runs.
  test::EventBuffer demod =
      test::EventBuilder(static_cast<std::uint32_t>(VqValueType::DemodSample), "/DEV1234/DEMODS/0/SAMPLE")
          .addBytes(std::vector<std::uint8_t>(64, 0).data(), 64)
          .count(1)
          .build();
  VqEventHolder ignored("/dev1234/demods/0/sample", *demod);
  EXPECT_FALSE(processor.process(ignored));
  EXPECT_EQ(times.size(), 1u);
}

TEST(VectorDataToDoubles, ConvertsEveryElementType) {
  CoreVectorData words;
  const std::uint16_t u16[2] = {1, 65535};
  words.assignBytes(kTypeUint16, std::span(reinterpret_cast<const std::uint8_t*>(u16), sizeof u16));
  EXPECT_EQ(vectorDataToDoubles(kTypeUint16, words), (std::vector<double>{1.0, 65535.0}));
  CoreVectorData text;
  const std::uint8_t bytes[2] = {0x41, 0xFF};
  text.assignBytes(kTypeAsciiz, bytes);
  // Bytes of this type are read as signed, so 0xFF becomes -1, while the 16-bit words above are
  // unsigned and keep 65535.
  EXPECT_EQ(vectorDataToDoubles(kTypeAsciiz, text), (std::vector<double>{65.0, -1.0}));
  // Type 8 and a vector without data both give an empty result instead of an exception.
  EXPECT_TRUE(vectorDataToDoubles(8, text).empty());
  EXPECT_TRUE(vectorDataToDoubles(kTypeUint16, CoreVectorData()).empty());
}

}  // namespace
}  // namespace vantrel::detail
