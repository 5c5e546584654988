// Window functions for spectra: one immutable object per (window code,
// length), made by makeFftWindow, and a small per-owner FIFO cache of shared
// windows. Windows may be read from any thread; a cache belongs to one owner
// thread and takes no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vantrel {

// Window codes as the module parameters select them.
enum FftWindowCode : std::int32_t {
  kFftWindowRectangular = 0,
  kFftWindowHann = 1,
  kFftWindowHamming = 2,
  kFftWindowBlackmanHarris = 3,
  kFftWindowFlatTop = 4,
  kFftWindowExponential = 16,
  kFftWindowCosine = 17,
  kFftWindowCosineSquare = 18,
};

// The virtual operations are declared in the order value, coherent gain,
// noise bandwidth, size, type; callers use the non-virtual forwarders.
class FftWindow {
 public:
  virtual ~FftWindow() = default;

 private:
  virtual double valueAt(std::uint64_t i) const = 0;
  virtual double gain() const = 0;
  virtual double noiseBandwidth() const = 0;
  virtual std::uint64_t length() const = 0;

 public:
  // The window code.
  virtual std::int32_t type() const = 0;
  // Value at index i; i must be below size() (not checked).
  double value(std::uint64_t i) const { return valueAt(i); }
  // Mean value of the continuous window.
  double coherentGain() const { return gain(); }
  // Equivalent noise bandwidth in bins.
  double enbw() const { return noiseBandwidth(); }
  std::uint64_t size() const { return length(); }
};

class RectangularWindow final : public FftWindow {
 public:
  explicit RectangularWindow(std::uint64_t n) : n_(n) {}
  std::int32_t type() const override { return kFftWindowRectangular; }

 private:
  double valueAt(std::uint64_t) const override { return 1.0; }
  double gain() const override { return 1.0; }
  double noiseBandwidth() const override { return 1.0; }
  std::uint64_t length() const override { return n_; }
  std::uint64_t n_;
};

// A window kept as a table in the symmetric form: entry i at x = i/(N - 1).
class BasicFftWindow : public FftWindow {
 protected:
  // step = 1/(N - 1) for N ≥ 2, else 1; the table is N zeros to be filled.
  // Throws std::length_error / std::bad_alloc for lengths that cannot exist.
  explicit BasicFftWindow(std::uint64_t n);
  double step_;
  std::vector<double> table_;

 private:
  double valueAt(std::uint64_t i) const override { return table_[i]; }
  std::uint64_t length() const override { return table_.size(); }
};

#define VQ_DECLARE_FFT_WINDOW(Name)          \
  class Name final : public BasicFftWindow { \
   public:                                   \
    explicit Name(std::uint64_t n);          \
    std::int32_t type() const override;      \
                                             \
   private:                                  \
    double gain() const override;            \
    double noiseBandwidth() const override;  \
  }

VQ_DECLARE_FFT_WINDOW(HannWindow);
VQ_DECLARE_FFT_WINDOW(HammingWindow);
VQ_DECLARE_FFT_WINDOW(BlackmanHarrisWindow);
VQ_DECLARE_FFT_WINDOW(FlatTopWindow);
VQ_DECLARE_FFT_WINDOW(ExponentialWindow);
VQ_DECLARE_FFT_WINDOW(CosineWindow);
VQ_DECLARE_FFT_WINDOW(CosineSquareWindow);

#undef VQ_DECLARE_FFT_WINDOW

// A new window of the code and length, owned by the caller. Unknown codes
// throw VQAPIException "Unknown FFT window function.".
std::unique_ptr<FftWindow> makeFftWindow(std::int32_t code, std::uint64_t n);

// Holds at most kCapacity windows, evicted first in, first out (a hit does
// not refresh an entry). Not thread-safe: one owner thread.
class FftWindowCache {
 public:
  static constexpr std::size_t kCapacity = 10;

  // The shared window for (code, n), made on a miss; errors of
  // makeFftWindow pass through (the oldest entry of a full cache is evicted
  // before the window is made).
  std::shared_ptr<const FftWindow> get(std::int32_t code, std::uint64_t n);
  std::size_t size() const noexcept { return windows_.size(); }

 private:
  using Key = std::pair<std::int32_t, std::uint64_t>;
  using Map = std::map<Key, std::shared_ptr<const FftWindow>>;
  Map windows_;
  std::deque<Map::iterator> order_;
};

}  // namespace vantrel
