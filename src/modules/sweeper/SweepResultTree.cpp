#include "modules/sweeper/SweepResultTree.hpp"

#include <cmath>
#include <limits>

#include "modules/core/ModuleResults.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel::detail {

namespace {

using WaveNode = vqData<CoreSweeperWave>;
constexpr std::uint32_t kRecordComplete = 1;
constexpr std::int64_t kAutoBandwidth = 2;
constexpr const char* kPhaseSignal = "phase";

WaveNode* asWaveNode(const std::shared_ptr<VqNode>& node) { return dynamic_cast<WaveNode*>(node.get()); }

}  // namespace

SweepResultTree::SweepResultTree(std::shared_ptr<ChunkNameGenerator> names) : names_(std::move(names)) {}

WaveNode& SweepResultTree::waveNode(const std::string& path, double timebase) {
  auto it = nodes_.find(path);
  if (it != nodes_.end()) {
    if (WaveNode* node = asWaveNode(it->second)) {
      if (node->empty()) node->growBy(1);
      return *node;
    }
  }
  const std::size_t chunks = std::max<std::size_t>(nodes_.firstNodeChunkCount(), 1);
  auto made = std::make_shared<WaveNode>(true);
  made->resize(chunks);
  made->setMarked(true);
  made->setTimeBase(timebase);
  nodes_[path] = made;
  return *made;
}

void SweepResultTree::addPoint(const std::string& path, const SampleStatistics& statistics,
                               const SweepPointInfo& point) {
  WaveNode& node = waveNode(path, point.timebase);
  auto& chunk = node.lastChunk();
  if (!chunk.header || !chunk.header->isInitialized()) {
    chunk.header = std::make_shared<ChunkHeader>(point.settledTimestamp, names_->name(point.settledTimestamp));
    chunk.header->bandwidth = std::numeric_limits<double>::quiet_NaN();
  }
  if (!chunk.samples.empty()) chunk.samples.back().setTimestamp(point.settledTimestamp);
  chunk.header->changedtimestamp = point.settledTimestamp;
  chunk.time.lastTimestamp = point.settledTimestamp;
  if (chunk.samples.empty()) {
    const auto flags = static_cast<std::uint8_t>((point.sincFilter ? 2 : 0) + (point.phaseUnwrap ? 1 : 0));
    chunk.samples.push_back(makeSweeperWave(statistics, point.pointCount, flags, static_cast<std::uint8_t>(point.scan),
                                            static_cast<std::uint8_t>(point.bandwidthMode),
                                            point.centreFrequency.has_value()));
  }
  chunk.header->bandwidth =
      point.bandwidthMode == kAutoBandwidth ? std::numeric_limits<double>::quiet_NaN() : point.bandwidth;
  SweepPointValues values;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  values.bandwidth = point.bandwidth;
  values.tc = point.timeConstant.value_or(nan);
  values.tcmeas = point.measuredTimeConstant.value_or(nan);
  values.settling = point.settlingTime.value_or(nan);
  values.settimestamp = point.dataStart.value_or(0);
  values.nexttimestamp = point.settledTimestamp;
  values.centerfrequency = point.centreFrequency.value_or(nan);
  CoreSweeperWave& wave = chunk.samples.back();
  wave.setPoint(point.dataEnd, statistics, values, point.position, point.gridValue);
  if (point.hasPhase && point.phaseUnwrap) wave.unwrapPhase(kPhaseSignal);
}

bool SweepResultTree::anyNodeEmpty() const {
  for (const auto& [path, node] : nodes_) {
    if (node && node->empty()) return true;
  }
  return false;
}

bool SweepResultTree::allRecordsComplete() const {
  if (nodes_.empty()) return false;
  for (const auto& [path, node] : nodes_) {
    if (!node || node->empty()) return false;
    const auto header = node->lastChunkHeader();
    if (!header || !header->isInitialized()) return false;
  }
  return true;
}

void SweepResultTree::setLastTimestamp(const std::string& path, std::uint64_t t) {
  auto it = nodes_.find(path);
  if (it != nodes_.end() && it->second && !it->second->empty()) it->second->setLastTimestamp(t);
}

void SweepResultTree::finishRecords() {
  for (auto& [path, node] : nodes_) {
    if (node && !node->empty()) node->lastChunkHeader()->setFlag(kRecordComplete, true);
  }
}

void SweepResultTree::clearUnfinishedRecords() {
  for (auto& [path, node] : nodes_) {
    if (!node || node->empty()) continue;
    const auto header = node->lastChunkHeader();
    if (!header || !header->isFinished()) node->clearLastBuffer();
  }
}

void SweepResultTree::trimHistory(std::size_t n) {
  if (nodes_.firstNodeChunkCount() < n || nodes_.empty()) return;
  for (auto& [path, node] : nodes_) {
    if (node) node->resize(n);
  }
}

void SweepResultTree::moveTo(CoreNodeTree& target, bool copyBack) {
  target.clear();
  target.swap(nodes_);
  if (!copyBack) return;
  for (const auto& [path, node] : target) {
    if (node && !node->empty()) nodes_[path] = node->cloneLastChunk();
  }
}

}  // namespace vantrel::detail
