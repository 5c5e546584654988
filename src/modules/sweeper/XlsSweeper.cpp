/*
 * Runs the sweep as a loop on the module thread: run() applies queued commands, tidies the result
 * tree if a restart is pending, lets stepStrategy() start the strategy or execute one queued poll
 * task, then saves and serves a waiting read. Progress comes back through gridPointIndex: when it
 * reaches the grid size, onGridPointIndex() closes the records and either requests another sweep
 * or sets finished_. stepStrategy() tests finished_ before restartRequested_, so a parameter
 * change after the last sweep starts nothing until finished_ is cleared, as resetState() does.
 */
#include "modules/sweeper/XlsSweeper.hpp"

#include <chrono>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "modules/sweeper/XlsSweeperNodes.hpp"
#include "modules/sweeper/XlsSweeperStatisticsSink.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/CommandProcessor.hpp"

namespace vantrel::detail {

namespace {

constexpr std::chrono::seconds kXlsReadTimeout{8};
constexpr std::uint64_t kIdlePollMs = 20;

}  // namespace

XlsSweeper::XlsSweeper(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                       const std::string& extraText)
    : BasicCoreModule(sweeper::texts::kModuleName, carrier, session, directory, extraText),
      nodes_(std::make_unique<XlsSweeperNodes>(paramFactory(), sweeper::texts::kModuleName, session,
                                               [this] {
                                                 // A parameter change also starts the loop count
                                                 // over: with a loopcount of 3, a change during the
                                                 // second sweep leads to three more complete sweeps.
                                                 restartRequested_ = true;
                                                 completedSweeps_ = 0;
                                               })),
      sink_(std::make_unique<XlsSweeperStatisticsSink>(nodes_->constParameters(), nodes_->parameters(), chunkNames())),
      strategy_(std::make_unique<XlsdtSweepStrategy>(session, pollTasks_, *sink_)),
      save_(carrier, extraText, *this, directoryMember(), module_save_names::kSweeper) {
  XlsSweeperParameters& parameters = nodes_->parameters();
  progressConnection_ = parameters.gridPointIndex.connect([this](std::uint64_t i) {
    const auto n = static_cast<double>(nodes_->constParameters().gridPoints.size());
    progress_.store(n > 0 ? static_cast<double>(i) / n : 0.0);
  });
  gridPointConnection_ = parameters.gridPointIndex.connect([this](std::uint64_t i) { onGridPointIndex(i); });
  timestampConnection_ = parameters.dataEndTimestamp.connect([this](std::uint64_t t) { lastTimestamp_.store(t); });
}

XlsSweeper::~XlsSweeper() {
  // The chain's stages hold references into the nodes and the sink: end the
  // sweep before they go.
  progressConnection_.reset();
  timestampConnection_.reset();
  gridPointConnection_.reset();
  strategy_.reset();
  pollTasks_.clear();
}

void XlsSweeper::setup() {
  BasicCoreModule::setup();
  save_.startBackground(*this);
}

void XlsSweeper::run() {
  processCommands();
  SweepResultTree& tree = sink_->tree();
  if (nodes_->consumeClearHistory()) tree.trimHistory(0);
  if (restartRequested_) {
    tree.trimHistory(nodes_->historyLength());
    tree.clearUnfinishedRecords();
  }
  bool worked = false;
  const ConstXlsSweeperParameters& configuration = nodes_->constParameters();
  if (!configuration.device.empty()) {
    const std::size_t queued = pollTasks_.size();
    stepStrategy();
    // Checked on both sides of the step: a last task that leaves the queue empty still counts as
    // work, so the loop goes round again without the idle poll.
    worked = queued != 0 || !pollTasks_.empty();
    const DeviceType type = configuration.deviceType;
    save_.saveIfRequested(tree.nodes(), [type] { return type; });
  }
  serveRead();
  // Finished, or nothing to wait on: drain the session, which also paces the loop.
  if (finished_.load() || !worked) drainSession();
}

void XlsSweeper::stepStrategy() {
  if (finished_.load()) {
    strategy_->stop();
    pollTasks_.clear();
    return;
  }
  if (restartRequested_) {
    // Tasks left over from the aborted sweep must be gone before start(), or they would run as
    // part of the new one.
    strategy_->stop();
    pollTasks_.clear();
    nodes_->parameters().gridPointIndex.reset();
    // Cleared first: a start that fails is reported once, not retried at
    // every step until a parameter changes.
    restartRequested_ = false;
    strategy_->start(nodes_->constParameters(), nodes_->parameters());
  }
  if (pollTasks_.empty()) return;
  // Taken off the queue before it runs, so a task that throws is not run a second time. Running
  // one task per call gives commands, saves and reads a turn in between.
  std::unique_ptr<threading::Task> task = std::move(pollTasks_.front());
  pollTasks_.pop_front();
  task->execute();
}

void XlsSweeper::drainSession() {
  PollNodeData poll(kIdlePollMs);
  session().pollTarget(poll);
  poll.takeResult();
}

void XlsSweeper::onGridPointIndex(std::uint64_t index) {
  if (index != nodes_->constParameters().gridPoints.size()) return;
  ++completedSweeps_;
  SweepResultTree& tree = sink_->tree();
  // With a loopcount of 2, the first pass finds 1 < 2 and goes on; the second finds 2 < 2 false
  // and the module finishes. finishRecords() has to precede the next run(), which clears
  // unfinished records on a restart.
  if (completedSweeps_ < nodes_->loopCount() || nodes_->endless()) {
    tree.finishRecords();
    tree.startNewRecords();
    restartRequested_ = true;
  } else {
    tree.finishRecords();
    finished_.exchange(true);
  }
}

bool XlsSweeper::doHasUpdates(std::uint64_t& lastSeen) { return checkUpdates(lastSeen, lastTimestamp_.load()); }

void XlsSweeper::readSpecifics(CoreNodeTree& nodes) {
  if (!isThreadActive()) return;
  if (requestTransfer(nodes, kXlsReadTimeout)) return;
  // A thread that has ended or is stopping cannot be expected to answer, so a missed deadline is
  // an error only while it should still be running.
  if (isThreadActive() && !stopRequested()) {
    VQ_THROW(VQAPIException("Timeout while reading the " + name() + " results."));
  }
  LogRecord(logging::debug) << "Timeout while reading the " << name()
                            << " results, the execution thread exited during the operation.";
}

void XlsSweeper::serveRead() {
  serveTransfer(
      [this](CoreNodeTree& target) {
        SweepResultTree& tree = sink_->tree();
        const std::uint64_t length = nodes_->historyLength();
        // A history length of 0 becomes 1 here: trimming to 0 is how run() clears the history, and
        // would leave the read without a result.
        tree.trimHistory(length == 0 ? 1 : length);
        target.clear();
        tree.moveTo(target, !finished_.load());
      },
      [this] {
        const DeviceType type = nodes_->constParameters().deviceType;
        save_.saveOnRead(sink_->tree().nodes(), [type] { return type; });
      });
}

std::optional<std::shared_ptr<ModuleSigInfo>> XlsSweeper::onSubscribe(const ModuleSignal& signal, int kind) {
  if (kind == kUserSubscription) nodes_->onSubscribe(signal.nodePath());
  // The optional is engaged but holds a null pointer, which callers can tell apart from
  // std::nullopt.
  return std::shared_ptr<ModuleSigInfo>();
}

void XlsSweeper::onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>&, int) {
  if (isRootWildcard(signal.nodePath()) || isRootWildcard(signal.toString())) {
    nodes_->unsubscribeAll();
  } else {
    nodes_->onUnsubscribe(signal.nodePath());
  }
}

void XlsSweeper::resetState() {
  finished_.exchange(false);
  restartRequested_ = true;
  completedSweeps_ = 0;
}

void XlsSweeper::saveSpecifics(const std::string& fileName) { save_.saveWithName(fileName); }

void XlsSweeper::saveNodesSpecifics(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                                    const DeviceType& deviceType) {
  save_.saveNodes(nodes, name, settings, deviceType);
}

}  // namespace vantrel::detail
