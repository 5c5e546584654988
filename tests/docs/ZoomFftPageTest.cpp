// What docs/modules/zoomFFT.md says of the zoom FFT, checked through the
// exports against the simulated data server: the points of a spectrum in
// each mode (previews while the buffer fills, then full-length spectra),
// their frequencies and header, when full-length spectra follow and when
// the module finishes, the parameter limits, what reads hand over while
// the module runs and once it has finished, which changes restart it and
// drop the spectra no read has taken, and what the reads of a second run
// hold. Device time moves only when a test moves it, so the test knows how
// many samples the module has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "docs/ModulePage.hpp"

namespace vantrel::docs {
namespace {

using testing::ModuleResults;

constexpr char kZoomedSample[] = "/dev1234/demods/0/sample";
constexpr char kSecondSample[] = "/dev1234/demods/1/sample";

// The fields of a spectrum wave (value type 65) a test reads.
struct Spectrum {
  std::uint64_t timestamp = 0;
  std::uint64_t points = 0;
  std::uint8_t flags = 0;
  std::uint8_t mode = 0;
  std::uint8_t window = 0;
  double bandwidth = 0;
  double rate = 0;
  double center = 0;
  double resolution = 0;
  std::vector<double> grid;  // of each point
};

Spectrum spectrumOf(const VQModuleEvent* chunk) {
  const auto* wave = static_cast<const std::uint8_t*>(chunk->value);
  Spectrum s;
  std::memcpy(&s.timestamp, wave, 8);
  std::memcpy(&s.points, wave + 8, 8);
  s.flags = wave[16];
  s.mode = wave[18];
  s.window = wave[19];
  std::memcpy(&s.bandwidth, wave + 32, 8);
  std::memcpy(&s.rate, wave + 40, 8);
  std::memcpy(&s.center, wave + 48, 8);
  std::memcpy(&s.resolution, wave + 56, 8);
  for (std::uint64_t k = 0; k < s.points; ++k) {
    double grid = 0;
    std::memcpy(&grid, wave + 88 + k * 40, 8);
    s.grid.push_back(grid);
  }
  return s;
}

// The points of a spectrum of `length` samples: mode 0 (x + iy) publishes
// every bin but the Nyquist bin, the other modes the one-sided spectrum.
std::uint64_t pointsOf(std::int64_t mode, std::uint64_t length) { return mode == 0 ? length - 1 : length / 2 + 1; }

constexpr std::uint64_t kBit = 6;
constexpr std::uint64_t kLength = 1u << kBit;

class ZoomFftPage : public ModulePage {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToModelServer(true);
    create("zoomFFT");
    readDemodSpacing();
    double rate = 0;
    ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/demods/0/rate", &rate), 0u) << lastError();
    rate_ = rate;
    ASSERT_EQ(vqAPIGetValueD(handle_, "/dev1234/oscs/0/freq", &frequency_), 0u) << lastError();
  }

  // Lets the device record samples, a few at a time (each event the module
  // polls makes at most one spectrum), until a read's newest spectrum has
  // `points` points; that spectrum. A preview is seen before the buffer
  // holds enough samples for the next length.
  Spectrum spectrumWith(std::uint64_t points) {
    Spectrum last;
    EXPECT_TRUE(advanceUntil(
        [&] {
          reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
          const auto chunks = reads_.back()->chunksOf(kZoomedSample);
          if (chunks.empty()) return false;
          last = spectrumOf(chunks.back());
          return last.points == points;
        },
        0.001))
        << "the newest spectrum has " << last.points << " points, not " << points;
    return last;
  }

  // The timestamp of the newest spectrum of a read (0 for none).
  static std::uint64_t newestOf(const ModuleResults& read) {
    std::uint64_t newest = 0;
    for (const auto& entry : read.entries()) {
      if (entry.valueType != 65) continue;
      for (const VQModuleEvent* chunk : entry.chunks) {
        if (chunk != nullptr) newest = std::max(newest, spectrumOf(chunk).timestamp);
      }
    }
    return newest;
  }

