/*
 * Builds scope records in two phases. processPacket admits a packet on the headers of its first
 * and last frame, and the state machine keeps it in the queue, rejects it or closes the block.
 * emitBlock then walks the queue from blockStart_ to blockEnd_, decodes the kept packets of this
 * path and has a record writer fill in the fields around the samples. written_ links the phases:
 * it holds the zeros planned for the front of the block, then becomes the append position for
 * decoded samples. lastFrame_ moves when zeros replace missing frames or frames are decoded, not
 * when a packet is kept.
 */
#include "io/protocol/session/binmsg/scope/ScopeFrameAssembler.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "io/protocol/session/binmsg/scope/ScopeRecordLayout.hpp"
#include "logging/Logging.hpp"
#include "utils/RawBytes.hpp"

namespace vantrel {

namespace {

// Adding 1 wraps this to 0, so frame 0 counts as the successor of "none" and needs no special
// case. A shot whose first packet starts at frame 3 gives 3 - 0xFFFFFFFF - 1 = 3 missing frames.
constexpr std::uint32_t kNoFrame = 0xFFFFFFFFu;
// A 24-bit frame counter that wrapped: its last value counts as none.
constexpr std::uint32_t kWrappedFrame = 0xFFFFFFu;
// State changes one packet can cause before it is kept, rejected or emitted;
// more means the state machine lost its way.
constexpr int kMaxStateSteps = 16;

// The exponent comes from the frame header, and a shift by the full width or more is undefined in
// C++, so these helpers return 0 for it.
std::uint64_t pow2u64(std::uint32_t exponent) noexcept { return exponent < 64 ? std::uint64_t{1} << exponent : 0; }
std::uint32_t pow2u32(std::uint32_t exponent) noexcept { return exponent < 32 ? std::uint32_t{1} << exponent : 0; }
std::uint64_t shiftRight(std::uint64_t value, std::uint32_t by) noexcept { return by < 64 ? value >> by : 0; }

// Input selection of a channel or of the trigger, with the extension bits of
// the extended header applied when they are present.
std::uint8_t inputSelection(std::uint32_t base, std::uint32_t extensionNibble) noexcept {
  // A zero nibble leaves the base selection as it is. Otherwise bit 3 of the base moves to bit 4
  // and the low three extension bits go to bits 5-7: base 9 with nibble 1 gives 1 + 16 + 32 = 49.
  // Nibble 8 adds no upper bits but still moves bit 3, so base 9 becomes 17.
  if ((extensionNibble & 0xFu) == 0) return static_cast<std::uint8_t>(base);
  return static_cast<std::uint8_t>((base & 7u) | ((base & 8u) << 1) | ((extensionNibble & 7u) << 5));
}

// The node path of a node-data message, or an empty view when it does not fit.
std::string_view payloadPath(const SessionRawSequence& message) noexcept {
  // The length test comes first because the subtraction below would wrap for a message shorter
  // than 8 bytes. The returned view points into the message and is valid no longer than its bytes.
  if (message.data() == nullptr || message.length() < 8) return {};
  std::uint16_t length = 0;
  std::memcpy(&length, message.data() + 6, 2);
  if (message.length() - 8u < length) return {};
  return std::string_view(message.data() + 8, length);
}

}  // namespace

ScopeFrameAssembler::ScopeFrameAssembler(std::deque<SessionRawSequence>& queue, std::shared_ptr<TimeTracker> tracker,
                                         std::string path, std::uint32_t apiLevel)
    : queue_(queue), tracker_(std::move(tracker)), path_(std::move(path)), apiLevel_(apiLevel) {}

// startShot derives the block capacity from this size and emitBlock places the first sample at it,
// so both must see the same value or samples would run past the value area.
std::size_t ScopeFrameAssembler::recordHeaderSize() const noexcept {
  if (apiLevel_ == 1) return scope_record::kOldHeaderSize;
  if (apiLevel_ == 4) return scope_record::kScopeHeaderSize;
  return scope_record::kExtendedHeaderSize;
}

ScopeSampleWidth ScopeFrameAssembler::sampleWidth() const noexcept {
  // The old record has room for 16-bit samples only; 24-bit samples keep
  // their upper 16 bits there.
  return shot_.format() == 3 && apiLevel_ != 1 ? ScopeSampleWidth::int32 : ScopeSampleWidth::int16;
}

// `armed` is set by the first kept packet and stays set. After that `forced` switches the timer
// off once a block is emitted, and the next kept packet switches it on again with a new deadline.
bool ScopeFrameAssembler::continuationExpired() const {
  return continuation_.armed && !continuation_.forced && continuation_.deadline < tracker_->now();
}

bool ScopeFrameAssembler::processPacket(VQEvent& record, MessageCursor& pollCursor) {
  pollCursor.sync(queue_);
  if (pollCursor.position() == 0 || pollCursor.position() > queue_.size()) {
    LogRecord(logging::error) << "Scope packet expected before the poll position, none found.";
    return false;
  }
  SessionRawSequence& message = queue_[pollCursor.position() - 1];
  // emitBlock decodes messages that are held and not yet consumed. Each refusal below therefore
  // also marks the message consumed, or its frames would end up in the next block.
  message.setHeldByAssembler();

  ScopePacketError error = ScopePacketError::none;
  std::uint32_t declared = 0;
  const std::optional<ScopePacket> packet = readScopePacket(message, error, declared);
  if (!packet) {
    switch (error) {
      case ScopePacketError::noFrames:
        LogRecord(logging::warning) << "Scope packet without frames will be ignored.";
        break;
      case ScopePacketError::overlong:
        LogRecord(logging::warning) << "Scope packet declares more frames than it holds. " << declared
                                    << " frames will be ignored.";
        break;
      default:
        LogRecord(logging::warning) << "Truncated scope packet. " << declared << " frames will be ignored.";
        break;
    }
    message.setConsumed();
    return false;
  }
  const std::uint32_t n = packet->count;
  const std::uint32_t headerSize = scopeHeaderSize(packet->encoding);
  const char* refusal = nullptr;
  // This case must come first: it guarantees that frameSize - headerSize below does not go
  // negative. The path test counts one more byte for the terminator that writeEventPath adds.
  if (packet->frameSize < headerSize) {
    refusal = "Too short scope frame. ";
  } else if (packet->frameSize == headerSize) {
    refusal = "Detected empty scope frame. ";
  } else if (packet->encoding == 0) {
    refusal = "Illegal length of scope frame. ";
  } else if (packet->path.size() + 1 > kVQEventPathSize) {
    refusal = "Scope node path too long for the event record. ";
  }
  if (refusal != nullptr) {
    LogRecord(logging::warning) << refusal << n << " frames will be ignored.";
    message.setConsumed();
    return false;
  }
  const ScopeFrameHeader first = decodeScopeFrameHeader(packet->firstFrame(), packet->encoding);
  const ScopeFrameHeader last = decodeScopeFrameHeader(packet->lastFrame(), packet->encoding);
  const std::uint64_t dataBytes = packet->frameSize - headerSize;
  // Frames between the first and the last are not looked at here; decodePacket checks them one by
  // one. With a 52-byte header and 180-byte frames there are 128 data bytes, so a frame may
  // declare up to 32 double words. The 64-bit product keeps a huge declared size from wrapping
  // below the limit.
  if (std::uint64_t{first.dataSizeInDWords} * 4 > dataBytes || std::uint64_t{last.dataSizeInDWords} * 4 > dataBytes) {
    LogRecord(logging::warning) << "Scope frame declares more samples than it holds. " << n
                                << " frames will be ignored.";
    message.setConsumed();
    return false;
  }

  switch (runStateMachine(*packet, first)) {
    // Each kept packet pushes the deadline out again, and blockEnd_, which is exclusive, moves
    // past the packet so that the block will include it.
    case Outcome::kept:
      continuation_.armed = true;
      continuation_.forced = false;
      continuation_.deadline = tracker_->now() + kContinuationTimeout;
      blockEnd_ = pollCursor;
      return false;
    case Outcome::rejected: message.setConsumed(); return false;
    // The cursor steps back before it is copied to blockEnd_. The block then ends in front of this
    // packet, and the poll offers the packet again for the next block. With emitIncluded the
    // cursor stays, so the packet is part of the block.
    case Outcome::emitNext: pollCursor.back(); [[fallthrough]];
    case Outcome::emitIncluded:
      blockEnd_ = pollCursor;
      continuation_.forced = true;
      return emitBlock(record);
  }
  return false;
}

ScopeFrameAssembler::Outcome ScopeFrameAssembler::runStateMachine(const ScopePacket& packet,
                                                                  const ScopeFrameHeader& first) {
  // `continue` looks at the same packet again in the new state; a return settles it. An ordinary
  // first packet with a few leading zeros takes four passes: newShot, leadingZeros,
  // frameContinuity, collecting.
  for (int step = 0; step < kMaxStateSteps; ++step) {
    switch (state_) {
      case newShot:
        if (!startShot(packet, first)) {
          LogRecord(logging::warning) << "Detected invalid scope frame. " << packet.count << " frames will be ignored.";
          return Outcome::rejected;
        }
        // Copied because packet.path points into the queued message, while the path is needed for
        // later blocks of the shot too.
        eventPath_.assign(packet.path);
        complete_ = true;
        blockNumber_ = 0;
        written_ = 0;
        expected_ = 0;
        skipLeft_ = static_cast<std::int32_t>(skipSamples_);
        state_ = leadingZeros_ > 0 ? leadingZeros : frameContinuity;
        continue;
      case leadingZeros:
        complete_ = false;
        // Zeros that exceed one block go out as full blocks while the state stays here. With a
        // capacity of 1000 and 2500 zeros, two blocks of 1000 are emitted and the remaining 500
        // start the third, which then takes frames behind them.
        if (leadingZeros_ > capacity_) {
          written_ = capacity_;
          leadingZeros_ -= capacity_;
          return Outcome::emitNext;
        }
        written_ = static_cast<std::uint32_t>(leadingZeros_);
        leadingZeros_ = 0;
        state_ = frameContinuity;
        continue;
      case frameContinuity: {
        const Outcome outcome = frameContinuityStep(first);
        // The outcome counts only if the state did not change. When the step has moved on to
        // collecting, its `kept` is ignored and collectingStep decides about the packet in the
        // next pass.
        if (state_ == frameContinuity) return outcome;
        continue;
      }
      case collecting: return collectingStep(packet, first);
      case trailingZeros:
        // The block that led to this state was emitted before the packet came back, so received_
        // already includes it. With a length of 5000, 3000 received, one channel and a capacity of
        // 1500, blocks of 1500 and 500 zeros follow, and then the packet opens a new shot.
        if (received_ < shot_.header.length) {
          const std::uint64_t missing = (shot_.header.length - received_) * shot_.header.channelCount;
          written_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(missing, capacity_));
          skipLeft_ = 0;
          complete_ = false;
          return Outcome::emitNext;
        }
        state_ = newShot;
        continue;
      default:
        LogRecord(logging::error)
            << "Scope decoding is in unknown state. Attempt to recover, some scope data may be dropped.";
        state_ = newShot;
        continue;
    }
  }
  LogRecord(logging::error) << "Scope decoding did not settle on a packet. " << packet.count
                            << " frames will be ignored.";
  state_ = newShot;
  return Outcome::rejected;
}

