#include "sim/ScopeGenerator.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vantrel::sim {

namespace {

constexpr std::uint16_t kScopePacketValueType = wire::VtScopePacket;

template <class T>
void put(std::vector<char>& out, T value) {
  const auto* p = reinterpret_cast<const char*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

std::int32_t sampleRange(std::uint32_t format) {
  switch (format) {
    case 1: return 1 << 11;
    case 2: return 1 << 15;
    default: return 1 << 23;
  }
}

// Deterministic values spread over the whole range, the extremes first so
// that sign handling is always exercised.
std::vector<std::int32_t> makeSamples(std::size_t n, std::uint32_t format, std::uint32_t seed) {
  const std::int32_t range = sampleRange(format);
  std::vector<std::int32_t> out(n);
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0) {
      out[i] = -range;
    } else if (i == 1) {
      out[i] = range - 1;
    } else if (i == 2) {
      out[i] = -1;
    } else {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      out[i] = static_cast<std::int32_t>(static_cast<std::int64_t>(state >> 33) % (2 * std::int64_t{range})) - range;
    }
  }
  return out;
}

void packSamples(std::vector<char>& out, const std::int32_t* v, std::size_t n, std::uint32_t format) {
  switch (format) {
    case 1:
      for (std::size_t i = 0; i < n; i += 2) {
        const auto u0 = static_cast<std::uint32_t>(v[i]) & 0xFFFu;
        const auto u1 = i + 1 < n ? static_cast<std::uint32_t>(v[i + 1]) & 0xFFFu : 0u;
        out.push_back(static_cast<char>(u0 & 0xFFu));
        out.push_back(static_cast<char>((u0 >> 8) | ((u1 & 0xFu) << 4)));
        out.push_back(static_cast<char>(u1 >> 4));
      }
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) put<std::int16_t>(out, static_cast<std::int16_t>(v[i]));
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<std::uint32_t>(v[i]) & 0xFFFFFFu;
        out.push_back(static_cast<char>(u & 0xFFu));
        out.push_back(static_cast<char>((u >> 8) & 0xFFu));
        out.push_back(static_cast<char>(u >> 16));
      }
      break;
  }
}

}  // namespace

std::int32_t ScopeShot::decoded(std::size_t index) const {
  const std::int32_t v = samples.at(index);
  switch (format) {
    case 1: return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) << 4));
    case 2: return v;
    default: return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8);
  }
}