  const ModuleResults& readNow() {
    reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
    EXPECT_EQ(reads_.back()->result(), 0u) << lastError();
    return *reads_.back();
  }

  double rate_ = 0;
  double frequency_ = 0;
};

// Previews of 16 and 32 samples while the buffer fills, then the spectrum of
// 2^bit samples: 2^bit - 1 points in mode 0 (from -(2^(bit-1) - 1) to
// 2^(bit-1) - 1 resolutions around the carrier), 2^(bit-1) + 1 in the other
// modes (from 0 Hz); the resolution is the sample rate / 2^bit.
class ZoomFftPoints : public ZoomFftPage, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(ZoomFftPoints, OfEachModeAndLength) {
  const std::int64_t mode = GetParam();
  setText("device", "dev1234");
  setInt("bit", kBit);
  setInt("mode", mode);
  setInt("loopcount", 1);
  subscribe(kZoomedSample);
  execute();
  const Spectrum first = spectrumWith(pointsOf(mode, 16));
  EXPECT_EQ(first.flags & 8u, 0u) << "a preview counts as full length";
  EXPECT_DOUBLE_EQ(progress(), 16.0 / kLength);
  const Spectrum second = spectrumWith(pointsOf(mode, 32));
  EXPECT_EQ(second.flags & 8u, 0u);
  EXPECT_DOUBLE_EQ(progress(), 32.0 / kLength);
  EXPECT_FALSE(finished());

