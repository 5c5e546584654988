// Scope shots as a device's scope sends them through the data server: frames
// of a fixed size (a 52- or 76-byte header and packed samples) grouped into
// node-data packets of value type 35, in the plain or the described packet
// form. The generator knows every sample it packs, so tests can compare what
// a client assembles with what was sent. Faults: lost frames, reordered
// packets, a wrong packet frame count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Wire.hpp"

namespace vantrel::sim {

struct ScopeShotParams {
  // Encoding: bits 0-1 sample packing (1 12-bit, 2 16-bit, 3 24-bit), bit 2
  // the 76-byte frame header.
  std::uint32_t encoding = 2;
  // Plain packets carry only the frame size, from which the receiver infers
  // the encoding (size % 64 == 52: 12-bit at 1.8 GHz; size % 4 == 0: 16-bit
  // at 60 MHz); described packets carry encoding and base rate.
  bool described = false;
  double baseRate = 60e6;  // described form only
  std::uint16_t frameSize = 2052;
  std::uint8_t channelMask = 1;  // bit 0 channel 0, bit 1 channel 1
  std::uint32_t sequence = 1;
  std::uint8_t rate = 0;  // sample interval 2^rate base-rate periods
  std::uint16_t segment = 0;
  std::uint16_t totalSegments = 0;  // extended header only
  std::uint16_t missedTriggers = 0;
  // Frames of the shot. With frameCounter the headers say totalFrames 1 and
  // the frame numbers count up from firstFrameNumber (24 bits, wrapping).
  std::uint32_t frames = 4;
  bool frameCounter = false;
  std::uint32_t firstFrameNumber = 0;
  // Requested samples per channel; 0: every sample the frames carry.
  std::uint32_t length = 0;
  // Samples per channel before the trigger as announced in the header.
  std::int32_t preTrigger = 0;
  // Sample index (per channel) at which the trigger really is; -1: at
  // preTrigger. A smaller value makes the receiver pad zeros in front, a
  // larger one makes it drop samples at the start.
  std::int64_t triggerIndex = -1;
  std::uint64_t triggerTS = 1000000;
  std::uint8_t inputs[3] = {0, 1, 0};  // channel 0, channel 1, trigger (4 bits each)
  std::uint8_t triggerEnable = 1;      // 2 bits
  std::uint16_t controlExtension = 0;  // extended header only
  float gain0 = 1.0f, gain1 = 1.0f;
  double offset0 = 0.0, offset1 = 0.0;  // extended header only
  std::uint32_t framesPerPacket = 1;
  std::vector<std::uint32_t> lostFrames;  // frame indices (0-based within the shot) not sent
  bool swapPackets = false;               // send packets 2k+1 before 2k
  std::uint32_t seed = 1;                 // sample values
};

struct ScopeShot {
  std::uint32_t headerSize = 52;
  std::uint32_t samplesPerFrame = 0;  // all channels together
  std::uint32_t channels = 1;
  // Sample values as packed, before left-justification: 12-, 16- or 24-bit
  // signed numbers, channels interleaved, frame after frame (lost frames
  // included).
  std::vector<std::int32_t> samples;
  // Value bytes (after the node path) and frame count of each packet, in
  // sending order.
  std::vector<std::vector<char>> packets;
  std::vector<std::uint32_t> packetFrames;
  std::uint64_t lastTS = 0;  // of the whole shot (total-frames mode)

  std::uint32_t format = 2;

  // The sample as a receiver decodes it: left-justified to 16 bits (12- and
  // 16-bit packings) or 32 bits (24-bit packing).
  std::int32_t decoded(std::size_t index) const;
};

// Builds the frames and packets of one shot. Throws std::invalid_argument for
// a params the packet form cannot carry (plain form with an encoding the frame
// size does not imply, frame too small, data not a whole number of sample
// groups in 32-bit words).
ScopeShot generateScopeShot(const ScopeShotParams& params);

// A node-data message (reference 0) of value type 35 carrying the packet's
// values; `frames` is the frame count the message declares (a count that
// differs from what the values hold makes a faulty packet).
wire::Frame scopePacketMessage(const std::string& path, const std::vector<char>& values, std::uint32_t frames);

}  // namespace vantrel::sim
