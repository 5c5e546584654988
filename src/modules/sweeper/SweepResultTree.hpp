// The sweepers' results: one sweeper-wave node per measured signal path, one
// record (chunk holding one wave) per sweep, filled point by point. Readers
// take the whole tree with moveTo; a running sweep keeps a copy of its
// current record. Module thread only; not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"

namespace vantrel {

class ChunkNameGenerator;
template <class T>
class vqData;

namespace detail {

// What the sweeper knows about one recorded point of one signal.
struct SweepPointInfo {
  double timebase = 0.0;
  double gridValue = 0.0;
  double bandwidth = 0.0;
  std::optional<double> timeConstant;
  std::optional<double> measuredTimeConstant;
  std::optional<double> settlingTime;
  std::optional<std::uint64_t> dataStart;
  std::optional<double> centreFrequency;
  std::uint64_t dataEnd = 0;
  std::uint64_t settledTimestamp = 0;
  std::uint64_t pointCount = 0;
  std::uint64_t position = 0;
  std::int64_t scan = 0;
  std::int64_t bandwidthMode = 0;
  bool hasPhase = false;
  bool sincFilter = false;
  bool phaseUnwrap = false;
};

class SweepResultTree {
 public:
  // names: the owning module's chunk names (shared, outlives nothing here).
  explicit SweepResultTree(std::shared_ptr<ChunkNameGenerator> names);

  // The path's node; a missing one is made with as many chunks as the first
  // node holds (at least one); an existing node without chunk grows one.
  vqData<CoreSweeperWave>& waveNode(const std::string& path, double timebase);
  // Writes one point of the statistics into the path's current record.
  void addPoint(const std::string& path, const SampleStatistics& statistics, const SweepPointInfo& point);

  bool empty() const noexcept { return nodes_.empty(); }
  bool anyNodeEmpty() const;
  // Every node's last record has been started (a named header).
  bool allRecordsComplete() const;
  void setLastTimestamp(const std::string& path, std::uint64_t t);
  // Marks every node's current record complete.
  void finishRecords();
  void clearUnfinishedRecords();
  // Keeps the n newest records of every node when the first node has at least n.
  void trimHistory(std::size_t n);
  void startNewRecords() { nodes_.growAllByOne(); }
  // The target's nodes are replaced by all of this tree's; with copyBack a
  // copy of every node's last record stays here.
  void moveTo(CoreNodeTree& target, bool copyBack);

  const CoreNodeTree& nodes() const noexcept { return nodes_; }

 private:
  CoreNodeTree nodes_;
  std::shared_ptr<ChunkNameGenerator> names_;
};

}  // namespace detail
}  // namespace vantrel