  const Spectrum full = spectrumWith(pointsOf(mode, kLength));
  EXPECT_EQ(full.flags & 8u, 8u);
  EXPECT_EQ(full.flags & 4u, 0u);
  EXPECT_EQ(full.mode, static_cast<std::uint8_t>(mode));
  EXPECT_NEAR(full.rate, rate_, rate_ * 1e-9);
  EXPECT_NEAR(full.resolution, rate_ / kLength, rate_ * 1e-9);
  EXPECT_NEAR(full.center, frequency_, frequency_ * 1e-9);
  const double lowest = mode == 0 ? -static_cast<double>(kLength / 2 - 1) : 0.0;
  const double highest = mode == 0 ? static_cast<double>(kLength / 2 - 1) : static_cast<double>(kLength / 2);
  EXPECT_NEAR(full.grid.front(), lowest * full.resolution, 1e-9);
  EXPECT_NEAR(full.grid.back(), highest * full.resolution, 1e-9);
  EXPECT_TRUE(testing::eventually([&] { return finished(); }));
  EXPECT_DOUBLE_EQ(progress(), 1.0);
  ModuleResults read(handle_, module_);
  EXPECT_EQ(read.find(kZoomedSample) == nullptr ? 0u : read.find(kZoomedSample)->valueType, 65u);
  // The first read brought the parameters too, all entries in path order.
  const ModuleResults& firstRead = *reads_.front();
  EXPECT_NE(firstRead.find("/bit"), nullptr);
  expectInPathOrder(firstRead);
}

INSTANTIATE_TEST_SUITE_P(Complex_Amplitude_Phase_Frequency_PhaseDerivative, ZoomFftPoints,
                         ::testing::Values(0, 1, 2, 3, 4));

// absolute 1 labels the points with absolute frequencies (flags bit 2): the
// carrier's point lies at the demodulation frequency.
TEST_F(ZoomFftPage, AbsoluteLabelsThePointsWithTheirFrequency) {
  subscribe(kZoomedSample);
  EXPECT_EQ(getText("device"), "dev1234") << "the subscribe did not choose the device";
  setInt("bit", kBit);
  setInt("absolute", 1);
  setInt("loopcount", 1);
  subscribe("/dev1234/auxins/0/sample");  // taken, but only demodulators are transformed
  execute();
  const Spectrum full = spectrumWith(pointsOf(0, kLength));
  EXPECT_EQ(reads_.back()->find("/dev1234/auxins/0/sample"), nullptr);
  EXPECT_EQ(full.flags & 4u, 4u);
  EXPECT_NEAR(full.grid[kLength / 2 - 1], frequency_, frequency_ * 1e-9);
  EXPECT_NEAR(full.grid.front(), frequency_ - (kLength / 2 - 1) * full.resolution, frequency_ * 1e-9);
}

// Once the buffer is full a full-length spectrum follows after every
// (1 - overlap) x 2^bit new samples, one chunk each; the module finishes
// after loopcount of them, never with endless 1.
TEST_F(ZoomFftPage, FullLengthSpectraFollowEveryOneMinusOverlapTimesTheLength) {
  struct Case {
    double overlap;
    bool endless;
  };
  for (const Case& c : {Case{0.0, false}, Case{0.5, false}, Case{0.5, true}}) {
    SCOPED_TRACE(c.overlap);
    SCOPED_TRACE(c.endless);
    setText("device", "dev1234");
    setInt("bit", kBit);
    setDouble("overlap", c.overlap);
    setInt("loopcount", 3);
    setInt("endless", c.endless ? 1 : 0);
    subscribe(kZoomedSample);
    execute();
    std::vector<Spectrum> full;
    ASSERT_TRUE(advanceUntil(
        [&] {
          reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
          for (const VQModuleEvent* chunk : reads_.back()->chunksOf(kZoomedSample)) {
            const Spectrum s = spectrumOf(chunk);
            if ((s.flags & 8u) != 0 && (full.empty() || full.back().timestamp != s.timestamp)) full.push_back(s);
          }
          return full.size() >= 3 && (c.endless || finished());
        },
        0.001));
    const std::uint64_t samples = static_cast<std::uint64_t>(std::llround((1 - c.overlap) * kLength));
    for (std::size_t i = 1; i < full.size(); ++i) {
      const std::uint64_t apart = (full[i].timestamp - full[i - 1].timestamp) / spacing_;
      EXPECT_GE(apart, samples) << i;
      EXPECT_LT(apart, samples + 16) << i;
    }
    if (c.endless) {
      EXPECT_FALSE(finished());
      ASSERT_EQ(vqAPIModFinish(handle_, module_), 0u) << lastError();
    } else {
      EXPECT_EQ(full.size(), 3u);
    }
    reads_.clear();
  }
}

// settling/time and settling/tc are stored and not waited for; a change
// restarts the spectra (a preview of 16 samples comes first again).
TEST_F(ZoomFftPage, SettlingIsStoredButNotWaitedFor) {
  setText("device", "dev1234");
  setInt("bit", kBit);
  setDouble("settling/time", 10.0);
  setInt("endless", 1);
  subscribe(kZoomedSample);
  const std::uint64_t start = now();
  execute();
  const Spectrum full = spectrumWith(pointsOf(0, kLength));
  EXPECT_LT(full.timestamp, start + ticks(1.0)) << "the module waited";
  EXPECT_DOUBLE_EQ(getDouble("settling/time"), 10.0);
  setDouble("settling/tc", 5.0);
  const Spectrum again = spectrumWith(pointsOf(0, 16));
  EXPECT_EQ(again.flags & 8u, 0u);
  EXPECT_GT(again.timestamp, full.timestamp);
}

TEST_F(ZoomFftPage, ParameterLimits) {
  setInt("bit", 30);
  EXPECT_EQ(getInt("bit"), 24);
  setDouble("overlap", -1.0);
  EXPECT_DOUBLE_EQ(getDouble("overlap"), 0.0);
  setDouble("overlap", 2.0);
  EXPECT_DOUBLE_EQ(getDouble("overlap"), 0.99);
}

// What each mode transforms, seen in the bin at 0 Hz from the carrier of
// a steady signal (rectangular window): complex the mean of x + iy,
// amplitude that of R (the same magnitude), frequency the oscillator's
// frequency.
TEST_F(ZoomFftPage, TheModesTransformWhatThePageSays) {
  const std::int64_t modes[] = {0, 1, 3};
  std::uint64_t modules[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(vqAPIModCreate(handle_, &modules[i], "zoomFFT"), 0u) << lastError();
    module_ = modules[i];
    setText("device", "dev1234");
    setInt("bit", kBit);
    setInt("mode", modes[i]);
    setText("window", "rectangular");
    setInt("loopcount", 1);
    subscribe(kZoomedSample);
    execute();
  }
  std::vector<std::unique_ptr<ModuleResults>> reads;
  double carrier[3] = {};
  ASSERT_TRUE(advanceUntil(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < 3; ++i) {
          module_ = modules[i];
          all = finished() && all;
        }
        return all;
      },
      0.001));
  for (std::size_t i = 0; i < 3; ++i) {
    reads.push_back(std::make_unique<ModuleResults>(handle_, modules[i]));
    const auto chunks = reads.back()->chunksOf(kZoomedSample);
    ASSERT_FALSE(chunks.empty()) << modes[i];
    const auto* wave = static_cast<const std::uint8_t*>(chunks.back()->value);
    const std::size_t point = modes[i] == 0 ? kLength / 2 - 1 : 0;  // the bin at 0 Hz
    std::memcpy(&carrier[i], wave + 88 + point * 40 + 32, 8);       // r
  }
  EXPECT_NEAR(carrier[0], carrier[1], 1e-6 * carrier[1]);
  EXPECT_GT(carrier[0], 0.0);
  EXPECT_NEAR(carrier[2], frequency_, 1e-6 * frequency_);
  reads.clear();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(vqAPIModClear(handle_, modules[i]), 0u) << lastError();
  module_ = modules[2];
}

