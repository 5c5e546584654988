#include "vqInterface/vqCore/session/MissingSampleHandler.hpp"

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel::detail {

MissingSampleHandler::MissingSampleHandler() { entries_.max_load_factor(1.0f); }

ContinuousTime& MissingSampleHandler::process(NodeData& data, std::uint32_t flags) {
  Impl& entry = entries_[data.path];
  entry.timing.detect = (flags & 8u) != 0;
  entry.timing.fill = (flags & 1u) != 0;
  entry.timing.throwOnLoss = (flags & 4u) != 0;
  entry.lossMarked = false;
  data.accept(entry);
  // The loss flags stay set for the chunk; the error is raised once, by the
  // data that revealed the loss, so that a stream polled with throw on loss
  // does not fail every later pass (and lose its data) for one gap.
  if (entry.timing.throwOnLoss && entry.lossMarked) {
    VQ_THROW(ApiSampleLossException("Sample loss in '" + data.path + "' detected."));
  }
  return entry.timing;
}

void MissingSampleHandler::erase(const std::vector<std::string>& paths) {
  for (const auto& path : paths) entries_.erase(path);
}

void MissingSampleHandler::Impl::ignoreFill() {
  if (!timing.fill) return;
  LogRecord(logging::warning)
      << "'fill' poll flag for potentially missing sample data ignored: the feature is not supported for this device";
  timing.fill = false;
}

void MissingSampleHandler::Impl::visit(std::vector<CoreDemodSample>& samples) {
  ignoreFill();
  if (timing.detect) {
    std::vector<std::uint64_t> timestamps;
    timestamps.reserve(samples.size());
    for (const auto& s : samples) timestamps.push_back(s.timestamp);
    (void)detectSampleLoss(detector, timestamps, timing, &lossMarked);
  } else if (!samples.empty()) {
    timing.lastTimestamp = samples.back().timestamp;
  }
}

void MissingSampleHandler::Impl::visit(std::vector<XlsDemodulatorVectorData>& vectors) {
  ignoreFill();
  if (timing.detect) {
    for (const auto& v : vectors) {
      if (detectBlockLoss(detector, v.extraHeader().timestamp, v.extraHeader().interval, v.sampleCount(), timing))
        lossMarked = true;
    }
  } else if (!vectors.empty()) {
    timing.lastTimestamp = vectors.back().timestamp();
  }
}

}  // namespace vantrel::detail
