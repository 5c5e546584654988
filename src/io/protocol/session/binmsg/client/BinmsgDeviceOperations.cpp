// Device requests, sync (with the echo round trip of TQ2-family servers),
// transactions and chunked vector writes.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <locale>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "io/protocol/session/binmsg/client/BinmsgMessageType.hpp"
#include "io/protocol/session/binmsg/client/NodeValueDecoder.hpp"
#include "io/protocol/session/binmsg/client/PayloadReader.hpp"
#include "io/session/IoSessionRaw.hpp"
#include "logging/Logging.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

namespace {

std::uint32_t drawEchoValue() {
  // One engine per process; the lock keeps connections on several threads apart.
  static std::mutex mutex;
  static std::mt19937_64 engine([] {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return static_cast<std::uint64_t>(ns < 0 ? -ns : ns);
  }());
  std::uniform_int_distribution<std::uint32_t> distribution(0, 0xFFFFFFFFu);
  std::lock_guard lock(mutex);
  return distribution(engine);
}

std::string echoReadPath(const std::string& device) { return "/" + device + "/status/echoread"; }
std::string echoWritePath(const std::string& device) { return "/" + device + "/status/echowrite"; }

}  // namespace

// ---------------------------------------------------------------- devices

void BinmsgConnection::deviceRequest(std::uint16_t type, std::uint16_t replyType, std::uint32_t timeoutMs,
                                     const DeviceSerial& serial, const std::string* interfaces,
                                     const std::string* parameters) {
  checkConnected();
  appendStringToMessage("DEV" + std::to_string(serial.number()));
  if (interfaces != nullptr) appendStringToMessage(*interfaces);
  if (parameters != nullptr) appendStringToMessage(*parameters);
  const std::uint16_t reference = sendRequest(type);
  waitForReply(reference, replyType, timeoutMs);
}

void BinmsgConnection::updateDevices() {
  checkConnected();
  const std::uint16_t reference = sendRequest(UpdateDevices);
  waitForReply(reference, UpdateDevicesReply);
}

void BinmsgConnection::connectDevice(const DeviceSerial& serial, const DeviceInterface& interface,
                                     const std::string& parameters) {
  const std::string interfaces = deviceInterfaceToString(interface);
  deviceRequest(ConnectDevice, ConnectDeviceReply, 20000, serial, &interfaces, &parameters);
}

void BinmsgConnection::disconnectDevice(const DeviceSerial& serial) {
  deviceRequest(DisconnectDevice, DisconnectDeviceReply, 20000, serial, nullptr, nullptr);
}

// ---------------------------------------------------------------- sync

void BinmsgConnection::sync() {
  checkConnected();
  if (tq2_) {
    syncTq2();
  } else {
    syncRequest();
  }
}

void BinmsgConnection::echoDevice(const DeviceSerial& serial) {
  checkConnected();
  if (tq2_) {
    echoRoundTripTq2({serial.toLowerString()});
  } else {
    syncRequest();
  }
}

void BinmsgConnection::syncRequest() {
  const std::uint16_t reference = sendRequest(Sync);
  waitForReply(reference, SyncReply, 60000);
  // Everything the wait passed over arrived before the reply: it is stale.
  dropUnpolledData(false);
}

void BinmsgConnection::syncTq2() {
  std::vector<std::string> devices;
  for (auto& entry : listNodes(NodePaths(), 0)) {
    if (entry.size() >= 3 && entry.compare(0, 3, "dev") == 0) devices.push_back(std::move(entry));
  }
  echoRoundTripTq2(devices);
}

