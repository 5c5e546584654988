/*
 * Keeps the newest record of each path and turns it into transformed result chunks. Accepted
 * events advance a change counter, and a rebuild runs only when that counter has moved past the
 * last processed value, so several arrivals can share one pass. Results collect per path as a
 * bounded history of chunks, the last of which stays open until a newer record arrives. Handing
 * over either gives the whole result tree away or moves the finished chunks and copies the open
 * one.
 */
#include "modules/quantum-analyzer/QaRecords.hpp"

#include <cmath>
#include <cstring>
#include <ctime>
#include <numbers>
#include <vector>

#include "event/VQEvent.hpp"
#include "modules/core/ModuleResults.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

namespace {

using QaVectorNode = vqData<CoreVectorData>;

// Element type code of complex doubles.
constexpr std::uint32_t kQaComplexDouble = 8;
// Seconds after which a new header template (and chunk name) is made.
constexpr std::uint64_t kQaTemplateRenewSeconds = 1000000;

QaVectorNode* qaVectorNode(VqNode* node) noexcept { return dynamic_cast<QaVectorNode*>(node); }

}  // namespace

std::complex<double> QaTransform::apply(std::complex<double> value) const noexcept {
  const double theta = rotationDegrees * std::numbers::pi / 180.0;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  const double a = value.real() + shiftI;
  const double b = value.imag() + shiftQ;
  // Shift first, then rotate, then scale each axis. With 90 degrees, shiftI 1, shiftQ 0 and unit
  // scaling, 1 + 0i becomes 2i up to rounding.
  const double re = a * (c * scalingI) + b * (-s * scalingI);
  const double im = a * (s * scalingQ) + b * (c * scalingQ);
  // Adding 0.0 turns a negative zero into a positive one.
  return {re + 0.0, im + 0.0};
}

QaRecords::QaRecords(TimeBaseSource timeBase, std::shared_ptr<ChunkNameGenerator> names)
    : timeBase_(std::move(timeBase)), names_(std::move(names)) {}

std::shared_ptr<VqNode> QaRecords::nodeOf(CoreNodeTree& tree, const std::string& path) {
  if (auto found = tree.find(path); found != tree.end()) return found->second;
  auto node = std::make_shared<QaVectorNode>(true);
  node->setTimeBase(timeBase_(path));
  node->setMarked(true);
  tree.emplace(path, node);
  return node;
}

bool QaRecords::takeIn(const VQEvent& event, const std::string& path) {
  const std::shared_ptr<VqNode> held = nodeOf(records_, path);
  QaVectorNode* node = qaVectorNode(held.get());
  if (node == nullptr) return false;
  node->appendPlain(event);
  if (node->empty()) return false;
  auto& chunk = node->lastChunk();
  const std::uint64_t timestamp = chunk.time.lastTimestamp;
  std::uint64_t& newest = newestByPath_[path];
  // Rejects repeated and late records. A new path starts at 0, so a record stamped 0 is refused
  // too.
  if (timestamp <= newest) return false;
  newest = timestamp;
  if (timestamp > newestTime_) newestTime_ = timestamp;
  // Only the newest record of a path is kept.
  if (chunk.samples.size() >= 2) {
    CoreVectorData last = chunk.samples.back();
    chunk.samples.clear();
    chunk.resetBookkeeping();
    chunk.samples.push_back(std::move(last));
  }
  ++changeCounter_;
  return true;
}

std::shared_ptr<ChunkHeader> QaRecords::makeChunkHeader() {
  ChunkHeader h(newestTime_, std::string());
  // A template stamped 5000000 serves up to 6000000 and is replaced from 6000001 on. Chunks made
  // in between share its name and stamp, but each gets its own header object.
  if (h.systemtime > headerTemplate_.systemtime + kQaTemplateRenewSeconds) {
    headerTemplate_ = h;
    headerTemplate_.name = names_->name(newestTime_);
  }
  return std::make_shared<ChunkHeader>(headerTemplate_);
}

