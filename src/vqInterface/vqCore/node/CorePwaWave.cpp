/*
 * Turns the raw value area of a PWA event into a CorePwaWave and stores it in the newest chunk of
 * its node. appendEvent checks the value type, hands the value area to fromEvent, then takes the
 * chunk's last timestamp and the node's last value from the wave just stored. fromEvent bounds
 * each read by the payload size, and selectSignal later reads header fields by index.
 */
#include "vqInterface/vqCore/node/CorePwaWave.hpp"

#include <cstring>

#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

namespace {

// Copies the bytes instead of casting the pointer, so no offset needs to be aligned for V. Nothing
// is checked here: fromEvent tests the size first.
template <class V>
V field(const std::uint8_t* p, std::size_t offset) noexcept {
  V value;
  std::memcpy(&value, p + offset, sizeof(V));
  return value;
}

}  // namespace

CorePwaWave CorePwaWave::fromEvent(std::span<const std::uint8_t> payload) {
  CorePwaWave wave;
  // A short payload yields a default wave without bins, which appendEvent still stores with
  // timestamp 0.
  if (payload.size() < kPwaEventHeaderSize) {
    LogRecord(logging::error) << "PWA event of " << payload.size()
                              << " bytes is shorter than its header, data was not processed.";
    return wave;
  }
  const std::uint8_t* p = payload.data();
  wave.timestamp = field<std::uint64_t>(p, 0);
  wave.samplecount = field<std::uint64_t>(p, 8);
  wave.inputselect = field<std::uint32_t>(p, 16);
  wave.oscselect = field<std::uint32_t>(p, 20);
  wave.harmonic = field<std::uint32_t>(p, 24);
  std::uint32_t binCount = field<std::uint32_t>(p, 28);
  wave.frequency = field<double>(p, 32);
  wave.type = p[40];
  wave.mode = p[41];
  wave.overflow = p[42];
  wave.commensurable = p[43];

  // Whole bins only: 1024 bytes behind the header hold 1024 / 32 = 32 bins, so a stated 40 becomes
  // 32.
  const std::size_t fits = (payload.size() - kPwaEventHeaderSize) / kPwaEventBinSize;
  if (binCount > fits) {
    LogRecord(logging::warning) << "Bad bin count " << binCount << " in PWA event, truncating to the max event size.";
    binCount = static_cast<std::uint32_t>(fits);
  }
  wave.bins.reserve(binCount);
  for (std::uint32_t i = 0; i < binCount; ++i) {
    const std::uint8_t* b = p + kPwaEventHeaderSize + std::size_t{i} * kPwaEventBinSize;
    CorePwaBin bin;
    bin.binphase = field<double>(b, 0);
    bin.x = field<double>(b, 8);
    bin.y = field<double>(b, 16);
    bin.countbin = field<std::uint32_t>(b, 24);
    wave.bins.push_back(bin);
  }
  return wave;
}

// The 64-bit fields lose low bits as doubles above 2^53.
double CorePwaWave::selectSignal(std::uint64_t index) const {
  switch (index) {
    case 0: return static_cast<double>(timestamp);
    case 1: return static_cast<double>(samplecount);
    case 2: return frequency;
    case 3: return inputselect;
    case 4: return oscselect;
    case 5: return harmonic;
    case 6: return type;
    case 7: return mode;
    case 8: return overflow;
    case 9: return commensurable;
    default: VQ_THROW(VQAPIException("Illegal signal index."));
  }
}

void PayloadTraits<CorePwaWave>::appendEvent(vqData<CorePwaWave>& node, const VQEvent& event) {
  if (event.count == 0) return;
  auto& chunk = node.lastChunk();
  // The node is handed only its own path's events; anything else would be
  // read in a foreign layout.
  if (event.valueType != static_cast<std::uint32_t>(VqValueType::PwaWave)) {
    // Thrown before anything is pushed, so the chunk's samples stay as they were.
    VQ_THROW(VQException("Attempt to append non-PWA event to PWA data"));
  }
  const std::uint8_t* values = checkedEventValues(event, 1);
  chunk.samples.push_back(CorePwaWave::fromEvent(std::span<const std::uint8_t>(values, kVQEventValueAreaSize)));
  chunk.setLastTimestamp(chunk.samples.back().timestamp);
  node.setLastValue(chunk.samples.back());
}

template class vqData<CorePwaWave>;

}  // namespace vantrel
