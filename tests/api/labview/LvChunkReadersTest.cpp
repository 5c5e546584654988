// The module chunk readers on nodes built here, with the host stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "api/labview/LvChunkReaders.hpp"
#include "api/labview/LvHost.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {
namespace {

using lvtest::Cluster;
using lvtest::handleCount;
using lvtest::handleValues;
using lvtest::host;
using lvtest::resetHost;

// Builds a node with one chunk for each inner vector, in order, so the index of a vector is the
// position the readers take. The payload type has to be named in the call, because it cannot be
// deduced from nested braces.
template <class T>
std::shared_ptr<vqData<T>> lvNodeOf(const std::vector<std::vector<T>>& chunks, bool timestamped = true) {
  auto node = std::make_shared<vqData<T>>(timestamped);
  for (const auto& samples : chunks) {
    auto chunk = std::make_shared<vqDataChunk<T>>();
    chunk->samples = samples;
    node->chunks().push_back(chunk);
  }
  return node;
}

TEST(LvChunkReaders, StringsGoBackToBackWithTheirLengths) {
  resetHost();
  auto node = lvNodeOf<CoreString>({{{1, "ab"}, {2, ""}, {3, "cde"}}});
  // The cluster has three slots of 8 bytes: timestamps at 0, the text at 8 and the lengths at 16.
  Cluster c(24);
  c.handlesAt({0, 8, 16});
  lv::lookupToBytesDataTS(node, c.data(), 0);
  EXPECT_EQ(lvtest::handleText(c.slot(8)), "abcde");
  // The lengths are the only way to split "abcde" again: 2, 0 and 3 give "ab", "" and "cde". The
  // empty string must keep its entry, or the later ones would shift against the timestamps.
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(16), 8), (std::vector<std::uint64_t>{2, 0, 3}));
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(0), 8), (std::vector<std::uint64_t>{1, 2, 3}));
  // A second read of the same sizes must reuse the handles, so the number of resize calls may not
  // grow.
  const int calls = host().resizeCalls;
  lv::lookupToBytesDataTS(node, c.data(), 0);
  EXPECT_EQ(host().resizeCalls, calls);

  // Plain strings carry no timestamps; zero bytes inside a string count.
  auto plain = lvNodeOf<std::string>({{std::string("a\0b", 3)}}, false);
  lv::lookupToBytesDataTS(plain, c.data(), 0);
  // The explicit length of 3 is needed here, since a plain literal would end at the zero byte.
  EXPECT_EQ(lvtest::handleText(c.slot(8)), std::string("a\0b", 3));
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(16), 8), std::vector<std::uint64_t>{3});
  // The first read left three entries in this handle. Even without timestamps it is brought to one
  // entry per string.
  EXPECT_EQ(handleCount(c.slot(0)), 1);
}

TEST(LvChunkReaders, RecordChunksAndPositions) {
  resetHost();
  auto node = lvNodeOf<CoreDouble>({{{1, 0.5}, {2, 1.5}}, {{3, 2.5}, {4, 3.5}}});
  Cluster c(16);
  c.handlesAt({0, 8});
  lv::lookupToDoubleDataTS(node, c.data(), 0);
  const int calls = host().resizeCalls;
  // The position selects a whole chunk and not a sample. Both chunks hold two samples, so the
  // handles already fit.
  lv::lookupToDoubleDataTS(node, c.data(), 1);
  EXPECT_EQ(host().resizeCalls, calls);
  EXPECT_EQ(handleValues<double>(c.slot(8), 10), (std::vector<double>{2.5, 3.5}));
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(0), 8), (std::vector<std::uint64_t>{3, 4}));

  // Positions outside the chunks are errors and leave the cluster as it was.
  for (std::uint64_t n : {std::uint64_t{2}, ~std::uint64_t{0}}) {
    // 2 is the first position past the end. The largest value catches a check written as n + 1,
    // which would wrap to 0.
    EXPECT_THROW(lv::lookupToDoubleDataTS(node, c.data(), n), VQOutOfRangeException) << n;
    EXPECT_EQ(handleValues<double>(c.slot(8), 10), (std::vector<double>{2.5, 3.5}));
  }
  // Another payload type, or no node at all: command failure, nothing written.
  EXPECT_THROW(lv::lookupToDemodSample(node, c.data(), 0), ApiCommandException);
  EXPECT_THROW(lv::lookupToDoubleDataTS(nullptr, c.data(), 0), ApiCommandException);
  // The handle still has the two entries of the last good read, so neither refusal above touched
  // it.
  EXPECT_EQ(handleCount(c.slot(0)), 2);

  // A refused resize is an allocation failure.
  auto longer = lvNodeOf<CoreDouble>({{{1, 0.5}, {2, 1.5}, {3, 2.5}}});
  // Refusal begins at the current call count. The chunk has three samples against the two the
  // handles hold, because a read of equal size would not ask for a resize and could not fail.
  host().refuseFromCall = host().resizeCalls.load();
  EXPECT_THROW(lv::lookupToDoubleDataTS(longer, c.data(), 0), std::bad_alloc);
  // Lifts the refusal, so that it does not reach into later tests.
  resetHost();
}