void QaRecords::transformRecord(const CoreVectorData& source, CoreVectorData& out, const QaTransform& transform) {
  // Copying first lets records of other element types pass through unchanged.
  out = source;
  if (source.elementType() != kQaComplexDouble) return;
  const auto [bytes, count] = source.elements();
  std::vector<std::complex<double>> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    double parts[2];
    std::memcpy(parts, bytes + i * sizeof parts, sizeof parts);
    values[i] = transform.apply({parts[0], parts[1]});
  }
  out.assignComplexDoubles(values);
}

void QaRecords::trimHistory(VqNode& node) {
  // A history length of 0 still keeps one chunk, so the caller's open chunk survives. With length
  // 3 and 5 chunks, 2 move to a temporary node and go with it.
  const std::uint64_t keep = historyLength_ < 1 ? 1 : historyLength_;
  if (node.chunkCount() <= keep) return;
  const std::shared_ptr<VqNode> dropped = node.cloneEmpty();
  node.transfer(dropped, static_cast<std::size_t>(node.chunkCount() - keep));
}

bool QaRecords::rebuildIfChanged() {
  if (changeCounter_ <= processedCounter_) return false;
  processedCounter_ = changeCounter_;
  for (const auto& [path, held] : records_) {
    const QaVectorNode* source = qaVectorNode(held.get());
    if (source == nullptr || source->empty() || source->lastChunk().samples.empty()) continue;
    const CoreVectorData& record = source->lastChunk().samples.back();
    const std::shared_ptr<VqNode> outHeld = nodeOf(results_, path);
    QaVectorNode* out = qaVectorNode(outHeld.get());
    if (out == nullptr) continue;
    if (out->empty()) {
      out->growBy(1);
      out->lastChunk().header = makeChunkHeader();
    } else {
      const auto& open = out->lastChunk();
      const std::uint64_t lastOut = open.samples.empty() ? 0 : open.samples.back().timestamp();
      if (record.timestamp() > lastOut) {
        // Flag the header before growing: afterwards lastChunk() is the new chunk.
        out->lastChunk().header->setFlag(1u, true);
        out->growBy(1);
        out->lastChunk().header = makeChunkHeader();
        trimHistory(*out);
      }
    }
    // Fetched again because the node may have grown or been trimmed. A record no newer than the
    // last output adds another sample to the open chunk.
    auto& chunk = out->lastChunk();
    chunk.samples.emplace_back();
    transformRecord(record, chunk.samples.back(), transform_);
    // Stores the change counter, not a time, so it rises with each rebuild even when the record's
    // timestamp stays the same.
    chunk.time.lastTimestamp = changeCounter_;
  }
  return true;
}

void QaRecords::clearResults() {
  for (auto& [path, node] : results_) {
    // The nodes stay in the tree without chunks, so the next rebuild of a path starts a first
    // chunk again.
    if (node) node->resize(0);
  }
}

std::vector<std::string> QaRecords::forgetRecords(const std::function<bool(const std::string& path)>& gone) {
  std::vector<std::string> forgotten;
  for (auto it = records_.begin(); it != records_.end();) {
    if (!gone(it->first)) {
      ++it;
      continue;
    }
    forgotten.push_back(it->first);
    // Must come before the record is erased, since the key lives in that entry. Without it, a path
    // that returns with smaller timestamps would be refused.
    newestByPath_.erase(it->first);
    it = records_.erase(it);
  }
  return forgotten;
}

void QaRecords::handOver(CoreNodeTree& target, bool finished) {
  target.clear();
  if (finished) {
    // The target was just cleared, so the swap leaves the results empty.
    target.swap(results_);
    return;
  }
  for (auto& [path, node] : results_) {
    if (!node || node->empty()) continue;
    const std::size_t open = node->lastChunkHeader()->isFinished() ? 0 : 1;
    std::shared_ptr<VqNode> copy = node->cloneEmpty();
    target.emplace(path, copy);
    const std::size_t n = node->chunkCount();
    // With 4 chunks and the last one open, 3 are moved and the remaining one is copied, so later
    // rebuilds can go on filling it.
    if (n > open) node->transfer(copy, n - open);
    node->copyTo(copy, node->chunkCount());
  }
}

}  // namespace vantrel