bool ScopeFrameAssembler::startShot(const ScopePacket& packet, const ScopeFrameHeader& first) {
  // dataSizeInSamples is the divisor in frameContinuityStep, so a frame without samples must not
  // open a shot.
  if (!first.valid || first.dataSizeInSamples == 0) return false;
  // Must be taken before shot_.header is replaced on the next line.
  const bool sameShotCounter = shot_.valid && first.sequence == shot_.header.sequence;
  shot_.header = first;
  shot_.valid = true;
  shot_.frameSize = packet.frameSize;
  shot_.dataBytes = packet.frameSize - scopeHeaderSize(packet.encoding);
  shot_.encoding = packet.encoding;
  received_ = 0;
  if (first.totalFrames > 1 || !sameShotCounter) lastFrame_ = kNoFrame;
  // Also guards the unsigned subtraction below, which would wrap. On this and the later refusals
  // shot_ has already been overwritten, but state_ is still newShot, so the next packet sets it up
  // afresh.
  if (first.lastTS < first.triggerTS) {
    LogRecord(logging::warning)
        << "Trigger position is beyond the scope shot last sample! Considering frame as invalid.";
    return false;
  }
  std::uint64_t h = 0;
  if (shot_.totalFramesMode()) {
    // Samples per channel from the trigger to the last one, both included, with the distance
    // rounded to the nearest sample interval. At rate 3 a distance of 80 gives (80 + 4) >> 3 = 10,
    // plus 1 = 11. Counter shots leave h at 0.
    h = shiftRight(first.lastTS - first.triggerTS + (pow2u64(first.rate) >> 1), first.rate) + 1;
  }
  // Samples per channel that the frames of the shot bring: 10 frames of 100 samples on 2 channels
  // make 500.
  const std::uint32_t l = static_cast<std::uint32_t>(first.dataSizeInSamples * first.totalFrames) / first.channelCount;
  if (first.length > l) {
    LogRecord(logging::warning) << "Requested scope shot length exceeds the number of actually returned "
                                   "samples!Scope shot will be padded with 0.";
  }
  // The time stamps are the server's: h may be anything up to 2^64, so the
  // signed 64-bit arithmetic below is checked, and a shot whose trigger lies
  // beyond what it can express is refused rather than computed with overflow.
  const auto preTrigger = static_cast<std::int64_t>(first.preTrigger);
  const auto signedL = static_cast<std::int64_t>(l);
  const auto channels = static_cast<std::int64_t>(first.channelCount);
  std::int64_t lead = 0;
  std::int64_t o = 0;
  // The order matters: h is compared before it is cast, and `lead` is used only if the addition
  // succeeded. lead - signedL needs no check of its own, as lead is at least -2^31 and signedL is
  // below 2^32.
  const bool absurd = h > static_cast<std::uint64_t>(INT64_MAX) ||
                      __builtin_add_overflow(preTrigger, static_cast<std::int64_t>(h), &lead) ||
                      __builtin_mul_overflow(lead - signedL, channels, &o);
  if (absurd) {
    LogRecord(logging::warning) << "Trigger position lies too far before the scope shot last sample (LastTS="
                                << first.lastTS << ", trigTS=" << first.triggerTS << ")! Considering frame as invalid.";
    return false;
  }
  // o is the shortfall at the front over all channels. A pre-trigger of 200, h = 850 and 2
  // channels need 1050 samples per channel: with 1000 returned, o is 100 and 100 zeros are put in
  // front; with 1100 returned, o is -100 and the first 100 samples are skipped. The cap keeps the
  // zeros within the requested shot.
  if (o > 0) {
    LogRecord(logging::warning) << "(pre-)trigger position precedes the first returned sample by " << o
                                << " samples! LastTS=" << first.lastTS << ", trigTS=" << first.triggerTS
                                << ". Scope shot will be padded with 0.";
    leadingZeros_ =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(o), std::uint64_t{first.channelCount} * first.length);
    skipSamples_ = 0;
  } else {
    leadingZeros_ = 0;
    skipSamples_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(-o));  // kept to 32 bits
  }
  overrun_ = 0;
  shot_.baseRate = packet.baseRate;
  const std::size_t sampleBytes = shot_.format() == 3 ? 4 : 2;
  // Counts the samples of all channels together, so a capacity of 1000 holds 500 per channel for
  // two channels. written_ and expected_ use the same unit, while received_ and the header's
  // length are per channel.
  capacity_ = static_cast<std::uint32_t>((kVQEventValueAreaSize - recordHeaderSize()) / sampleBytes);
  return true;
}

