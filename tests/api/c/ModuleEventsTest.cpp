// Module result chunks as VQModuleEvent records: sizing and reuse of the
// block, the record head, and the payload layouts of each node type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/c/ModuleEvents.hpp"
#include "api/c/VectorElementData.hpp"
#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/common/PointerRepository.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {
namespace {

// Reads a V at a byte offset into the record's value, not an element index. Nothing checks the
// range, so offset plus the size of V must stay within what the conversion wrote.
template <class V>
V at(const VQModuleEvent* event, std::size_t offset) {
  V v;
  // Copying the bytes keeps reads valid at offsets that do not suit V's alignment.
  std::memcpy(&v, static_cast<const std::uint8_t*>(event->value) + offset, sizeof v);
  return v;
}

// A node of one payload type whose chunks the test fills.
template <class T>
std::shared_ptr<vqData<T>> nodeWithChunks(bool timestamped, const std::vector<std::vector<T>>& chunks,
                                          const std::string& chunkName = "chunk") {
  auto node = std::make_shared<vqData<T>>(timestamped);
  // Each inner list becomes one chunk. An empty outer list gives a node without chunks, while a
  // single empty inner list gives one chunk without samples; the tests rely on that difference.
  for (const auto& samples : chunks) {
    auto chunk = std::make_shared<vqDataChunk<T>>();
    chunk->samples = samples;
    chunk->header->name = chunkName;
    // Arbitrary but fixed header values, which FirstRecordHasTheHeadLayoutAndTheSmallestBlock
    // expects back from the record. Change both places together.
    chunk->header->gridcols = 7;
    chunk->header->bandwidth = 2.5;
    node->chunks().push_back(chunk);
  }
  return node;
}

// Holds one repository and one caller-side record pointer. The pointer keeps its value between
// conversions within a test, so a second convert() is offered the record made by the first; that
// is how reuse, replacement and refusal are observed.
class ModuleEvents : public ::testing::Test {
 protected:
  ~ModuleEvents() override {
    // The pointer may still be null when a test converted nothing, and only a record this
    // repository holds may be given back to it. repository_ is still alive here because members
    // are destroyed after this body.
    if (event_ != nullptr && repository_.contains(event_)) repository_.deallocate(event_);
  }

  // Runs one conversion as a caller would: the visitor gets the address of event_, so it can fill
  // the present record or put another in its place. Exceptions pass through to the test.
  void convert(const std::shared_ptr<VqNode>& node, std::int64_t index = 0, const std::string& path = "/r/node") {
    CoreNodeTree::value_type entry(path, node);
    CoreNodeToVQModuleEventVisitor visitor(entry, index, &event_, repository_);
    node->accept(visitor);
  }

  PointerRepository repository_;
  VQModuleEvent* event_ = nullptr;
};

// Sample i has timestamp 100 + i and value 0.5 * i, so an expected number tells which sample was
// read: the last of doubles(10) is 109 and 4.5.
std::vector<CoreDouble> doubles(std::size_t n) {
  std::vector<CoreDouble> v;
  for (std::size_t i = 0; i < n; ++i) v.emplace_back(100 + i, 0.5 * static_cast<double>(i));
  return v;
}

// Ten plain doubles need 472 + 80 = 552 bytes, which end in a block of 1024. The offsets 288 and
// 472 are the start of the header and of the value, and the other size calculations here build on
// 472.
TEST_F(ModuleEvents, FirstRecordHasTheHeadLayoutAndTheSmallestBlock) {
  convert(nodeWithChunks<CoreDouble>(false, {doubles(10)}, std::string(40, 'n')));
  ASSERT_NE(event_, nullptr);
  auto* base = reinterpret_cast<std::uint8_t*>(event_);
  EXPECT_EQ(event_->allocatedSize, 1024u);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(event_->header), base + 288);
  EXPECT_EQ(static_cast<std::uint8_t*>(event_->value), base + 472);
  EXPECT_EQ(event_->valueType, 1u);
  EXPECT_EQ(event_->count, 10u);
  EXPECT_STREQ(event_->path, "/r/node");
  EXPECT_EQ(at<double>(event_, 9 * 8), 4.5);
  // The chunk name arrives as its first 31 characters and a zero.
  EXPECT_EQ(std::string(event_->header->name), std::string(31, 'n'));
  EXPECT_EQ(event_->header->gridcols, 7u);
  EXPECT_EQ(event_->header->bandwidth, 2.5);
  EXPECT_EQ(repository_.size(), 1u);
}

