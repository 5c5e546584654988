/*
 * Checks the records that decode a device-specific extra header in front of their vector data, and
 * the conversions built on the decoded fields. Test headers are written byte by byte, joined with
 * data words by xlsBlock and sent as one complete block, so a single feed or appendData call runs
 * assembly, version check and decoding. The version in the block's info word decides how much of
 * the header is read. Scaling and tick conversion need facts from outside the record, which two
 * small fakes supply. The node tests at the end check what is stored when a transfer is converted,
 * failed or refused.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "PayloadTestSupport.hpp"
#include "VectorTestSupport.hpp"
#include "vqInterface/vqCore/node/CoreXlsNodeData.hpp"

namespace vantrel::test {
namespace {

// Packs the header length in words into bits 0 to 15, the minor version into bits 16 to 20 and the
// major version from bit 21 up. info(16, 0, 2) is 0x20010, a 64-byte header of version 0.2.
// Nothing is masked, so a minor version above 31 would spill into the major one.
constexpr std::uint32_t info(std::uint32_t words, std::uint32_t major, std::uint32_t minor) {
  return words | (minor << 16) | (major << 21);
}

// One block carrying `header` as extra header and `data` behind it (4-byte elements).
Block xlsBlock(const Bytes& header, const std::vector<std::uint32_t>& data, std::uint32_t major, std::uint32_t minor,
               std::uint8_t type = VQ_VECTOR_ELEMENT_TYPE_UINT32) {
  // The wire format has no separate place for the extra header: it is the front part of the
  // payload and is counted in the element total. A 64-byte header with one data word gives 68
  // bytes, sent as 17 uint32 elements with a header length of 16 words.
  std::vector<std::uint8_t> bytes(header.data(), header.data() + header.size());
  const auto* d = reinterpret_cast<const std::uint8_t*>(data.data());
  bytes.insert(bytes.end(), d, d + data.size() * 4);
  BlockParams s;
  s.type = type;
  s.total = bytes.size() / vectorElementSize(type);
  s.elements = static_cast<std::uint32_t>(s.total);
  s.info = info(static_cast<std::uint32_t>(header.size() / 4), major, minor);
  return makeBlock(s, bytes);
}

// Answers with a fixed time base and rate, and keeps the last path asked for, so a test can check
// that the node path is passed on unchanged.
class FakeSession final : public XlsSessionQueries {
 public:
  FakeSession(double timeBase, double rate) : timeBase_(timeBase), rate_(rate) {}
  double getTimeBase(std::string_view path) override {
    ++calls;
    lastPath = path;
    return timeBase_;
  }
  double getMaxDemodRate(std::string_view) override { return rate_; }
  int calls = 0;
  std::string lastPath;

 private:
  double timeBase_;
  double rate_;
};

// Counts its calls, because the scaling must ask for the device type just in the case where the
// answer decides the result.
class FakeDeviceType final : public LazyDeviceTypeQuery {
 public:
  explicit FakeDeviceType(bool xlsdt) : xlsdt_(xlsdt) {}
  bool isXlsdt() override {
    ++calls;
    return xlsdt_;
  }
  int calls = 0;

 private:
  bool xlsdt_;
};

// Builds the full 64-byte scope header. Several words hold their own offset (40 at byte 40, 60 at
// byte 60), so a field decoded from the wrong place shows up as a wrong number. The segment count
// lies at byte 48, just behind the part that version 0.1 reads.
Bytes scopeHeader(std::uint32_t flags, double scale, double second, std::uint32_t segments = 4) {
  Bytes h(64);
  h.put<std::uint64_t>(0, 77).put<std::uint32_t>(8, 3).put<std::uint32_t>(12, flags).put<double>(16, scale);
  h.put<double>(24, second).put<double>(32, 2.5).put<std::uint32_t>(40, 40).put<std::uint32_t>(44, 44);
  h.put<std::uint32_t>(48, segments).put<std::uint32_t>(52, 52).put<std::uint32_t>(56, 56).put<std::uint32_t>(60, 60);
  return h;
}

TEST(XlsRecords, ExtraHeaderVersions) {
  {
    XlsScopeVectorData record;  // 0.0: nothing decoded, but parsed
    ASSERT_TRUE(feed(record, xlsBlock(Bytes(), {1, 2}, 0, 0)));
    EXPECT_TRUE(record.extraHeaderParsed);
    EXPECT_EQ(record.extraHeader().segmentCount, 1u);
    EXPECT_EQ(record.extraHeader().scale, 1.0);
  }
  {
    XlsScopeVectorData record;  // 0.1: the first 48 bytes
    Bytes h = scopeHeader(0, 0.5, 0.0);
    // The cut removes the segment count 4 written at byte 48, so the record has to keep its
    // default of 1.
    h.vec().resize(48);
    ASSERT_TRUE(feed(record, xlsBlock(h, {1}, 0, 1)));
    EXPECT_EQ(record.extraHeader().timestamp, 77u);
    EXPECT_EQ(record.extraHeader().interval, 3u);
    EXPECT_EQ(record.extraHeader().word44, 44u);
    EXPECT_EQ(record.extraHeader().segmentCount, 1u);
    EXPECT_EQ(record.data()->size(), 4u);
  }
  {
    XlsScopeVectorData record;  // 0.31 reads like 0.2
    // 31 is the largest minor version the 5-bit field can hold. A newer minor version is read with
    // the newest known layout; only another major version is refused.
    ASSERT_TRUE(feed(record, xlsBlock(scopeHeader(0, 0.5, 0.0, 8), {}, 0, 31)));
    EXPECT_EQ(record.extraHeader().segmentCount, 8u);
    EXPECT_EQ(record.extraHeader().word60, 60u);
  }
  {
    XlsDemodulatorVectorData record;  // 0.2 with a 52-byte header
    Bytes h(52);
    // Byte 12 is filled with ones to show that a single bit of it is decoded: bit12 must be 1, not
    // 255.
    h.put<std::uint64_t>(0, 1000).put<std::uint32_t>(8, 10).put<std::uint8_t>(12, 0xFF).put<std::uint8_t>(13, 9);
    h.put<std::uint32_t>(28, 28)
        .put<double>(32, 0.25)
        .put<double>(40, 4.0)
        .put<std::uint16_t>(48, 48)
        .put<std::uint16_t>(50, 50);
    // A sample is two signed 64-bit integers, low word first, so the four words make one sample: 5
    // and 0 give x = 5, and two words of all ones give y = -1. Index 1 is then already out of
    // range.
    ASSERT_TRUE(feed(record, xlsBlock(h, {5, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}, 0, 2)));
    const XlsDemodulatorHeader& d = record.extraHeader();
    EXPECT_EQ(d.interval, 10u);
    EXPECT_EQ(d.bit12, 1u);
    EXPECT_EQ(d.byte13, 9u);
    EXPECT_EQ(d.words16[3], 28u);
    EXPECT_EQ(d.scale, 0.25);
    EXPECT_EQ(d.half48, 48u);
    EXPECT_EQ(d.half50, 50u);
    ASSERT_EQ(record.sampleCount(), 1u);
    EXPECT_EQ(record.rawSample(0).x, 5);
    EXPECT_EQ(record.rawSample(0).y, -1);
    EXPECT_THROW((void)record.rawSample(1), VQOutOfRangeException);
  }
  {
    XlsResultLoggerVectorData record;  // 0.31 reads like 0.1
    Bytes h(32);
    h.put<std::uint64_t>(0, 5).put<double>(16, 3.0).put<double>(24, 4.0);
    ASSERT_TRUE(feed(record, xlsBlock(h, {}, 0, 31)));
    EXPECT_EQ(record.extraHeader().timestamp, 5u);
    EXPECT_EQ(record.extraHeader().double24, 4.0);
  }
}

TEST(XlsRecords, UnsupportedMajorVersionThrows) {
  XlsResultLoggerVectorData logger;
  XlsScopeVectorData scope;
  XlsDemodulatorVectorData demod;
  // The records are fed through the base type, so the version check has to work for a caller that
  // knows just CoreVectorData.
  for (CoreVectorData* record : std::initializer_list<CoreVectorData*>{&logger, &scope, &demod}) {
    try {
      feed(*record, xlsBlock(Bytes(64), {}, 1, 0));
      ADD_FAILURE() << "no exception";
    } catch (const VQVersionException& e) {
      EXPECT_STREQ(e.what(),
                   "The extra header version sent by the device (1.0.0) is not supported. Consider to upgrade the "
                   "Talvex API.");
      EXPECT_EQ(e.getCode(), 0x8000);
    }
  }
  // The exception must not leave a half-accepted transfer behind: the header does not count as
  // parsed and the assembly is closed.
  EXPECT_FALSE(scope.extraHeaderParsed);
  EXPECT_FALSE(scope.transferState().valid);
}

TEST(XlsRecords, ShortExtraHeadersAreRefused) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  XlsScopeVectorData scope;
  Bytes h = scopeHeader(0, 1.0, 0.0);
  h.vec().resize(48);
  // With four data words the transfer is 48 + 16 = 64 bytes long, as much as version 0.2 needs for
  // its header alone. The check thus has to use the header's own length, or data bytes would be
  // decoded as header fields.
  EXPECT_FALSE(feed(scope, xlsBlock(h, {1, 2, 3, 4}, 0, 2)));  // 0.2 needs 64 bytes
  EXPECT_FALSE(scope.extraHeaderParsed);
  EXPECT_EQ(log.count("[error] Vector transfer: extra header of 48 bytes is too short for version 0.2.0, which needs "
                      "64 bytes"),
            1u)
      << log.all();
  // A plain record that brings a short header by assignment decodes what it has.
  CoreVectorData plain;
  ASSERT_TRUE(feed(plain, xlsBlock(h, {}, 0, 0)));  // version 0.0 accepts any length
  XlsDemodulatorVectorData demod;
  demod = plain;
  EXPECT_TRUE(demod.extraHeaderParsed);
  // The header bytes do hold timestamp 77, so 0 proves that the version was respected, while
  // extraHeaderParsed is still set.
  EXPECT_EQ(demod.extraHeader().timestamp, 0u);  // version 0.0 decodes nothing
}

TEST(XlsRecords, AssignmentsAndCopiesCarryTheDecodedHeader) {
  XlsScopeVectorData a;
  ASSERT_TRUE(feed(a, xlsBlock(scopeHeader(0, 0.5, 0.0, 6), {1}, 0, 2)));
  const XlsScopeVectorData copy = a;
  EXPECT_EQ(copy.extraHeader().segmentCount, 6u);
  // Equal pointers: copying a record shares the vector instead of duplicating it.
  EXPECT_EQ(copy.data(), a.data());
  XlsScopeVectorData b;
  b = a;
  EXPECT_EQ(b.extraHeader().segmentCount, 6u);
  // Assigning a fresh record has to reset the decoded fields as well; a leftover segment count of
  // 6 would describe data that is no longer there.
  b = XlsScopeVectorData{};
  EXPECT_EQ(b.extraHeader().segmentCount, 1u);
  EXPECT_FALSE(b.extraHeaderParsed);
  // A plain record assigned to an XLS record re-derives the fields.
  const CoreVectorData& plain = a;
  XlsScopeVectorData c;
  // Through the base reference the decoded fields of a are out of reach, so c has to decode them
  // again from the raw extra header and its version.
  c = plain;
  EXPECT_EQ(c.extraHeader().segmentCount, 6u);
}

TEST(XlsRecords, ScopeScaling) {
  struct Case {
    std::uint32_t flags;
    double second;
    bool xlsdt;
    std::vector<std::uint32_t> words;
    std::uint32_t type;
    std::vector<double> values;  // complex: real, imaginary, ...
    int deviceQueries;
  };
  // With bit 16 of the flags clear, each word is a signed integer times the scale: 0xFFFFFFFE is
  // -2 and gives -1.0. With the bit set the words come in pairs. A non-zero second scale makes
  // them complex without a query; if it is 0, the device type decides: true keeps the first word
  // of a pair (1, 3, 5 give 0.5, 1.5, 2.5), false yields complex values and drops the unpaired
  // fifth word.
  const Case cases[] = {
      {0, 0.0, true, {4, 0xFFFFFFFEu}, VQ_VECTOR_ELEMENT_TYPE_DOUBLE, {2.0, -1.0}, 0},
      {1u << 16, 0.0, true, {1, 2, 3, 4, 5}, VQ_VECTOR_ELEMENT_TYPE_DOUBLE, {0.5, 1.5, 2.5}, 1},
      {1u << 16, 0.0, false, {1, 2, 3, 4, 5}, VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, {0.5, 1.0, 1.5, 2.0}, 1},
      {1u << 16, 1.0, true, {1, 2, 3, 4}, VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, {0.5, 1.0, 1.5, 2.0}, 0},
  };
  for (const Case& c : cases) {
    XlsScopeVectorData record;
    ASSERT_TRUE(feed(record, xlsBlock(scopeHeader(c.flags, 0.5, c.second), c.words, 0, 2)));
    const auto raw = record.data();
    FakeDeviceType device(c.xlsdt);
    record.applyScaling(device);
    EXPECT_EQ(record.elementType(), c.type);
    EXPECT_EQ(device.calls, c.deviceQueries);
    // Complex results are compared as plain doubles, which works because std::complex stores the
    // real part directly before the imaginary one.
    std::vector<double> values(record.data()->size() / sizeof(double));
    std::memcpy(values.data(), record.data()->data(), record.data()->size());
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(raw->size(), c.words.size() * 4);  // the raw words are left to their other holders
  }
}

TEST(XlsRecords, WaveformToComplex) {
  XlsWaveformVectorData record;
  // 131071 is 2^17 - 1, the full scale that maps to 1.0. The words are read as signed, and the
  // third one has no partner and is dropped.
  ASSERT_TRUE(feed(record, xlsBlock(Bytes(), {131071u, static_cast<std::uint32_t>(-131071), 5}, 0, 0)));
  record.toComplex();
  ASSERT_EQ(record.elementType(), VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  ASSERT_EQ(record.elementCount(), 1u);
  std::complex<double> value;
  std::memcpy(&value, record.data()->data(), sizeof value);
  EXPECT_DOUBLE_EQ(value.real(), 1.0);
  EXPECT_DOUBLE_EQ(value.imag(), -1.0);
}

TEST(XlsRecords, IntervalToTicksRoundsOnceAndRefusesZeroRates) {
  XlsDemodulatorVectorData record;
  record.header.interval = 10;
  FakeSession session(1.0 / 60e6, 1e6);
  record.convertIntervalToTicks("/dev1/demods/0/sample", session);
  // At a rate of 1e6 an interval lasts 1 µs, which is 60 ticks of 1/60e6 s, so 10 intervals become
  // 600 ticks.
  EXPECT_EQ(record.header.interval, 600u);
  EXPECT_TRUE(record.intervalInTicks);
  EXPECT_EQ(session.lastPath, "/dev1/demods/0/sample");
  // The intervalInTicks flag stops a second conversion, which would turn 600 into 36000.
  record.convertIntervalToTicks("/dev1/demods/0/sample", session);  // idempotent
  EXPECT_EQ(record.header.interval, 600u);

  XlsDemodulatorVectorData nearly;  // 1 / (1e3 * (1 / 210e6)) is 209999.99999999997
  nearly.header.interval = 1;
  FakeSession slow(1.0 / 210e6, 1e3);
  nearly.convertIntervalToTicks("/dev1/demods/0/sample", slow);
  // Truncating the quotient would give 209999, so it has to be rounded to the nearest integer.
  EXPECT_EQ(nearly.header.interval, 210000u);

  // A zero factor would mean a division by zero. NaN needs care of its own, since it compares
  // unequal to 0 and slips through a plain test for zero.
  for (const auto& [timeBase, rate] : {std::pair{0.0, 1e6}, std::pair{1e-9, 0.0}, std::pair{1e-9, std::nan("")}}) {
    XlsDemodulatorVectorData bad;
    bad.header.interval = 10;
    FakeSession broken(timeBase, rate);
    EXPECT_THROW(bad.convertIntervalToTicks("/dev1/demods/0/sample", broken), VQException);
    // A failed conversion leaves interval and flag as they were, so the value still counts as
    // unconverted.
    EXPECT_EQ(bad.header.interval, 10u);
    EXPECT_FALSE(bad.intervalInTicks);
  }
}

TEST(XlsNodes, WaveformNodeConvertsValidVectorsOnly) {
  auto node = std::make_shared<vqData<XlsWaveformVectorData>>(true);
  node->resize(1);
  node->appendData(*blockEvent(xlsBlock(Bytes(), {131071u, 0}, 0, 0), 69));
  BlockParams zero;  // timestamp 0: stored as assembled
  zero.timestamp = 0;
  zero.total = 2;
  zero.elements = 2;
  node->appendData(*blockEvent(makeBlock(zero), 69));
  BlockParams failed;
  failed.flags = 2;
  node->appendData(*blockEvent(makeBlock(failed), 69));
  const auto& samples = node->lastChunk().samples;
  ASSERT_EQ(samples.size(), 3u);
  // Just the first record is converted. The one with timestamp 0 and the one the device failed are
  // stored too, but keep their uint32 type, so a reader has to check the element type of each
  // sample.
  EXPECT_EQ(samples[0].elementType(), VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  EXPECT_EQ(samples[1].elementType(), VQ_VECTOR_ELEMENT_TYPE_UINT32);
  EXPECT_EQ(samples[2].flags(), 2u);
  EXPECT_EQ(samples[2].elementType(), VQ_VECTOR_ELEMENT_TYPE_UINT32);
}

TEST(XlsNodes, VersionFailureLeavesEarlierRecordsStored) {
  auto node = std::make_shared<vqData<XlsScopeVectorData>>(true);
  node->resize(1);
  node->appendData(*blockEvent(xlsBlock(scopeHeader(0, 1.0, 0.0), {1}, 0, 2), 71));
  // The exception leaves appendData before anything is stored for this transfer, so the chunk
  // still has the one earlier record.
  EXPECT_THROW(node->appendData(*blockEvent(xlsBlock(Bytes(64), {1}, 2, 0), 71)), VQVersionException);
  ASSERT_EQ(node->lastChunk().samples.size(), 1u);
  EXPECT_EQ(node->lastChunk().samples[0].extraHeader().segmentCount, 4u);
  // The pending record starts a new transfer normally afterwards.
  node->appendData(*blockEvent(xlsBlock(scopeHeader(0, 1.0, 0.0, 2), {1}, 0, 2), 71));
  ASSERT_EQ(node->lastChunk().samples.size(), 2u);
  // The count 2 differs from the 4 of the first record, which shows that the header was decoded
  // anew after the failure.
  EXPECT_EQ(node->lastChunk().samples[1].extraHeader().segmentCount, 2u);
}

}  // namespace
}  // namespace vantrel::test
