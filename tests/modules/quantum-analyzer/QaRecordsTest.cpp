// The record book of the quantum analyzer module: the I/Q transform, result
// chunks per new record and per transform change, the newest record time of
// each path, the history length and the hand-over of a read.
#include "modules/quantum-analyzer/QaRecords.hpp"

#include <complex>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "../../vqInterface/vqCore/node/payloads/VectorTestSupport.hpp"
#include "modules/core/ModuleResults.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

using QaNode = vqData<CoreVectorData>;
// The two paths differ only in the index after "data", so a test can feed two independent result
// streams of one device.
constexpr const char* kPathA = "/dev2000/qas/0/result/data/0/wave";
constexpr const char* kPathB = "/dev2000/qas/0/result/data/1/wave";

// One complete record of complex doubles at a timestamp.
test::EventBuffer complexRecord(std::uint64_t timestamp, const std::vector<std::complex<double>>& values,
                                const char* path = kPathA, std::uint32_t sequence = 1) {
  // The block's total equals its element count, so this single block already carries the whole
  // record. Each value takes 16 bytes, the real and the imaginary double.
  test::BlockParams p;
  p.timestamp = timestamp;
  p.sequence = sequence;
  p.total = values.size();
  p.elements = static_cast<std::uint32_t>(values.size());
  p.type = 8;
  std::vector<std::uint8_t> bytes(values.size() * 16);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return test::blockEvent(test::makeBlock(p, bytes), 67, path);
}

// Copies 16 bytes per element, so the record must hold complex doubles; with a smaller element
// type the copy would read past the record's data.
std::vector<std::complex<double>> valuesOf(const CoreVectorData& record) {
  const auto [bytes, count] = record.elements();
  std::vector<std::complex<double>> out(count);
  std::memcpy(static_cast<void*>(out.data()), bytes, count * 16);
  return out;
}

// The cast to a reference throws std::bad_cast if the node holds another data type. The returned
// reference points into the book's own node, so it must not be used after a finished hand-over has
// emptied the results.
QaNode& resultNode(QaRecords& book, const std::string& path) {
  auto found = book.results().find(path);
  EXPECT_NE(found, book.results().end());
  return dynamic_cast<QaNode&>(*found->second);
}

class QaBook : public ::testing::Test {
 protected:
  QaRecords book{[](const std::string&) { return 1e-9; }, std::make_shared<ChunkNameGenerator>()};
};

TEST(QaTransformTest, ShiftRotateScale) {
  struct Case {
    QaTransform t;
    std::complex<double> in;
    std::complex<double> out;
  };
  // Each transform lists the two shifts, the rotation in degrees and the two scalings. The shift
  // is added first and the scaling comes last: in the fourth case (1, 2) shifted by (1, -2) is (2,
  // 0), and scaled by (2, 3) it is (4, 0). The tiny values such as 6.1e-17 are the cosine of 90
  // degrees in double arithmetic, which is not exactly 0.
  const Case cases[] = {
      {{0.0, 0.0, 90.0, 1.0, 1.0}, {1.0, 0.0}, {6.123233995736766e-17, 1.0}},
      {{0.0, 0.0, 0.0, -1.0, 1.0}, {0.0, 2.0}, {0.0, 2.0}},
      {{0.0, 0.0, 0.0, -1.0, 1.0}, {3.0, 2.0}, {-3.0, 2.0}},
      {{1.0, -2.0, 0.0, 2.0, 3.0}, {1.0, 2.0}, {4.0, 0.0}},
      {{0.0, 0.0, 180.0, 1.0, 1.0}, {1.0, 0.0}, {-1.0, 1.2246467991473532e-16}},
  };
  for (const Case& c : cases) {
    const std::complex<double> out = c.t.apply(c.in);
    // The comparison is exact, but -0.0 equals 0.0 here, so the sign needs its own check below.
    // The second case provokes it: a real part of 0 times a scaling of -1.
    EXPECT_EQ(out.real(), c.out.real()) << c.t.rotationDegrees;
    EXPECT_EQ(out.imag(), c.out.imag()) << c.t.rotationDegrees;
    // No negative zero leaves the transform.
    EXPECT_FALSE(out.real() == 0.0 && std::signbit(out.real()));
  }
}

TEST_F(QaBook, NewRecordsOpenChunksAndTransformChangesAppend) {
  book.transform().rotationDegrees = 90.0;
  EXPECT_TRUE(book.takeIn(*complexRecord(100, {{1.0, 0.0}, {0.0, 1.0}}), kPathA));
  // The first call uses up the pending change, so the second has nothing to do and reports false.
  EXPECT_TRUE(book.rebuildIfChanged());
  EXPECT_FALSE(book.rebuildIfChanged());
  QaNode& out = resultNode(book, kPathA);
  ASSERT_EQ(out.chunkCount(), 1u);
  const auto first = valuesOf(out.lastChunk().samples.at(0));
  EXPECT_EQ(first[0], std::complex<double>(6.123233995736766e-17, 1.0));
  EXPECT_EQ(out.lastChunk().samples.at(0).timestamp(), 100u);

  // A changed transform appends the same record, transformed anew.
  book.transform().rotationDegrees = 0.0;
  // No record has come in since the last rebuild, so the transform change alone accounts for the
  // rebuild reported next.
  book.transformChanged();
  EXPECT_TRUE(book.rebuildIfChanged());
  ASSERT_EQ(out.chunkCount(), 1u);
  ASSERT_EQ(out.lastChunk().samples.size(), 2u);
  EXPECT_EQ(valuesOf(out.lastChunk().samples[1])[0], std::complex<double>(1.0, 0.0));

  // A newer record closes the chunk and opens one.
  EXPECT_TRUE(book.takeIn(*complexRecord(200, {{2.0, 0.0}}, kPathA, 2), kPathA));
  book.rebuildIfChanged();
  ASSERT_EQ(out.chunkCount(), 2u);
  EXPECT_TRUE(out.chunks()[0]->header->isFinished());
  EXPECT_FALSE(out.lastChunk().header->isFinished());
  EXPECT_EQ(valuesOf(out.lastChunk().samples.at(0))[0], std::complex<double>(2.0, 0.0));
  // The record store keeps the newest record only.
  auto& store = dynamic_cast<QaNode&>(*book.records().find(kPathA)->second);
  EXPECT_EQ(store.lastChunk().samples.size(), 1u);
  EXPECT_EQ(store.lastChunk().samples[0].timestamp(), 200u);
}