// Finds the gap between lastFrame_ and the packet and plans zeros for it. Counter shots have no
// known start, so they simply begin at the packet's first frame. While the gap is larger than the
// block, the state stays frameContinuity and the packet is offered again.
ScopeFrameAssembler::Outcome ScopeFrameAssembler::frameContinuityStep(const ScopeFrameHeader& first) {
  if (!shot_.totalFramesMode()) {
    lastFrame_ = first.frameNumber - 1;
    state_ = collecting;
    return Outcome::kept;
  }
  const std::uint32_t missing = first.frameNumber - lastFrame_ - 1;
  if (missing == 0) {
    state_ = collecting;
    return Outcome::kept;
  }
  // The missing frames become zeros at the front of the block, as far as it takes them.
  const std::uint64_t j = shot_.header.dataSizeInSamples;
  std::uint64_t l = std::uint64_t{missing} * j;
  // Samples still to be skipped are taken from the missing frames first; these need no zeros and
  // do not mark the block incomplete. The skip may end inside a frame: with 3 missing frames of
  // 100 samples and 150 to skip, 150 remain, split into r = 50 and one whole frame.
  if (skipLeft_ > 0) {
    const std::uint64_t m = std::min<std::uint64_t>(l, static_cast<std::uint64_t>(skipLeft_));
    skipLeft_ -= static_cast<std::int32_t>(m);
    l -= m;
  }
  std::uint64_t r = l % j;
  l -= r;
  if (r > 0) complete_ = false;
  r = std::min<std::uint64_t>(r, capacity_ - std::min(written_, capacity_));
  const std::uint64_t room = capacity_ - std::min<std::uint64_t>(written_ + r, capacity_);
  const std::uint64_t o = std::min(l, room);
  // Beyond the partial frame only whole frames are filled, because lastFrame_ can record nothing
  // finer. With lastFrame_ 3, a packet starting at frame 10, 100 samples per frame and a capacity
  // of 420, six frames are missing: four are filled, q is 2 and lastFrame_ becomes 7. The next
  // block starts with zeros for frames 8 and 9.
  const std::uint64_t p = o - o % j;
  written_ = static_cast<std::uint32_t>(written_ + r + p);
  if (p > 0) complete_ = false;
  const std::uint64_t q = (l - p) / j;
  // A packet that starts at or before lastFrame_ lands here as well, since `missing` then wraps to
  // a huge number. Resetting lastFrame_ to the frame before the packet lets decoding go on from
  // there.
  if (q >= first.frameNumber) {
    LogRecord(logging::error) << "remainingMissingFrames " << q << " exceeds packet first frame number "
                              << first.frameNumber << ", forcing to 0. Diagnostic info: filling " << missing
                              << " missing frames, filled " << written_ << " samples in block " << blockNumber_
                              << ", of max " << capacity_ << ", last decoded frame " << lastFrame_
                              << ", first shot frame " << scopeFrameHeaderText(shot_.header) << ", first packet frame "
                              << scopeFrameHeaderText(first);
    lastFrame_ = first.frameNumber - 1;
    state_ = collecting;
    return Outcome::kept;
  }
  lastFrame_ = static_cast<std::uint32_t>(first.frameNumber - 1 - q);
  if (q >= 1) return Outcome::emitNext;
  state_ = collecting;
  return Outcome::kept;
}