TEST_F(ModuleEvents, BlocksGrowInPowersOfTwoAndAreReusedWhileLargeEnough) {
  // 70 timestamped doubles need 472 + 1120 bytes.
  convert(nodeWithChunks<CoreDouble>(true, {doubles(70)}));
  EXPECT_EQ(event_->allocatedSize, 2048u);
  EXPECT_EQ(event_->valueType, 32u);
  // A timestamped double takes 16 bytes, the time first and the value 8 bytes in. Sample 69
  // therefore reads 100 + 69 = 169 and 0.5 * 69 = 34.5.
  EXPECT_EQ(at<std::uint64_t>(event_, 69 * 16), 169u);
  EXPECT_EQ(at<double>(event_, 69 * 16 + 8), 34.5);

  // Smaller content reuses the block in place.
  VQModuleEvent* first = event_;
  // This content needs only 472 + 24 = 496 bytes, yet the block keeps its 2048: a reused block
  // does not shrink.
  convert(nodeWithChunks<CoreDouble>(false, {doubles(3)}));
  EXPECT_EQ(event_, first);
  EXPECT_EQ(event_->allocatedSize, 2048u);
  EXPECT_EQ(event_->count, 3u);

  // Larger content replaces it: the old block is no longer held.
  convert(nodeWithChunks<CoreDouble>(false, {doubles(400)}));
  // 472 + 400 * 8 = 3672 bytes, more than the 2048 at hand, so the next power of two is 4096.
  EXPECT_EQ(event_->allocatedSize, 4096u);
  // The allocator may hand out the old address again for the new block, so finding `first` in the
  // repository only counts as a failure when it is not the current record. `first` is compared
  // here, never dereferenced.
  EXPECT_FALSE(repository_.contains(first) && first != event_);
  EXPECT_EQ(repository_.size(), 1u);
}

// The path given has 300 characters. The record keeps the first 255, and index 255 holds the
// closing zero.
TEST_F(ModuleEvents, PathsAreAlwaysZeroTerminated) {
  convert(nodeWithChunks<CoreDouble>(false, {doubles(1)}), 0, "/" + std::string(299, 'p'));
  EXPECT_EQ(event_->path[255], '\0');
  EXPECT_EQ(std::strlen(event_->path), 255u);
}

TEST_F(ModuleEvents, RefusalsLeaveTheCallersRecordAlone) {
  // A valid record with a count of 2 comes first, so that a refused conversion which replaced or
  // partly filled it would show; the index cases offer a chunk of one sample, not two.
  convert(nodeWithChunks<CoreDouble>(false, {doubles(2)}));
  VQModuleEvent* kept = event_;
  const struct {
    const char* what;
    std::shared_ptr<VqNode> node;
    std::int64_t index;
  } cases[] = {
      {"no chunks", nodeWithChunks<CoreDouble>(false, {}), 0},
      {"index past the chunks", nodeWithChunks<CoreDouble>(false, {doubles(1)}), 1},
      {"negative index", nodeWithChunks<CoreDouble>(false, {doubles(1)}), -1},
      {"text chunk of two samples", nodeWithChunks<CoreString>(false, {{CoreString(1, "a"), CoreString(2, "b")}}), 0},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(convert(c.node, c.index), VQException) << c.what;
    EXPECT_EQ(event_, kept) << c.what;
    EXPECT_EQ(event_->count, 2u) << c.what;
  }
  // A record this repository does not hold keeps the allocation code, and
  // its text says what happened.
  PointerRepository other;
  VQModuleEvent* foreign = static_cast<VQModuleEvent*>(other.allocate(1024));
  // The fixture's own record is set aside while the foreign one stands in its place, and restored
  // below so that the destructor can give it back. Each record must return to the repository that
  // allocated it.
  VQModuleEvent* held = std::exchange(event_, foreign);
  try {
    convert(nodeWithChunks<CoreDouble>(false, {doubles(1)}));
    ADD_FAILURE() << "a record of another repository was filled";
  } catch (const VQException& e) {
    EXPECT_EQ(e.getCode(), 0x8002);
    EXPECT_NE(std::string(e.what()).find(kForeignModuleEventText), std::string::npos) << e.what();
  }
  EXPECT_EQ(event_, foreign);
  event_ = held;
  other.deallocate(foreign);
}

