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

ScopeShot generateScopeShot(const ScopeShotParams& params) {
  ScopeShot shot;
  shot.format = params.encoding & 3u;
  if (shot.format == 0) throw std::invalid_argument("scope encoding without sample packing");
  shot.headerSize = (params.encoding & 4u) != 0 ? 76 : 52;
  double baseRate = params.baseRate;
  if (!params.described) {
    std::uint32_t implied = 0;
    if (params.frameSize % 64 == 52) {
      implied = 1;
      baseRate = 1.8e9;
    } else if (params.frameSize % 4 == 0) {
      implied = 2;
      baseRate = 60e6;
    }
    if (implied != params.encoding) throw std::invalid_argument("plain scope packets cannot carry this encoding");
  }
  if (params.frameSize <= shot.headerSize) throw std::invalid_argument("scope frame too small");
  const std::uint32_t dataBytes = params.frameSize - shot.headerSize;
  if (dataBytes % 4 != 0) throw std::invalid_argument("scope frame data not in 32-bit words");
  const std::uint32_t dwords = dataBytes / 4;
  if (shot.format != 2 && dwords % 3 != 0) throw std::invalid_argument("scope frame data not in whole sample groups");
  shot.samplesPerFrame = shot.format == 1 ? dwords * 8 / 3 : shot.format == 2 ? dwords * 2 : dwords * 4 / 3;
  if (params.frames == 0 || params.framesPerPacket == 0) throw std::invalid_argument("scope shot without frames");
  shot.channels = (params.channelMask & 3u) == 3u ? 2 : 1;
  shot.samples = makeSamples(std::size_t{shot.samplesPerFrame} * params.frames, shot.format, params.seed);

  const std::uint32_t perFrame = shot.samplesPerFrame / shot.channels;  // per channel
  const std::uint32_t perChannel = perFrame * params.frames;
  const std::uint32_t length = params.length != 0 ? params.length : perChannel;
  const std::int64_t trigger = params.triggerIndex >= 0 ? params.triggerIndex : params.preTrigger;
  const std::int64_t step = std::int64_t{1} << params.rate;
  // Time of a sample: the trigger sample is at triggerTS.
  auto timeOf = [&](std::int64_t index) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(params.triggerTS) + (index - trigger) * step);
  };
  shot.lastTS = timeOf(std::int64_t{perChannel} - 1);

  const std::uint32_t control = (params.channelMask & 3u) | ((params.triggerEnable & 3u) << 2) |
                                ((params.inputs[0] & 0xFu) << 4) | ((params.inputs[1] & 0xFu) << 8) |
                                ((params.inputs[2] & 0xFu) << 12);
  const std::uint32_t totalFrames = params.frameCounter ? 1 : params.frames;

  std::vector<std::vector<char>> frames(params.frames);
  for (std::uint32_t k = 0; k < params.frames; ++k) {
    std::vector<char>& f = frames[k];
    f.reserve(params.frameSize);
    const std::uint32_t number = params.frameCounter ? (params.firstFrameNumber + k) & 0xFFFFFFu : k;
    const std::uint64_t last = params.frameCounter ? timeOf(std::int64_t{perFrame} * (k + 1) - 1) : shot.lastTS;
    put<std::uint32_t>(f, (params.sequence & 0xFFFFFFu) | (std::uint32_t{params.rate} << 24));
    put<std::uint32_t>(f, (totalFrames & 0xFFFFFFu) | ((control & 0xFFu) << 24));
    put<std::uint32_t>(f, number | ((control >> 8) << 24));
    put<std::uint16_t>(f, params.segment);
    put<std::uint16_t>(f, params.missedTriggers);
    put<std::uint32_t>(f, static_cast<std::uint32_t>(params.triggerTS));
    put<std::uint32_t>(f, length);
    put<float>(f, params.gain0);
    put<float>(f, params.gain1);
    put<std::int32_t>(f, params.preTrigger);
    put<std::uint32_t>(f, dwords);
    put<std::uint32_t>(f, static_cast<std::uint32_t>(params.triggerTS >> 32));
    put<std::uint64_t>(f, last);
    if (shot.headerSize == 76) {
      put<double>(f, params.offset0);
      put<double>(f, params.offset1);
      put<std::uint16_t>(f, params.totalSegments);
      put<std::uint16_t>(f, params.controlExtension);
      put<std::uint32_t>(f, 0);
    }
    packSamples(f, shot.samples.data() + std::size_t{k} * shot.samplesPerFrame, shot.samplesPerFrame, shot.format);
    f.resize(params.frameSize, 0);
  }

  std::vector<std::uint32_t> sent;
  for (std::uint32_t k = 0; k < params.frames; ++k)
    if (std::find(params.lostFrames.begin(), params.lostFrames.end(), k) == params.lostFrames.end()) sent.push_back(k);
  for (std::size_t at = 0; at < sent.size(); at += params.framesPerPacket) {
    const std::size_t n = std::min<std::size_t>(params.framesPerPacket, sent.size() - at);
    std::vector<char> values;
    values.reserve(12 + n * params.frameSize);
    if (params.described) {
      put<std::uint16_t>(values, static_cast<std::uint16_t>(params.encoding));
      put<double>(values, baseRate);
    }
    put<std::uint16_t>(values, params.frameSize);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& f = frames[sent[at + i]];
      values.insert(values.end(), f.begin(), f.end());
    }
    shot.packets.push_back(std::move(values));
    shot.packetFrames.push_back(static_cast<std::uint32_t>(n));
  }
  if (params.swapPackets) {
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