// A new time constant starts the demodulator's spectra over; the previews
// that follow do not take the place of the full-length spectrum before
// them. Once a full-length spectrum came the time constant changes, and
// device time moves on by fewer samples than a full-length spectrum needs:
// the first read gives the full-length spectra, then the preview of the new
// filter in a chunk of its own.
TEST_F(ZoomFftPage, ARestartKeepsTheFullLengthSpectrumBeforeIt) {
  constexpr std::uint64_t kRestartBit = 10;
  setText("device", "dev1234");
  setInt("bit", kRestartBit);
  setInt("endless", 1);
  subscribe(kZoomedSample);
  execute();
  ASSERT_TRUE(advanceUntil([&] { return progress() == 1.0; }, 0.001));
  double timeConstant = 1e-3;
  ASSERT_EQ(vqAPISyncSetValueD(handle_, "/dev1234/demods/0/timeconstant", &timeConstant), 0u) << lastError();
  const std::uint64_t end = now() + 100 * spacing_;
  ASSERT_TRUE(testing::eventually([&] {
    if (now() < end) server_->advanceClock(0.001);
    return progress() < 1.0;
  })) << "no preview of the new filter";
  ModuleResults read(handle_, module_);
  const auto chunks = read.chunksOf(kZoomedSample);
  ASSERT_GE(chunks.size(), 2u) << "the full-length spectrum was lost";
  const Spectrum first = spectrumOf(chunks.front());
  const Spectrum preview = spectrumOf(chunks.back());
  EXPECT_EQ(preview.flags & 8u, 0u);
  EXPECT_GT(preview.bandwidth, 5 * first.bandwidth) << "the last chunk is not of the new filter";
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    const Spectrum full = spectrumOf(chunks[i]);
    EXPECT_EQ(full.flags & 8u, 8u) << "chunk " << i;
    EXPECT_EQ(full.points, pointsOf(0, 1u << kRestartBit)) << "chunk " << i;
    EXPECT_EQ(full.bandwidth, first.bandwidth) << "chunk " << i;
    EXPECT_LT(full.timestamp, spectrumOf(chunks[i + 1]).timestamp) << "chunk " << i;
  }
}