ScopeFrameAssembler::Outcome ScopeFrameAssembler::collectingStep(const ScopePacket& packet,
                                                                 const ScopeFrameHeader& first) {
  // The pending block still belongs to the old shot, so it is emitted with the old header first.
  // The same packet then returns in trailingZeros, which pads the old shot if needed before the
  // new one starts.
  if (first.sequence != shot_.header.sequence) {
    state_ = trailingZeros;
    return Outcome::emitNext;
  }
  if (packet.encoding != shot_.encoding) {
    LogRecord(logging::warning) << "Encoding type do not match between frames in one scope shot. " << packet.count
                                << " frames will be ignored.";
    return Outcome::rejected;
  }
  const ScopeFrameHeader last = decodeScopeFrameHeader(packet.lastFrame(), packet.encoding);
  const std::uint64_t j = shot_.header.dataSizeInSamples;
  const bool blockEmpty = written_ == 0 && expected_ == 0;
  // Samples of all frames after lastFrame_, not just those of this packet: lastFrame_ stands still
  // while packets are kept. With lastFrame_ 4 and 100 samples per frame, a packet ending at frame
  // 12 gives 800, and the next one ending at 20 gives 1600. That is why expected_ is assigned and
  // not added to.
  std::uint64_t e = 0;
  if (!shot_.totalFramesMode()) {
    // The mask carries the count over the 24-bit wrap: from 0xFFFFFE to frame 1 it is 3 frames.
    e = std::uint64_t{(last.frameNumber - lastFrame_) & 0xFFFFFFu} * j;
  } else {
    const std::uint64_t remaining =
        received_ < shot_.header.length ? (shot_.header.length - received_) * shot_.header.channelCount : 0;
    e = std::min(std::uint64_t{static_cast<std::uint32_t>(last.frameNumber - lastFrame_)} * j, remaining);
  }
  if (std::uint64_t{written_} + e > capacity_ && blockEmpty) {
    // Not even an empty block takes it: it would be offered again forever.
    LogRecord(logging::warning) << "Packet is not fitting to the block. " << packet.count << " frames will be ignored.";
    return Outcome::rejected;
  }
  // A counter shot has no last frame to wait for. It is kept until the block is full or
  // checkContinuation fetches it, and afterwards the next packet goes through startShot again, so
  // block numbers restart at 0.
  if (!shot_.totalFramesMode()) {
    if (std::uint64_t{written_} + e <= capacity_) {
      expected_ = static_cast<std::uint32_t>(e);
      return Outcome::kept;
    }
    state_ = trailingZeros;
    return Outcome::emitNext;
  }
  if (std::uint64_t{written_} + e <= capacity_) {
    expected_ = static_cast<std::uint32_t>(e);
    if (std::uint64_t{last.frameNumber} + 1 < shot_.header.totalFrames) return Outcome::kept;
    state_ = trailingZeros;
    return Outcome::emitIncluded;
  }
  // Back to frameContinuity and not collecting, because emitting the block moves lastFrame_ and a
  // gap in front of this packet must then be filled with zeros.
  state_ = frameContinuity;
  return Outcome::emitNext;
}