TEST_F(QaBook, EachPathKeepsItsOwnNewestTime) {
  EXPECT_TRUE(book.takeIn(*complexRecord(500, {{1.0, 0.0}}, kPathA), kPathA));
  // Older than path A's record, yet the first of path B.
  EXPECT_TRUE(book.takeIn(*complexRecord(300, {{5.0, 0.0}}, kPathB), kPathB));
  book.rebuildIfChanged();
  QaNode& b = resultNode(book, kPathB);
  EXPECT_EQ(valuesOf(b.lastChunk().samples.at(0))[0], std::complex<double>(5.0, 0.0));
  // The book-wide time is the maximum over the paths: 500 from path A, although path B's 300 was
  // taken in later.
  EXPECT_EQ(book.newestRecordTime(), 500u);
  // A record not newer than its own path's newest changes nothing.
  EXPECT_FALSE(book.takeIn(*complexRecord(300, {{6.0, 0.0}}, kPathB, 2), kPathB));
  EXPECT_FALSE(book.rebuildIfChanged());
}

TEST_F(QaBook, HistoryLengthBoundsTheChunks) {
  book.setHistoryLength(3);
  for (std::uint64_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(book.takeIn(
        *complexRecord(100 * i, {{static_cast<double>(i), 0.0}}, kPathA, static_cast<std::uint32_t>(i)), kPathA));
    // Rebuilding inside the loop gives each record a chunk of its own, so six records compete for
    // three places.
    book.rebuildIfChanged();
  }
  QaNode& out = resultNode(book, kPathA);
  ASSERT_EQ(out.chunkCount(), 3u);
  // The newest three stay.
  EXPECT_EQ(valuesOf(out.chunks()[0]->samples.at(0))[0], std::complex<double>(4.0, 0.0));
  EXPECT_EQ(valuesOf(out.lastChunk().samples.at(0))[0], std::complex<double>(6.0, 0.0));
  book.setHistoryLength(0);  // keeps the open chunk
  // The shorter limit is checked after one more record: chunks 4, 5 and 6 are gone and only the
  // one for 700 remains.
  ASSERT_TRUE(book.takeIn(*complexRecord(700, {{7.0, 0.0}}, kPathA, 7), kPathA));
  book.rebuildIfChanged();
  EXPECT_EQ(out.chunkCount(), 1u);
}

TEST_F(QaBook, ReadsWhileRunningAndFinished) {
  ASSERT_TRUE(book.takeIn(*complexRecord(100, {{1.0, 0.0}}), kPathA));
  book.rebuildIfChanged();
  ASSERT_TRUE(book.takeIn(*complexRecord(200, {{2.0, 0.0}}, kPathA, 2), kPathA));
  book.rebuildIfChanged();

  // Running: the complete chunk leaves once, the open one is copied each time.
  CoreNodeTree target;
  // The record at 100 sits in a closed chunk and the one at 200 in the open chunk. The reader gets
  // both, and the book keeps the open one.
  book.handOver(target, false);
  EXPECT_EQ(target.find(kPathA)->second->chunkCount(), 2u);
  EXPECT_EQ(resultNode(book, kPathA).chunkCount(), 1u);
  // The same target is passed again and ends with one chunk, not three: a hand-over replaces what
  // the target held for the path.
  book.handOver(target, false);
  EXPECT_EQ(target.find(kPathA)->second->chunkCount(), 1u);
  EXPECT_EQ(resultNode(book, kPathA).chunkCount(), 1u);

  // Finished: everything leaves.
  book.handOver(target, true);
  EXPECT_EQ(target.find(kPathA)->second->chunkCount(), 1u);
  // Not just the chunks but the path entries are gone, so resultNode() would find nothing here.
  EXPECT_TRUE(book.results().empty());
}

TEST_F(QaBook, RecordsOfOtherElementTypesStayUnchanged) {
  // The scaling has to differ from 1, or the comparison at the end would hold even if the
  // transform had been applied.
  book.transform().scalingI = 2.0;
  const auto blocks = test::transfer(100, 1, 4, 4);
  ASSERT_TRUE(book.takeIn(*test::blockEvent(blocks[0], 67, kPathA), kPathA));
  book.rebuildIfChanged();
  const CoreVectorData& out = resultNode(book, kPathA).lastChunk().samples.at(0);
  const CoreVectorData& in = dynamic_cast<QaNode&>(*book.records().find(kPathA)->second).lastChunk().samples.at(0);
  EXPECT_EQ(out.elementType(), in.elementType());
  // Both sides are converted to their own element type, so the check compares the element
  // contents, not just the type.
  EXPECT_EQ(CoreVectorData::convertElements(out.elementType(), out),
            CoreVectorData::convertElements(in.elementType(), in));
}

}  // namespace
}  // namespace vantrel