// Reads while the module runs, one every 0.25 s of device time, hand over
// each spectrum once: a read gives the spectra that came since the last
// read, and starts the walk afresh (the parameters of the first read are not
// in the later ones).
TEST_F(ZoomFftPage, AReadWhileRunningGivesTheSpectraSinceTheLastRead) {
  setText("device", "dev1234");
  setInt("bit", 12);
  setInt("endless", 1);
  subscribe(kZoomedSample);
  execute();
  std::uint64_t newest = 0;  // of the spectra handed over so far
  std::size_t full = 0, previews = 0;
  ASSERT_TRUE(advanceUntil(
      [&] {
        reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
        const ModuleResults& read = *reads_.back();
        EXPECT_EQ(read.result(), 0u) << lastError();
        if (reads_.size() > 1) {
          EXPECT_EQ(read.find("/bit"), nullptr) << "read " << reads_.size() << " kept the first read's parameters";
        }
        std::uint64_t inRead = newest;
        for (const VQModuleEvent* chunk : read.chunksOf(kZoomedSample)) {
          const Spectrum s = spectrumOf(chunk);
          EXPECT_GT(s.timestamp, newest) << "read " << reads_.size() << " gives again a spectrum of an earlier read ("
                                         << s.points << " points, flags " << int{s.flags} << ")";
          inRead = std::max(inRead, s.timestamp);
          ((s.flags & 8u) != 0 ? full : previews) += 1;
        }
        newest = inRead;
        return full >= 2 || ::testing::Test::HasFailure();
      },
      0.25));
  EXPECT_GT(previews, 0u);
  EXPECT_FALSE(finished());
}

// loopcount 1: reads while the previews grow (one every 0.25 s of device
// time), then reads of the finished module. Each read of the finished module gives its full spectrum, once, in
// place of what the walk held (the preview of an earlier read among it);
// no entry of a read holds two chunks of one timestamp, and the parameters
// stay one chunk each.
TEST_F(ZoomFftPage, EveryReadOfTheFinishedModuleGivesItsSpectrumOnce) {
  setText("device", "dev1234");
  setInt("bit", 12);
  setInt("loopcount", 1);
  subscribe(kZoomedSample);
  execute();
  const auto check = [&](const ModuleResults& read) {
    EXPECT_EQ(read.result(), 0u) << lastError();
    for (const auto& entry : read.entries()) {
      if (entry.path != kZoomedSample) {
        EXPECT_LE(entry.chunks.size(), 1u) << entry.path;
        continue;
      }
      std::set<std::uint64_t> stamps;
      for (const VQModuleEvent* chunk : entry.chunks) {
        ASSERT_NE(chunk, nullptr);
        EXPECT_TRUE(stamps.insert(spectrumOf(chunk).timestamp).second)
            << "two chunks of one spectrum in read " << reads_.size();
      }
    }
  };
  bool previewRead = false;
  ASSERT_TRUE(advanceUntil(
      [&] {
        reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
        check(*reads_.back());
        for (const VQModuleEvent* chunk : reads_.back()->chunksOf(kZoomedSample)) {
          previewRead = previewRead || (spectrumOf(chunk).flags & 8u) == 0;
        }
        return finished();
      },
      0.25));
  EXPECT_TRUE(previewRead);
  std::uint64_t last = 0;
  for (int again = 0; again < 4; ++again) {
    reads_.push_back(std::make_unique<ModuleResults>(handle_, module_));
    check(*reads_.back());
    const auto chunks = reads_.back()->chunksOf(kZoomedSample);
    ASSERT_EQ(chunks.size(), 1u) << "read " << again << " of the finished module";
    const Spectrum s = spectrumOf(chunks[0]);
    EXPECT_EQ(s.flags & 8u, 8u);
    EXPECT_EQ(s.points, pointsOf(0, 1u << 12));
    if (again > 0) {
      EXPECT_EQ(s.timestamp, last);
    }
    last = s.timestamp;
  }
}

// Two runs of one module with demodulators 0 and 1, bit 8 and loopcount 4,
// each read once it has finished: the second run after a pause while the
// module was finished, without demodulator 1 (unsubscribed before it), or
// both. The reads of the second run hold its spectra only: none of the first
// run, none of demodulator 1 when it was left out (no entry with chunks).
// Before the second execute, the finished module still gives the first
// run's spectra: neither the pause nor the unsubscribe restarts it.
struct TwoRuns {
  const char* name;
  double pause;  // seconds of device time while finished
  bool withoutSecond;
};

