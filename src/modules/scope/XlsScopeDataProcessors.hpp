// Turning one XLS scope record, cut into equal segments, into the floats the
// scope module publishes: the samples themselves (time domain) or one
// spectrum per segment, each passed through an exponential averager. One
// interface per sample kind (real, complex); the factories choose the time or
// FFT variant by the module's mode. Used on the scope module's thread only.
#pragma once

#include <complex>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "vqInterface/vqCore/node/CoreScopeWave.hpp"

namespace vantrel {

struct ScopeModuleParams;

namespace detail {

// The result alternatives tell the consumer how to lay the floats out as
// scope channels.
struct RealTimeData {
  AlignedVector<float> values;
};
struct RealFftData {
  AlignedVector<float> values;
};
// All real parts, then all imaginary parts.
struct ComplexTimeData {
  AlignedVector<float> values;
};
// Per segment, from the most negative frequency through 0 Hz (at N/2).
struct ComplexFftData {
  AlignedVector<float> values;
};
using ScopeDataResult = std::variant<RealTimeData, RealFftData, ComplexTimeData, ComplexFftData>;

using RealSegment = std::span<const double>;
using ComplexSegment = std::span<const std::complex<double>>;

class XlsRealScopeDataProcessor {
 public:
  virtual ~XlsRealScopeDataProcessor() = default;
  // segments: of equal length (the first one sizes the output); dt: sample
  // interval in seconds. Errors of the window cache and transforms propagate.
  virtual ScopeDataResult process(const std::vector<RealSegment>& segments, double dt) = 0;
};

class ComplexScopeDataProcessor {
 public:
  virtual ~ComplexScopeDataProcessor() = default;
  virtual ScopeDataResult process(const std::vector<ComplexSegment>& segments, double dt) = 0;
};

// An FFT processor when the mode is the FFT mode, else a time processor. The
// parameter block is not owned and must outlive the processor.
std::unique_ptr<XlsRealScopeDataProcessor> makeXlsRealScopeDataProcessor(const ScopeModuleParams* params);
std::unique_ptr<ComplexScopeDataProcessor> makeComplexScopeDataProcessor(const ScopeModuleParams* params);

}  // namespace detail
}  // namespace vantrel
