/*
 * Runs the sweep as a loop closed through shared state. Each poll task pushes its data through the
 * chain; once the subscribed paths have all delivered a value, the collector writes the point to
 * the result sink, lowers the shared count of remaining points and lets the setter apply the next
 * one. The poll task then looks at that count and either queues its successor or ends the loop.
 * start builds the chain anew, and stop ends it by zeroing the count and dropping the connection.
 */
#include "modules/sweeper/XlsdtSweepStrategy.hpp"

#include <map>
#include <string>

#include "api/common/NodePath.hpp"
#include "modules/sweeper/XlsSweeperStatisticsSink.hpp"
#include "modules/sweeper/XlsdtNodeData.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/CommandProcessor.hpp"

namespace vantrel::detail {

namespace {

// Collects one statistics value per subscribed path; a complete point goes
// to the result sink in path order and the sweep moves on.
class XlsdtStatisticsSink {
 public:
  XlsdtStatisticsSink(std::uint64_t expected, XlsSweeperStatisticsSink& target,
                      std::shared_ptr<std::uint64_t> remaining, GridPointSetter setter)
      : expected_(expected), target_(&target), remaining_(std::move(remaining)), setter_(setter) {}

  void operator()(PathStatistics&& value) {
    if (*remaining_ == 0) return;
    // A path that delivers again while others are still collecting replaces its earlier value, so
    // the point gets that path's latest statistics.
    pending_.insert_or_assign(value.first.str(), std::move(value.second));
    if (pending_.size() < expected_) return;
    auto complete = std::exchange(pending_, {});
    // Order matters: accept files the values under the current gridPointIndex, which advance
    // changes.
    for (const auto& [path, statistics] : complete) target_->accept(path, statistics);
    --*remaining_;
    setter_.advance();
  }

 private:
  std::map<std::string, SampleStatistics> pending_;
  std::uint64_t expected_;
  XlsSweeperStatisticsSink* target_;
  std::shared_ptr<std::uint64_t> remaining_;
  GridPointSetter setter_;
};

class PollSource final : public threading::Task {
 public:
  PollSource(ClientSession& session, std::unique_ptr<data_stream::SourceDefinition<NodeDataPtr>> source,
             std::uint64_t waitMs, PollTaskQueue& tasks, std::shared_ptr<std::uint64_t> remaining)
      : session_(&session),
        source_(std::move(source)),
        waitMs_(waitMs),
        tasks_(&tasks),
        remaining_(std::move(remaining)) {}

 protected:
  void perform() override {
    PollNodeData poll(waitMs_);
    session_->pollTarget(poll);
    // An exception from the chain leaves here before the next task is queued, so polling ends with
    // it.
    if (NodeDataPtr data = poll.takeResult()) source_->emit(std::move(data));
    // Tested after the emit, which may have finished the last point. The source moves on to the
    // successor, so a task can perform only once.
    if (*remaining_ != 0) {
      tasks_->push_back(std::make_unique<PollSource>(*session_, std::move(source_), waitMs_, *tasks_, remaining_));
    }
  }

 private:
  ClientSession* session_;
  std::unique_ptr<data_stream::SourceDefinition<NodeDataPtr>> source_;
  std::uint64_t waitMs_;
  PollTaskQueue* tasks_;
  std::shared_ptr<std::uint64_t> remaining_;
};

}  // namespace

GridPointSetter::GridPointSetter(ClientSession& session, const ConstXlsSweeperParameters& configuration,
                                 XlsSweeperParameters& parameters)
    : session_(&session), configuration_(&configuration), parameters_(&parameters) {
  // Settings go before the announcement: the sync gate reads the device's timestamp when the index
  // changes, and one taken earlier would admit data recorded with the old settings.
  if (!configuration.gridNodeSettings.empty()) apply(configuration.gridNodeSettings.front());
  parameters.gridPointIndex.set(0);
}

void GridPointSetter::advance() {
  const std::uint64_t next = parameters_->gridPointIndex.get() + 1;
  if (next < configuration_->gridNodeSettings.size()) apply(configuration_->gridNodeSettings[next]);
  parameters_->gridPointIndex.set(next);
}

void GridPointSetter::apply(const NodeSettings& settings) {
  for (const NodeSetting& setting : settings) {
    const NodePath path(joinPath(configuration_->device, setting.path));
    if (const auto* integer = std::get_if<std::int64_t>(&setting.value)) {
      session_->setInt(path, *integer);
    } else {
      session_->setDouble(path, std::get<double>(setting.value));
    }
  }
}

XlsdtSweepStrategy::XlsdtSweepStrategy(ClientSession& session, PollTaskQueue& tasks, XlsSweeperStatisticsSink& sink)
    : session_(session), tasks_(tasks), sink_(sink) {}

XlsdtSweepStrategy::~XlsdtSweepStrategy() { stop(); }

void XlsdtSweepStrategy::stop() {
  // The collector and the poll task hold the same counter, so writing 0 reaches them; dropping the
  // pointer alone would not.
  if (remaining_) *remaining_ = 0;
  chain_ = data_stream::ScopedConnection();
}

void XlsdtSweepStrategy::start(const ConstXlsSweeperParameters& configuration, XlsSweeperParameters& parameters) {
  stop();
  remaining_ = std::make_shared<std::uint64_t>(configuration.gridPoints.size());
  auto pollSource = std::make_unique<data_stream::SourceDefinition<NodeDataPtr>>();
  // The gate is connected before the setter announces point 0; the other way round it would miss
  // that change and stay closed through the first point.
  auto synced = makeXlsdtNodeDataSync(pollSource->source(), DeviceSerial(configuration.device), parameters, session_);
  GridPointSetter setter(session_, configuration, parameters);
  auto collector =
      std::make_shared<XlsdtStatisticsSink>(configuration.subscribedPaths.size(), sink_, remaining_, setter);
  NodeDataPathDispatcher dispatcher;
  data_stream::KeepAlive stages;
  // The processors reach the collector through a weak sink; the stages list, carried by the chain,
  // keeps it alive.
  stages.add(collector);
  for (const std::string& path : configuration.subscribedPaths) {
    auto statistics = makeXlsdtNodeDataProcessor(dispatcher.sourceFor(path), path, configuration, parameters);
    stages.add(std::make_shared<data_stream::ScopedConnection>(
        data_stream::connect(std::move(statistics), data_stream::WeakSink<XlsdtStatisticsSink>{collector})));
  }
  synced.keepAlive.append(stages);
  chain_ = data_stream::connect(std::move(synced), std::move(dispatcher));
  tasks_.push_back(
      std::make_unique<PollSource>(session_, std::move(pollSource), configuration.pollTimeoutMs, tasks_, remaining_));
}

}  // namespace vantrel::detail
