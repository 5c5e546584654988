// Subscriptions, values delivered as poll data, the poll itself and the drop
// of data nobody polls.
#include <cstddef>
#include <cstring>
#include <set>
#include <thread>

#include "api/common/VQException.hpp"
#include "event/ValueRecordSizes.hpp"
#include "event/VqValueType.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "io/protocol/session/binmsg/client/BinmsgMessageType.hpp"
#include "io/protocol/session/binmsg/client/NodeValueDecoder.hpp"
#include "io/protocol/session/binmsg/client/PayloadReader.hpp"
#include "io/protocol/session/binmsg/scope/ScopeFrameAssembler.hpp"
#include "io/session/IoSessionRaw.hpp"
#include "logging/Logging.hpp"
#include "utils/RawBytes.hpp"

namespace vantrel {

namespace {

constexpr std::uint16_t kScopePacketValueType = valueTypeCode(VqValueType::ScopeWave);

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
  flush();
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
  flush();
  return true;
}

bool BinmsgConnection::assembleScopePacket(VQEvent& event, const std::string& path) {
  // The poll cursor stands just past the packet. The assembler keeps the
  // packet in the queue (or consumes it) and may move the cursor back by one
  // to have the packet offered again for the shot's next block.
  std::unique_ptr<ScopeFrameAssembler>& assembler = scopes_[path];
  if (!assembler) assembler = std::make_unique<ScopeFrameAssembler>(queue_, time_, path, level_);
  return assembler->processPacket(event, pollCursor_);
}

char* BinmsgConnection::landingPlace(VQEvent& event, std::uint16_t type, std::uint16_t reference, const char* block,
                                     std::uint64_t available, std::uint64_t size, std::uint64_t& headBytes) {
  // Only plain node values of fixed-size records, whose head (value type,
  // count, path) has arrived: they are copied to the value area as they are.
  // Scope packets are assembled and vector blocks rearranged instead; while
  // a scope assembler exists it may write the event before the scan.
  if (type != NodeValue || reference != 0 || available < 8 || !scopes_.empty()) return nullptr;
  const auto valueType = loadRaw<std::uint16_t>(block);
  const auto pathLength = loadRaw<std::uint16_t>(block + 6);
  if (valueType == kScopePacketValueType || isVectorValueType(valueType) || fixedValueRecordSize(valueType) == 0) {
    return nullptr;
  }
  const std::uint64_t head = 8u + pathLength;
  // The head lands in the path and pointer fields in front of the value
  // area, behind value type and count (the poll reads it before it writes
  // them): its longest form, a path of 255 bytes, still fits there.
  static_assert(offsetof(VQEvent, data) >= offsetof(VQEvent, path) + 8 + (kVQEventPathSize - 1));
  if (pathLength + 1u > kVQEventPathSize || available < head || size < head || size - head > kVQEventValueAreaSize) {
    return nullptr;
  }
  // Nothing that arrived before it may be delivered first: the scan takes
  // the landed value next.
  pollCursor_.sync(queue_);
  for (std::size_t i = pollCursor_.position(); i < queue_.size(); ++i) {
    const SessionRawSequence& earlier = queue_[i];
    if (earlier.isAvailable() && earlier.type() == NodeValue && earlier.reference() == 0) return nullptr;
  }
  headBytes = head;
  return reinterpret_cast<char*>(event.data) - head;
}

void BinmsgConnection::poll(VQEvent& event, std::chrono::milliseconds timeout) {
  checkConnected();
  // Large values are read from the socket straight into the event's value
  // area, so that their bytes are copied once, as a raw reader would.
  // The head of a landing value is read into the path and pointer fields;
  // a poll that delivers nothing leaves them as an earlier fill left them.
  constexpr std::size_t kHeadFields = offsetof(VQEvent, data) - offsetof(VQEvent, path);
  // One pointer to this state is all the landing call captures, so that
  // offering it allocates nothing on the poll path.
  struct LandingState {
    BinmsgConnection* connection;
    VQEvent* event;
    char savedFields[kHeadFields];
    bool landed = false;
  } state{this, &event, {}, false};
  BlockLanding landing;
  landing.accept = [s = &state](const MessageHeader& header, const char* block, std::uint64_t available,
                                std::uint64_t size) {
    BlockLanding::Place place;
    place.at =
        s->connection->landingPlace(*s->event, header.type, header.reference, block, available, size, place.headBytes);
    if (place.at != nullptr && !s->landed) {
      std::memcpy(s->savedFields, s->event->path, kHeadFields);
      s->landed = true;
    }
    return place;
  };
  const auto withdraw = [&] {
    if (session_) session_->withdrawLanding(queue_);
    if (state.landed && event.valueType == 0 && event.count == 0) {
      std::memcpy(event.path, state.savedFields, kHeadFields);
    }
  };
  session_->offerLanding(landing);
  try {
    pollInto(event, timeout);
  } catch (...) {
    withdraw();
    throw;
  }
  withdraw();
}

void BinmsgConnection::pollInto(VQEvent& event, std::chrono::milliseconds timeout) {
  event.valueType = 0;
  event.count = 0;
  bool armed = false;
  bool lossHeldBack = false;
  TimeTracker::TimePoint deadline{};
  for (;;) {
    time_->update();
    noPoll_.restart();
    pollCursor_.sync(queue_);
    while (pollCursor_.before(queue_.size())) {
      SessionRawSequence& message = queue_[pollCursor_.position()];
      // Packets kept by a scope assembler stay available: one that the
      // assembler handed back for its next block is offered again here.
      if (!message.isAvailable()) {
        pollCursor_.advance();
        continue;
      }
      if (message.type() != NodeValue || message.reference() != 0) {
        if (message.type() == Error) logUnawaitedError(message);
        message.setConsumed();
        pollCursor_.advance();
        continue;
      }
      pollCursor_.advance();
      PayloadCursor cursor = PayloadCursor::of(message);
      NodeValueHead head;
      try {
        head = readNodeValueHead(cursor);
      } catch (...) {
        // A malformed message is skipped by the next poll.
        message.setConsumed();
        throw;
      }
      if (head.type == kScopePacketValueType) {
        if (assembleScopePacket(event, head.path)) return;
        continue;  // from wherever the assembler left the cursor
      }
      // Consumed before decoding, so that a malformed message is skipped by the next poll.
      message.setConsumed();
      event.valueType = head.type;
      event.count = head.count;
      if (head.path.size() + 1 > kVQEventPathSize) {
        event.valueType = 0;
        event.count = 0;
        VQ_THROW(ApiLengthException());
      }
      setEventPath(event, head.path);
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
    if (!queue_.empty()) session_->waitForActivity(std::chrono::milliseconds(1));
    try {
      receive();
    } catch (...) {
      // What the server sent before the connection failed is in the queue:
      // deliver it first. The failed read stays first in line, so the loss is
      // raised by a later receive, once nothing received is left to poll.
      pollCursor_.sync(queue_);
      if (lossHeldBack || !pollCursor_.before(queue_.size())) throw;
      lossHeldBack = true;
      continue;
    }
    // Shots whose continuation is overdue, and frame-counter shots with
    // samples pending, are delivered before what the read brought is looked at.
    for (auto& [path, assembler] : scopes_) {
      if (assembler->checkContinuation(event)) return;
    }
    if (armed) {
      if (time_->now() > deadline) return;
      session_->waitForActivity(std::chrono::milliseconds(1));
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