TEST(LvChunkReaders, DemodSamplesInClusterOrder) {
  resetHost();
  CoreDemodSample s;
  // The fields get different values, so a reader that mixes up two slots is caught. In the
  // cluster, phase (24) comes before frequency (32).
  s.timestamp = 7;
  s.frequency = 1e3;
  s.phase = 0.25;
  s.trigger = 9;
  auto node = lvNodeOf<CoreDemodSample>({{s}});
  Cluster c(72);
  c.handlesAt({0, 8, 16, 24, 32, 40, 48, 56, 64});
  lv::lookupToDemodSample(node, c.data(), 0);
  EXPECT_EQ(handleValues<double>(c.slot(24), 10), std::vector<double>{0.25});
  EXPECT_EQ(handleValues<double>(c.slot(32), 10), std::vector<double>{1e3});
  EXPECT_EQ(handleValues<std::uint32_t>(c.slot(64), 7), std::vector<std::uint32_t>{9});
}

// Builds a sweep whose contents follow from the index: for 3 points the grid is 100, 200, 300 and
// the counts are 10, 11, 12.
CoreSweeperWave lvSweep(unsigned format, std::uint64_t points) {
  CoreSweeperWave wave(format, points, 1, 2, 3);
  wave.setTimestamp(55);
  for (std::uint64_t i = 0; i < points; ++i) {
    wave.getSignal("grid")[i] = 100.0 * static_cast<double>(i + 1);
    wave.getHeader("count")[i] = i + 10;
  }
  return wave;
}

TEST(LvChunkReaders, SweeperWavesByFormat) {
  resetHost();
  // The fill pattern makes untouched bytes visible. It is no valid handle, so the slots from 24 on
  // are cleared before they get real ones.
  Cluster c(256, 0x11);
  for (std::size_t off = 24; off < 256; off += 8) c.slot(off) = nullptr;
  for (std::size_t off = 24; off < 256; off += 8) c.handlesAt({off});

  auto demod = lvNodeOf<CoreSweeperWave>({{lvSweep(1, 3)}});
  demod->chunks()[0]->samples[0].getSignal("x")[2] = 0.5;
  lv::lookupToSweeperDemodWave(demod, c.data(), 0);
  // The scalars in the head are the timestamp at 0, the number of points at 8 and the format at
  // 17.
  EXPECT_EQ(c.at<std::uint64_t>(0), 55u);
  EXPECT_EQ(c.at<std::uint64_t>(8), 3u);
  EXPECT_EQ(c.at<std::uint8_t>(17), 1);
  EXPECT_EQ(handleValues<std::uint64_t>(c.slot(24), 8), (std::vector<std::uint64_t>{10, 11, 12}));
  EXPECT_EQ(handleValues<double>(c.slot(48), 10), (std::vector<double>{100, 200, 300}));
  EXPECT_EQ(handleValues<double>(c.slot(88), 10)[2], 0.5);
  EXPECT_EQ(handleCount(c.slot(248)), 3);  // auxin1pwr, the last slot

  // Format 4: head, count, grid and bandwidth only.
  Cluster four(256);
  // Only the slots that format 4 fills get a handle. The others stay null, which shows below that
  // the reader did not touch them.
  four.handlesAt({24, 48, 56});
  auto other = lvNodeOf<CoreSweeperWave>({{lvSweep(4, 2)}});
  lv::lookupToSweeperDemodWave(other, four.data(), 0);
  EXPECT_EQ(handleCount(four.slot(48)), 2);
  EXPECT_EQ(four.slot(32), nullptr);
  EXPECT_EQ(four.slot(64), nullptr);

  // Format 3 is refused after the common part is written.
  Cluster three(256);
  three.handlesAt({24, 48, 56});
  auto refused = lvNodeOf<CoreSweeperWave>({{lvSweep(3, 2)}});
  EXPECT_THROW(lv::lookupToSweeperDemodWave(refused, three.data(), 0), ApiCommandException);
  // Unlike a wrong position, this failure leaves a partly written cluster: the counts have the new
  // size. A caller must not rely on the old contents after it.
  EXPECT_EQ(handleCount(three.slot(24)), 2);
  EXPECT_EQ(three.slot(32), nullptr);

  // No points: nothing written, the header scalars included.
  Cluster empty(256, 0x22);
  auto none = lvNodeOf<CoreSweeperWave>({{lvSweep(1, 0)}});
  lv::lookupToSweeperDemodWave(none, empty.data(), 0);
  EXPECT_EQ(empty.at<std::uint64_t>(0), 0x2222222222222222u);
  // The position is checked even though the only sweep is empty: 0 passes quietly and 1 is still
  // an error.
  EXPECT_THROW(lv::lookupToSweeperDemodWave(none, empty.data(), 1), VQOutOfRangeException);
}