void PrintTo(const TwoRuns& c, std::ostream* out) { *out << c.name; }

class ZoomFftTwoRuns : public ZoomFftPage, public ::testing::WithParamInterface<TwoRuns> {};

TEST_P(ZoomFftTwoRuns, TheSecondRunsReadsHoldItsSpectraOnly) {
  const TwoRuns& c = GetParam();
  setText("device", "dev1234");
  setInt("bit", 8);
  setInt("loopcount", 4);
  subscribe(kZoomedSample);
  subscribe(kSecondSample);
  execute();
  ASSERT_TRUE(advanceUntil([&] { return finished(); }, 0.01)) << "the first run did not finish";
  const ModuleResults& first = readNow();
  ASSERT_FALSE(first.chunksOf(kZoomedSample).empty());
  ASSERT_FALSE(first.chunksOf(kSecondSample).empty());
  const std::uint64_t firstRun = newestOf(first);

  if (c.pause > 0) advanceTo(now() + ticks(c.pause), 0.01);
  if (c.withoutSecond) {
    ASSERT_EQ(vqAPIModUnSubscribe(handle_, module_, kSecondSample), 0u) << lastError();
  }
  // While finished, neither changes anything of the first run's spectra.
  const ModuleResults& finishedRun = readNow();
  for (const char* path : {kZoomedSample, kSecondSample}) {
    const auto before = first.chunksOf(path);
    const auto after = finishedRun.chunksOf(path);
    ASSERT_EQ(after.size(), before.size()) << path;
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(spectrumOf(after[i]).timestamp, spectrumOf(before[i]).timestamp) << path << ": chunk " << i;
    }
  }
  // The second run transforms samples of its own only: its full-length
  // spectra (2^8 samples each, no overlap) begin after its execute.
  const std::uint64_t executedAt = now();
  const std::uint64_t spacing = ticks(1.0 / rate_);
  execute();
  ASSERT_TRUE(advanceUntil([&] { return finished(); }, 0.01)) << "the second run did not finish";
  for (int again = 0; again < 3; ++again) {
    SCOPED_TRACE(again);
    const ModuleResults& read = readNow();
    EXPECT_FALSE(read.chunksOf(kZoomedSample).empty());
    if (c.withoutSecond) {
      const ModuleResults::Entry* second = read.find(kSecondSample);
      EXPECT_TRUE(second == nullptr || second->chunks.empty())
          << second->chunks.size() << " chunks of the demodulator the second run left out";
    } else {
      EXPECT_FALSE(read.chunksOf(kSecondSample).empty());
    }
    for (const auto& entry : read.entries()) {
      if (entry.valueType != 65) continue;
      for (const VQModuleEvent* chunk : entry.chunks) {
        ASSERT_NE(chunk, nullptr) << entry.path;
        const Spectrum s = spectrumOf(chunk);
        EXPECT_GT(s.timestamp, firstRun) << entry.path << ": a spectrum of the first run";
        if ((s.flags & 8u) == 0) continue;
        EXPECT_GE(s.timestamp + spacing, executedAt + 255 * spacing)
            << entry.path << ": a spectrum of samples streamed before the execute";
      }
    }
  }
}

const TwoRuns kTwoRuns[] = {
    {"WithoutDemodulator1", 0.0, true},
    {"AfterAPause", 2.0, false},
    {"AfterAPauseWithoutDemodulator1", 2.0, true},
};

INSTANTIATE_TEST_SUITE_P(Runs, ZoomFftTwoRuns, ::testing::ValuesIn(kTwoRuns),
                         [](const ::testing::TestParamInfo<TwoRuns>& info) { return std::string(info.param.name); });

// A restart drops the spectra no read has taken: with bit 6, once a
// full-length spectrum has come and no read has been made, each change while
// the module runs is made with device time standing, and the next read holds
// no full-length spectrum (the few samples after the change give previews at
// most). A write of the window the module has, a change of loopcount or
// endless, or of the demodulator's time constant restarts nothing of the
// module: the full-length spectrum stays for the read.
class ZoomFftChange;

