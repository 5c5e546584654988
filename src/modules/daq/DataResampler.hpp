// Presents one recorded node on the column grid of one trigger frame: each
// column gets the sample on the grid point (when the data already lies on
// the grid), or the nearest sample, a linear interpolation or the mean of
// the samples around the grid point (by grid mode). Gaps in the data leave
// their columns empty (NaN, timestamp 0); nothing is extrapolated.
// A resampler serves one visit of one node on the module thread.
#pragma once

#include <cstdint>
#include <vector>

#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"

namespace vantrel {

namespace detail {
struct NodeTrigMetaData;
}

class DataResampler final : public CoreNodeVisitor {
 public:
  // metaData: receives timestamps and one row of values per entry of signals.
  // gridMode 2 and 4 interpolate and average, any other value takes the
  // nearest sample. frequencyOut receives the frequency of demodulator and
  // impedance nodes. All references must outlive the visit.
  DataResampler(detail::NodeTrigMetaData& metaData, const std::vector<std::uint64_t>& signals, std::uint64_t gridStart,
                std::uint64_t gridStep, std::uint64_t gridCols, std::uint32_t gridMode, double* frequencyOut,
                bool preview)
      : metaData_(metaData),
        signals_(signals),
        gridStart_(gridStart),
        gridStep_(gridStep),
        gridCols_(gridCols),
        gridMode_(gridMode),
        frequencyOut_(frequencyOut),
        preview_(preview) {}

  using CoreNodeVisitor::visit;
  void visit(vqData<CoreString>& node) override;
  void visit(vqData<CoreInteger>& node) override;
  void visit(vqData<CoreDemodSample>& node) override;
  void visit(vqData<CoreAuxInSample>& node) override;
  void visit(vqData<CoreDioSample>& node) override;
  void visit(vqData<CoreDouble>& node) override;
  void visit(vqData<CoreComplex>& node) override;
  void visit(vqData<CorePwaWave>& node) override;
  void visit(vqData<CoreScopeWave>& node) override;
  void visit(vqData<CoreTreeChange>& node) override;
  void visit(vqData<CoreSweeperWave>& node) override;
  void visit(vqData<CoreSpectrumWave>& node) override;
  void visit(vqData<CoreAdvisorWave>& node) override;
  void visit(vqData<CoreAsyncReply>& node) override;
  void visit(vqData<CoreVectorData>& node) override;
  void visit(vqData<CoreImpedanceSample>& node) override;
  void visit(vqData<CoreCounterSample>& node) override;
  void visit(vqData<CoreTriggerSample>& node) override;

 private:
  template <class T>
  void resample(const vqData<T>& node);
  template <class T>
  void resampleOnGrid(const vqData<T>& node);
  template <class T>
  void resampleInterpolating(const vqData<T>& node);
  template <class T>
  void reportFrequency(const vqData<T>& node);
  bool interpolates() const noexcept { return gridMode_ == 2 || gridMode_ == 4; }

  detail::NodeTrigMetaData& metaData_;
  const std::vector<std::uint64_t>& signals_;
  std::uint64_t gridStart_;
  std::uint64_t gridStep_;
  std::uint64_t gridCols_;
  std::uint32_t gridMode_;
  double* frequencyOut_;
  bool preview_;
};

}  // namespace vantrel