// A wave chunk that holds no wave yet (a sweep that just began) keeps the
// command-failed code, and its text says why.
TEST_F(ModuleEvents, AWaveChunkWithoutItsWaveSaysItHoldsNoDataYet) {
  // The inner braces make one chunk with no samples, so index 0 is valid and the failure comes
  // from the chunk's content, not from the index.
  const std::shared_ptr<VqNode> nodes[] = {nodeWithChunks<CoreSweeperWave>(true, {{}}),
                                           nodeWithChunks<CoreSpectrumWave>(true, {{}})};
  for (const auto& node : nodes) {
    try {
      convert(node, 0, "/dev8/sweep/sample");
      ADD_FAILURE() << "an empty chunk was converted";
    } catch (const VQException& e) {
      EXPECT_EQ(e.getCode(), 0x800E);
      EXPECT_NE(std::string(e.what()).find("Chunk 0 of '/dev8/sweep/sample' holds no data yet."), std::string::npos)
          << e.what();
    }
    // Nothing was converted before, so the pointer must still be null: the failure hands no record
    // to the caller.
    EXPECT_EQ(event_, nullptr);
  }
}

// A timestamped text is laid out as time at 0, length at 8 and bytes at 12. Without timestamps the
// length moves to 0 and the bytes to 4, and the sample's time 77 is dropped.
TEST_F(ModuleEvents, TextsCarryTheirLengthAndBytes) {
  convert(nodeWithChunks<CoreString>(true, {{CoreString(77, "abc")}}));
  EXPECT_EQ(event_->valueType, 38u);
  EXPECT_EQ(event_->count, 1u);
  EXPECT_EQ(at<std::uint64_t>(event_, 0), 77u);
  EXPECT_EQ(at<std::uint32_t>(event_, 8), 3u);
  EXPECT_EQ(std::memcmp(static_cast<char*>(event_->value) + 12, "abc", 3), 0);

  convert(nodeWithChunks<CoreString>(false, {{CoreString(77, "abc")}}));
  EXPECT_EQ(event_->valueType, 7u);
  EXPECT_EQ(at<std::uint32_t>(event_, 0), 3u);
  EXPECT_EQ(std::memcmp(static_cast<char*>(event_->value) + 4, "abc", 3), 0);

  // Plain text nodes stop at their first zero byte and carry the chunk's time.
  auto plain = nodeWithChunks<std::string>(true, {{std::string("a\0b", 3)}});
  // A std::string sample has no timestamp of its own, so the record's time has to come from the
  // chunk.
  plain->chunks().front()->time.lastTimestamp = 42;
  convert(plain);
  EXPECT_EQ(event_->valueType, 38u);
  EXPECT_EQ(at<std::uint64_t>(event_, 0), 42u);
  // The length still counts all 3 bytes of the string; only the bytes after the first zero are
  // lost and arrive as zeros, so "a\0b" reads as "a\0\0".
  EXPECT_EQ(at<std::uint32_t>(event_, 8), 3u);
  EXPECT_EQ(std::memcmp(static_cast<char*>(event_->value) + 12, std::string("a\0\0", 3).data(), 3), 0);
}

TEST_F(ModuleEvents, SampleRecordsFollowTheirLayouts) {
  CoreDioSample dio;
  dio.timestamp = 5;
  dio.bits = 0xABCD;
  convert(nodeWithChunks<CoreDioSample>(true, {{dio}}));
  EXPECT_EQ(event_->valueType, 6u);
  EXPECT_EQ(at<std::uint32_t>(event_, 8), 0xABCDu);
  // The four bytes after the bits must be zero rather than whatever the block held before.
  EXPECT_EQ(at<std::uint32_t>(event_, 12), 0u);

  convert(nodeWithChunks<CoreInteger>(false, {{CoreInteger(9, -4), CoreInteger(10, 6)}}));
  EXPECT_EQ(event_->valueType, 2u);
  // Plain integers are 8 bytes apart with no time between them, so offset 8 is the second sample,
  // 6.
  EXPECT_EQ(at<std::int64_t>(event_, 8), 6);

  convert(nodeWithChunks<CoreTreeChange>(true, {{CoreTreeChange(3, 2, std::string(40, 'd'))}}));
  EXPECT_EQ(event_->valueType, 48u);
  EXPECT_EQ(at<std::uint32_t>(event_, 8), 2u);
  // The name starts at 12, right after the 32-bit field, and is cut to 31 characters and a zero,
  // as chunk names are.
  EXPECT_EQ(std::string(static_cast<char*>(event_->value) + 12), std::string(31, 'd'));
}

