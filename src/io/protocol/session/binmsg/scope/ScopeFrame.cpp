#include "io/protocol/session/binmsg/scope/ScopeFrame.hpp"

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>

#include "io/protocol/session/binmsg/server/SessionRawSequence.hpp"
#include "utils/RawBytes.hpp"

namespace vantrel {

ScopeFrameHeader decodeScopeFrameHeader(const std::uint8_t* frame, std::uint32_t encoding) noexcept {
  ScopeFrameHeader h;
  const auto w0 = loadRaw<std::uint32_t>(frame);
  const auto w1 = loadRaw<std::uint32_t>(frame + 4);
  const auto w2 = loadRaw<std::uint32_t>(frame + 8);
  h.sequence = w0 & 0xFFFFFFu;
  h.rate = w0 >> 24;
  h.totalFrames = w1 & 0xFFFFFFu;
  h.frameNumber = w2 & 0xFFFFFFu;
  h.control = static_cast<std::uint16_t>((w1 >> 24) | ((w2 >> 24) << 8));
  h.segment = loadRaw<std::uint16_t>(frame + 12);
  h.missedTriggers = loadRaw<std::uint16_t>(frame + 14);
  const std::uint64_t triggerLow = loadRaw<std::uint32_t>(frame + 16);
  h.length = loadRaw<std::uint32_t>(frame + 20);
  h.gain0 = loadRaw<float>(frame + 24);
  h.gain1 = loadRaw<float>(frame + 28);
  h.preTrigger = loadRaw<std::int32_t>(frame + 32);
  h.dataSizeInDWords = loadRaw<std::uint32_t>(frame + 36);
  const std::uint64_t triggerHigh = loadRaw<std::uint32_t>(frame + 40);
  h.triggerTS = triggerLow | (triggerHigh << 32);
  h.lastTS = loadRaw<std::uint64_t>(frame + 44);
  if (scopeHeaderExtended(encoding)) {
    h.channelOffset0 = loadRaw<double>(frame + 52);
    h.channelOffset1 = loadRaw<double>(frame + 60);
    h.totalSegments = loadRaw<std::uint16_t>(frame + 68);
    h.controlExtension = loadRaw<std::uint16_t>(frame + 70);
  }
  const std::uint32_t format = scopeSampleFormat(encoding);
  h.valid = format >= 1 && format <= 3;
  h.channelCount = (h.control & 3u) == 3u ? 2u : 1u;
  switch (format) {
    case 1: h.dataSizeInSamples = static_cast<std::uint32_t>(h.dataSizeInDWords * 8u) / 3u; break;
    case 2: h.dataSizeInSamples = static_cast<std::uint32_t>(h.dataSizeInDWords * 2u); break;
    case 3: h.dataSizeInSamples = static_cast<std::uint32_t>(h.dataSizeInDWords * 4u) / 3u; break;
    default: h.dataSizeInSamples = 0; break;
  }
  return h;
}

std::string scopeFrameHeaderText(const ScopeFrameHeader& h) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << "[sequence=" << h.sequence << ", totalFrames=" << h.totalFrames << ", frameNumber=" << h.frameNumber
     << ", control=" << h.control << ", channelCount=" << h.channelCount << ", segment=" << h.segment
     << ", missedTriggers=" << h.missedTriggers << ", rate=" << h.rate << ", length=" << h.length
     << ", preTrigger=" << h.preTrigger << ", dataSizeInDWords=" << h.dataSizeInDWords << ", triggerTS=" << h.triggerTS
     << ", lastTS=" << h.lastTS << ", gain0=" << h.gain0 << ", gain1=" << h.gain1
     << ", dataSizeInSamples=" << h.dataSizeInSamples << "]";
  return os.str();
}

