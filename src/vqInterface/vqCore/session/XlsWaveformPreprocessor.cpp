#include "vqInterface/vqCore/session/XlsWaveformPreprocessor.hpp"

#include <cmath>
#include <complex>
#include <cstring>

#include "api/common/VQException.hpp"
#include "io/protocol/device/vqcom/VectorElementType.hpp"
#include "vqInterface/vqCore/session/PathPatterns.hpp"

namespace vantrel {
namespace {

std::complex<double> elementAt(const void* data, std::uint64_t i) {
  double parts[2];
  std::memcpy(parts, static_cast<const std::uint8_t*>(data) + i * sizeof parts, sizeof parts);
  return {parts[0], parts[1]};
}

void appendWord(std::vector<std::uint8_t>& out, double v) {
  // Validated values are finite and |v| <= ~1, so |v x 131071| < 2^31 and
  // the conversion is defined.
  const auto word = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::round(v * XlsWaveformPreprocessor::kScale)));
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
}

}  // namespace

void XlsWaveformPreprocessor::validate(const void* data, std::uint32_t elementType, std::uint64_t count) const {
  if (elementType != VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    VQ_THROW(VQTypeMismatchException("The vector elements for XLS waveforms must be of type complex."));
  }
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

PreprocessedVector XlsWaveformPreprocessor::process(const void* data, std::uint32_t elementType,
                                                    std::uint64_t count) const {
  validate(data, elementType, count);
  return encode(data, count);
}

PreprocessedVector XlsWaveformPreprocessor::encode(const void* data, std::uint64_t count) {
  PreprocessedVector out;
  out.elementType = VQ_VECTOR_ELEMENT_TYPE_UINT32;
  out.buffer.reserve(static_cast<std::size_t>(count) * 8);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::complex<double> v = elementAt(data, i);
    appendWord(out.buffer, v.real());
    appendWord(out.buffer, v.imag());
    out.count += 2;
  }
  return out;
}

const XlsWaveformPreprocessor& xlsWaveformPreprocessor() {
  static const XlsWaveformPreprocessor instance;
  return instance;
}

bool isXlsWaveformPath(const std::string& path) {
  return detail::matchesAnyDigitsPattern(
      path, {"/dev#/qachannels/#/generator/waveforms/#/wave", "/dev#/qachannels/#/spectroscopy/envelope/wave"});
}

}  // namespace vantrel
