/*
 * Decodes the extra headers of result logger, scope and demodulator vectors into header fields,
 * and converts raw vector data into doubles or complex doubles. The base record asks for the
 * needed header size before it accepts a block 0 and calls the parser when the transfer is
 * complete. Scaling and the conversion to ticks are separate steps for afterwards, since they work
 * with the parsed header. Assignment copies the decoded header instead of parsing it again.
 */
#include "vqInterface/vqCore/node/CoreXlsNodeData.hpp"

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "api/common/ClassicNumbers.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

// Reads little-endian header fields; a field that does not lie wholly
// inside the header keeps its value.
class HeaderReader {
 public:
  explicit HeaderReader(const CoreVectorData::SharedBuffer& bytes) : bytes_(bytes.get()) {}
  template <class V>
  void read(std::size_t offset, V& out) const noexcept {
    if (bytes_ != nullptr && offset + sizeof(V) <= bytes_->size())
      std::memcpy(&out, bytes_->data() + offset, sizeof(V));
  }
  std::size_t size() const noexcept { return bytes_ == nullptr ? 0 : bytes_->size(); }

 private:
  // Not owned: the record must keep its buffer while the reader is in use. Null reads as a header
  // of size 0.
  const CoreVectorData::Buffer* bytes_;
};

// Blocks with short headers are refused on arrival; a record assigned from
// elsewhere may still bring one.
void warnIfShort(const HeaderReader& reader, std::size_t needed, const ExtraHeaderVersion& version, const char* kind) {
  // Only a warning; decoding goes on with the fields that fit.
  if (reader.size() < needed) {
    LogRecord(logging::warning) << "Extra header of " << reader.size() << " bytes of a " << kind
                                << " vector is shorter than the " << needed << " bytes of version "
                                << version.toString() << "; the fields beyond its end keep their values.";
  }
}

// Only the major number rules a header out. A higher minor number is decoded with the newest
// layout known here, so 0.5 is read like 0.2 for a scope vector.
void checkMajor(const ExtraHeaderVersion& version) {
  if (version.major != 0) throwExtraHeaderVersionNotSupported(version);
}

// Zero as the one-epsilon comparison sees it: 0 and the subnormals.
bool nearZero(double v) noexcept { return v == 0.0 || std::fpclassify(v) == FP_SUBNORMAL; }

// Maps a word of 131071 to 1.0, up to rounding.
constexpr double kWaveformScale = 7.629452739355006e-06;  // 1 / (2^17 - 1)

}  // namespace

void throwExtraHeaderVersionNotSupported(const ExtraHeaderVersion& version) {
  VQ_THROW(VQVersionException("The extra header version sent by the device (" + version.toString() +
                              ") is not supported. Consider to upgrade the Talvex API."));
}

// ---------------------------------------------------------------------------
// Result logger

XlsResultLoggerVectorData& XlsResultLoggerVectorData::operator=(const XlsResultLoggerVectorData& other) {
  if (this != &other) {
    shareFrom(other);
    header = other.header;
    extraHeaderParsed = other.extraHeaderParsed;
  }
  return *this;
}

std::size_t XlsResultLoggerVectorData::requiredExtraHeaderBytes(const ExtraHeaderVersion& version) const {
  // 32 is the end of the last field read, 8 bytes at offset 24. An unsupported major version asks
  // for nothing, so its block is not refused as too short and parseExtraHeader can report the
  // version itself.
  return version.major == 0 && version.minor >= 1 ? 32 : 0;
}

void XlsResultLoggerVectorData::parseExtraHeader() {
  const ExtraHeaderVersion& version = extraHeaderVersion();
  checkMajor(version);
  const HeaderReader r(rawExtraHeader());
  warnIfShort(r, requiredExtraHeaderBytes(version), version, "result logger");
  // Work on a copy that starts from the present values: fields the header does not bring stay as
  // they were, and the result is stored in one step. Version 0.0 brings no fields and only sets
  // the parsed flag.
  XlsResultLoggerHeader h = header;
  if (version.minor >= 1) {
    r.read(0, h.timestamp);
    r.read(8, h.word8);
    r.read(12, h.word12);
    r.read(16, h.double16);
    r.read(24, h.double24);
  }
  header = h;
  extraHeaderParsed = true;
}

