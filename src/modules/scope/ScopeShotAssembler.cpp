/*
 * Turns scope events into blocks and glues the blocks of a shot into one buffer with a separate
 * run per channel. GeneralEventProcessor::process decodes an event, creates the assembler on first
 * need and passes the block to addBlock. Block number 0 opens a shot, consecutive blocks are
 * appended, and the block marker hands a full shot to the processor or drops an incomplete one.
 * The shot in progress lives in shot_, lastBlock_ and assembled_, which openShot sets anew, while
 * reference_ outlives the shot so that changed recording settings are noticed.
 */
#include "modules/scope/ScopeShotAssembler.hpp"

#include <cstring>
#include <span>

#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "modules/scope/ScopeLimits.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeTexts.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"

namespace vantrel::detail {

namespace {

// ORed into the shot's flags, so the other bits stay. Setting it does not end the shot: blocks are
// taken until the marker, where the sample count decides.
constexpr std::uint8_t kShotInvalid = 4;

// Compares the raw sampleformat, including the bits above the low two. openShot masks those off in
// the shot, so the comparison needs the untouched header in reference_.
bool sameRecordingSettings(const CoreScopeWave& a, const CoreScopeWave& b) {
  return std::memcmp(a.channelenable, b.channelenable, sizeof a.channelenable) == 0 && a.dt == b.dt &&
         a.sampleformat == b.sampleformat && a.totalsamples == b.totalsamples && a.totalsegments == b.totalsegments;
}

// The block's samples of type T: the view into the event or the owned array.
template <class T>
const T* blockSamples(const T* view, const AlignedVector<T>& owned) {
  return view != nullptr ? view : owned.data();
}

// Copies n samples per channel of k channels from a block into the shot's
// channel runs (run length `total`, written from `offset` on).
template <class T>
void copyScopeChannels(const T* source, T* target, std::uint32_t k, std::uint64_t n, std::uint64_t total,
                       std::uint64_t offset, bool interleaved) {
  // Example with k = 2, n = 3, total = 6, offset = 3: channel 1 is written from target index 9,
  // out of source indices 1, 3, 5 if interleaved and 3, 4, 5 if not.
  for (std::uint32_t i = 0; i < k; ++i) {
    T* out = target + offset + i * total;
    if (interleaved) {
      for (std::uint64_t j = 0; j < n; ++j) out[j] = source[i + j * k];
    } else {
      std::memcpy(out, source + i * n, static_cast<std::size_t>(n) * sizeof(T));
    }
  }
}

}  // namespace

// Replaces a shot still in progress without processing it. On failure shot_ is left empty, which
// makes addBlock ignore the following blocks until the next block number 0.
bool ScopeShotAssembler::openShot(const CoreScopeWave& block) {
  shot_ = processor_->beginShot(block);
  // Set before the checks below, so the settings of a rejected shot also become the reference for
  // the next comparison.
  reference_ = std::make_shared<CoreScopeWave>(CoreScopeWave::copyHeader(block));
  CoreScopeWave& shot = shot_->samples.back();
  // The copied header may already carry the first block's count; copyBlock adds that count itself,
  // so it has to start at zero.
  shot.samplecount = 0;
  shot.sampleformat &= 3u;
  // Makes block 0 pass the "previous + 1" test in addBlock.
  lastBlock_ = -1;
  assembled_ = 0;
  if (shot.sampleformat == 3) {
    LogRecord(logging::error) << scope_texts::kUnknownSampleFormatPrefix << static_cast<unsigned>(block.sampleformat);
    shot_.reset();
    return false;
  }
  // The peer's total sizes the buffer: bounded before anything is allocated.
  const std::uint64_t channels = shot.enabledchannels;
  // Dividing the limit instead of multiplying the sizes keeps a huge total from overflowing the
  // product and slipping under the limit. Zero channels divide by 1.
  if (channels > 4 || shot.totalsamples > kMaxScopeRecordValues / (channels == 0 ? 1 : channels)) {
    LogRecord(logging::error) << scope_texts::kShotTooLargePrefix << channels << " x " << shot.totalsamples
                              << scope_texts::kShotTooLargeSuffix;
    shot_.reset();
    return false;
  }
  // Sized for the whole shot at once, because each channel's run starts at a multiple of the
  // total; blocks then only fill in their part.
  const std::size_t values = static_cast<std::size_t>(channels * shot.totalsamples);
  switch (shot.sampleformat) {
    case CoreScopeWave::Int16: shot.int16Samples().resize(values); break;
    case CoreScopeWave::Int32: shot.int32Samples().resize(values); break;
    default: shot.floatSamples().resize(values); break;
  }
  return true;
}

// Appends the block at position assembled_ of every channel run. All checks come before the first
// change, so a rejected block adds no samples and no count; it only sets the invalid bit.
void ScopeShotAssembler::copyBlock(const CoreScopeWave& block, CoreScopeWave& shot) {
  const std::uint64_t c = assembled_;
  const std::uint64_t n = block.samplecount;
  const std::uint32_t k = shot.enabledchannels;
  if (block.totalsamples < c + n) {
    LogRecord(logging::error) << scope_texts::kTooManySamples;
    shot.flags |= kShotInvalid;
    return;
  }
  // The block must fit the buffer made for the first block, carry its
  // sample type and channel count, and hold the samples it announces.
  const bool fitsShot =
      c + n <= shot.totalsamples && block.sampleFormat() == shot.sampleformat && block.enabledchannels == k;
  // Both source layouts read exactly k * n values, so this bound covers the interleaved and the
  // per-channel copy.
  const bool fitsPayload = static_cast<std::uint64_t>(k) * n <= block.storedValues;
  if (!fitsShot || !fitsPayload) {
    LogRecord(logging::error) << scope_texts::kBlockBeyondPayload;
    shot.flags |= kShotInvalid;
    return;
  }
  if (block.sampleformat > 6 || block.sampleformat == 3) {
    for (std::uint32_t i = 0; i < k; ++i) LogRecord(logging::error) << scope_texts::kUnsupportedBlockFormat;
    shot.flags |= kShotInvalid;
    return;
  }
  // A flag raised by one block stays for the whole shot, whereas the timestamp ends up as that of
  // the last block copied.
  shot.flags |= block.flags;
  shot.timestamp = block.timestamp;
  shot.samplecount += block.samplecount;
  const bool interleaved = !block.channelsInBlocks();
  switch (shot.sampleformat) {
    case CoreScopeWave::Int16:
      copyScopeChannels(blockSamples(block.int16View, block.int16Samples()), shot.int16Samples().data(), k, n,
                        shot.totalsamples, c, interleaved);
      break;
    case CoreScopeWave::Int32:
      copyScopeChannels(blockSamples(block.int32View, block.int32Samples()), shot.int32Samples().data(), k, n,
                        shot.totalsamples, c, interleaved);
      break;
    default:
      copyScopeChannels(blockSamples(block.floatView, block.floatSamples()), shot.floatSamples().data(), k, n,
                        shot.totalsamples, c, interleaved);
      break;
  }
  // Advanced only after the copy, which uses the old value as its write offset.
  assembled_ += n;
}

bool ScopeShotAssembler::addBlock(const CoreScopeWave& block) {
  // Must run before openShot, which overwrites the reference. Continuation blocks are compared as
  // well, not just the first one.
  if (reference_ && !sameRecordingSettings(block, *reference_)) processor_->reset(block, reference_.get());
  if (block.blocknumber == 0 && !openShot(block)) return false;
  // No shot is open after a rejected first block or a sequence mismatch. Such blocks return false
  // even when their marker is set.
  if (!shot_) return false;
  CoreScopeWave& shot = shot_->samples.back();
  if (block.blocknumber != 0 && block.sequencenumber != shot.sequencenumber) {
    LogRecord(logging::warning) << scope_texts::kNonMatchingSequence;
    shot_.reset();
    return false;
  }
  const std::int32_t previous = lastBlock_;
  // Updated even when the block is out of order, so numbering resumes from it. With blocks 0, 2,
  // 3, block 2 is flagged and not copied, while block 3 counts as consecutive again.
  lastBlock_ = static_cast<std::int32_t>(block.blocknumber);
  if (static_cast<std::int64_t>(block.blocknumber) != static_cast<std::int64_t>(previous) + 1) {
    shot.flags |= kShotInvalid;
  } else {
    copyBlock(block, shot);
  }
  if (block.blockmarker != 0) {
    // An exact match is required: if a 100-sample block of a 300-sample shot was skipped, the
    // count stays at 200 and the shot is dropped.
    if (shot.samplecount == shot.totalsamples) {
      processor_->shotComplete(*shot_);
    } else {
      LogRecord(logging::warning) << scope_texts::kInconsistentAssembly;
    }
    shot_.reset();
    return true;
  }
  processor_->blockAdded(*shot_);
  return false;
}

// --- events -------------------------------------------------------------------

GeneralEventProcessor::GeneralEventProcessor(std::shared_ptr<ScopeNode> node, ScopeModuleParams* params,
                                             std::map<std::string, std::int64_t>* deviceTimes, std::int32_t apiLevel,
                                             std::shared_ptr<TimeTracker> clock,
                                             std::shared_ptr<ChunkNameGenerator> names)
    : node_(std::move(node)),
      params_(params),
      deviceTimes_(deviceTimes),
      clock_(std::move(clock)),
      names_(std::move(names)),
      apiLevel_(apiLevel) {}

CoreScopeWave GeneralEventProcessor::getScopeBlock(const VQEvent& event, const std::string& lowerPath,
                                                   double timebase) {
  const std::uint8_t* values = checkedEventValues(event, 1);
  if (values == nullptr) values = event.data;  // an empty event: its own area, still bounded
  const std::span<const std::uint8_t> payload(values, kVQEventValueAreaSize);
  switch (static_cast<VqValueType>(event.valueType)) {
    case VqValueType::ScopeWave: return CoreScopeWave::fromEvent(payload, false, timebase);
    case VqValueType::ScopeWaveEx: return CoreScopeWave::fromEventExtended(payload, false, timebase);
    case VqValueType::ScopeWaveV1: {
      CoreScopeWave block = CoreScopeWave::fromEventV1(payload, false);
      // Approximate time comes from a counter per device. All three timestamps get its value and
      // it then advances by one, so blocks at 1000 and 1001 follow each other. For an unknown
      // device the block keeps the timestamps it was decoded with.
      if (apiLevel_ <= 1) {
        const std::string device = extractDeviceId(lowerPath);
        auto found = deviceTimes_->find(device);
        if (found == deviceTimes_->end()) {
          LogRecord(logging::warning) << scope_texts::kUnknownApproximateTs << device;
        } else {
          const auto t = static_cast<std::uint64_t>(found->second);
          block.timestamp = t;
          block.firstsampletimestamp = t;
          block.triggertimestamp = t;
          ++found->second;
        }
      }
      return block;
    }
    default: VQ_THROW(VQException(scope_texts::kUnexpectedEventType));
  }
}

bool GeneralEventProcessor::process(const VQEvent& event, double timebase) {
  if (event.count == 0) return false;
  const CoreScopeWave block = getScopeBlock(event, lowerCaseEventPath(event), timebase);
  // The mode takes effect here, with the first non-empty event; later events reuse the processor.
  // If the factory throws, assembler_ stays empty and the next event tries again.
  if (!assembler_) assembler_.emplace(makeScopeProcessor(params_, node_, names_, clock_));
  return assembler_->addBlock(block);
}

}  // namespace vantrel::detail
