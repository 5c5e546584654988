/*
 * Turns what a session receives into decoded NodeData and merges that into a caller's node tree. A
 * timed poll runs passes, each pass asks the session for one NodeData, and the poller feeds
 * incoming events to a deserializer kept per path until one yields a result. The pass then updates
 * the sample-loss state, checks asynchronous replies, creates or extends the node at the data's
 * path and stamps it. The nested commands go back through the session's pollTarget, so a single
 * timed poll enters several visit methods here. The poller and the sample-loss state are created
 * on first use and dropped per path or as a whole.
 */
#include "vqInterface/vqCore/session/CommandProcessor.hpp"

#include <cctype>
#include <chrono>
#include <limits>

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "io/protocol/session/client/TaggedAnswerLayout.hpp"
#include "logging/Logging.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/EventToNode.hpp"
#include "vqInterface/vqCore/session/VectorDeserializers.hpp"

namespace vantrel {
namespace {

// The trailing slash is part of the test, so "/VQ/config" matches but a bare "/vq" does not.
bool isVqTreePath(const std::string& path) { return startsWithIgnoreAsciiCase(path, "/vq/"); }

constexpr std::uint64_t kNanosecondsPerMillisecond = 1000000;

}  // namespace

// ---- node-data poller -------------------------------------------------------

std::unique_ptr<NodeData> NodeDataPoller::poll(std::uint64_t timeoutMs) {
  // The deadline is fixed once, so the parts of a multi-part vector share one time-out instead of
  // each restarting it.
  const std::uint64_t deadline = nanosecondsOf(session_->clockNow()) + timeoutMs * kNanosecondsPerMillisecond;
  for (;;) {
    const std::uint64_t now = nanosecondsOf(session_->clockNow());
    // The remainder is cut to whole milliseconds: with 3.6 ms left the next attempt waits 3 ms,
    // and below 1 ms it polls without waiting. The test also keeps the unsigned subtraction from
    // wrapping once the deadline has passed.
    const std::uint64_t left = deadline > now ? (deadline - now) / kNanosecondsPerMillisecond : 0;
    std::unique_ptr<NodeData> result = pollOnce(left);
    // A part of a multi-part vector yields nothing: poll on within the deadline.
    if (result || nanosecondsOf(session_->clockNow()) > deadline) return result;
  }
}

std::unique_ptr<NodeData> NodeDataPoller::pollOnce(std::uint64_t timeoutMs) {
  VQEvent& event = session_->eventBuffer();
  session_->poll(event, std::chrono::milliseconds(timeoutMs));
  if (event.count == 0 || event.valueType == VqValueType::None) return nullptr;
  std::string path = lowerCaseEventPath(event);
  auto it = deserializers_.find(path);
  // The value type of the first event on a path picks the deserializer; later events go to the
  // same one, which lets it gather a vector across polls.
  if (it == deserializers_.end()) {
    auto deserializer = makeEventDeserializer(event.valueType, demodSampleOutput_, path, *session_);
    it = deserializers_.emplace(std::move(path), std::move(deserializer)).first;
  }
  return it->second->process(event);
}

// Matches exactly, so the paths must be in lower case like the keys pollOnce stores. The next
// event on an erased path chooses a deserializer afresh.
void NodeDataPoller::erase(const std::vector<std::string>& paths) {
  for (const auto& path : paths) deserializers_.erase(path);
}

// ---- asynchronous replies -----------------------------------------------------

void AsyncRepliesHandler::visit(const VQEvent& event) {
  if (event.valueType != static_cast<std::uint32_t>(VqValueType::AsyncReply)) return;
  const std::uint8_t* values = checkedEventValues(event, tagged_answers::kEntrySize);
  auto report = [this](const std::string& text) {
    if (session_ != nullptr) {
      session_->report(logging::error, text);
    } else {
      LogRecord(logging::error) << text;
    }
  };
  for (std::uint32_t i = 0; i < event.count; ++i) {
    const tagged_answers::Entry reply = tagged_answers::read(values + std::size_t{i} * tagged_answers::kEntrySize);
    // This refers to the tracker's own entry, so it is used only before the remove below. An entry
    // with tag 0 means that no request is tracked under the reply's tag.
    const AsyncRequestTracker::Entry& entry = tracker_->find(reply.tag);
    if (entry.tag == 0) {
      report("ASYNC: no request tracking with tag=" + std::to_string(reply.tag) +
             ", cmd=" + std::to_string(reply.command) + " on path '" + stringFromEventPath(event) + "'.");
      continue;
    }
    if (reply.command != entry.command) {
      report("ASYNC: cmd=" + std::to_string(reply.command) + " in reply with tag=" + std::to_string(reply.tag) +
             " does not match cmd=" + std::to_string(entry.command) + " in the request with the same tag");
    }
    if (reply.result != 0) {
      report("ASYNC: got error=" + std::to_string(reply.result) + " reply for request with tag=" +
             std::to_string(reply.tag) + ", cmd=" + std::to_string(reply.command) + ", path=" + entry.path);
    }
    // A mismatched command or an error result is reported but still ends the tracking, since the
    // request has had its answer.
    tracker_->remove(reply.tag);
  }
}

// ---- processor ------------------------------------------------------------------

ClientCommandProcessor::ClientCommandProcessor(ClientSession& session) : session_(&session) {}
ClientCommandProcessor::~ClientCommandProcessor() = default;

void ClientCommandProcessor::reset() {
  if (poller_) poller_->clear();
  if (missingSamples_) missingSamples_->clear();
}

void ClientCommandProcessor::forgetPaths(const std::vector<std::string>& lowerCasePaths) {
  if (poller_) poller_->erase(lowerCasePaths);
  if (missingSamples_) missingSamples_->erase(lowerCasePaths);
}

NodeDataPoller& ClientCommandProcessor::poller() {
  if (!poller_) poller_ = std::make_unique<NodeDataPoller>(*session_);
  return *poller_;
}

void ClientCommandProcessor::visit(PollAndAppend& command) {
  if (commandLog_ != nullptr) {
    const BasicApiCommandInfo info(command_id::kPoll, command.duration, command.timeout);
    commandLog_->write(info);
  }
  // Expiry comes after the poll, so that replies arriving during it can still settle their
  // requests.
  session_->lastPollTime() = runTimedPoll(command);
  session_->asyncRequests().expire(*session_->timeTracker());
}

std::uint64_t ClientCommandProcessor::runTimedPoll(PollAndAppend& command) {
  bool alignPending = (command.flags & poll_flags::kAlign) != 0;
  auto tracker = TimeTracker::create(session_->clock());
  const double durationNs = command.duration * 1e9;
  // Negative, NaN or huge durations: one pass, or the longest representable wait.
  std::int64_t ns = 0;
  // NaN fails both comparisons and leaves 0. The upper bound is tested first because converting a
  // double beyond the 64-bit range is undefined; 0.5 s becomes 500000000 ns.
  if (durationNs >= 9.2e18) {
    ns = std::numeric_limits<std::int64_t>::max() / 2;
  } else if (durationNs > 0) {
    ns = static_cast<std::int64_t>(durationNs);
  }
  TimeoutTracker timeout(*tracker, std::chrono::nanoseconds(ns));
  do {
    // Every pass gets the full time-out, not the rest of the duration, so a poll can outlast its
    // duration by about one time-out.
    PollToNodeTree pass(command.timeout, *command.target, command.flags, &session_->asyncRequests());
    session_->pollTarget(pass);
    if (pass.result && (alignPending || pass.result->second)) alignPending = !allNodesAligned(*command.target);
  } while (!timeout.checkExpired());
  return nanosecondsOf(timeout.now());
}

void ClientCommandProcessor::visit(PollToNodeTree& command) {
  if (!missingSamples_) missingSamples_ = std::make_unique<detail::MissingSampleHandler>();
  PollNodeData poll(command.timeout);
  session_->pollTarget(poll);
  std::unique_ptr<NodeData> data = poll.takeResult();
  if (!data) {
    // Clears the result of an earlier run, so that a reused command does not show an old iterator.
    command.result.reset();
    return;
  }
  // Runs before the conversion, because the node's chunk records the timing found here.
  const ContinuousTime& timing = missingSamples_->process(*data, command.flags);
  if (command.tracker != nullptr) {
    AsyncRepliesHandler replies(*command.tracker, session_);
    data->accept(replies);
  }
  const NodeConversionContext context{session_, command.flags, session_->apiLevel(), &timing};
  CoreNodeTree& target = *command.target;
  auto it = target.find(data->path);
  bool inserted = false;
  // A path with a null node counts as absent: its slot is filled and reported as inserted. The
  // node is built before the tree is touched, so a failing conversion adds no empty entry.
  if (it == target.end() || !it->second) {
    std::shared_ptr<VqNode> node = makeNodeFromData(context, *data);
    if (it == target.end()) {
      it = target.emplace(data->path, std::move(node)).first;
    } else {
      it->second = std::move(node);
    }
    inserted = true;
  } else {
    appendDataToNode(context, *data, *it->second);
  }
  command.result.emplace(it, inserted);
  stampNode(it->first, *it->second);
}

// Runs after the data is merged, because it reads the timestamp of the node's last chunk. Nodes
// with device time keep it, "/vq/" nodes get the time since start, and the others get the device's
// synthetic counter.
void ClientCommandProcessor::stampNode(const std::string& path, VqNode& node) {
  DeviceTimestamps& table = session_->deviceTimestamps();
  if (node.isTimestamped()) {
    // Real device time: values without timestamps of the same device must
    // not fall behind it.
    if (dynamic_cast<vqData<CoreDemodSample>*>(&node) != nullptr) table.set(path, node.lastChunkTimestamp());
    return;
  }
  if (isVqTreePath(path)) {
    node.setLastTimestamp(microsecondsSinceStart());
    return;
  }
  const std::uint64_t last = node.lastChunkTimestamp();
  const std::uint64_t counter = table.syntheticTimestamp(path);
  // The counter has not moved since the last stamp, so it is pushed on by one: with both at 100 it
  // is set to 101. A chunk already ahead of the counter is only reported.
  if (last == counter) {
    table.set(path, last + 1);
  } else if (last > counter) {
    session_->report(logging::status, "Timestamp inversion on path " + path);
  }
  node.setLastTimestamp(table.syntheticTimestamp(path));
}

void ClientCommandProcessor::visit(PollNodeData& command) { command.result = poller().poll(command.timeout); }

void ClientCommandProcessor::visit(DemodSampleOutputCommand& command) {
  NodeDataPoller& p = poller();
  // The setting takes effect only when a deserializer is made, so those already chosen have to go
  // for known paths to follow it.
  p.clear();
  p.setDemodSampleOutput(command.enable);
}

}  // namespace vantrel
