// The records of the in-place scope processors, pinned bit for bit: several
// records of four channels and four segments of 16-bit samples run through
// the spectrum and moving-average processors with the settings that pick
// different arithmetic (window, averaging, power, density, resampling), and
// every finished record's values, channel math and flags go into a digest.
// The digests were taken from the processors before their loops were
// reworked for speed; any change of an output bit shows here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "modules/core/ModuleResults.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeShotAssembler.hpp"
#include "support/ByteDigest.hpp"

namespace vantrel::detail {
namespace {

constexpr std::uint32_t kDigestSamples = 4096;
constexpr std::uint32_t kDigestChannels = 4;
constexpr std::uint32_t kDigestSegments = 4;
constexpr int kDigestRecords = 3;

// Segment s of record r: a sine per channel with noise from a fixed linear
// congruential sequence, so that every record differs and no bin is zero.
// A non-zero `overflowScale` scales channel 2 so that its transform
// overflows to infinite bins.
CoreScopeWave digestSegment(int record, std::uint32_t segment, std::uint32_t& seed,
                            std::uint32_t samples = kDigestSamples, float overflowScale = 0.0f) {
  CoreScopeWave b(1.0 / 60e6);
  b.dt = 16.0 / 60e6;
  b.samplecount = samples;
  b.totalsamples = samples;
  b.totalsegments = kDigestSegments;
  b.segmentnumber = segment;
  b.blockmarker = 1;
  b.sampleformat = CoreScopeWave::Int16;
  b.enabledchannels = kDigestChannels;
  b.firstsampletimestamp = 1000000u * static_cast<std::uint64_t>(record * 8 + static_cast<int>(segment));
  b.timestamp = b.firstsampletimestamp;
  // A trigger between samples: the moving average resamples.
  b.triggertimestamp = b.firstsampletimestamp + 37;
  for (std::uint32_t c = 0; c < kDigestChannels; ++c) {
    b.channelenable[c] = 1;
    b.channelscaling[c] = c == 3 ? NAN : 1.0f / (32768.0f * static_cast<float>(c + 1));
    b.channeloffset[c] = 0.125 * c;
  }
  if (overflowScale != 0.0f) b.channelscaling[2] = overflowScale;
  b.int16Data.resize(std::size_t{samples} * kDigestChannels);
  for (std::size_t i = 0; i < b.int16Data.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double tone = 12000.0 * std::sin(0.013 * static_cast<double>(i % samples) * (1 + i / samples));
    b.int16Data[i] = static_cast<std::int16_t>(tone + static_cast<double>(seed >> 20) - 2048.0);
  }
  b.storedValues = b.int16Data.size();
  return b;
}

// `infinite`, when given, counts the infinite values of the records.
std::string recordsDigest(const ScopeModuleParams& settings, std::uint32_t samples = kDigestSamples,
                          float overflowScale = 0.0f, std::size_t* infinite = nullptr) {
  ScopeModuleParams params = settings;
  auto node = std::make_shared<ScopeNode>(true);
  ScopeShotAssembler assembler(
      makeScopeProcessor(&params, node, std::make_shared<ChunkNameGenerator>(), TimeTracker::create()));
  test::ByteDigest digest;
  std::uint32_t seed = 12345;
  std::size_t values = 0;
  for (int record = 0; record < kDigestRecords; ++record) {
    for (std::uint32_t s = 0; s < kDigestSegments; ++s)
      assembler.addBlock(digestSegment(record, s, seed, samples, overflowScale));
    const CoreScopeWave& r = node->lastChunk().samples.back();
    digest.add(r.floatData.data(), r.floatData.size() * sizeof(float));
    digest.add(r.channelmath, sizeof r.channelmath);
    digest.addValue(r.flags);
    digest.addValue(r.firstsampletimestamp);
    values += r.floatData.size();
    if (infinite != nullptr)
      *infinite += static_cast<std::size_t>(
          std::count_if(r.floatData.begin(), r.floatData.end(), [](float v) { return std::isinf(v); }));
  }
  EXPECT_GT(values, 0u);
  return digest.hex();
}

TEST(ScopeOutputDigest, RecordsKeepTheirBits) {
  struct Case {
    std::int32_t mode;
    std::int32_t window;
    std::int64_t weight;
    bool power;
    bool density;
    std::int32_t resampling;
    const char* digest;
  };
  const Case cases[] = {
      {kScopeModeFft, 1, 10, false, false, kScopeResamplingLinear, "b1abff0921f5e618"},
      {kScopeModeFft, 0, 1, true, true, kScopeResamplingLinear, "d8f863267a42d2f8"},
      {kScopeModeFft, 2, 3, false, true, kScopeResamplingLinear, "5c1543e99af17a9a"},
      {kScopeModeFft, 1, 1, true, false, kScopeResamplingLinear, "5dbcf80ce1b7bd08"},
      {kScopeModeMovingAverage, 0, 10, false, false, kScopeResamplingLinear, "37738ab059a76fe2"},
      {kScopeModeMovingAverage, 0, 10, false, false, kScopeResamplingPchip, "0833631f785e0043"},
      {kScopeModeMovingAverage, 0, 1, false, false, kScopeResamplingLinear, "a097a375dac2ce94"},
  };
  for (const Case& c : cases) {
    ScopeModuleParams params;
    params.mode = c.mode;
    params.window = c.window;
    params.averagerWeight = c.weight;
    params.power = c.power;
    params.spectralDensity = c.density;
    params.resamplingMode = c.resampling;
    params.historyLength = 2;
    EXPECT_EQ(recordsDigest(params), c.digest)
        << "mode " << c.mode << " window " << c.window << " weight " << c.weight << " power " << c.power << " density "
        << c.density << " resampling " << c.resampling;
  }
}

TEST(ScopeOutputDigest, LongSpectraKeepTheirBits) {
  // Spectra of many thousand bins, whose magnitudes, scaling and averaging
  // are worked a run of bins at a time; bins of all runs, the first and
  // the last included, and a channel whose transform overflows (its bins
  // take the slow magnitude).
  struct Case {
    bool power;
    bool density;
    const char* digest;
  };
  const Case cases[] = {
      {false, false, "12ffaa6a8f41fc5f"},
      {true, false, "56d86e27f0c8a8c7"},
      {true, true, "4806f23c06c8ef43"},
  };
  for (const Case& c : cases) {
    ScopeModuleParams params;
    params.mode = kScopeModeFft;
    params.window = 1;
    params.averagerWeight = 4;
    params.power = c.power;
    params.spectralDensity = c.density;
    params.historyLength = 2;
    std::size_t infinite = 0;
    EXPECT_EQ(recordsDigest(params, 5 * 4096 + 3, 1e34f, &infinite), c.digest)
        << "power " << c.power << " density " << c.density;
    EXPECT_GT(infinite, 0u);
  }
}

TEST(ScopeOutputDigest, RecordsLeavingTheHistoryKeepTheirValuesForTheirHolders) {
  // The spectrum processor reuses the buffer of the record the history lets
  // go of, but never one that a reader still holds, whole or as a copy of its
  // samples; and the records it writes into a reused buffer are the ones a
  // fresh buffer would get (the digests above cover the values).
  ScopeModuleParams params;
  params.mode = kScopeModeFft;
  params.window = 1;
  params.averagerWeight = 1;
  params.historyLength = 2;
  auto node = std::make_shared<ScopeNode>(true);
  ScopeShotAssembler assembler(
      makeScopeProcessor(&params, node, std::make_shared<ChunkNameGenerator>(), TimeTracker::create()));
  std::uint32_t seed = 1;
  auto record = [&](int r) {
    for (std::uint32_t s = 0; s < kDigestSegments; ++s) assembler.addBlock(digestSegment(r, s, seed));
  };
  record(0);
  record(1);
  const std::shared_ptr<ScopeChunk> heldChunk = node->chunks().front();
  const std::vector<float> heldValues(heldChunk->samples.back().floatData.begin(),
                                      heldChunk->samples.back().floatData.end());
  record(2);  // the held record leaves the history
  const CopyOnWriteVector<CoreScopeWave> heldSamples = node->chunks().front()->samples;
  const std::vector<float> copiedValues(heldSamples.back().floatData.begin(), heldSamples.back().floatData.end());
  record(3);  // the record whose samples were copied leaves the history
  record(4);  // a record nobody holds leaves it: its buffer is reused
  ASSERT_FALSE(heldValues.empty());
  EXPECT_EQ(std::vector<float>(heldChunk->samples.back().floatData.begin(), heldChunk->samples.back().floatData.end()),
            heldValues);
  EXPECT_EQ(std::vector<float>(heldSamples.back().floatData.begin(), heldSamples.back().floatData.end()), copiedValues);
  EXPECT_NE(heldValues, copiedValues);
  EXPECT_EQ(node->chunkCount(), 2u);
  EXPECT_EQ(node->lastChunk().samples.back().floatData.size(), heldValues.size());
}

}  // namespace
}  // namespace vantrel::detail
