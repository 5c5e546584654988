// Turns the statistics of one node path at one grid point into a point of
// that path's sweeper wave: adds the point's context (grid value, filter of
// the path's demodulator, settling, timestamps, centre frequency, position in
// the ascending grid) and writes it into the result tree, which it owns.
// Module thread only.
#pragma once

#include <memory>
#include <string>

#include "modules/sweeper/SweepResultTree.hpp"
#include "modules/sweeper/XlsSweeperParameters.hpp"

namespace vantrel::detail {

class XlsSweeperStatisticsSink {
 public:
  // The parameter objects outlive the sink.
  XlsSweeperStatisticsSink(const ConstXlsSweeperParameters& configuration, XlsSweeperParameters& parameters,
                           std::shared_ptr<ChunkNameGenerator> names);
  virtual ~XlsSweeperStatisticsSink() = default;

  // Statistics delivered while no grid point is current are skipped.
  virtual void accept(const std::string& path, const SampleStatistics& statistics);

  SweepResultTree& tree() noexcept { return tree_; }
  double centerFrequency() const noexcept { return tracker_.centerFrequency(); }

 private:
  const ConstXlsSweeperParameters& configuration_;
  XlsSweeperParameters& parameters_;
  SweepResultTree tree_;
  CenterFrequencyTracker tracker_;
};

}  // namespace vantrel::detail