// Counter shots with expected samples are delivered at once; shots with a total frame count wait
// for the timeout. After a timeout the shot is over: a late packet of it opens a new shot, in
// which the frames before it count as missing.
bool ScopeFrameAssembler::checkContinuation(VQEvent& record) {
  if (continuationExpired()) {
    LogRecord(logging::error) << "Scope continuation was not received within timeout (10s), returning pending samples.";
  } else if (shot_.totalFramesMode() || expected_ == 0) {
    return false;
  }
  continuation_.forced = true;
  const bool written = emitBlock(record);
  state_ = newShot;
  return written;
}

// Three answers: null for a frame of another shot, an empty text for a match, any other text is
// the warning to log. The caller must test for null before it looks at the first character.
// Counter frames may differ in lastTS, so it is compared only for shots with a total frame count.
const char* ScopeFrameAssembler::matchesShot(const ScopeFrameHeader& header) const {
  if (!header.valid) return "Invalid frame will be ignored.";
  if (header.sequence != shot_.header.sequence) return nullptr;  // reported with numbers by the caller
  if (header.totalFrames != shot_.header.totalFrames)
    return "Detected scope frame with not matching total frames count. Frame will be ignored.";
  if (shot_.totalFramesMode() && header.lastTS != shot_.header.lastTS)
    return "Detected scope frame within the shot with not matching timestamp. Frame will be ignored.";
  return "";
}

