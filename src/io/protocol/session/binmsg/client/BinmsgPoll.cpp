// Subscriptions, values delivered as poll data, the poll itself and the drop
// of data nobody polls.
#include <set>
#include <thread>

#include "api/common/VQException.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "io/protocol/session/binmsg/client/BinmsgMessageType.hpp"
#include "io/protocol/session/binmsg/client/NodeValueDecoder.hpp"
#include "io/protocol/session/binmsg/client/PayloadReader.hpp"
#include "io/session/IoSessionRaw.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

// The path of a node-data message, or nothing when the payload is too short.
std::optional<std::string> peekNodePath(const SessionRawSequence& message) {
  if (message.data() == nullptr || message.length() < 8) return std::nullopt;
  std::uint16_t length = 0;
  std::memcpy(&length, message.data() + 6, 2);
  if (message.length() - 8u < length) return std::nullopt;
  return std::string(message.data() + 8, length);
}

}  // namespace

void BinmsgConnection::noteFirstSubscription() {
  if (!firstSubscription_) return;
  firstSubscription_ = false;
  noPoll_.restart();
}

void BinmsgConnection::subscribe(const NodePath& path) { subscribeRequest(path, true); }

std::vector<std::string> BinmsgConnection::unsubscribe(const NodePath& path) {
  std::vector<std::string> affected = listNodes(NodePaths(path), 39);
  subscribeRequest(path, false);
  return affected;
}

void BinmsgConnection::subscribeRequest(const NodePath& path, bool subscribe) {
  checkConnected();
  appendStringToMessage(path.str());
  const std::uint16_t reference = sendRequest(subscribe ? Subscribe : Unsubscribe);
  waitForReply(reference, subscribe ? SubscribeReply : UnsubscribeReply);
  if (subscribe) noteFirstSubscription();
}

bool BinmsgConnection::asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) {
  if (tq2_) {
    subscribeRequest(path, subscribe);
    return false;
  }
  checkConnected();
  appendStringToMessage(path.str());
  appendValue(tag);
  transfer(subscribe ? AsyncSubscribe : AsyncUnsubscribe, 0);
  session_->flush();
  if (subscribe) noteFirstSubscription();
  return true;
}

void BinmsgConnection::getValueAsPollData(const NodePath& path) {
  checkConnected();
  appendStringToMessage(path.str());
  const std::uint16_t reference = sendRequest(GetAsPollData);
  noPoll_.restart();
  MessageHandle reply = waitForReply(reference, GetReply);
  handleCommandStatus(*reply, path.str());
}

bool BinmsgConnection::asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) {
  if (tq2_) {
    getValueAsPollData(path);
    return false;
  }
  checkConnected();
  appendStringToMessage(path.str());
  appendValue(tag);
  transfer(AsyncGetAsPollData, 0);
  session_->flush();
  return true;
}

void BinmsgConnection::poll(VQEvent& event, std::chrono::milliseconds timeout) {
  checkConnected();
  event.valueType = 0;
  event.count = 0;
  bool armed = false;
  TimeTracker::TimePoint deadline{};
  for (;;) {
    time_->update();
    noPoll_.restart();
    pollCursor_.sync(queue_);
    for (; pollCursor_.before(queue_.size()); pollCursor_.advance()) {
      SessionRawSequence& message = queue_[pollCursor_.position()];
      if (!message.isAvailable()) continue;
      if (message.type() != NodeValue || message.reference() != 0) {
        if (message.type() == Error) logUnawaitedError(message);
        message.setConsumed();
        continue;
      }
      // Consumed before decoding, so that a malformed message is skipped by the next poll.
      message.setConsumed();
      pollCursor_.advance();
      PayloadCursor cursor = PayloadCursor::of(message);
      const std::uint16_t valueType = readU16(cursor);
      const std::uint32_t count = readU32(cursor);
      const std::string path = readString(cursor);
      event.valueType = valueType;
      event.count = count;
      if (path.size() + 1 > kVQEventPathSize) {
        event.valueType = 0;
        event.count = 0;
        VQ_THROW(ApiLengthException());
      }
      binmsg::setEventPath(event, path);
      try {
        setEventData(cursor, event);
      } catch (...) {
        // Never leave a half-written record looking filled.
        event.valueType = 0;
        event.count = 0;
        throw;
      }
      return;
    }
    if (!queue_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    receive();
    if (armed) {
      if (time_->now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      armed = true;
      deadline = time_->now() + timeout;
    }
  }
}

void BinmsgConnection::dropUnpolledData(bool log) {
  pollCursor_.sync(queue_);
  waitCursor_.sync(queue_);
  bool dropped = false;
  bool nodeDataDropped = false;
  std::set<std::string> paths;
  const std::size_t end = std::min<std::size_t>(waitCursor_.position(), queue_.size());
  for (std::size_t i = pollCursor_.position(); i < end; ++i) {
    SessionRawSequence& message = queue_[i];
    if (!message.isAvailable()) continue;
    message.setConsumed();
    dropped = true;
    if (message.type() == Error) logUnawaitedError(message);
    if (message.reference() != 0) continue;
    nodeDataDropped = true;
    if (message.type() == NodeValue) {
      if (auto path = peekNodePath(message)) paths.insert(std::move(*path));
    }
  }
  if (dropped) noPoll_.restart();
  if (log && nodeDataDropped) {
    LogRecord(logging::warning) << "No poll within " << 10 << " sec. Dropped pending data to avoid memory overflow.";
    std::string joined;
    for (const auto& path : paths) joined += (joined.empty() ? "" : ", ") + path;
    LogRecord(logging::debug) << "Dropped pending data for paths: " << joined;
  }
}

}  // namespace vantrel