TEST(LvChunkReaders, ChunkHeaders) {
  resetHost();
  auto node = lvNodeOf<CoreDouble>({{{1, 0.5}}});
  node->chunks()[0]->header->name = "abc";
  node->chunks()[0]->header->triggernumber = 17;
  node->chunks()[0]->header->nenbw = 1.5;
  Cluster c(160, 0x33);
  // The name handle is the one slot here that must be a real handle, so the pattern is cleared
  // from it first.
  c.slot(48) = nullptr;
  c.handlesAt({48});
  lv::lookupToChunkHeader(node, c.data(), 0);
  EXPECT_EQ(c.at<std::uint8_t>(0), 0);
  EXPECT_EQ(c.at<std::uint8_t>(1), 0x33);  // only sweeper nodes write it
  EXPECT_EQ(lvtest::handleText(c.slot(48)), "abc");
  EXPECT_EQ(c.at<std::uint64_t>(72), 17u);
  EXPECT_EQ(c.at<double>(152), 1.5);
  EXPECT_EQ(c.at<std::uint32_t>(36), 0x33333333u);  // after flags: not written

  auto sweep = lvNodeOf<CoreSweeperWave>({{lvSweep(2, 1)}});
  lv::lookupToChunkHeader(sweep, c.data(), 0);
  // For a sweeper node this byte takes the format of the sweep, here 2.
  EXPECT_EQ(c.at<std::uint8_t>(1), 2);
  // The second header has no name, so the "abc" of the first read must be removed and not left
  // behind.
  EXPECT_EQ(lvtest::handleText(c.slot(48)), "");
  EXPECT_THROW(lv::lookupToChunkHeader(sweep, c.data(), 1), VQOutOfRangeException);
  EXPECT_THROW(lv::lookupToChunkHeader(nullptr, c.data(), 0), ApiCommandException);
}

// Builds a shot with two enabled channels. The claimed total and the number of values really
// stored are separate, so a test can make them disagree. A consistent shot stores twice the total,
// as the total counts per channel.
CoreScopeWave lvShot(std::uint8_t format, std::uint64_t total, std::size_t stored) {
  CoreScopeWave shot(1e-9);
  shot.channelenable[0] = 1;
  shot.channelenable[1] = 1;
  shot.sampleformat = format;
  shot.totalsamples = total;
  shot.samplecount = static_cast<std::uint32_t>(total);
  shot.channelscaling[0] = 0.5f;
  for (std::size_t i = 0; i < stored; ++i) shot.int16Samples().push_back(static_cast<std::int16_t>(i));
  return shot;
}

TEST(LvChunkReaders, ScopeShots) {
  resetHost();
  Cluster c(144);
  c.handlesAt({24, 32, 56, 64, 72, 104, 112, 120, 128});
  CoreScopeWave second = lvShot(0, 2, 4);
  second.timestamp = 99;
  auto node = lvNodeOf<CoreScopeWave>({{lvShot(0, 1000, 2000)}, {second}});
  lv::lookupToScopeWave(node, c.data(), 0);
  // 1000 samples for each of two channels give 2000 values. Format 0 uses the slot at 112, and the
  // one at 120 stays empty.
  EXPECT_EQ(handleCount(c.slot(112)), 2000);
  EXPECT_EQ(handleCount(c.slot(120)), 0);
  EXPECT_EQ(handleValues<float>(c.slot(72), 7)[0], 0.5f);
  EXPECT_EQ(c.at<std::uint64_t>(136), 1000u);
  lv::lookupToScopeWave(node, c.data(), 1);
  EXPECT_EQ(c.at<std::uint64_t>(0), 99u);
  // The handle shrinks from 2000 to 2 * 2 = 4, so no values of the longer shot remain.
  EXPECT_EQ(handleCount(c.slot(112)), 4);
  EXPECT_THROW(lv::lookupToScopeWave(node, c.data(), 2), VQOutOfRangeException);
  // The failed read left the timestamp of the second shot in place.
  EXPECT_EQ(c.at<std::uint64_t>(0), 99u);

  // A shot that claims more samples than it holds delivers what it holds.
  auto short_ = lvNodeOf<CoreScopeWave>({{lvShot(0, 1000, 10)}});
  lv::lookupToScopeWave(short_, c.data(), 0);
  // The claim would be 2 * 1000 values, but only 10 are stored, and the reader must not go past
  // them.
  EXPECT_EQ(handleCount(c.slot(112)), 10);
  // Format 3: no samples at all.
  auto three = lvNodeOf<CoreScopeWave>({{lvShot(3, 5, 10)}});
  lv::lookupToScopeWave(three, c.data(), 0);
  // Counts are not negative, so a sum of 0 means that each of the three handles is empty,
  // including the one that held 10 values before.
  EXPECT_EQ(handleCount(c.slot(112)) + handleCount(c.slot(120)) + handleCount(c.slot(128)), 0);
  // In contrast to the sweeper reader, format 3 raises no error here: the scalars are written, the
  // format among them.
  EXPECT_EQ(c.at<std::uint8_t>(95), 3);
}

}  // namespace
}  // namespace vantrel