// Appends the frames of one packet at written_, behind any zeros already there. With `samples`
// null the same walk only counts, so lastFrame_, skipLeft_ and written_ end up as they would after
// real decoding.
void ScopeFrameAssembler::decodePacket(std::uint8_t* samples, ScopeSampleWidth width, const ScopePacket& packet) {
  const std::uint32_t n = packet.count;
  if (packet.frameSize != shot_.frameSize) {
    LogRecord(logging::warning) << "Non-matching frame size detected during scope block decoding. " << n
                                << " frames will be ignored.";
    return;
  }
  const std::uint64_t j = shot_.header.dataSizeInSamples;
  // A packet is taken as a whole or not at all, judged by its full size before any skipping.
  if (std::uint64_t{n} * j + written_ > capacity_) {
    LogRecord(logging::warning) << "Packet is not fitting to the block. " << n << " frames will be ignored.";
    return;
  }
  const std::uint32_t headerSize = scopeHeaderSize(shot_.encoding);
  // A frame gives at most what the shot's frames declare, so that the block
  // holds exactly what was counted for it.
  const std::size_t shotBytes = std::min<std::size_t>(shot_.dataBytes, std::size_t{shot_.header.dataSizeInDWords} * 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* frame = packet.frame(i);
    const ScopeFrameHeader g = decodeScopeFrameHeader(frame, shot_.encoding);
    const char* mismatch = matchesShot(g);
    if (mismatch == nullptr) {
      LogRecord(logging::warning) << "Detected scope frame from another scope shot (current " << shot_.header.sequence
                                  << ", got " << g.sequence << "). Frame will be ignored.";
      continue;
    }
    if (*mismatch != '\0') {
      LogRecord(logging::warning) << mismatch;
      continue;
    }
    if (shot_.totalFramesMode() && g.frameNumber > g.totalFrames) {
      LogRecord(logging::warning) << "Detected scope frame counter overflow. Frame will be ignored.";
      continue;
    }
    if (std::uint64_t{g.dataSizeInDWords} * 4 > shot_.dataBytes) {
      LogRecord(logging::warning) << "Scope frame declares more samples than it holds. Frame will be ignored.";
      continue;
    }
    if (lastFrame_ == kWrappedFrame) lastFrame_ = kNoFrame;
    // lastFrame_ does not move on a mismatch. If it is 4 and frames 6, 7 and 8 follow, all three
    // are ignored, as is a repeated frame 4. continuity_ limits this to one warning until a frame
    // fits again.
    if (g.frameNumber != lastFrame_ + 1) {
      if (continuity_) {
        LogRecord(logging::warning) << "Detected scope frame counter continuity violation. Frames will be ignored.";
      }
      continuity_ = false;
      continue;
    }
    continuity_ = true;
    lastFrame_ = g.frameNumber;
    if (!shot_.totalFramesMode()) lastFrameTS_ = g.lastTS;
    const std::size_t bytes = std::min<std::size_t>(shotBytes, std::size_t{g.dataSizeInDWords} * 4);
    written_ += static_cast<std::uint32_t>(
        samples == nullptr ? countScopeSamples(shot_.format(), bytes, width, capacity_, written_, &skipLeft_)
                           : unpackScopeSamples(shot_.format(), frame + headerSize, bytes, width, samples, capacity_,
                                                written_, &skipLeft_));
  }
}