std::optional<ScopePacket> readScopePacket(const SessionRawSequence& message, ScopePacketError& error,
                                           std::uint32_t& declaredCount) noexcept {
  error = ScopePacketError::truncated;
  declaredCount = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
  const std::size_t size = data == nullptr ? 0 : message.length();
  if (size < 8) return std::nullopt;
  declaredCount = loadRaw<std::uint32_t>(data + 2);
  const std::size_t pathLength = loadRaw<std::uint16_t>(data + 6);
  if (size - 8 < pathLength) return std::nullopt;
  ScopePacket packet;
  packet.count = declaredCount;
  packet.path = std::string_view(reinterpret_cast<const char*>(data + 8), pathLength);
  const std::uint8_t* values = data + 8 + pathLength;
  const std::size_t valueBytes = size - 8 - pathLength;
  if (valueBytes < 2) return std::nullopt;
  const std::uint16_t first = loadRaw<std::uint16_t>(values);
  std::size_t framesAt = 0;
  if (first >= 8) {
    // Plain form: the frame size alone tells the encoding.
    packet.frameSize = first;
    if (first % 64 == 52) {
      packet.encoding = 1;
      packet.baseRate = 1.8e9;
    } else if (first % 4 == 0) {
      packet.encoding = 2;
      packet.baseRate = 60e6;
    } else {
      packet.encoding = 0;
      packet.baseRate = 60e6;
    }
    framesAt = 2;
  } else {
    if (valueBytes < 12) return std::nullopt;
    packet.encoding = first;
    packet.baseRate = loadRaw<double>(values + 2);
    packet.frameSize = loadRaw<std::uint16_t>(values + 10);
    framesAt = 12;
  }
  if (packet.count == 0) {
    error = ScopePacketError::noFrames;
    return std::nullopt;
  }
  // 64-bit product: a count near 2^32 must not wrap into a small size.
  if (static_cast<std::uint64_t>(packet.count) * packet.frameSize > valueBytes - framesAt) {
    error = ScopePacketError::overlong;
    return std::nullopt;
  }
  packet.frames = values + framesAt;
  error = ScopePacketError::none;
  return packet;
}

std::size_t scopeSamplesInBytes(std::uint32_t format, std::size_t bytes) noexcept {
  switch (format) {
    case 1: return bytes / 3 * 2;
    case 2: return bytes / 2;
    case 3: return bytes / 3;
    default: return 0;
  }
}

std::size_t scopeBytesForSamples(std::uint32_t format, std::size_t samples) noexcept {
  switch (format) {
    case 1: return (samples + 1) / 2 * 3;
    case 2: return samples * 2;
    case 3: return samples * 3;
    default: return 0;
  }
}

std::size_t unpackScopeSamples(std::uint32_t format, const std::uint8_t* data, std::size_t bytes,
                               ScopeSampleWidth width, std::uint8_t* out, std::size_t capacity, std::size_t position,
                               std::int32_t* skip) noexcept {
  const std::size_t start = position;
  auto put = [&](std::int32_t value16or32) {
    if (*skip > 0) {
      --*skip;
      return;
    }
    if (position >= capacity) return;
    if (width == ScopeSampleWidth::int16) {
      storeRaw(out + position * 2, static_cast<std::int16_t>(value16or32));
    } else {
      storeRaw(out + position * 4, value16or32);
    }
    ++position;
  };
  switch (format) {
    case 1:
      for (std::size_t i = 0; i + 3 <= bytes; i += 3) {
        const unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        put(static_cast<std::int16_t>(static_cast<std::uint16_t>((b0 << 4) | ((b1 & 0x0Fu) << 12))));
        put(static_cast<std::int16_t>(static_cast<std::uint16_t>((b1 & 0xF0u) | (b2 << 8))));
      }
      break;
    case 2:
      for (std::size_t i = 0; i + 2 <= bytes; i += 2) put(loadRaw<std::int16_t>(data + i));
      break;
    case 3:
      for (std::size_t i = 0; i + 3 <= bytes; i += 3) {
        const std::uint32_t b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        if (width == ScopeSampleWidth::int16) {
          put(static_cast<std::int16_t>(static_cast<std::uint16_t>((b2 << 8) | b1)));
        } else {
          put(static_cast<std::int32_t>((b2 << 24) | (b1 << 16) | (b0 << 8)));
        }
      }
      break;
    default: break;
  }
  return position - start;
}

std::size_t countScopeSamples(std::uint32_t format, std::size_t bytes, ScopeSampleWidth /*width*/, std::size_t capacity,
                              std::size_t position, std::int32_t* skip) noexcept {
  std::size_t produced = 0;
  switch (format) {
    case 1: produced = bytes / 3 * 2; break;
    case 2: produced = bytes / 2; break;
    case 3: produced = bytes / 3; break;
    default: break;
  }
  if (*skip > 0) {
    const std::size_t skipped = std::min<std::size_t>(produced, static_cast<std::size_t>(*skip));
    *skip -= static_cast<std::int32_t>(skipped);
    produced -= skipped;
  }
  const std::size_t room = position < capacity ? capacity - position : 0;
  return std::min(produced, room);
}

}  // namespace vantrel