// Unlike the refusals, this conversion does not throw: it returns normally and leaves the pointer
// null, so a caller has to check the pointer as well as the outcome.
TEST_F(ModuleEvents, VectorDataIsNotConverted) {
  CoreVectorData vector;
  vector.assignDoubles(std::vector<double>{1.0, 2.0});
  convert(nodeWithChunks<CoreVectorData>(false, {{vector}}));
  EXPECT_EQ(event_, nullptr);
}

TEST_F(ModuleEvents, SweeperWavesBySampleFormat) {
  // Format 0 with 10 points. The value has a 32-byte head with the time at 0 and the number of
  // points at 8, then 48 bytes per point; the whole wave is one sample, hence a count of 1.
  CoreSweeperWave generic(0, 10, 0, 0, 0);
  for (std::uint64_t i = 0; i < 10; ++i) {
    generic.setHeaderValue("count", i, 3 + i);
    generic.setSignalValue("value", i, 0.25 * static_cast<double>(i));
  }
  generic.setTimestamp(11);
  convert(nodeWithChunks<CoreSweeperWave>(true, {{generic}}));
  EXPECT_EQ(event_->allocatedSize, 1024u);  // 472 + 32 + 480
  EXPECT_EQ(event_->valueType, 64u);
  EXPECT_EQ(event_->count, 1u);
  EXPECT_EQ(at<std::uint64_t>(event_, 0), 11u);
  EXPECT_EQ(at<std::uint64_t>(event_, 8), 10u);
  // Point 9 was given a count of 3 + 9 = 12 and a value of 0.25 * 9 = 2.25, found 16 and 24 bytes
  // into the point.
  EXPECT_EQ(at<std::uint64_t>(event_, 32 + 9 * 48 + 16), 12u);  // "count" as an integer
  EXPECT_EQ(at<double>(event_, 32 + 9 * 48 + 24), 2.25);

  CoreSweeperWave impedance(2, 3, 0, 0, 0);
  // The record keeps 32 bits of the flags, so a wider number loses its upper part: 0x1234567890
  // arrives as 0x34567890. Format 2 takes 288 bytes per point, with the flags at 280.
  impedance.setHeaderValue("flags", 2, 0x1234567890ull);
  convert(nodeWithChunks<CoreSweeperWave>(true, {{impedance}}));
  EXPECT_EQ(event_->allocatedSize, 2048u);  // 472 + 32 + 864
  EXPECT_EQ(at<std::uint32_t>(event_, 32 + 2 * 288 + 280), 0x34567890u);

  VQModuleEvent* before = event_;
  for (unsigned format : {3u, 4u}) {
    CoreSweeperWave xls(format, 2, 0, 0, 0);
    try {
      convert(nodeWithChunks<CoreSweeperWave>(true, {{xls}}));
      ADD_FAILURE() << "format " << format << " was converted";
    } catch (const VQException& e) {
      EXPECT_STREQ(e.what(), "Unsupported conversion of XLS demodulator data.");
    }
    // The refusal must come before the record is touched, so the impedance record from above is
    // still there.
    EXPECT_EQ(event_, before);
    EXPECT_EQ(event_->valueType, 64u);
  }
}