// ---------------------------------------------------------------------------
// Scope

XlsScopeVectorData& XlsScopeVectorData::operator=(const XlsScopeVectorData& other) {
  if (this != &other) {
    shareFrom(other);
    header = other.header;
    extraHeaderParsed = other.extraHeaderParsed;
  }
  return *this;
}

std::size_t XlsScopeVectorData::requiredExtraHeaderBytes(const ExtraHeaderVersion& version) const {
  if (version.major != 0) return 0;
  // The sizes are the ends of the last 4-byte fields, at offsets 60 and 44. They must grow with
  // the reads in parseExtraHeader.
  return version.minor >= 2 ? 64 : version.minor >= 1 ? 48 : 0;
}

void XlsScopeVectorData::parseExtraHeader() {
  const ExtraHeaderVersion& version = extraHeaderVersion();
  checkMajor(version);
  const HeaderReader r(rawExtraHeader());
  warnIfShort(r, requiredExtraHeaderBytes(version), version, "scope");
  XlsScopeHeader h = header;
  if (version.minor >= 1) {
    r.read(0, h.timestamp);
    r.read(8, h.interval);
    r.read(12, h.formatFlags);
    r.read(16, h.scale);
    r.read(24, h.double24);
    r.read(32, h.value32);
    r.read(40, h.word40);
    r.read(44, h.word44);
  }
  if (version.minor >= 2) {
    r.read(48, h.segmentCount);
    r.read(52, h.word52);
    r.read(56, h.word56);
    r.read(60, h.word60);
  }
  header = h;
  extraHeaderParsed = true;
}

void XlsScopeVectorData::applyScaling(LazyDeviceTypeQuery& deviceType) {
  // Meant to run once per record: the data are doubles afterwards, and a second call would
  // truncate and scale them again.
  const std::vector<std::uint32_t> words = convertElements(elementType(), *this);
  const double scale = header.scale;
  // Words are taken as signed: 0xFFFFFFFE with a scale of 0.5 gives -1.0.
  auto scaled = [scale](std::uint32_t w) { return static_cast<double>(static_cast<std::int32_t>(w)) * scale; };
  // With bit 16 clear, each word is one real value; with it set, the words come in pairs.
  if ((header.formatFlags & (1u << 16)) == 0) {
    std::vector<double> values(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) values[i] = scaled(words[i]);
    assignDoubles(values);
    return;
  }
  // The device type is asked only when the pairs might be real data.
  if (nearZero(header.double24) && deviceType.isXlsdt()) {
    // Keeps the first word of each pair and drops the second. An odd count keeps its last word, so
    // 5 words give 3 values, hence the rounding up in reserve.
    std::vector<double> values;
    values.reserve((words.size() + 1) / 2);
    for (std::size_t i = 0; i < words.size(); i += 2) values.push_back(scaled(words[i]));
    assignDoubles(values);
    return;
  }
  // Here a last word without a partner is dropped: 5 words give 2 values.
  std::vector<std::complex<double>> values(words.size() / 2);
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = {scaled(words[2 * k]), scaled(words[2 * k + 1])};
  assignComplexDoubles(values);
}

// ---------------------------------------------------------------------------
// Demodulator

XlsDemodulatorVectorData& XlsDemodulatorVectorData::operator=(const XlsDemodulatorVectorData& other) {
  if (this != &other) {
    shareFrom(other);
    header = other.header;
    extraHeaderParsed = other.extraHeaderParsed;
    // Must travel with the header: the copied interval may already be in ticks, and without the
    // flag a later conversion would multiply it again.
    intervalInTicks = other.intervalInTicks;
  }
  return *this;
}

std::size_t XlsDemodulatorVectorData::requiredExtraHeaderBytes(const ExtraHeaderVersion& version) const {
  if (version.major != 0) return 0;
  return version.minor >= 2 ? 52 : version.minor >= 1 ? 48 : 0;
}

