// One model curve of an advisor (PID, PLL, precompensation): a short header
// and three equally long vectors, the grid and two value vectors, addressed by
// name. The node vqData<CoreAdvisorWave> is instantiated once, in
// CoreAdvisorWave.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "vqInterface/vqCore/node/WavePayloadTraits.hpp"

namespace vantrel {

struct VQEvent;

// The block that the C API hands to callers unchanged as the head of an
// advisor result: order, widths and the zero reserved bytes are part of that
// interface.
struct AdvisorWaveHeader {
  std::uint64_t timestamp = 0;
  std::uint64_t samplecount = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleformat = 0;
  std::uint8_t reserved[14] = {};
};
static_assert(sizeof(AdvisorWaveHeader) == 32, "the advisor header block is 32 bytes");
static_assert(std::is_standard_layout_v<AdvisorWaveHeader> && std::is_trivially_copyable_v<AdvisorWaveHeader>);
static_assert(offsetof(AdvisorWaveHeader, flags) == 16 && offsetof(AdvisorWaveHeader, sampleformat) == 17 &&
              offsetof(AdvisorWaveHeader, reserved) == 18);

// "grid", "x", "y".
const std::vector<std::string>& advisorWaveSignalNames();

struct CoreAdvisorWave {
 public:
  using SignalMap = std::map<std::string, std::vector<double>>;

  // Every number 0; "grid", "x" and "y" present with empty vectors.
  CoreAdvisorWave();
  // Takes the three vectors (a caller that passes temporaries or moves hands
  // over their storage; one that passes lvalues makes one copy of each); x or
  // y of another length than grid throws VQAPIException "Illegal size of
  // vectors in CoreAdvisorWave.".
  CoreAdvisorWave(std::uint8_t sampleformat, std::uint8_t flags, std::vector<double> grid, std::vector<double> x,
                  std::vector<double> y);

  // The vector of the name. A name the record lacks is logged and answered
  // with the record's spare vector, brought to the point count (NaN fill).
  const std::vector<double>& getSignal(const std::string& name) const;

  const AdvisorWaveHeader& header() const noexcept { return header_; }
  SignalMap& signals() noexcept { return signals_; }
  const SignalMap& signals() const noexcept { return signals_; }
  std::uint64_t sampleCount() const noexcept { return header_.samplecount; }
  std::uint64_t timestamp() const noexcept { return header_.timestamp; }
  void setTimestamp(std::uint64_t t) noexcept { header_.timestamp = t; }

 private:
  // Handed out by the read-only lookup, hence mutable.
  mutable std::vector<double> spareSignal_;
  std::vector<std::uint64_t> spareHeader_;
  AdvisorWaveHeader header_;
  SignalMap signals_;
};

template <>
struct PayloadTraits<CoreAdvisorWave> : WavePayloadTraits<CoreAdvisorWave> {};

// A wave node is filled only by the module that owns it: every event is ignored.
template <>
void vqData<CoreAdvisorWave>::appendData(const VQEvent& event);

extern template class vqData<CoreAdvisorWave>;

}  // namespace vantrel