// The wave states 4 points, but "value" holds one entry and "count" none. The missing points read
// as NaN for a floating-point signal and 0 for an integer one, instead of reading past the end of
// the stored data.
TEST_F(ModuleEvents, SweeperSignalsShorterThanTheirCountReadAsPlaceholders) {
  CoreSweeperWave wave(0, 4, 0, 0, 0);
  wave.signals()["value"].resize(1);
  wave.headers()["count"].clear();
  convert(nodeWithChunks<CoreSweeperWave>(true, {{wave}}));
  EXPECT_TRUE(std::isnan(at<double>(event_, 32 + 3 * 48 + 24)));
  EXPECT_EQ(at<std::uint64_t>(event_, 32 + 3 * 48 + 16), 0u);
}

// A record is made by reading the chunk: a sample buffer that the module
// still shares (a copy of its results handed out, a save's snapshot) stays
// shared, it is not copied for every record made of it.
TEST_F(ModuleEvents, ChunksWhoseSamplesAreSharedAreReadWithoutACopy) {
  auto samples = nodeWithChunks<CoreDouble>(false, {doubles(1000)});
  // Keeping this second holder is what makes the buffer shared. A conversion that gave the chunk a
  // buffer of its own would end the sharing and change the data address, and both are checked at
  // the end.
  const auto samplesKept = samples->chunks().front()->samples;
  CoreSweeperWave generic(0, 10, 0, 0, 0);
  auto sweep = nodeWithChunks<CoreSweeperWave>(true, {{generic}});
  const auto sweepKept = sweep->chunks().front()->samples;
  auto text = nodeWithChunks<CoreString>(true, {{CoreString(3, "text")}});
  const auto textKept = text->chunks().front()->samples;
  // Converting each node twice covers reads into a new or larger block as well as reads into a
  // reused one.
  for (int read = 0; read < 2; ++read) {
    convert(samples);
    EXPECT_EQ(event_->count, 1000u);
    convert(sweep);
    EXPECT_EQ(event_->valueType, 64u);
    convert(text);
    EXPECT_EQ(event_->count, 1u);
  }
  EXPECT_TRUE(samples->chunks().front()->samples.shared()) << "the samples were copied";
  EXPECT_EQ(samples->chunks().front()->samples.view().data(), samplesKept.view().data());
  EXPECT_TRUE(sweep->chunks().front()->samples.shared()) << "the sweeper wave was copied";
  EXPECT_EQ(sweep->chunks().front()->samples.view().data(), sweepKept.view().data());
  EXPECT_TRUE(text->chunks().front()->samples.shared()) << "the text was copied";
  EXPECT_EQ(text->chunks().front()->samples.view().data(), textKept.view().data());
}

TEST_F(ModuleEvents, SpectrumAdvisorAndPwaWavesAreSizedByTheirPoints) {
  CoreSpectrumWave spectrum(1, 100);
  spectrum.getSignal("r")[99] = 8.0;
  spectrum.header().rate = 3.0;
  convert(nodeWithChunks<CoreSpectrumWave>(true, {{spectrum}}));
  // 472 + an 88-byte head + 100 points of 40 bytes is 4560, rounded up to 8192.
  EXPECT_EQ(event_->allocatedSize, 8192u);
  EXPECT_EQ(event_->valueType, 65u);
  EXPECT_EQ(at<double>(event_, 40), 3.0);
  EXPECT_EQ(at<double>(event_, 88 + 99 * 40 + 32), 8.0);

  CoreAdvisorWave advisor(0, 0, {1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0});
  convert(nodeWithChunks<CoreAdvisorWave>(true, {{advisor}}));
  EXPECT_EQ(event_->valueType, 66u);
  // Advisor points take 24 bytes after a 32-byte head, so this is the third value of the second
  // point, the 6.0 of the last list.
  EXPECT_EQ(at<double>(event_, 32 + 24 + 16), 6.0);

  CorePwaWave pwa;
  pwa.samplecount = 3;
  pwa.bins.resize(1024);
  pwa.bins[1023].countbin = 17;
  convert(nodeWithChunks<CorePwaWave>(true, {{pwa}}));
  // 472 + 48 + 1024 bins of 32 bytes is 33288, just over 32768, so the block doubles to 65536. The
  // bins set the size, not the samplecount of 3.
  EXPECT_EQ(event_->allocatedSize, 65536u);
  EXPECT_EQ(at<std::uint32_t>(event_, 28), 1024u);
  EXPECT_EQ(at<std::uint32_t>(event_, 48 + 1023 * 32 + 24), 17u);
}