void BinmsgConnection::echoRoundTripTq2(const std::vector<std::string>& devices) {
  const std::uint32_t echo = drawEchoValue();
  for (const auto& device : devices) {
    subscribeRequest(NodePath(echoReadPath(device)), true);
    setIntegerData(NodePath(echoWritePath(device)), echo, SetValueMode::NoWait);
  }
  waitResponseTq2(devices, echo);
  for (const auto& device : devices) subscribeRequest(NodePath(echoReadPath(device)), false);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

void BinmsgConnection::waitResponseTq2(const std::vector<std::string>& devices, std::uint32_t echo) {
  if (devices.empty()) return;
  std::vector<std::string> paths;
  paths.reserve(devices.size());
  for (const auto& device : devices) paths.push_back(echoReadPath(device));
  std::vector<bool> answered(devices.size(), false);
  std::size_t open = devices.size();
  time_->update();
  const auto start = time_->now();
  // Only the echo nodes' own data is taken out of the queue; every other
  // message stays where it is for the caller's next poll.
  for (;;) {
    receive();
    pollCursor_.sync(queue_);
    for (std::size_t i = pollCursor_.position(); i < queue_.size() && open > 0; ++i) {
      SessionRawSequence& message = queue_[i];
      if (!message.isAvailable() || message.type() != NodeValue || message.reference() != 0) continue;
      if (message.data() == nullptr || message.length() < 8) continue;
      PayloadCursor cursor = PayloadCursor::of(message);
      const std::uint16_t valueType = cursor.read<std::uint16_t>();
      const std::uint32_t count = cursor.read<std::uint32_t>();
      const std::uint16_t pathLength = cursor.read<std::uint16_t>();
      if (cursor.remaining() < pathLength) continue;
      std::string path(cursor.pos, pathLength);
      cursor.pos += pathLength;
      for (char& c : path) c = asciiLower(c);
      const auto device = std::find(paths.begin(), paths.end(), path);
      if (device == paths.end()) continue;
      message.setConsumed();
      if (valueType != VqValueType::Integer) continue;
      const std::size_t values = std::min<std::size_t>(count, cursor.remaining() / 8);
      bool hasEcho = false;
      for (std::size_t k = 0; k < values && !hasEcho; ++k) {
        std::int64_t v = 0;
        std::memcpy(&v, cursor.pos + 8 * k, 8);
        hasEcho = v == static_cast<std::int64_t>(echo);
      }
      if (!hasEcho) continue;
      for (std::size_t d = 0; d < paths.size(); ++d) {
        if (!answered[d] && paths[d] == path) {
          answered[d] = true;
          --open;
          break;
        }
      }
    }
    if (open == 0) return;
    time_->update();
    if (time_->now() - start >= std::chrono::milliseconds(kReplyTimeoutMs)) {
      closeIfOutOfStep();
      VQ_THROW(ApiTimeoutException());
    }
    session_->waitForActivity(std::chrono::milliseconds(1));
  }
}

// ---------------------------------------------------------------- transactions

void BinmsgConnection::beginTransaction() {
  checkConnected();
  if (tq2_) return;
  if (!newerTransactionMessages_) appendValue<std::uint8_t>(0);
  transfer(newerTransactionMessages_ ? BeginTransaction : Transaction, 0);
  pacedTrafficCheck();
}

void BinmsgConnection::endTransaction() {
  checkConnected();
  if (tq2_) {
    syncTq2();
    return;
  }
  if (newerTransactionMessages_) {
    appendValue<std::uint64_t>(60);
  } else {
    appendValue<std::uint8_t>(1);
  }
  const std::uint16_t reference = sendRequest(newerTransactionMessages_ ? EndTransaction : Transaction);
  waitForReply(reference, TransactionReply, 60000);
}

// ---------------------------------------------------------------- vectors

void BinmsgConnection::setVector(const NodePath& path, const void* data, VQVectorElementType_enum elementType,
                                 std::uint64_t count, SetValueMode mode) {
  checkConnected();
  const std::size_t elementSize = vectorElementByteSize(elementType);
  if (elementSize == 0) VQ_THROW(ApiLengthException());
  const auto* bytes = static_cast<const char*>(data);
  if (elementType == 6 && count > 0) {
    const auto* nul = static_cast<const char*>(std::memchr(bytes, '\0', count));
    if (nul != nullptr) count = static_cast<std::uint64_t>(nul - bytes);
  }
  const std::shared_ptr<CancelCallback> cancel = cancel_.lock();
  const std::shared_ptr<ProgressCallback> progress = progress_.lock();
  const auto fraction = [count](std::uint64_t remaining) {
    return count == 0 ? (remaining == 0 ? 1.0 : 0.0)
                      : static_cast<double>(count - remaining) / static_cast<double>(count);
  };
  const std::uint64_t capacity = 1024 / elementSize;
  const std::uint16_t reference = nextReference();
  std::uint64_t remaining = count;
  std::uint64_t offset = 0;
  std::uint64_t chunksSent = 0;
  std::uint64_t acks = 0;
  // The current wait for room to send (none begun while chunks go out).
  RoomWait roomWait;
  while (remaining > 0 || chunksSent == 0) {
    if (cancel && (*cancel)()) break;
    if (session_->wouldBlock()) {
      // A server that takes nothing more: the vector is left part sent once
      // the wait passes the sets' bound.
      checkSendBound(roomWait);
      session_->waitForActivity(std::chrono::milliseconds(1));
    } else {
      roomWait.begun = false;
      const std::uint64_t chunk = std::min(remaining, capacity);
      appendStringToMessage(path.str());
      appendValue<std::uint64_t>(count);
      appendValue<std::uint64_t>(offset);
      appendValue<std::uint32_t>(static_cast<std::uint32_t>(chunk));
      appendValue<std::uint8_t>(static_cast<std::uint8_t>(elementType));
      if (chunk > 0) appendBytes(bytes + offset * elementSize, chunk * elementSize);
      // wouldBlock has just told that framing it does not wait.
      session_->transferMessage(SetVector, reference);
      if (progress) (*progress)(chunksSent == 0 && count == 0 ? 0.0 : fraction(remaining));
      ++chunksSent;
      offset += chunk;
      remaining -= chunk;
    }
    if (trafficCheck_.checkExpired()) {
      trafficCheck_.restart();
      receive();
      raisePendingErrors(0);
      waitCursor_.sync(queue_);
      if (noPoll_.isExpired()) dropUnpolledData(true);
      for (std::size_t i = waitCursor_.position(); i < queue_.size(); ++i) {
        SessionRawSequence& message = queue_[i];
        if (!message.isAvailable() || message.reference() != reference) continue;
        message.setConsumed();
        if (message.type() != SetVectorReply) reportCommandError(message);
        ++acks;
      }
      skipTakenMessages();
    }
  }
  if (progress) (*progress)(fraction(remaining));
  if (mode == SetValueMode::Queued && !tq2_) return;
  flush();
  time_->update();
  TimeoutTracker ackTimer(*time_, std::chrono::milliseconds(kReplyTimeoutMs));
  while (acks < chunksSent) {
    receive();
    waitCursor_.sync(queue_);
    if (noPoll_.isExpired()) dropUnpolledData(true);
    std::int32_t recorded = 0;
    // Set for an Error frame with a code of the success range: the server's
    // code and text go into the message, as for every other call.
    std::optional<std::string> detail;
    for (std::size_t i = waitCursor_.position(); i < queue_.size() && acks < chunksSent; ++i) {
      SessionRawSequence& message = queue_[i];
      if (!message.isAvailable() || message.reference() != reference) continue;
      message.setConsumed();
      ++acks;
      if (message.type() == Error) {
        const ErrorReply error = decodeErrorReply(message);
        // Code 0 must not read as "no error recorded".
        const bool keeps = errorReplyKeepsCode(error.code);
        recorded = static_cast<std::int32_t>(keeps ? error.code : result_code::kServerCommandFailed);
        detail = keeps ? std::nullopt : std::optional<std::string>(errorReplyDetail(error));
      } else if (message.type() != SetVectorReply) {
        recorded = result_code::kCommandFailed;
        detail.reset();
      }
      ackTimer.restart();
    }
    skipTakenMessages();
    if (detail) VQ_THROW(ApiInternalException(*detail));
    if (recorded != 0) VQ_THROW(ApiServerException(recorded));
    time_->update();
    if (ackTimer.isExpired()) {
      closeIfOutOfStep();
      VQ_THROW(ApiTimeoutException());
    }
    if (cancel && (*cancel)()) return;
    session_->waitForActivity(std::chrono::milliseconds(1));
  }
}

}  // namespace vantrel