void XlsDemodulatorVectorData::parseExtraHeader() {
  const ExtraHeaderVersion& version = extraHeaderVersion();
  checkMajor(version);
  const HeaderReader r(rawExtraHeader());
  warnIfShort(r, requiredExtraHeaderBytes(version), version, "demodulator");
  XlsDemodulatorHeader h = header;
  if (version.minor >= 1) {
    r.read(0, h.timestamp);
    std::uint32_t interval = static_cast<std::uint32_t>(h.interval);
    // The interval takes 4 bytes in the header. Without this test, a shorter header would store
    // the old interval back, cut to 32 bits.
    if (r.size() >= 12) {
      r.read(8, interval);
      h.interval = interval;
    }
    std::uint8_t bits = h.bit12;
    if (r.size() >= 13) {
      r.read(12, bits);
      // Only the lowest bit counts: a byte of 5 is stored as 1.
      h.bit12 = bits & 1u;
    }
    r.read(13, h.byte13);
    for (std::size_t i = 0; i < 4; ++i) r.read(16 + 4 * i, h.words16[i]);
    r.read(32, h.scale);
    r.read(40, h.double40);
  }
  if (version.minor >= 2) {
    r.read(48, h.half48);
    r.read(50, h.half50);
  }
  header = h;
  extraHeaderParsed = true;
}

XlsDemodRawSample XlsDemodulatorVectorData::rawSample(std::size_t k) const {
  const auto [first, count] = elements();
  // A record without data has a count of 0, so this also keeps the null pointer from being read.
  if (k >= count) {
    VQ_THROW(VQOutOfRangeException("Demodulator sample " + std::to_string(k) + " is out of range for a vector of " +
                                   std::to_string(count) + " samples."));
  }
  XlsDemodRawSample sample;
  // Each sample is two 8-byte halves, copied bit for bit without conversion; sample 2 starts at
  // byte 32.
  std::memcpy(&sample.x, first + 16 * k, 8);
  std::memcpy(&sample.y, first + 16 * k + 8, 8);
  return sample;
}

void XlsDemodulatorVectorData::convertIntervalToTicks(std::string_view path, XlsSessionQueries& session) {
  // Converting twice would multiply twice.
  if (intervalInTicks) return;
  const double timeBase = session.getTimeBase(path);
  const double rate = session.getMaxDemodRate(path);
  // Rounded: 1 / (1e3 * (1 / 210e6)) is 209999.99999999997, not 210000.
  const double factor = std::nearbyint(1.0 / (rate * timeBase));
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  // Negated so that NaN is refused too, along with infinity from a zero rate or time base and
  // results that round to 0. The cast below is defined only inside this range.
  if (!(factor >= 1.0 && factor < kLimit)) {
    VQ_THROW(VQException("Cannot convert the demodulator interval of '" + std::string(path) +
                         "' into ticks: time base " + formatDoubleClassic("%f", timeBase) +
                         " s and maximum demodulator rate " + formatDoubleClassic("%f", rate) +
                         " 1/s give no tick count."));
  }
  // With the factor 210000 from above, an interval of 4 becomes 840000 ticks.
  header.interval *= static_cast<std::uint64_t>(factor);
  // Reached only after both queries and the check succeeded, so a failed conversion leaves
  // interval and flag unchanged and can be tried again.
  intervalInTicks = true;
}

// ---------------------------------------------------------------------------
// Waveform

void XlsWaveformVectorData::toComplex() {
  // Words are signed and alternate between real and imaginary part. The scale is fixed here, not
  // taken from a header, and an odd last word is dropped.
  const std::vector<std::uint32_t> words = convertElements(elementType(), *this);
  std::vector<std::complex<double>> values(words.size() / 2);
  for (std::size_t k = 0; k < values.size(); ++k) {
    values[k] = {static_cast<double>(static_cast<std::int32_t>(words[2 * k])) * kWaveformScale,
                 static_cast<double>(static_cast<std::int32_t>(words[2 * k + 1])) * kWaveformScale};
  }
  assignComplexDoubles(values);
}

}  // namespace vantrel