bool ScopeFrameAssembler::emitBlock(VQEvent& record) {
  record.value = record.data;
  // The old record holds one block only: any later block is dropped once
  // counted, so its samples are neither cleared nor decoded. The frames are
  // still walked for the counters, the continuity and the sample count.
  const bool dropped = apiLevel_ == 1 && blockNumber_ > 0;
  std::uint8_t* samples = dropped ? nullptr : record.data + recordHeaderSize();
  const ScopeSampleWidth width = sampleWidth();
  const std::size_t sampleBytes = width == ScopeSampleWidth::int32 ? 4 : 2;
  written_ = std::min(written_, capacity_);
  // At this point written_ covers just the planned zeros. The record belongs to the caller and may
  // hold old data, so they must be written out.
  if (written_ > 0 && !dropped) std::memset(samples, 0, std::size_t{written_} * sampleBytes);

  blockStart_.sync(queue_);
  blockEnd_.sync(queue_);
  const std::size_t end = std::min<std::size_t>(blockEnd_.position(), queue_.size());
  // The queue is shared with other node paths, hence the path test. A message is marked consumed
  // before decoding, so it is used once even if its frames turn out not to fit.
  for (std::size_t i = blockStart_.position(); i < end; ++i) {
    SessionRawSequence& message = queue_[i];
    if (!message.isHeldByAssembler() || message.isConsumed() || payloadPath(message) != path_) continue;
    message.setConsumed();
    ScopePacketError error = ScopePacketError::none;
    std::uint32_t declared = 0;
    if (const auto packet = readScopePacket(message, error, declared)) decodePacket(samples, width, *packet);
  }
  blockStart_ = blockEnd_;

  const std::uint32_t channels = shot_.header.channelCount;
  received_ += written_ / channels;
  // Cuts what exceeds the requested length. With a length of 1000, 2 channels and 1030 received,
  // the overrun is 60 samples and a block of 200 shrinks to 140. The minimum keeps written_ from
  // going below 0 when the shot was already over its length before this block.
  if (shot_.totalFramesMode() && received_ > shot_.header.length) {
    overrun_ =
        static_cast<std::uint32_t>(std::min<std::uint64_t>((received_ - shot_.header.length) * channels, written_));
    written_ -= overrun_;
  }
  // An empty block yields no record and does not use up a block number. Otherwise the resets below
  // must follow the writers, which read complete_, blockNumber_ and written_.
  if (written_ == 0) return false;
  writeEventPath(record);
  const bool result = apiLevel_ == 1 ? writeOldRecord(record) : writeScopeRecord(record, apiLevel_ != 4);
  complete_ = true;
  ++blockNumber_;
  written_ = 0;
  expected_ = 0;
  return result;
}

