// The four vector records of the XLS device family, built on CoreVectorData:
// their extra headers (decoded by version), the conversions of their raw
// words into scaled real or complex values, and the demodulator interval in
// timestamp ticks. Their nodes are instantiated once, in XlsVectorNodes.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {

// The session queries the XLS records need, answered by the client session
// of the record's device.
class XlsSessionQueries {
 public:
  // Seconds per device timestamp tick for the device a path names.
  virtual double getTimeBase(std::string_view path) = 0;
  // The device's maximum demodulator rate in samples per second.
  virtual double getMaxDemodRate(std::string_view path) = 0;

 protected:
  ~XlsSessionQueries() = default;
};

// The device type of a record's device, resolved on first use.
class LazyDeviceTypeQuery {
 public:
  // True for the XLSDT lock-in model.
  virtual bool isXlsdt() = 0;

 protected:
  ~LazyDeviceTypeQuery() = default;
};

// Raises VQVersionException "The extra header version sent by the device
// (<version>) is not supported. Consider to upgrade the Talvex API.".
[[noreturn]] void throwExtraHeaderVersionNotSupported(const ExtraHeaderVersion& version);

struct XlsResultLoggerHeader {
  std::uint64_t timestamp = 0;
  std::uint32_t word8 = 0;
  std::uint32_t word12 = 0;
  double double16 = 1.0;
  double double24 = 0.0;
};

struct XlsScopeHeader {
  std::uint64_t timestamp = 0;  // of the shot
  std::uint32_t interval = 0;
  std::uint32_t formatFlags = 0;  // bit 16: raw words are (real, imaginary) pairs
  double scale = 1.0;
  double double24 = 0.0;      // 0 on XLSDT devices: the pairs carry real data only
  std::uint64_t value32 = 0;  // 8 bytes, read as a double by the scope module
  std::uint32_t word40 = 0;
  std::uint32_t word44 = 0;
  std::uint32_t segmentCount = 1;
  std::uint32_t word52 = 1;
  std::uint32_t word56 = 0;
  std::uint32_t word60 = 0;
};

struct XlsDemodulatorHeader {
  std::uint64_t timestamp = 0;  // of the first sample
  std::uint64_t interval = 0;   // sample spacing (demodulator periods, then ticks)
  std::uint8_t bit12 = 0;
  std::uint8_t byte13 = 0;
  std::uint32_t words16[4] = {};
  double scale = 0.0;
  double double40 = 0.0;
  std::uint16_t half48 = 0;
  std::uint16_t half50 = 0;
};

// One demodulator sample of the data: two signed 64-bit integers.
struct XlsDemodRawSample {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

struct XlsResultLoggerVectorData : CoreVectorData {
  XlsResultLoggerVectorData() = default;
  XlsResultLoggerVectorData(const XlsResultLoggerVectorData&) = default;
  XlsResultLoggerVectorData& operator=(const XlsResultLoggerVectorData& other);
  using CoreVectorData::operator=;

  void parseExtraHeader() override;
  std::size_t requiredExtraHeaderBytes(const ExtraHeaderVersion& version) const override;

  const XlsResultLoggerHeader& extraHeader() const noexcept { return header; }

  XlsResultLoggerHeader header;
  bool extraHeaderParsed = false;
};

struct XlsScopeVectorData : CoreVectorData {
  XlsScopeVectorData() = default;
  XlsScopeVectorData(const XlsScopeVectorData&) = default;
  XlsScopeVectorData& operator=(const XlsScopeVectorData& other);
  using CoreVectorData::operator=;

  void parseExtraHeader() override;
  std::size_t requiredExtraHeaderBytes(const ExtraHeaderVersion& version) const override;

  const XlsScopeHeader& extraHeader() const noexcept { return header; }
  // Replaces the raw words by scaled doubles, or complex values when the
  // words are pairs (real data only on XLSDT devices with a zero second
  // header double).
  void applyScaling(LazyDeviceTypeQuery& deviceType);

  XlsScopeHeader header;
  bool extraHeaderParsed = false;
};

struct XlsDemodulatorVectorData : CoreVectorData {
  XlsDemodulatorVectorData() = default;
  XlsDemodulatorVectorData(const XlsDemodulatorVectorData&) = default;
  XlsDemodulatorVectorData& operator=(const XlsDemodulatorVectorData& other);
  using CoreVectorData::operator=;

  void parseExtraHeader() override;
  std::size_t requiredExtraHeaderBytes(const ExtraHeaderVersion& version) const override;

  const XlsDemodulatorHeader& extraHeader() const noexcept { return header; }
  std::size_t sampleCount() const noexcept { return elements().second; }
  // Sample k (below sampleCount) as stored, unscaled.
  XlsDemodRawSample rawSample(std::size_t k) const;
  // Turns the interval from demodulator periods into timestamp ticks (the
  // nearest whole number of ticks per period). Done once: a record whose
  // interval is already in ticks is left alone.
  void convertIntervalToTicks(std::string_view path, XlsSessionQueries& session);

  XlsDemodulatorHeader header;
  bool extraHeaderParsed = false;
  bool intervalInTicks = false;
};

struct XlsWaveformVectorData : CoreVectorData {
  // Replaces the raw words by complex values, each word / (2^17 - 1).
  void toComplex();
};

template <>
struct PayloadTraits<XlsWaveformVectorData> : VectorPayloadTraits<XlsWaveformVectorData> {};
template <>
struct PayloadTraits<XlsResultLoggerVectorData> : VectorPayloadTraits<XlsResultLoggerVectorData> {};
template <>
struct PayloadTraits<XlsScopeVectorData> : VectorPayloadTraits<XlsScopeVectorData> {};
template <>
struct PayloadTraits<XlsDemodulatorVectorData> : VectorPayloadTraits<XlsDemodulatorVectorData> {};

template <>
void vqData<XlsWaveformVectorData>::appendPlain(const VQEvent& event);
template <>
void vqData<XlsResultLoggerVectorData>::appendPlain(const VQEvent& event);
template <>
void vqData<XlsScopeVectorData>::appendPlain(const VQEvent& event);
template <>
void vqData<XlsDemodulatorVectorData>::appendPlain(const VQEvent& event);

extern template class vqData<XlsWaveformVectorData>;
extern template class vqData<XlsResultLoggerVectorData>;
extern template class vqData<XlsScopeVectorData>;
extern template class vqData<XlsDemodulatorVectorData>;

}  // namespace vantrel