struct Change {
  const char* name;
  void (*make)(ZoomFftChange& page);
  bool drops;  // the full-length spectrum; else it stays
};

void PrintTo(const Change& c, std::ostream* out) { *out << c.name; }

class ZoomFftChange : public ZoomFftPage, public ::testing::WithParamInterface<Change> {
 public:
  void write(const char* path, std::int64_t value) { setInt(path, value); }
  void writeDouble(const char* path, double value) { setDouble(path, value); }
  void writeText(const char* path, const char* value) { setText(path, value); }
  void executeAgain() { execute(); }
  void subscribeTo(const char* path) { subscribe(path); }
  void unsubscribeFrom(const char* path) { ASSERT_EQ(vqAPIModUnSubscribe(handle_, module_, path), 0u) << lastError(); }
  void deviceTimeConstant(double seconds) {
    ASSERT_EQ(vqAPISyncSetValueD(handle_, "/dev1234/demods/0/timeconstant", &seconds), 0u) << lastError();
  }
};

TEST_P(ZoomFftChange, WhileRunningDropsTheSpectraNoReadHasTaken) {
  const Change& c = GetParam();
  // Demodulator 1 is subscribed (for the unsubscribe) but sends nothing.
  ASSERT_TRUE(server_->setInteger("/dev1234/demods/1/enable", 0));
  setText("device", "dev1234");
  setInt("bit", kBit);
  setInt("endless", 1);
  subscribe(kZoomedSample);
  subscribe(kSecondSample);
  execute();
  ASSERT_TRUE(pacedUntil([&] { return progress() == 1.0; }, 2.0 / rate_, "loopcount")) << "no full-length spectrum";
  ASSERT_EQ(progress(), 1.0);
  c.make(*this);
  if (HasFatalFailure()) return;
  const ModuleResults& read = readNow();
  std::size_t full = 0;
  for (const VQModuleEvent* chunk : read.chunksOf(kZoomedSample)) full += (spectrumOf(chunk).flags & 8u) != 0 ? 1 : 0;
  EXPECT_TRUE(read.chunksOf(kSecondSample).empty());
  if (c.drops) {
    EXPECT_EQ(full, 0u) << "a full-length spectrum no read had taken stayed";
  } else {
    EXPECT_EQ(full, 1u);
  }
}

const Change kChanges[] = {
    {"Window", [](ZoomFftChange& p) { p.writeText("window", "rectangular"); }, true},
    {"Bit", [](ZoomFftChange& p) { p.write("bit", kBit + 1); }, true},
    {"Mode", [](ZoomFftChange& p) { p.writeText("mode", "amplitude"); }, true},
    {"Overlap", [](ZoomFftChange& p) { p.writeDouble("overlap", 0.5); }, true},
    {"Absolute", [](ZoomFftChange& p) { p.write("absolute", 1); }, true},
    {"SettlingTime", [](ZoomFftChange& p) { p.writeDouble("settling/time", 0.1); }, true},
    {"SettlingTc", [](ZoomFftChange& p) { p.writeDouble("settling/tc", 3.0); }, true},
    {"Device", [](ZoomFftChange& p) { p.writeText("device", ""); }, true},
    {"Execute", [](ZoomFftChange& p) { p.executeAgain(); }, true},
    {"Subscribe", [](ZoomFftChange& p) { p.subscribeTo("/dev1234/demods/2/sample"); }, true},
    {"Unsubscribe", [](ZoomFftChange& p) { p.unsubscribeFrom(kSecondSample); }, true},
    {"SameWindow", [](ZoomFftChange& p) { p.writeText("window", "hann"); }, false},
    {"LoopCount", [](ZoomFftChange& p) { p.write("loopcount", 5); }, false},
    {"Endless", [](ZoomFftChange& p) { p.write("endless", 0); }, false},
    {"DeviceTimeConstant", [](ZoomFftChange& p) { p.deviceTimeConstant(1e-3); }, false},
};

INSTANTIATE_TEST_SUITE_P(Changes, ZoomFftChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::docs