ScopeShot generateScopeShot(const ScopeShotSpec& spec) {
  ScopeShot shot;
  shot.format = spec.encoding & 3u;
  if (shot.format == 0) throw std::invalid_argument("scope encoding without sample packing");
  shot.headerSize = (spec.encoding & 4u) != 0 ? 76 : 52;
  double baseRate = spec.baseRate;
  if (!spec.described) {
    std::uint32_t implied = 0;
    if (spec.frameSize % 64 == 52) {
      implied = 1;
      baseRate = 1.8e9;
    } else if (spec.frameSize % 4 == 0) {
      implied = 2;
      baseRate = 60e6;
    }
    if (implied != spec.encoding) throw std::invalid_argument("plain scope packets cannot carry this encoding");
  }
  if (spec.frameSize <= shot.headerSize) throw std::invalid_argument("scope frame too small");
  const std::uint32_t dataBytes = spec.frameSize - shot.headerSize;
  if (dataBytes % 4 != 0) throw std::invalid_argument("scope frame data not in 32-bit words");
  const std::uint32_t dwords = dataBytes / 4;
  if (shot.format != 2 && dwords % 3 != 0) throw std::invalid_argument("scope frame data not in whole sample groups");
  shot.samplesPerFrame = shot.format == 1 ? dwords * 8 / 3 : shot.format == 2 ? dwords * 2 : dwords * 4 / 3;
  if (spec.frames == 0 || spec.framesPerPacket == 0) throw std::invalid_argument("scope shot without frames");
  shot.channels = (spec.channelMask & 3u) == 3u ? 2 : 1;
  shot.samples = makeSamples(std::size_t{shot.samplesPerFrame} * spec.frames, shot.format, spec.seed);

  const std::uint32_t perFrame = shot.samplesPerFrame / shot.channels;  // per channel
  const std::uint32_t perChannel = perFrame * spec.frames;
  const std::uint32_t length = spec.length != 0 ? spec.length : perChannel;
  const std::int64_t trigger = spec.triggerIndex >= 0 ? spec.triggerIndex : spec.preTrigger;
  const std::int64_t step = std::int64_t{1} << spec.rate;
  // Time of a sample: the trigger sample is at triggerTS.
  auto timeOf = [&](std::int64_t index) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(spec.triggerTS) + (index - trigger) * step);
  };
  shot.lastTS = timeOf(std::int64_t{perChannel} - 1);

  const std::uint32_t control = (spec.channelMask & 3u) | ((spec.triggerEnable & 3u) << 2) |
                                ((spec.inputs[0] & 0xFu) << 4) | ((spec.inputs[1] & 0xFu) << 8) |
                                ((spec.inputs[2] & 0xFu) << 12);
  const std::uint32_t totalFrames = spec.frameCounter ? 1 : spec.frames;

  std::vector<std::vector<char>> frames(spec.frames);
  for (std::uint32_t k = 0; k < spec.frames; ++k) {
    std::vector<char>& f = frames[k];
    f.reserve(spec.frameSize);
    const std::uint32_t number = spec.frameCounter ? (spec.firstFrameNumber + k) & 0xFFFFFFu : k;
    const std::uint64_t last = spec.frameCounter ? timeOf(std::int64_t{perFrame} * (k + 1) - 1) : shot.lastTS;
    put<std::uint32_t>(f, (spec.sequence & 0xFFFFFFu) | (std::uint32_t{spec.rate} << 24));
    put<std::uint32_t>(f, (totalFrames & 0xFFFFFFu) | ((control & 0xFFu) << 24));
    put<std::uint32_t>(f, number | ((control >> 8) << 24));
    put<std::uint16_t>(f, spec.segment);
    put<std::uint16_t>(f, spec.missedTriggers);
    put<std::uint32_t>(f, static_cast<std::uint32_t>(spec.triggerTS));
    put<std::uint32_t>(f, length);
    put<float>(f, spec.gain0);
    put<float>(f, spec.gain1);
    put<std::int32_t>(f, spec.preTrigger);
    put<std::uint32_t>(f, dwords);
    put<std::uint32_t>(f, static_cast<std::uint32_t>(spec.triggerTS >> 32));
    put<std::uint64_t>(f, last);
    if (shot.headerSize == 76) {
      put<double>(f, spec.offset0);
      put<double>(f, spec.offset1);
      put<std::uint16_t>(f, spec.totalSegments);
      put<std::uint16_t>(f, spec.controlExtension);
      put<std::uint32_t>(f, 0);
    }
    packSamples(f, shot.samples.data() + std::size_t{k} * shot.samplesPerFrame, shot.samplesPerFrame, shot.format);
    f.resize(spec.frameSize, 0);
  }

  std::vector<std::uint32_t> sent;
  for (std::uint32_t k = 0; k < spec.frames; ++k)
    if (std::find(spec.lostFrames.begin(), spec.lostFrames.end(), k) == spec.lostFrames.end()) sent.push_back(k);
  for (std::size_t at = 0; at < sent.size(); at += spec.framesPerPacket) {
    const std::size_t n = std::min<std::size_t>(spec.framesPerPacket, sent.size() - at);
    std::vector<char> values;
    values.reserve(12 + n * spec.frameSize);
    if (spec.described) {
      put<std::uint16_t>(values, static_cast<std::uint16_t>(spec.encoding));
      put<double>(values, baseRate);
    }
    put<std::uint16_t>(values, spec.frameSize);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = frames[sent[at + i]];
      values.insert(values.end(), f.begin(), f.end());
    }
    shot.packets.push_back(std::move(values));
    shot.packetFrames.push_back(static_cast<std::uint32_t>(n));
  }
  if (spec.swapPackets) {
    for (std::size_t p = 0; p + 1 < shot.packets.size(); p += 2) {
      std::swap(shot.packets[p], shot.packets[p + 1]);
      std::swap(shot.packetFrames[p], shot.packetFrames[p + 1]);
    }
  }
  return shot;
}

wire::Frame scopePacketMessage(const std::string& path, const std::vector<char>& values, std::uint32_t frames) {
  wire::FrameBuilder b(wire::NodeValue, 0, 8 + path.size() + values.size());
  b.put<std::uint16_t>(kScopePacketValueType).put<std::uint32_t>(frames).text(path);
  b.raw(values.data(), values.size());
  return b.done();
}

}  // namespace vantrel::sim