TEST_F(ModuleEvents, ScopeShotsAreNeverSizedBelowTheirStoredSamples) {
  CoreScopeWave stated;
  stated.channelenable[0] = 1;
  stated.channelenable[2] = 1;
  stated.totalsamples = 2048;
  stated.int16Data.assign(4096, 1);
  convert(nodeWithChunks<CoreScopeWave>(true, {{stated}}));
  // The sum is 17232, so 32768 is the next power of two. The 4096 stored samples alone take 8192
  // bytes, and sizing by them would have ended at 16384.
  EXPECT_EQ(event_->allocatedSize, 32768u);  // 472 + 376 + 16384
  EXPECT_EQ(event_->valueType, 36u);

  // Complex float samples with no 64-bit total: the store decides.
  CoreScopeWave complex;
  complex.channelenable[0] = 1;
  complex.sampleformat = 6;
  complex.samplecount = 3000;
  complex.floatData.assign(6000, 0.5f);
  // The last float differs from the rest, so finding it at index 5999 shows that the store was
  // copied to its end, beyond the 3000 in samplecount.
  complex.floatData.back() = 9.0f;
  convert(nodeWithChunks<CoreScopeWave>(true, {{complex}}));
  EXPECT_GE(event_->allocatedSize, 472u + 376u + 24000u);
  EXPECT_EQ(at<float>(event_, 376 + 5999 * 4), 9.0f);
  // The head keeps the stated 3000 samples, although each complex sample is stored as two floats.
  EXPECT_EQ(at<std::uint32_t>(event_, 84), 3000u);

  CoreScopeWave unknown;
  unknown.sampleformat = 3;
  EXPECT_THROW(convert(nodeWithChunks<CoreScopeWave>(true, {{unknown}})), VQException);
}

// Each case gives the element code, the element count, the bytes expected and the code stored.
// Code 6 is stored as 0, and code 8 takes 16 bytes per element. A count of 0 must still leave a
// data buffer, an empty one.
TEST(VectorElementData, BuildsFreshVectorsOfEveryType) {
  const struct {
    std::uint32_t code;
    std::uint64_t count;
    std::size_t bytes;
    std::uint32_t stored;
  } cases[] = {{0, 3, 3, 0},  {1, 3, 6, 1}, {2, 2, 8, 2}, {3, 1, 8, 3},  {4, 2, 8, 4},
               {5, 2, 16, 5}, {6, 3, 3, 0}, {7, 1, 8, 7}, {8, 2, 32, 8}, {5, 0, 0, 5}};
  std::vector<std::uint8_t> source(64);
  // Every byte differs from the others, so a shifted or misplaced copy cannot pass; 64 bytes cover
  // the largest case, 32.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : cases) {
    CoreVectorData target;
    // A timestamp set beforehand shows that the call resets it to 0.
    target.setTimestamp(99);
    makeVectorByElementType(c.code, source.data(), c.count, target);
    EXPECT_EQ(target.elementType(), c.stored) << c.code;
    EXPECT_EQ(target.timestamp(), 0u) << c.code;
    ASSERT_TRUE(target.data()) << c.code;
    EXPECT_EQ(target.data()->size(), c.bytes) << c.code;
    EXPECT_TRUE(std::equal(target.data()->begin(), target.data()->end(), source.begin())) << c.code;
  }
}

TEST(VectorElementData, RefusesUnknownTypesAndImpossibleSizes) {
  CoreVectorData target;
  const std::uint8_t byte = 0;
  try {
    makeVectorByElementType(9, &byte, 1, target);
    ADD_FAILURE() << "type 9 accepted";
  } catch (const VQTypeMismatchException& e) {
    EXPECT_STREQ(e.what(), "Unknown vector element type 9");
  }
  // 2^59 elements of 16 bytes make 2^63 bytes, more than a vector can hold. The source has a
  // single byte, so the size has to be refused before anything is read from it.
  EXPECT_THROW(makeVectorByElementType(8, &byte, std::uint64_t{1} << 59, target), std::length_error);
  // Neither refusal may leave bytes in the target; no buffer and an empty buffer are both
  // accepted.
  EXPECT_FALSE(target.data() && !target.data()->empty());
}

}  // namespace
}  // namespace vantrel