// Upper-cases ASCII letters in the record only; path_ keeps the received spelling, which emitBlock
// compares with the messages.
void ScopeFrameAssembler::writeEventPath(VQEvent& record) const {
  const std::size_t n = std::min(eventPath_.size(), kVQEventPathSize - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = eventPath_[i];
    record.path[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  record.path[n] = '\0';
}

bool ScopeFrameAssembler::writeScopeRecord(VQEvent& record, bool extended) {
  namespace f = scope_record;
  const ScopeFrameHeader& h = shot_.header;
  std::uint8_t* v = record.data;
  // Bits 0-1 of control name the active channels, and none set is treated as channel 0, so the
  // mask is 1, 2 or 3.
  const std::uint32_t mask = (h.control & 3u) == 0 ? 1u : (h.control & 3u);
  // Samples are left-justified, so full scale is 2^31 for 24-bit samples and 2^15 for the others.
  // Dividing the gain by it gives the factor for one count.
  const float divisor = shot_.format() == 3 ? 2147483648.0f : 32768.0f;
  const std::uint64_t step = pow2u64(h.rate);
  std::uint64_t timestamp = lastFrameTS_;
  if (shot_.totalFramesMode()) {
    // Samples per channel that follow this block in the shot, including those cut as overrun. The
    // time stamp lies one interval after the last sample of the block: with 10 frames of 100
    // samples, one channel and lastFrame_ 7, r is 200 and the stamp is lastTS - 199 steps.
    const std::uint64_t r =
        ((std::uint64_t{h.totalFrames} - 1 - std::uint64_t{lastFrame_}) * h.dataSizeInSamples + overrun_) /
        h.channelCount;
    timestamp = r == 0 ? h.lastTS + step : h.lastTS - (r - 1) * step;
  }
  storeRaw<std::uint64_t>(v + f::timestamp, timestamp);
  storeRaw<std::uint64_t>(v + f::triggertimestamp, h.triggerTS);
  storeRaw<double>(v + f::dt, static_cast<double>(pow2u32(h.rate)) / shot_.baseRate);
  std::memset(v + f::channelenable, 0, 8);
  std::memset(v + f::channelbwlimit, 0, 8);
  std::memset(v + f::channelscaling, 0, 16);
  const std::uint32_t ext = h.controlExtension;
  if ((mask & 1u) != 0) {
    v[f::channelenable] = 1;
    // Control holds the input selections in bits 4-7 (channel 0), 8-11 (channel 1) and 12-15
    // (trigger). The extension has a nibble for each in the same order from bit 0, then the
    // bandwidth limits in bits 12 and 13. Control 0x1213 means both channels on, with inputs 1 and
    // 2 and trigger input 1.
    v[f::channelinput] = inputSelection((h.control >> 4) & 0xFu, ext & 0xFu);
    v[f::channelbwlimit] = static_cast<std::uint8_t>((ext >> 12) & 1u);
    storeRaw<float>(v + f::channelscaling, h.gain0 / divisor);
  }
  if ((mask & 2u) != 0) {
    v[f::channelenable + 1] = 1;
    v[f::channelinput + 1] = inputSelection((h.control >> 8) & 0xFu, (ext >> 4) & 0xFu);
    v[f::channelbwlimit + 1] = static_cast<std::uint8_t>((ext >> 13) & 1u);
    storeRaw<float>(v + f::channelscaling + 4, h.gain1 / divisor);
  }
  v[f::triggerenable] = static_cast<std::uint8_t>((h.control >> 2) & 3u);
  v[f::triggerinput] = inputSelection((h.control >> 12) & 0xFu, (ext >> 8) & 0xFu);
  storeRaw<std::uint32_t>(v + f::sequencenumber, h.sequence);
  storeRaw<std::uint32_t>(v + f::segmentnumber, h.segment);
  storeRaw<std::uint32_t>(v + f::blocknumber, static_cast<std::uint32_t>(blockNumber_));
  storeRaw<std::uint64_t>(v + f::totalsamples, h.length);
  const bool shotEnds = std::uint64_t{lastFrame_} + 1 >= h.totalFrames || received_ >= h.length;
  std::uint8_t mode = 3;
  std::uint8_t marker = 1;
  if (shot_.totalFramesMode()) {
    // Mode 0 is a shot that fits one block, mode 1 a shot split over several. Three blocks of
    // frames give modes 1, 1, 1 and markers 0, 0, 1. Counter shots keep the 3 and 1 set above.
    mode = blockNumber_ > 0 || (std::uint64_t{lastFrame_} + 1 < h.totalFrames && received_ < h.length) ? 1 : 0;
    marker = shotEnds ? 1 : 0;
  }
  v[f::datatransfermode] = mode;
  v[f::blockmarker] = marker;
  v[f::flags] = complete_ ? 0 : 1;
  v[f::sampleformat] = shot_.format() == 3 ? 5 : 4;
  storeRaw<std::uint32_t>(v + f::samplecount, mask == 3 ? written_ / 2 : written_);
  if (extended) {
    const bool hasOffsets = scopeHeaderExtended(shot_.encoding);
    storeRaw<double>(v + f::channeloffset, hasOffsets && (mask & 1u) != 0 ? h.channelOffset0 : 0.0);
    storeRaw<double>(v + f::channeloffset + 8, hasOffsets && (mask & 2u) != 0 ? h.channelOffset1 : 0.0);
    storeRaw<double>(v + f::channeloffset + 16, 0.0);
    storeRaw<double>(v + f::channeloffset + 24, 0.0);
    storeRaw<std::uint32_t>(v + f::totalsegments, hasOffsets ? h.totalSegments : 0u);
  }
  record.valueType = extended ? f::kValueTypeExtended : f::kValueTypeScope;
  record.count = 1;
  return true;
}

bool ScopeFrameAssembler::writeOldRecord(VQEvent& record) {
  namespace f = scope_record;
  if (blockNumber_ > 0) {
    LogRecord(logging::warning) << "API v1 doesn't support block transfer, not fitting scope data discarded.";
    return false;
  }
  const ScopeFrameHeader& h = shot_.header;
  // Later blocks of the shot are discarded at this API level, so a first block that does not reach
  // the end is marked incomplete. The record shows this as 0xFFFF in bwlimit.
  if (shot_.totalFramesMode() && std::uint64_t{lastFrame_} + 1 < h.totalFrames && received_ < h.length) {
    complete_ = false;
  }
  std::uint8_t* v = record.data;
  const std::uint32_t mask = (h.control & 3u) == 0 ? 1u : (h.control & 3u);
  const std::uint32_t ext = h.controlExtension;
  storeRaw<double>(v + f::old::dt, static_cast<double>(pow2u32(h.rate)) / shot_.baseRate);
  storeRaw<std::uint32_t>(v + f::old::scopechannel, mask == 3 ? 0u : mask - 1);
  storeRaw<std::uint32_t>(v + f::old::triggerchannel, inputSelection((h.control >> 12) & 0xFu, (ext >> 8) & 0xFu));
  storeRaw<std::uint32_t>(v + f::old::bwlimit, complete_ ? (ext >> 12) & 1u : 0xFFFFu);
  const std::uint32_t count = mask == 3 ? written_ / 2 : written_;
  storeRaw<std::uint32_t>(v + f::old::samplecount, count);
  if (mask == 3) {
    // Keep channel 0 only: the samples were interleaved 0, 1, 0, 1, ...
    std::uint8_t* samples = v + f::kOldHeaderSize;
    // Ascending order is needed: sample i comes from position 2i, which lies ahead of everything
    // written so far. Sample 0 is already in place. The 2-byte step relies on sampleWidth choosing
    // int16 for API level 1.
    for (std::uint32_t i = 1; i < count; ++i) std::memmove(samples + 2 * i, samples + 4 * i, 2);
  }
  record.valueType = f::kValueTypeOld;
  record.count = 1;
  return true;
}

}  // namespace vantrel
