// The data acquisition module's spectrum worker: a child thread ("FFTCalc")
// that takes each frame from the processing queue in arrival order,
// transforms the signals whose spectra the frame asks for, and hands the
// frame on through the ready queue (frames without requests are forwarded
// unchanged). Transforms and windows are kept per signal name for the
// worker's life. Only the worker thread touches them.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/daq/TriggerMetaData.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/Runnable.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel::detail {

struct RawFFT;

// Result of one transform.
struct ComputedSpectrum {
  std::vector<std::complex<double>> spectrum;
  double scale = 1.0;
  double enbw = 1.0;
};

// The transform of one signal: n values of x (and y for complex input),
// windowed; phase input is unwrapped and the straight line through its first
// and last point removed. Throws "Unknown FFT window function." for an
// unknown window code.
ComputedSpectrum computeSpectrum(RawFFT& raw, std::uint64_t n, const std::vector<double>& x,
                                 const std::vector<double>& y, bool complexInput, bool phaseInput, std::int32_t window);

// Largest power of two not above n; 1 for n below 2.
std::uint64_t daqFloorPowerOfTwo(std::uint64_t n) noexcept;

// Fills the result fields of every spectrum request of the frame. A spectrum
// that fails (whatever the exception) is logged and left empty; the others
// are made.
void computeFrameSpectra(TriggerMetaData& frame, std::map<std::string, std::shared_ptr<RawFFT>>& rawFfts);

class FFTCalc : public threading::Runnable, public SharedMaker<FFTCalc> {
 public:
  static constexpr std::uint64_t kJoinTimeoutMs = 10000;

  ~FFTCalc() override;
  // Stops the processing queue too, which wakes a waiting run().
  void requestStop() override;
  // requestStop, then ends and joins the thread.
  void stop() override;

 protected:
  FFTCalc(threading::ExceptionCarrier& carrier, MetaDataQueues queues);
  // Opens the processing queue again that the last stop closed.
  void prepareStart() override;
  // One frame; returns at once once the queue is stopped.
  void run() override;
  // The module gives no results without its worker: a failure that ends the
  // worker (one outside a single spectrum) ends the module's loop as well.
  bool failureEndsParent() const noexcept override { return true; }

 private:
  MetaDataQueues queues_;
  std::map<std::string, std::shared_ptr<RawFFT>> rawFfts_;
};

}  // namespace vantrel::detail
