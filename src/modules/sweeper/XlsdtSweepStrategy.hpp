// The sweep strategy of the XLSDT lock-in: writes a grid point's settings,
// lets the data path collect one statistics value per subscribed
// demodulator, hands the complete point to the result sink and moves on,
// until the last point is done. Polling is a self-rescheduling task in the
// module's task queue: each module step runs one poll and the whole data
// chain behind it. Module thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "modules/sweeper/DataStream.hpp"
#include "modules/sweeper/XlsSweeperParameters.hpp"
#include "threading/TaskQueue.hpp"

namespace vantrel {

class ClientSession;

namespace detail {

class XlsSweeperStatisticsSink;

using PollTaskQueue = std::deque<std::unique_ptr<threading::Task>>;

class XlsSweepStrategy {
 public:
  virtual ~XlsSweepStrategy() = default;
  // Builds the data chain, applies point 0 and queues the first poll task.
  virtual void start(const ConstXlsSweeperParameters& configuration, XlsSweeperParameters& parameters) = 0;
  // Ends the sweep: later statistics are ignored, no poll task reschedules.
  virtual void stop() = 0;
};

// Writes the settings of grid points and announces the current point.
class GridPointSetter {
 public:
  // Applies point 0 and sets gridPointIndex to 0.
  GridPointSetter(ClientSession& session, const ConstXlsSweeperParameters& configuration,
                  XlsSweeperParameters& parameters);
  // Applies the next point (if there is one) and announces its index; the
  // grid size announces the end of the sweep.
  void advance();
  void apply(const NodeSettings& settings);

 private:
  ClientSession* session_;
  const ConstXlsSweeperParameters* configuration_;
  XlsSweeperParameters* parameters_;
};

class XlsdtSweepStrategy final : public XlsSweepStrategy {
 public:
  // All three outlive the strategy.
  XlsdtSweepStrategy(ClientSession& session, PollTaskQueue& tasks, XlsSweeperStatisticsSink& sink);
  ~XlsdtSweepStrategy() override;

  void start(const ConstXlsSweeperParameters& configuration, XlsSweeperParameters& parameters) override;
  void stop() override;
  std::uint64_t remainingPoints() const noexcept { return remaining_ ? *remaining_ : 0; }

 private:
  // Shared with the chain and the poll tasks of one start; a new start makes
  // a new counter, so tasks of an earlier sweep never resume.
  std::shared_ptr<std::uint64_t> remaining_;
  ClientSession& session_;
  PollTaskQueue& tasks_;
  XlsSweeperStatisticsSink& sink_;
  data_stream::ScopedConnection chain_;
};

}  // namespace detail
}  // namespace vantrel
