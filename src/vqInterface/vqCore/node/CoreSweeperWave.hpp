// One complete sweep as the sweeper delivers it: per grid point a set of named
// result signals (f64) and named per-point counters and timestamps (u64).
// The sample format, fixed at construction, decides which names a record has.
// The node vqData<CoreSweeperWave> is instantiated once, in CoreSweeperWave.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "vqInterface/vqCore/node/SampleStatistics.hpp"
#include "vqInterface/vqCore/node/WavePayloadTraits.hpp"

namespace vantrel {

struct VQEvent;

// The block that the C API hands to callers unchanged as the head of a sweep
// result: order, widths and the zero reserved bytes are part of that interface.
struct SweeperWaveHeader {
  std::uint64_t samplecount = 0;
  std::uint8_t flags = 0;          // bit 0: phase unwrapped; bit 1: sinc filter
  std::uint8_t sampleformat = 0;   // 0 to 4
  std::uint8_t sweepmode = 0;      // low byte of the scan order
  std::uint8_t bandwidthmode = 0;  // low byte of the bandwidth control
  std::uint8_t reserved[12] = {};
};
static_assert(sizeof(SweeperWaveHeader) == 24, "the sweeper header block is 24 bytes");
static_assert(std::is_standard_layout_v<SweeperWaveHeader> && std::is_trivially_copyable_v<SweeperWaveHeader>);
static_assert(offsetof(SweeperWaveHeader, flags) == 8 && offsetof(SweeperWaveHeader, sampleformat) == 9 &&
              offsetof(SweeperWaveHeader, sweepmode) == 10 && offsetof(SweeperWaveHeader, bandwidthmode) == 11 &&
              offsetof(SweeperWaveHeader, reserved) == 12);

inline constexpr unsigned kSweeperWaveFormatCount = 5;

// The record layouts of a sweep result (the header's sampleformat): plain
// values, demodulator samples, impedance samples, and the XLS family's
// demodulator vectors with and without the centre frequency.
enum class SweeperSampleFormat : std::uint8_t {
  Generic = 0,
  Demod = 1,
  Impedance = 2,
  XlsDemodCentered = 3,
  XlsDemod = 4,
};
constexpr unsigned sweeperFormatCode(SweeperSampleFormat format) noexcept { return static_cast<unsigned>(format); }

// The values the sweeper supplies per grid point besides the statistics.
struct SweepPointValues {
  double bandwidth = std::numeric_limits<double>::quiet_NaN();
  double tc = std::numeric_limits<double>::quiet_NaN();
  double tcmeas = std::numeric_limits<double>::quiet_NaN();
  double settling = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t settimestamp = 0;
  std::uint64_t nexttimestamp = 0;
  double centerfrequency = std::numeric_limits<double>::quiet_NaN();  // NaN: the point has none
};

// Signal and header names of a sample format, in their list order (not the
// iteration order of a record's maps). Built once; throws for formats above 4.
const std::vector<std::string>& sweeperWaveSignalNames(unsigned sampleformat);
const std::vector<std::string>& sweeperWaveHeaderNames(unsigned sampleformat);

struct CoreSweeperWave {
 public:
  using SignalMap = std::map<std::string, std::vector<double>>;
  using HeaderMap = std::map<std::string, std::vector<std::uint64_t>>;

  // The default record: every number 0, no names at all.
  CoreSweeperWave() = default;
  // Every signal holds samplecount NaN, every header samplecount zeros.
  // Throws VQAPIException "Unknown type for sweeper wave." above format 4.
  CoreSweeperWave(unsigned sampleformat, std::uint64_t samplecount, std::uint8_t flags, std::uint8_t sweepmode,
                  std::uint8_t bandwidthmode);

  // Back to the default record.
  void reset();

  // The vector of the name. A name the record lacks is logged and answered
  // with the record's spare vector, brought to the point count (NaN / 0 fill).
  std::vector<double>& getSignal(const std::string& name);
  std::vector<std::uint64_t>& getHeader(const std::string& name);
  // One element of a named vector; a missing name is logged and skipped, an
  // index beyond the vector throws std::out_of_range.
  void setSignalValue(const std::string& name, std::uint64_t index, double value);
  void setHeaderValue(const std::string& name, std::uint64_t index, std::uint64_t value);

  // Writes grid point index from the statistics gathered for it. A valueless
  // statistics variant throws std::bad_variant_access.
  void setPoint(std::uint64_t timestamp, const SampleStatistics& statistics, const SweepPointValues& values,
                std::uint64_t index, double grid);
  // Removes 2 pi jumps along the grid, in place; NaN points are left alone.
  void unwrapPhase(const std::string& name);

  // A sweep has no single value.
  double scalarValue() const noexcept { return std::numeric_limits<double>::quiet_NaN(); }

  const SweeperWaveHeader& header() const noexcept { return header_; }
  const SignalMap& signals() const noexcept { return signals_; }
  SignalMap& signals() noexcept { return signals_; }
  const HeaderMap& headers() const noexcept { return headers_; }
  HeaderMap& headers() noexcept { return headers_; }
  std::uint64_t sampleCount() const noexcept { return header_.samplecount; }
  unsigned sampleFormat() const noexcept { return header_.sampleformat; }
  std::uint64_t timestamp() const noexcept { return timestamp_; }
  void setTimestamp(std::uint64_t t) noexcept { timestamp_ = t; }

 private:
  [[noreturn]] static void throwUnknownType();

  std::vector<double> spareSignal_;
  std::vector<std::uint64_t> spareHeader_;
  SweeperWaveHeader header_;
  std::uint64_t timestamp_ = 0;
  SignalMap signals_;
  HeaderMap headers_;
};

// A record whose format follows the statistics' alternative: plain values and
// auxiliary inputs give 0, demodulator samples 1, impedance samples 2, XLS
// demodulator vectors 3 (with a center frequency) or 4.
CoreSweeperWave makeSweeperWave(const SampleStatistics& statistics, std::uint64_t samplecount, std::uint8_t flags,
                                std::uint8_t sweepmode, std::uint8_t bandwidthmode, bool hasCenterFrequency);

template <>
struct PayloadTraits<CoreSweeperWave> : WavePayloadTraits<CoreSweeperWave> {};

// A wave node is filled only by the module that owns it: every event is ignored.
template <>
void vqData<CoreSweeperWave>::appendData(const VQEvent& event);

extern template class vqData<CoreSweeperWave>;

}  // namespace vantrel
