/*
 * Turns the scope shots of one path into records in its result node, in one of three modes fixed
 * when the processor is made. A shot passes through beginShot, then blockAdded while it is still
 * incomplete, then shotComplete. Pass-through fills the history chunk itself. The averaging and
 * spectrum modes collect each segment in a staging chunk, let beginSegment accept or refuse it,
 * compute into one float record that holds all segments, and close with endSegment. Settings are
 * read through the shared parameter block at the moment of use, and the error flags go back the
 * same way.
 */
#include "modules/scope/ScopeProcessors.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "logging/ThrottledLog.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/scope/ScopeLimits.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeTexts.hpp"
#include "utils/SharedOwnership.hpp"

namespace vantrel {

std::shared_ptr<ChunkHeader> makeChunkHeader(std::uint64_t timestamp, std::string name) {
  return std::make_shared<ChunkHeader>(timestamp, std::move(name));
}

namespace detail {

namespace {

// Ten seconds between the timestamps of a shot that is still growing; a completed shot or segment
// is published at once.
constexpr auto kScopePublishPeriod = std::chrono::nanoseconds(10'000'000'000);
constexpr std::uint64_t kInvalidSegmentLogSeconds = 5;
constexpr std::uint8_t kRecordOutOfOrder = 1;
constexpr std::uint8_t kTotalSamples64 = 8;
// Chunk header flag: set by markRecordDone, and cleared again when segment 0 starts to overwrite a
// record that is kept in place.
constexpr std::uint32_t kChunkComplete = 1;
// Spectrum bins worked through all their steps at a time: their magnitudes
// (16 kB) and transform outputs (32 kB) stay in the cache between the steps.
constexpr std::uint64_t kSpectrumRunBins = 4096;

std::size_t scopeChunkBytes(const ScopeChunk& chunk) {
  std::size_t bytes = 0;
  for (const CoreScopeWave& wave : chunk.samples) bytes += wave.byteSize();
  return bytes;
}

float defaultScopeFactor(std::uint8_t sampleType) {
  switch (sampleType) {
    case CoreScopeWave::Int16: return CoreScopeWave::int16FullScale;
    case CoreScopeWave::Int32: return CoreScopeWave::int32FullScale;
    default: return CoreScopeWave::floatFullScale;
  }
}

// Segments of a recording: the scope record without segment field (and an
// unsegmented recording) reports 0, which is one segment.
std::uint32_t scopeSegments(const CoreScopeWave& shot) { return shot.totalsegments == 0 ? 1 : shot.totalsegments; }

// Channel math of in-place records: time or spectrum, plus one when averaged.
constexpr std::uint8_t kMathTime = 0;
// The averaged variant is one higher, so a plain spectrum is marked 2 and an averaged one 3.
constexpr std::uint8_t kMathSpectrum = 2;

// Readies a channel's averager for a record of n values and marks the
// channel in the record as unscaled output of the given math.
Averager& prepareScopeChannel(Averager& averager, const ScopeModuleParams& params, std::uint64_t n, bool restart,
                              CoreScopeWave& record, std::uint32_t c, std::uint8_t math) {
  // Scaling 1 and offset 0 are recorded because both were already applied to the stored values; a
  // reader applying them again must get the same numbers. n covers all segments of the recording,
  // so each sample position has its own average.
  averager.prepare(params, n, restart);
  record.channelscaling[c] = 1.0f;
  record.channeloffset[c] = 0.0;
  record.channelmath[c] = static_cast<std::uint8_t>(math + (averager.enabled() ? 1 : 0));
  return averager;
}

// Rounds halves down: ceil(v - 0.5 - 2^-23), in single precision.
float roundHalfDown(float v) { return std::ceil(v - 0.5f - 1.1920929e-7f); }

// Calls f with the shot's samples of its type (channels one after the other).
template <class F>
void withShotSamples(const CoreScopeWave& shot, F&& f) {
  // Formats 4 to 6 have the same sample types as 0 to 2. Any other value throws, so a caller can
  // rely on f having run once when this returns.
  switch (shot.sampleformat) {
    case 0:
    case 4: f(shot.int16Samples().data(), shot.int16Samples().size()); return;
    case 1:
    case 5: f(shot.int32Samples().data(), shot.int32Samples().size()); return;
    case 2:
    case 6: f(shot.floatSamples().data(), shot.floatSamples().size()); return;
    default: VQ_THROW(VQException(scope_texts::kUnknownSampleFormat));
  }
}

// Input value of a channel at the fractional positions j + x, j = 0, 1, ...
// (see the moving-average processor): linear or PCHIP interpolation, the
// first and last interval extrapolated.
template <class T>
class ScopeResampler {
 public:
  // x is the fraction of a sample by which the positions are shifted; the caller keeps it above
  // -0.5 and at most 0.5. With no shift, or fewer than two samples, the input is returned
  // unchanged, which also keeps n - 2 from wrapping in next().
  ScopeResampler(const T* s, std::uint64_t n, float x, std::int32_t mode) : s_(s), n_(n), h_(x), mode_(mode) {
    plain_ = x == 0.0f || n < 2;
    // Fewer than three samples give no PCHIP derivatives: linear instead.
    if (n < 3 && mode_ == kScopeResamplingPchip) mode_ = kScopeResamplingLinear;
  }
  // An unknown mode matters only when interpolation is really needed. The caller then leaves this
  // channel's output as it was.
  bool valid() const { return plain_ || mode_ == kScopeResamplingLinear || mode_ == kScopeResamplingPchip; }

  // Apart from the plain case j is ignored: position is kept in l_ (interval) and h_ (offset in
  // it), so calls must come once per sample, in order from 0. With x = -0.25 the steps are
  // interval 0 at -0.25 (extrapolated), interval 0 at 0.75, then interval 1 at 0.75.
  float next(std::uint64_t j) {
    if (plain_) return static_cast<float>(s_[j]);
    const float v = valueAt();
    if (h_ > 0.0f) {
      if (l_ + 1 <= n_ - 2) {
        ++l_;
      } else {
        // The last interval is n - 2, so past it the offset grows instead. With four samples and x
        // = 0.25, the fourth value is interval 2 at offset 1.25, an extrapolation to position
        // 3.25.
        h_ += 1.0f;
      }
    } else {
      h_ += 1.0f;
    }
    return v;
  }

 private:
  float at(std::uint64_t i) const { return static_cast<float>(s_[i]); }
  float slope(std::uint64_t i) const { return at(i + 1) - at(i); }
  static int sign(float z) { return (z > 0.0f) - (z < 0.0f); }
  // Three-point estimate of the slope at an end, limited to keep the curve from overshooting.
  // Slopes 1 and 3 give m = 0, which stays 0; slopes 1 and -5 give m = 4, cut to 3.
  float endDerivative(float d0, float d1) const {
    float m = (3.0f * d0 - d1) * 0.5f;
    if (sign(m) != sign(d0)) {
      m = 0.0f;
    } else if (sign(d0) != sign(d1) && std::fabs(m) > std::fabs(3.0f * d0)) {
      m = 3.0f * d0;
    }
    return m;
  }
  // Inside, the harmonic mean of the two neighbouring slopes: 1 and 3 give 1.5. A change of sign
  // is a local extreme and gets 0, so the curve stays flat there. Two zero slopes also end at 0,
  // through the division by infinity. Needs at least three samples.
  float derivative(std::uint64_t i) const {
    if (i == 0) return endDerivative(slope(0), slope(1));
    if (i == n_ - 1) return endDerivative(slope(n_ - 2), slope(n_ - 3));
    const float a = slope(i - 1), b = slope(i);
    if (sign(a) != sign(b)) return 0.0f;
    return 2.0f / (1.0f / a + 1.0f / b);
  }
  float valueAt() const {
    const float d = slope(l_);
    if (mode_ == kScopeResamplingLinear) return d * h_ + at(l_);
    const float m0 = derivative(l_), m1 = derivative(l_ + 1);
    // Cubic Hermite polynomial in Horner form: h = 0 gives sample l_, and h = 1 gives sample l_ +
    // 1, as the derivative terms cancel.
    return (((m0 - 2.0f * d + m1) * h_ + (3.0f * d - 2.0f * m0 - m1)) * h_ + m0) * h_ + at(l_);
  }

  const T* s_;
  std::uint64_t n_;
  std::uint64_t l_ = 0;
  float h_;
  std::int32_t mode_;
  bool plain_;
};

}  // namespace

// --- ScopeProcessor -------------------------------------------------------

ScopeProcessor::ScopeProcessor(ScopeModuleParams* params, std::shared_ptr<ScopeNode> node,
                               std::shared_ptr<ChunkNameGenerator> names, std::shared_ptr<TimeTracker> clock)
    : params_(params),
      node_(std::move(node)),
      names_(std::move(names)),
      clock_(std::move(clock)),
      publishTimer_(*clock_, kScopePublishPeriod) {}

// Makes room first and then adds, so a full history of 100 is cut to 99 and ends at 100 again.
// When asked, it hands the oldest chunk to the caller before the cut, which keeps that chunk alive
// so that its buffer can be reused. The new chunk has a header but no samples yet.
ScopeChunk& ScopeProcessor::appendChunk(std::shared_ptr<ChunkHeader> header, std::shared_ptr<ScopeChunk>* oldest) {
  const std::uint64_t h = params_->historyLength;
  if (h > 1 && node_->chunkCount() >= h) {
    if (oldest != nullptr) *oldest = node_->chunks().front();
    node_->resize(static_cast<std::size_t>(h - 1));
  }
  node_->growBy(1);
  ScopeChunk& chunk = node_->lastChunk();
  chunk.header = std::move(header);
  return chunk;
}

// The count rises even if a read has emptied the history in between. Once it is above 0, progress
// stays at 1 until a reset.
void ScopeProcessor::markRecordDone() {
  if (!node_->empty()) node_->lastChunk().header->setFlag(kChunkComplete, true);
  ++records_;
}

// Both kinds of call restart the timer, so a forced one also postpones the next periodic one.
void ScopeProcessor::publishTimestamp(std::uint64_t t, bool forced) {
  if (!forced && !publishTimer_.isExpired()) return;
  publishTimer_.restart();
  // A read may have taken the whole history; the next record brings a chunk.
  if (!node_->empty()) node_->setLastChunkTimestamp(t);
}

// Replaces only a NaN scaling of an enabled channel, so a factor sent by the device is kept and a
// repeated call changes nothing. With an external scaling of 1.0, 16-bit data gets 1 / 32768,
// which maps the integer range to about -1 to 1; float data gets the external scaling itself.
void ScopeProcessor::fillMissingScaling(CoreScopeWave& shot) const {
  float fullScale = 1.0f;
  switch (shot.sampleFormat()) {
    case CoreScopeWave::Int16: fullScale = 32768.0f; break;
    case CoreScopeWave::Int32: fullScale = 2147483648.0f; break;
    default: break;
  }
  for (int c = 0; c < 4; ++c) {
    if (shot.channelenable[c] != 0 && std::isnan(shot.channelscaling[c])) {
      shot.channelscaling[c] = static_cast<float>(params_->externalScaling / fullScale);
    }
  }
}

// --- pass-through -----------------------------------------------------------

std::shared_ptr<ScopeChunk> PassThroughScopeProcessor::beginShot(const CoreScopeWave& first) {
  const std::string name = names_->name(first.firstsampletimestamp);
  appendChunk(makeChunkHeader(first.firstsampletimestamp, name));
  // The returned pointer shares ownership of the chunk, so later blocks still have a target after
  // a read has taken the history.
  std::shared_ptr<ScopeChunk> chunk = node_->chunks().back();
  chunk->samples.push_back(CoreScopeWave::copyHeader(first));
  progress_ = 0.0;
  return chunk;
}

void PassThroughScopeProcessor::blockAdded(ScopeChunk& chunk) {
  CoreScopeWave& shot = chunk.samples.back();
  fillMissingScaling(shot);
  chunk.header->chunksizebytes = scopeChunkBytes(chunk);
  publishTimestamp(shot.timestamp, false);
  // Only the first record shows partial progress: 4096 of 16384 samples give 0.25. An unknown
  // total of 0 counts as 1, avoiding a division by zero.
  progress_ = records_ == 0 && shot.totalsamples != 0
                  ? static_cast<double>(shot.samplecount) / static_cast<double>(shot.totalsamples)
                  : 1.0;
}

void PassThroughScopeProcessor::shotComplete(ScopeChunk& chunk) {
  // A shot of a single block never passed blockAdded: the module learns of
  // the new record from this timestamp.
  publishTimestamp(chunk.samples.back().timestamp, true);
  markRecordDone();
  progress_ = 1.0;
}

// --- in-place records ---------------------------------------------------------

InPlaceScopeProcessor::InPlaceScopeProcessor(ScopeModuleParams* params, std::shared_ptr<ScopeNode> node,
                                             std::shared_ptr<ChunkNameGenerator> names,
                                             std::shared_ptr<TimeTracker> clock)
    : ScopeProcessor(params, std::move(node), std::move(names), std::move(clock)),
      staging_(std::make_shared<ScopeChunk>()) {}

// Forces a fresh record on the next accepted segment, so data of a new layout is not written into
// a record sized for the old one. The existing history stays.
void InPlaceScopeProcessor::reset(const CoreScopeWave&, const CoreScopeWave*) {
  newRecord_ = true;
  expectedSegment_ = 0;
  skipUntilNextRecord_ = false;
  records_ = 0;
}

std::shared_ptr<ScopeChunk> InPlaceScopeProcessor::beginShot(const CoreScopeWave& first) {
  // A new header each time, because beginSegment may have passed the previous one on to a history
  // chunk. The name stays empty until a record really starts, so segments that join an existing
  // record do not ask for one.
  staging_->header = makeChunkHeader(first.firstsampletimestamp, std::string());
  if (staging_->samples.empty()) {
    staging_->samples.push_back(CoreScopeWave::copyHeader(first));
  } else {
    staging_->samples.back().assignHeader(first);
  }
  return staging_;
}

// Needs a history whose last chunk has samples. That holds once beginSegment has accepted a
// segment, which is why endSegment must not follow a refusal.
CoreScopeWave& InPlaceScopeProcessor::record() { return node_->lastChunk().samples.back(); }

// Checks the segment's order, flags and size, then finds or creates the record it belongs to and
// stamps it. When process is false the caller must stop: there may be no record to write to, and
// the segment's samples are not to be used.
InPlaceScopeProcessor::SegmentDecision InPlaceScopeProcessor::beginSegment(ScopeChunk& staging,
                                                                           std::uint64_t samplesPerSegment) {
  CoreScopeWave& shot = staging.samples.back();
  const std::uint32_t s = shot.segmentnumber;
  const std::uint32_t total = scopeSegments(shot);
  SegmentDecision decision;
  bool outOfOrder = false;
  bool check = true;
  if (s != expectedSegment_) {
    if (skipUntilNextRecord_) {
      outOfOrder = true;
      check = false;
    } else {
      // A gap is logged and marked but the segment is still used, and counting goes on from it.
      // With four segments, receiving 3 when 2 was expected processes 3 and then expects 0.
      LogRecord(logging::warning) << scope_texts::kSegmentsLost << s << scope_texts::kSegmentsLostExpected
                                  << expectedSegment_;
      outOfOrder = true;
    }
  }
  if (check) {
    skipUntilNextRecord_ = false;
    expectedSegment_ = s + 1 < total ? s + 1 : 0;
  }
  bool process = check;
  if (s >= total) {
    LogRecord(logging::warning) << scope_texts::kSegmentTooHigh;
    expectedSegment_ = 0;
    // After an impossible number the position in the recording is unknown, so everything up to the
    // next segment 0 is refused without further gap warnings.
    skipUntilNextRecord_ = true;
    outOfOrder = true;
    process = false;
  }
  if (shot.flags != 0) {
    ThrottledLogStream(logging::warning, kInvalidSegmentLogSeconds) << scope_texts::kInvalidSegment;
    // A flagged segment is not processed, yet its flags are published here and also joined into
    // the current record below.
    params_->error = shot.flags;
    params_->errorChanged = true;
    outOfOrder = true;
    process = false;
  }
  // A record too large to hold is refused before anything is allocated.
  const std::uint64_t channels = shot.enabledChannelCount(4);
  // The division comes first so that the product cannot wrap: 2^33 samples in 2^31 segments would
  // multiply to 0 in 64 bits and pass the second test alone.
  const bool fits = samplesPerSegment <= kMaxScopeRecordValues / total &&
                    channels * samplesPerSegment * total <= kMaxScopeRecordValues;
  if (process && !fits) {
    LogRecord(logging::error) << scope_texts::kShotTooLargePrefix << channels << " x " << samplesPerSegment << " x "
                              << total << scope_texts::kShotTooLargeSuffix;
    process = false;
  }
  if (process) {
    fillMissingScaling(shot);
    // With lastReplace set, segment 0 reuses the current record, so the history does not grow with
    // each recording. Otherwise every accepted segment 0 opens a new one.
    if (!params_->lastReplace && s == 0) newRecord_ = true;
    // A read may have taken the whole history: a record is needed again.
    if (node_->empty() || node_->lastChunk().samples.empty()) newRecord_ = true;
    AlignedVector<float> recycled;
    if (newRecord_) {
      // The oldest record leaves the history now: its buffer, when nobody
      // else holds it, becomes the new record's instead of a fresh one that
      // the system must map and clear page by page.
      std::shared_ptr<ScopeChunk> leaving;
      ScopeChunk& chunk = appendChunk(staging.header, &leaving);
      chunk.header->name = names_->name(chunk.header->createdtimestamp);
      chunk.samples.push_back(CoreScopeWave::copyHeader(shot));
      // The buffer may be taken only if neither the chunk nor its samples are shared; otherwise a
      // reader holding the old record would see its data vanish. Failing that, recycled stays
      // empty and a new buffer is allocated.
      if (leaving && soleOwner(leaving) && !leaving->samples.shared() && !leaving->samples.empty()) {
        recycled.swap(leaving->samples.mutate().back().floatData);
      }
    }
    CoreScopeWave& r = record();
    if (newRecord_) {
      r.sampleformat = CoreScopeWave::Float;
      r.flags |= kTotalSamples64;
      // The record is as long as the whole recording: four segments of 1024 give 4096 values per
      // channel, shown as a grid of 4 rows and 1024 columns.
      r.totalsamples = samplesPerSegment * total;
      r.samplecount = 0;
      AlignedVector<float>& values = r.floatSamples();
      values.swap(recycled);
      // Enabled channels lie one after the other, each with all its segments. The values start at
      // zero, so a lost segment reads as zeros and not as leftovers of the recycled buffer.
      const auto count = static_cast<std::size_t>(channels * samplesPerSegment * total);
      if (values.size() == count) {
        std::fill(values.begin(), values.end(), 0.0f);  // one memset, no reallocation
      } else {
        values.assign(count, 0.0f);
      }
      ChunkHeader& header = *node_->lastChunk().header;
      header.gridrows = total;
      header.gridcols = static_cast<std::uint32_t>(samplesPerSegment);
      header.chunksizebytes = scopeChunkBytes(node_->lastChunk());
      newRecord_ = false;
      params_->error = shot.flags;
      params_->errorChanged = true;
    } else if (s == 0) {
      // Starting over in a reused record: old marks are dropped and it counts as incomplete again,
      // while its old values remain until each segment overwrites them.
      r.flags = kTotalSamples64;
      params_->error = shot.flags;
      params_->errorChanged = true;
      node_->lastChunk().header->setFlag(kChunkComplete, false);
    }
  }
  // Refused segments are stamped too, so their marks show in the record. While a new record is
  // still due, the last chunk belongs to earlier data and must stay untouched.
  if (!node_->empty() && !node_->lastChunk().samples.empty() && !newRecord_) {
    CoreScopeWave& r = record();
    r.triggertimestamp = shot.triggertimestamp;
    r.timestamp = shot.timestamp;
    r.firstsampletimestamp = shot.firstsampletimestamp;
    r.segmentnumber = shot.segmentnumber;
    r.sequencenumber = shot.sequencenumber;
    r.flags |= static_cast<std::uint8_t>((outOfOrder ? kRecordOutOfOrder : 0) | shot.flags);
  }
  // The cap covers a segment number beyond the total; segment 1 of 4 gives 0.5.
  progress_ = records_ == 0 ? std::min(1.0, static_cast<double>(s + 1) / static_cast<double>(total)) : 1.0;
  decision.process = process;
  decision.progress = progress_;
  return decision;
}

void InPlaceScopeProcessor::endSegment(ScopeChunk& staging) {
  const CoreScopeWave& shot = staging.samples.back();
  publishTimestamp(shot.timestamp, true);
  const CoreScopeWave& r = record();
  // The last segment number completes the record, even if earlier segments were lost. The sum is
  // made in 64 bits so that the highest 32-bit number does not wrap to 0.
  if (static_cast<std::uint64_t>(r.segmentnumber) + 1 >= scopeSegments(r)) markRecordDone();
}

// --- moving average -----------------------------------------------------------

void MovingAverageScopeProcessor::reset(const CoreScopeWave& block, const CoreScopeWave* reference) {
  InPlaceScopeProcessor::reset(block, reference);
  // Stays set until a segment has been processed, so a refused segment does not use up the restart
  // of the averages.
  averagerReset_ = true;
}

void MovingAverageScopeProcessor::shotComplete(ScopeChunk& staging) {
  CoreScopeWave& shot = staging.samples.back();
  const std::uint64_t a = shot.totalsamples;
  // Must come before the time shift below: it copies the shot's timestamps into the record, so the
  // shift starts from fresh values and does not add up over segments.
  if (!beginSegment(staging, a).process) return;
  CoreScopeWave& r = record();
  const bool averaging = params_->averagerWeight >= 2;
  float x = 0.0f;
  if (averaging) {
    // The subtraction wraps in unsigned arithmetic and the cast restores the sign, so a trigger
    // before the first sample gives a negative distance.
    const float d = static_cast<float>(static_cast<std::int64_t>(shot.triggertimestamp - shot.firstsampletimestamp));
    const float q = static_cast<float>(shot.dtTicks());
    if (q != 0.0f) {
      x = d / q;
      // Leaves the trigger's distance from the nearest sample, so that resampling puts the trigger
      // on a whole sample in each shot and the averages line up. A trigger 1030 ticks in, at 100
      // ticks per sample, is at 10.3: x becomes 0.3, the times move by 30 ticks, and output sample
      // 10 is the trigger. At 1070 ticks x is -0.3 and the times move back by 30.
      x -= roundHalfDown(x);
      const std::int64_t g = static_cast<std::int64_t>(roundHalfDown(q * x));
      r.timestamp += static_cast<std::uint64_t>(g);
      r.firstsampletimestamp += static_cast<std::uint64_t>(g);
    }
  }
  const std::uint64_t nIn = shot.totalSamples();
  const std::uint64_t rTotal = r.totalSamples();
  // First position of this segment within each channel: segment 2 of 1000 samples starts at 2000.
  const std::uint64_t start = static_cast<std::uint64_t>(shot.segmentnumber) * shot.totalsamples;
  const std::int32_t mode = params_->resamplingMode;
  for (std::uint32_t c = 0; c < 4; ++c) {
    if (shot.channelenable[c] == 0) continue;
    Averager& averager =
        prepareScopeChannel(averagers_[c], *params_, a * scopeSegments(shot), averagerReset_, r, c, kMathTime);
    const float k =
        std::isnan(shot.channelscaling[c]) ? defaultScopeFactor(shot.sampleFormat()) : shot.channelscaling[c];
    const float o = static_cast<float>(shot.channeloffset[c]);
    // Disabled channels take no space, so the offset counts the enabled channels before this one.
    // With channels 0 and 2 enabled, channel 2 is the second stretch of values.
    const std::uint64_t inFirst = shot.enabledChannelCount(c) * nIn;
    const std::uint64_t outFirst = r.enabledChannelCount(c) * rTotal;
    AlignedVector<float>& out = r.floatSamples();
    withShotSamples(shot, [&](const auto* samples, std::size_t size) {
      if (inFirst + nIn > size) return;  // the assembler sized the shot; never short
      using Sample = std::remove_cv_t<std::remove_pointer_t<decltype(samples)>>;
      ScopeResampler<Sample> resampler(samples + inFirst, nIn, x, mode);
      if (!resampler.valid()) return;
      // Runs over the samples received, not the nominal length; a short shot leaves the rest of
      // its segment as it was.
      for (std::uint64_t j = 0; j < shot.samplecount && j < nIn && start + j < rTotal; ++j) {
        const std::uint64_t at = outFirst + start + j;
        if (at >= out.size()) break;
        float y = resampler.next(j) * k + o;
        // Averages are kept per position in the whole recording, so a segment is averaged with the
        // same segment of earlier recordings, not with its neighbours.
        if (averager.enabled()) y = averager.update(start + j, y);
        out[static_cast<std::size_t>(at)] = y;
      }
    });
  }
  averagerReset_ = false;
  endSegment(staging);
}

// --- spectra --------------------------------------------------------------------

void RealFftScopeProcessor::reset(const CoreScopeWave& block, const CoreScopeWave* reference) {
  InPlaceScopeProcessor::reset(block, reference);
  averagerReset_ = true;
}

void RealFftScopeProcessor::shotComplete(ScopeChunk& staging) {
  CoreScopeWave& shot = staging.samples.back();
  // A segment's share of the record is its number of spectrum bins, not of samples; this size must
  // be used alike for beginSegment, the averager and start.
  const std::uint64_t a = halfFloorPowerOfTwo(shot.totalsamples);
  if (!beginSegment(staging, a).process) return;
  CoreScopeWave& r = record();
  const std::uint64_t nIn = shot.totalSamples();
  const std::uint64_t rTotal = r.totalSamples();
  const std::uint64_t start = a * shot.segmentnumber;
  for (std::uint32_t c = 0; c < 4; ++c) {
    if (shot.channelenable[c] == 0) continue;
    Averager& averager =
        prepareScopeChannel(averagers_[c], *params_, a * scopeSegments(shot), averagerReset_, r, c, kMathSpectrum);
    // The transform takes a power-of-two length and ignores the samples after it: 1000 samples
    // give 512 inputs and 256 bins.
    const std::uint64_t n = floorPowerOfTwo(nIn);
    if (n < 2) continue;
    fft_.resize(n);
    const FftWindow& window = table_.select(windows_, params_->window, n);
    const float* w = table_.values();
    const float k =
        std::isnan(shot.channelscaling[c]) ? defaultScopeFactor(shot.sampleFormat()) : shot.channelscaling[c];
    const float o = static_cast<float>(shot.channeloffset[c]);
    const std::uint64_t inFirst = shot.enabledChannelCount(c) * nIn;
    bool filled = false;
    withShotSamples(shot, [&](const auto* samples, std::size_t size) {
      if (inFirst + n > size) return;
      // Scaling and offset are applied before the window, so the spectrum is in the channel's
      // units and the offset shows up in bin 0.
      for (std::uint64_t i = 0; i < n; ++i) fft_.setInput(i, w[i] * (static_cast<float>(samples[inFirst + i]) * k + o));
      filled = true;
    });
    if (!filled) continue;
    fft_.execute();
    const std::uint64_t half = n / 2;
    const double gain = window.coherentGain();
    // Equals 1 / (gain * n). With n = 8 and gain 1 it is 0.125: a constant 1 has magnitude 8 in
    // bin 0 and gives 1, while a sine of amplitude 1 centred on a bin has magnitude 4 and, doubled
    // for its mirrored half, also gives 1.
    const float scale = static_cast<float>(0.5 / (gain * static_cast<double>(half)));
    // Bin width, which is the sample rate over n, times the window's noise bandwidth. Power is
    // divided by it and amplitude by its square root.
    const double density = ((0.5 / static_cast<double>(half)) / shot.dt) * window.enbw();
    const float divisor = static_cast<float>(params_->power ? density : std::sqrt(density));
    const std::uint64_t outFirst = r.enabledChannelCount(c) * rTotal;
    AlignedVector<float>& out = r.floatSamples();
    // Bins 0 to half - 1 are used; the one at half the sample rate is left out.
    const std::uint64_t bins = std::min(a, half);
    // The bins that land in the record; the averager takes all of them.
    std::uint64_t kept = 0;
    if (start < rTotal && outFirst + start < out.size()) {
      kept = std::min({bins, rTotal - start, static_cast<std::uint64_t>(out.size()) - (outFirst + start)});
    }
    // Works directly in the record when all bins fit. Otherwise a scratch buffer takes the full
    // set, so the averager still sees every bin without a write past the record's end.
    float* v = out.data() + (kept == bins ? outFirst + start : 0);
    if (kept != bins) {
      spectrum_.resize(static_cast<std::size_t>(bins));
      v = spectrum_.data();
    }
    const std::complex<float>* z = fft_.output().data();
    const bool power = params_->power;
    const bool densityScaled = params_->spectralDensity;
    // Order matters: the square is taken of the scaled amplitude, and the density division comes
    // after it because the divisor was chosen for that form.
    auto finish = [&](std::uint64_t j, float m) {
      float y = (j == 0 ? m : 2.0f * m) * scale;
      if (power) y *= y;
      if (densityScaled) y /= divisor;
      return y;
    };
    // Bin by bin the same steps as over the whole spectrum, a cache-sized
    // run of bins at a time, so that the magnitudes are still in the cache
    // when they are scaled and averaged: the magnitudes two bins at a time,
    // then the scaling in a loop of its own (it vectorises); a bin whose fast
    // magnitude is not finite (an infinite or NaN part, or overflow) is done
    // again with the library's rules afterwards.
    for (std::uint64_t first = 0; first < bins; first += kSpectrumRunBins) {
      const std::uint64_t end = std::min(bins, first + kSpectrumRunBins);
      const bool nonFinite = !fastFloatMagnitudes(z + first, v + first, static_cast<std::size_t>(end - first));
      std::uint64_t j = first;
      // Bin 0 has no mirrored partner and must not be doubled, so it is kept out of the loops
      // below.
      if (j == 0) {
        v[0] = finish(0, v[0]);
        ++j;
      }
      if (power || densityScaled) {
        for (; j < end; ++j) v[j] = finish(j, v[j]);
      } else {
        for (; j < end; ++j) v[j] = (2.0f * v[j]) * scale;
      }
      if (nonFinite) {
        // The test goes back to the transform output, since v already holds scaled values. The
        // repair has to come before the averager, where a wrong infinity would stay in the running
        // average.
        for (j = first; j < end; ++j) {
          if (!std::isfinite(fastFloatMagnitude(z[j]))) v[j] = finish(j, floatMagnitude(z[j]));
        }
      }
      if (averager.enabled()) averager.updateBlock(start + first, v + first, static_cast<std::size_t>(end - first));
    }
    if (kept != bins && kept != 0) {
      std::copy(v, v + kept, out.data() + outFirst + start);
    }
  }
  averagerReset_ = false;
  endSegment(staging);
}

// The mode is read once here, so a mode change needs a new processor. The reserved mode and
// unknown values throw. The processor keeps the params pointer, so the block must outlive it.
std::shared_ptr<ScopeProcessor> makeScopeProcessor(ScopeModuleParams* params, std::shared_ptr<ScopeNode> node,
                                                   std::shared_ptr<ChunkNameGenerator> names,
                                                   std::shared_ptr<TimeTracker> clock) {
  switch (params->mode) {
    case kScopeModePassThrough:
      return std::make_shared<PassThroughScopeProcessor>(params, std::move(node), std::move(names), std::move(clock));
    case kScopeModeMovingAverage:
      return std::make_shared<MovingAverageScopeProcessor>(params, std::move(node), std::move(names), std::move(clock));
    case kScopeModeFft:
      return std::make_shared<RealFftScopeProcessor>(params, std::move(node), std::move(names), std::move(clock));
    default: VQ_THROW(VQException(scope_texts::kUnsupportedMode));
  }
}

}  // namespace detail
}  // namespace vantrel
