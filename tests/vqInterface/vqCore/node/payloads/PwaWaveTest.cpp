/*
 * Decodes PWA wave events, first from raw bytes through fromEvent and then through a node's
 * appendData. pwaPayload writes the payload field by field and pwaEvent wraps it into an event, so
 * that a test can make the stated bin count, the event count or the type code disagree with the
 * data. The cases cover how the bin count is bounded, when a chunk is required and what happens to
 * timestamps that run backwards.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "PayloadTestSupport.hpp"
#include "event/VqValueType.hpp"
#include "support/EventBuilder.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"

namespace vantrel::test {
namespace {

using PwaNode = vqData<CorePwaWave>;

// `bins` is how many bins are really written, while `statedBins` is what the header claims;
// passing different numbers imitates a damaged event.
Bytes pwaPayload(std::uint64_t timestamp, std::uint32_t bins, std::uint32_t statedBins) {
  Bytes b(kPwaEventHeaderSize + bins * kPwaEventBinSize);
  b.put<std::uint64_t>(0, timestamp).put<std::uint64_t>(8, 4096).put<std::uint32_t>(16, 2).put<std::uint32_t>(20, 1);
  b.put<std::uint32_t>(24, 3).put<std::uint32_t>(28, statedBins).put<double>(32, 1.5e3);
  b.put<std::uint8_t>(40, 1).put<std::uint8_t>(41, 2).put<std::uint8_t>(42, 0).put<std::uint8_t>(43, 1);
  for (std::uint32_t i = 0; i < bins; ++i) {
    const std::size_t at = kPwaEventHeaderSize + i * kPwaEventBinSize;
    // The values depend on the bin number so that a wrong stride shows: bin 1 holds 0.1, 2.0, -2.0
    // and the count 8.
    b.put<double>(at, 0.1 * i)
        .put<double>(at + 8, 1.0 + i)
        .put<double>(at + 16, -1.0 - i)
        .put<std::uint32_t>(at + 24, 7 + i);
  }
  return b;
}

// `count` is the number of values the event announces, independent of the bins inside the payload.
EventBuffer pwaEvent(const Bytes& payload, std::uint32_t count = 1,
                     std::uint32_t code = static_cast<std::uint32_t>(VqValueType::PwaWave)) {
  return EventBuilder(code, "/dev1/pwas/0/wave").addBytes(payload.data(), payload.size()).count(count).build();
}

TEST(PwaWave, DecodesHeaderAndBins) {
  const Bytes payload = pwaPayload(123, 2, 2);
  const CorePwaWave wave = CorePwaWave::fromEvent({payload.data(), payload.size()});
  EXPECT_EQ(wave.timestamp, 123u);
  EXPECT_EQ(wave.samplecount, 4096u);
  EXPECT_EQ(wave.harmonic, 3u);
  EXPECT_DOUBLE_EQ(wave.frequency, 1.5e3);
  EXPECT_EQ(wave.mode, 2u);
  ASSERT_EQ(wave.bins.size(), 2u);
  EXPECT_DOUBLE_EQ(wave.bins[1].binphase, 0.1);
  EXPECT_DOUBLE_EQ(wave.bins[1].y, -2.0);
  EXPECT_EQ(wave.bins[1].countbin, 8u);
  // Bytes that pwaPayload does not set are zero, so this NaN comes from the decoder and not from
  // the event.
  EXPECT_TRUE(std::isnan(wave.bins[0].spare0));
  // Signal 5 gives the harmonic as a double: 3 from the header, and 1 for a default wave.
  EXPECT_EQ(wave.selectSignal(5), 3.0);
  EXPECT_EQ(CorePwaWave{}.selectSignal(5), 1.0);
  try {
    (void)wave.selectSignal(10);
    ADD_FAILURE() << "no exception";
  } catch (const VQAPIException& e) {
    EXPECT_STREQ(e.what(), "Illegal signal index.");
  }
  const Bytes none = pwaPayload(1, 0, 0);
  EXPECT_TRUE(CorePwaWave::fromEvent({none.data(), none.size()}).bins.empty());
}

TEST(PwaWave, BinCountBeyondThePayloadIsBounded) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  const Bytes payload = pwaPayload(1, 3, 0xFFFFFFFFu);
  // A payload area of three bins: the stated count would read far beyond it.
  const CorePwaWave small = CorePwaWave::fromEvent({payload.data(), payload.size()});
  EXPECT_EQ(small.bins.size(), 3u);
  // Through a node, the bound is the event's 4 MiB value area.
  auto node = std::make_shared<PwaNode>(true);
  node->resize(1);
  node->appendData(*pwaEvent(payload));
  // 4 MiB hold 131072 bins of 32 bytes; the header takes the room of two, which leaves 131070.
  EXPECT_EQ(node->lastChunk().samples.at(0).bins.size(), 131070u);
  // One warning from each of the two decodings, both quoting the count as stated and not as
  // truncated.
  EXPECT_EQ(log.count("[warning] Bad bin count 4294967295 in PWA event, truncating to the max event size."), 2u)
      << log.all();
}

TEST(PwaWave, NodeAppendsOneWavePerEventAndKeepsItAsLastValue) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  auto empty = std::make_shared<PwaNode>(true);
  // An event that announces nothing returns before a chunk is needed; the next one has a wave to
  // store and throws.
  EXPECT_NO_THROW(empty->appendData(*pwaEvent(pwaPayload(1, 1, 1), 0)));  // count 0, no chunk
  EXPECT_THROW(empty->appendData(*pwaEvent(pwaPayload(1, 1, 1))), VQAPIException);

  auto node = std::make_shared<PwaNode>(true);
  node->resize(1);
  // The event announces three values, but a single wave is stored.
  node->appendData(*pwaEvent(pwaPayload(900, 2, 2), 3));
  ASSERT_EQ(node->lastChunk().samples.size(), 1u);
  EXPECT_EQ(node->lastValue().timestamp, 900u);
  EXPECT_EQ(node->lastValue().bins.size(), 2u);
  // A wave has no single number to stand for it, so the scalar query answers NaN.
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
  // 400 is older than the 900 before it. The wave is stored all the same and the timestamp moves
  // back, with one warning.
  node->appendData(*pwaEvent(pwaPayload(400, 0, 0)));
  EXPECT_EQ(node->lastChunkTimestamp(), 400u);
  EXPECT_EQ(log.count("Illegal timestamp"), 1u) << log.all();
  // Changes the chunk header as well as the newest wave, unlike a scope node, which leaves its
  // header alone.
  node->setLastTimestamp(1000);
  EXPECT_EQ(node->lastChunkHeader()->changedtimestamp, 1000u);
  EXPECT_EQ(node->lastChunk().samples.back().timestamp, 1000u);
  // 35 is the code of a scope wave; the refused event leaves the two stored waves untouched.
  EXPECT_THROW(node->appendData(*pwaEvent(pwaPayload(1, 0, 0), 1, 35)), VQException);
  EXPECT_EQ(node->lastChunk().samples.size(), 2u);
}

}  // namespace
}  // namespace vantrel::test
