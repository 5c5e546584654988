// The record book of the quantum analyzer module: the newest readout record
// of every vector path, and the results made from them with a shift, a
// rotation and a per-component scaling of every I/Q value. A new record opens
// a new result chunk; a changed transform re-transforms the newest records
// into the open chunk. At most `historyLength` chunks are kept per result
// node (the oldest go first).
//
// Not thread-safe: the module thread owns it.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {

struct VQEvent;
class CoreVectorData;
class ChunkNameGenerator;

struct QaTransform {
  double shiftI = 0.0;
  double shiftQ = 0.0;
  double rotationDegrees = 0.0;
  double scalingI = 1.0;
  double scalingQ = 1.0;

  // Shifted, rotated counter-clockwise, then scaled per component; a
  // negative zero comes out as positive zero.
  std::complex<double> apply(std::complex<double> value) const noexcept;
};

class QaRecords {
 public:
  // The timebase (seconds per tick) of a path, asked once per new node.
  using TimeBaseSource = std::function<double(const std::string& path)>;

  // names: names the first result chunk; not null.
  QaRecords(TimeBaseSource timeBase, std::shared_ptr<ChunkNameGenerator> names);

  // Takes in a vector event (value type 67 or 70) of the path (lower-cased
  // by the caller). True when it completed a record newer than the newest
  // one of its own path.
  bool takeIn(const VQEvent& event, const std::string& path);
  // A transform parameter changed.
  void transformChanged() { ++changeCounter_; }
  // Rebuilds the results when something changed since the last rebuild;
  // true when it did.
  bool rebuildIfChanged();
  // Clears every result node to no chunks.
  void clearResults();
  // Lets the stored record of every path for which `gone` holds go, so that
  // no rebuild gives it again (the results already made stay); returns the
  // paths let go.
  std::vector<std::string> forgetRecords(const std::function<bool(const std::string& path)>& gone);

  QaTransform& transform() noexcept { return transform_; }
  // Chunks kept per result node; values below 1 keep one.
  void setHistoryLength(std::uint64_t length) noexcept { historyLength_ = length; }

  CoreNodeTree& results() noexcept { return results_; }
  const CoreNodeTree& records() const noexcept { return records_; }
  // Newest record time of all paths (0 before the first record).
  std::uint64_t newestRecordTime() const noexcept { return newestTime_; }
  std::uint64_t changeCounter() const noexcept { return changeCounter_; }

  // The hand-over of a read: finished, everything leaves; running, complete
  // chunks leave and the open chunk is copied.
  void handOver(CoreNodeTree& target, bool finished);

  // The results of one record: a copy of it, transformed when it holds
  // complex doubles (element type 8), else unchanged.
  static void transformRecord(const CoreVectorData& source, CoreVectorData& out, const QaTransform& transform);

 private:
  std::shared_ptr<VqNode> nodeOf(CoreNodeTree& tree, const std::string& path);
  std::shared_ptr<ChunkHeader> makeChunkHeader();
  void trimHistory(VqNode& node);

  TimeBaseSource timeBase_;
  std::shared_ptr<ChunkNameGenerator> names_;
  QaTransform transform_;
  std::uint64_t historyLength_ = 10;
  CoreNodeTree records_;
  CoreNodeTree results_;
  // Newest record time per path: a record of one path is never held back by
  // a newer one of another path.
  std::map<std::string, std::uint64_t> newestByPath_;
  std::uint64_t newestTime_ = 0;
  std::uint64_t changeCounter_ = 0;
  std::uint64_t processedCounter_ = 0;
  ChunkHeader headerTemplate_;
};

}  // namespace vantrel
