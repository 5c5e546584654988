// The command processor of a client session and its poll targets. Polled
// data reaches the library in two shapes: as node history merged into a
// caller's CoreNodeTree (PollAndAppend, PollToNodeTree), or as one decoded
// NodeData at a time (PollNodeData). A target's accept calls the processor's
// visit for its kind, and the processor runs it with the session's receive
// buffer, the per-path deserializers and sample-loss state, the per-device
// timestamp counters and the asynchronous-request tracker.
//
// Used from the session's calling thread only; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/MissingSampleHandler.hpp"
#include "vqInterface/vqCore/session/NodeData.hpp"

namespace vantrel {

// Poll flags of the timed polls.
namespace poll_flags {
inline constexpr std::uint32_t kFill = 1;         // fill missing samples of equisampled streams
inline constexpr std::uint32_t kAlign = 2;        // trim demodulator nodes to a common start
inline constexpr std::uint32_t kThrowOnLoss = 4;  // a detected loss raises ApiSampleLossException
inline constexpr std::uint32_t kDetect = 8;       // detect sample loss
}  // namespace poll_flags

class PollAndAppend;
class PollToNodeTree;
class PollNodeData;
class DemodSampleOutputCommand;

class ClientCommandVisitor {
 public:
  virtual void visit(PollAndAppend& command) = 0;
  virtual void visit(PollToNodeTree& command) = 0;
  virtual void visit(PollNodeData& command) = 0;
  virtual void visit(DemodSampleOutputCommand& command) = 0;

 protected:
  ~ClientCommandVisitor() = default;
};

class ClientCommand {
 public:
  virtual ~ClientCommand() = default;
  virtual void accept(ClientCommandVisitor& visitor) = 0;
};

// A timed poll: passes of PollToNodeTree until the duration has passed (at
// least one pass).
class PollAndAppend final : public ClientCommand {
 public:
  PollAndAppend(double durationSeconds, std::uint64_t timeoutMs, CoreNodeTree& target, std::uint32_t flags)
      : duration(durationSeconds), timeout(timeoutMs), target(&target), flags(flags) {}
  void accept(ClientCommandVisitor& visitor) override { visitor.visit(*this); }

  double duration;
  std::uint64_t timeout;
  CoreNodeTree* target;
  std::uint32_t flags;
};

// One pass: one NodeData merged into the target.
class PollToNodeTree final : public ClientCommand {
 public:
  PollToNodeTree(std::uint64_t timeoutMs, CoreNodeTree& target, std::uint32_t flags, AsyncRequestTracker* tracker)
      : timeout(timeoutMs), target(&target), flags(flags), tracker(tracker) {}
  void accept(ClientCommandVisitor& visitor) override { visitor.visit(*this); }

  std::uint64_t timeout;
  CoreNodeTree* target;
  std::uint32_t flags;
  AsyncRequestTracker* tracker;  // may be null
  // The node the pass wrote to and whether it was inserted; empty when
  // nothing arrived in time.
  std::optional<std::pair<CoreNodeTree::iterator, bool>> result;
};

class PollNodeData final : public ClientCommand {
 public:
  explicit PollNodeData(std::uint64_t timeoutMs) : timeout(timeoutMs) {}
  void accept(ClientCommandVisitor& visitor) override { visitor.visit(*this); }
  // Null when nothing arrived in time.
  std::unique_ptr<NodeData> takeResult() { return std::move(result); }

  std::uint64_t timeout;
  std::unique_ptr<NodeData> result;
};

// Switches XLS demodulator vectors to ordinary demodulator samples (and
// forgets the deserializers chosen so far).
class DemodSampleOutputCommand final : public ClientCommand {
 public:
  explicit DemodSampleOutputCommand(bool enable) : enable(enable) {}
  void accept(ClientCommandVisitor& visitor) override { visitor.visit(*this); }

  bool enable;
};

// Polls the session into NodeData through the per-path deserializers.
class NodeDataPoller {
 public:
  explicit NodeDataPoller(ClientSession& session) : session_(&session) {}

  // Attempts until a NodeData is complete or the time-out has passed.
  std::unique_ptr<NodeData> poll(std::uint64_t timeoutMs);
  std::unique_ptr<NodeData> pollOnce(std::uint64_t timeoutMs);

  void clear() noexcept { deserializers_.clear(); }
  void erase(const std::vector<std::string>& paths);
  void setDemodSampleOutput(bool on) noexcept { demodSampleOutput_ = on; }
  std::size_t size() const noexcept { return deserializers_.size(); }

 private:
  ClientSession* session_;
  std::map<std::string, std::unique_ptr<VqEventProcessor>> deserializers_;
  bool demodSampleOutput_ = false;
};

// Checks the replies of asynchronous requests against the tracker.
class AsyncRepliesHandler final : public NodeDataVisitor {
 public:
  AsyncRepliesHandler(AsyncRequestTracker& tracker, const ClientSession* session = nullptr)
      : tracker_(&tracker), session_(session) {}
  using NodeDataVisitor::visit;
  void visit(const VQEvent& event) override;

 private:
  AsyncRequestTracker* tracker_;
  const ClientSession* session_;
};

class ClientCommandProcessor final : public SessionCommandProcessor, public ClientCommandVisitor {
 public:
  explicit ClientCommandProcessor(ClientSession& session);
  ~ClientCommandProcessor() override;

  // SessionCommandProcessor
  void setCommandLog(ApiCommandInfoSink* sink) override { commandLog_ = sink; }
  void reset() override;
  void forgetPaths(const std::vector<std::string>& lowerCasePaths) override;
  ClientCommandVisitor* commandVisitor() noexcept override { return this; }

  // ClientCommandVisitor
  void visit(PollAndAppend& command) override;
  void visit(PollToNodeTree& command) override;
  void visit(PollNodeData& command) override;
  void visit(DemodSampleOutputCommand& command) override;

  // For tests: the per-path state kept.
  std::size_t deserializerCount() const noexcept { return poller_ ? poller_->size() : 0; }
  std::size_t sampleLossEntryCount() const noexcept { return missingSamples_ ? missingSamples_->size() : 0; }

 private:
  // Returns the last clock reading of the timed poll (steady clock, ns).
  std::uint64_t runTimedPoll(PollAndAppend& command);
  void stampNode(const std::string& path, VqNode& node);
  NodeDataPoller& poller();

  ClientSession* session_;
  ApiCommandInfoSink* commandLog_ = nullptr;
  std::unique_ptr<NodeDataPoller> poller_;
  std::unique_ptr<detail::MissingSampleHandler> missingSamples_;
};

}  // namespace vantrel
