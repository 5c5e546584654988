/*
 * Turns complex waveform samples into 32-bit words for XLS waveform nodes. process runs validate
 * over the whole input before encode starts, because encode checks only the length and relies on
 * finite parts no larger than about 1. Both read their samples through elementAt, which leaves the
 * caller's buffer untouched.
 */
#include "vqInterface/vqCore/session/XlsWaveformPreprocessor.hpp"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "api/common/VQException.hpp"
#include "io/protocol/device/vqcom/VectorElementType.hpp"

namespace vantrel {
namespace {

// Copying the bytes puts no alignment demand on data. An element takes 16 bytes, real part first,
// so i = 3 reads from byte 48.
std::complex<double> elementAt(const void* data, std::uint64_t i) {
  double parts[2];
  std::memcpy(parts, static_cast<const std::uint8_t*>(data) + i * sizeof parts, sizeof parts);
  return {parts[0], parts[1]};
}

// 0.5 scales to 65535.5 and is stored as 65536; -1 becomes -131071, stored as 0xFFFE0001. Going
// through int32_t keeps negative values defined, which a direct conversion to unsigned would not.
void appendWord(PreprocessedValue& out, double v) {
  // Validated values are finite and |v| <= ~1, so |v x 131071| < 2^31 and
  // the conversion is defined.
  const auto word =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(std::round(v * XlsWaveformPreprocessor::kScale)));
  out.append(word);
}

}  // namespace

void XlsWaveformPreprocessor::validate(const void* data, std::uint32_t elementType, std::uint64_t count) const {
  if (elementType != VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    VQ_THROW(VQTypeMismatchException("The vector elements for XLS waveforms must be of type complex."));
  }
  // Null data is accepted with count 0, since the loop then reads nothing.
  if (count > 0 && data == nullptr) VQ_THROW(VQException("No waveform data given."));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::complex<double> v = elementAt(data, i);
    const double norm = v.real() * v.real() + v.imag() * v.imag();
    // Written so that a NaN part fails too: it would reach the float-to-
    // integer conversion of the encoding, whose result is undefined.
    if (std::isinf(v.real()) || std::isinf(v.imag()) || !(norm <= kNormLimit)) {
      VQ_THROW(VQOutOfRangeException("The vector elements for XLS waveforms must be within the unit circle."));
    }
  }
}

PreprocessedValue XlsWaveformPreprocessor::process(const void* data, std::uint32_t elementType,
                                                   std::uint64_t count) const {
  validate(data, elementType, count);
  return encode(data, count);
}

PreprocessedValue XlsWaveformPreprocessor::encode(const void* data, std::uint64_t count) {
  PreprocessedValue out(VQ_VECTOR_ELEMENT_TYPE_UINT32);
  // Guards the 2 * count below, which would wrap to 0 for a count of 2^63.
  if (count > std::numeric_limits<std::uint64_t>::max() / 2) {
    VQ_THROW(ApiLengthException("Waveform of " + std::to_string(count) + " elements is too long."));
  }
  out.reserve(2 * count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::complex<double> v = elementAt(data, i);
    appendWord(out, v.real());
    appendWord(out, v.imag());
  }
  return out;
}

const XlsWaveformPreprocessor& xlsWaveformPreprocessor() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static const auto& instance = *new const XlsWaveformPreprocessor();
  return instance;
}

}  // namespace vantrel
