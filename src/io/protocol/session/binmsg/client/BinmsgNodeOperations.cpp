// Single-value gets and sets, listings and the multi-node get.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "io/protocol/session/binmsg/client/BinmsgLazyNodeEvent.hpp"
#include "io/protocol/session/binmsg/client/BinmsgMessageType.hpp"
#include "io/protocol/session/binmsg/client/PayloadReader.hpp"
#include "io/protocol/session/client/JsonListing.hpp"
#include "io/session/IoSessionRaw.hpp"
#include "logging/Logging.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

namespace {

std::int64_t truncateTowardZero(double value) {
  // Saturating: a value outside the 64-bit range (or NaN) must not be UB.
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

template <class T>
T bitsAs(std::uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

struct BinmsgConnection::NumericReply {
  std::optional<double> real;
  std::optional<std::int64_t> integer;
  std::optional<std::complex<double>> complex;
};

MessageHandle BinmsgConnection::requestValue(const std::string& path) {
  appendStringToMessage(path);
  const std::uint16_t reference = sendRequest(Get);
  {
    MessageHandle status = waitForReply(reference, GetReply);
    handleCommandStatus(*status, path);
  }
  return waitForReply(reference, NodeValue);
}

std::pair<std::uint16_t, std::uint64_t> BinmsgConnection::getDoubleIntegerData(const NodePath& path) {
  checkConnected();
  MessageHandle message = requestValue(path.str());
  PayloadCursor cursor = PayloadCursor::of(*message);
  const auto [type, count, valuePath] = readNodeValueHead(cursor);
  if (type != VqValueType::Double && type != VqValueType::Integer && type != VqValueType::DoubleTs &&
      type != VqValueType::IntegerTs) {
    VQ_THROW(VQException("Illegal data type during processing of get command data."));
  }
  if (count != 1) VQ_THROW(VQException("A get command should only return a single value."));
  if (type == VqValueType::DoubleTs || type == VqValueType::IntegerTs) cursor.skip(8);
  return {type, cursor.read<std::uint64_t>()};
}

double BinmsgConnection::getDoubleData(const NodePath& path) {
  const auto [type, bits] = getDoubleIntegerData(path);
  if (type == VqValueType::Double || type == VqValueType::DoubleTs) return bitsAs<double>(bits);
  return static_cast<double>(bitsAs<std::int64_t>(bits));
}

std::int64_t BinmsgConnection::getIntegerData(const NodePath& path) {
  const auto [type, bits] = getDoubleIntegerData(path);
  if (type == VqValueType::Integer || type == VqValueType::IntegerTs) return bitsAs<std::int64_t>(bits);
  return truncateTowardZero(bitsAs<double>(bits));
}

std::complex<double> BinmsgConnection::getComplexData(const NodePath& path) {
  checkConnected();
  MessageHandle message = requestValue(path.str());
  PayloadCursor cursor = PayloadCursor::of(*message);
  const auto [type, count, valuePath] = readNodeValueHead(cursor);
  if (type != VqValueType::ComplexTs) {
    VQ_THROW(
        VQException("Illegal data type during processing of complex get command data. Complex data is only "
                    "supported for complex node types."));
  }
  if (count != 1) VQ_THROW(VQException("A get command should only return a single value."));
  cursor.skip(8);
  const double real = cursor.read<double>();
  const double imag = cursor.read<double>();
  return {real, imag};
}

std::vector<std::uint8_t> BinmsgConnection::getBinaryData(const NodePath& path) {
  checkConnected();
  MessageHandle message = requestValue(path.str());
  PayloadCursor cursor = PayloadCursor::of(*message);
  const auto [type, count, valuePath] = readNodeValueHead(cursor);
  if (type != VqValueType::ByteArray && type != VqValueType::ByteArrayTs)
    VQ_THROW(VQException("Illegal data type of reply of binary get command."));
  if (count != 1) VQ_THROW(VQException("The binary get command should only return a single value."));
  if (type == VqValueType::ByteArrayTs) cursor.skip(8);
  const std::uint32_t length = readU32(cursor);
  cursor.need(length);
  return std::vector<std::uint8_t>(cursor.pos, cursor.pos + length);
}

void BinmsgConnection::getSample(const NodePath& path, void* buffer, std::uint64_t size, std::uint16_t valueType) {
  checkConnected();
  MessageHandle message = requestValue(path.str());
  PayloadCursor cursor = PayloadCursor::of(*message);
  const auto [type, count, valuePath] = readNodeValueHead(cursor);
  if (type != valueType || count != 1) VQ_THROW(ApiNotFoundException(path.str()));
  cursor.need(size);
  if (size > 0) std::memcpy(buffer, cursor.pos, size);
}

// ---------------------------------------------------------------- numeric sets

template <class Value>
std::optional<Value> BinmsgConnection::setNumeric(const NodePath& path, std::uint16_t waitType, std::uint16_t syncType,
                                                  std::uint16_t setterType, const Value& value, SetValueMode mode) {
  checkConnected();
  appendStringToMessage(path.str());
  if constexpr (std::is_same_v<Value, std::complex<double>>) {
    appendValue(value.real());
    appendValue(value.imag());
  } else {
    appendValue(value);
  }
  const std::uint16_t reference = nextReference();
  transfer(mode == SetValueMode::Sync ? syncType : waitType, reference);
  if (mode == SetValueMode::Queued && !tq2_) {
    pacedTrafficCheck();
    return std::nullopt;
  }
  flush();
  if (mode == SetValueMode::NoWait) return std::nullopt;
  NumericReply reply = processSetNumericReply(reference, path.str(), setterType);
  if (!ackValues_) return std::nullopt;
  if constexpr (std::is_same_v<Value, double>) {
    return reply.real;
  } else if constexpr (std::is_same_v<Value, std::int64_t>) {
    return reply.integer;
  } else {
    return reply.complex;
  }
}

std::optional<double> BinmsgConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  return setNumeric<double>(path, SetDouble, SyncSetDouble, valueTypeCode(VqValueType::Double), value, mode);
}

std::optional<std::int64_t> BinmsgConnection::setIntegerData(const NodePath& path, std::int64_t value,
                                                             SetValueMode mode) {
  return setNumeric<std::int64_t>(path, SetInteger, SyncSetInteger, valueTypeCode(VqValueType::Integer), value, mode);
}

std::optional<std::complex<double>> BinmsgConnection::setComplexData(const NodePath& path,
                                                                     const std::complex<double>& value,
                                                                     SetValueMode mode) {
  return setNumeric<std::complex<double>>(path, SetComplex, SyncSetComplex, valueTypeCode(VqValueType::ComplexTs),
                                          value, mode);
}

BinmsgConnection::NumericReply BinmsgConnection::processSetNumericReply(std::uint16_t reference,
                                                                        const std::string& path,
                                                                        std::uint16_t setterType) {
  const std::string complexRefusal =
      "Writing to the complex node '" + path + "' with set double or integer is not supported. Use setComplex instead.";
  std::uint32_t echoes = 0;
  {
    MessageHandle status = pollAndWaitForMsgRef(reference, kReplyTimeoutMs);
    if (status->type() == Error) {
      const ErrorReply error = decodeErrorReply(*status);
      if (error.code == result_code::kNotSupported && setterType == VqValueType::ComplexTs)
        VQ_THROW(VQException(complexRefusal));
      if (!errorReplyKeepsCode(error.code)) VQ_THROW(ApiInternalException(errorReplyDetail(error)));
      if (error.text) VQ_THROW(ApiServerException(static_cast<std::int32_t>(error.code), *error.text));
      VQ_THROW(ApiServerException(static_cast<std::int32_t>(error.code)));
    }
    if (status->type() != SetReply) reportUnexpectedReply();
    echoes = handleCommandStatus(*status, path);
  }
  NumericReply result;
  if (setterType == VqValueType::ComplexTs) {
    MessageHandle echo = pollAndWaitForMsgRef(reference, kReplyTimeoutMs);
    if (echo->type() != NodeValue) reportCommandError(*echo);
    PayloadCursor cursor = PayloadCursor::of(*echo);
    const auto [type, count, valuePath] = readNodeValueHead(cursor);
    if (type == VqValueType::Double || type == VqValueType::Integer) VQ_THROW(VQException(complexRefusal));
    if (type != VqValueType::ComplexTs)
      VQ_THROW(VQException("Illegal data type in numeric reply during processing of set command."));
    if (count != 1) VQ_THROW(VQException("A set command should only return a single value as reply."));
    cursor.skip(8);
    const double real = cursor.read<double>();
    const double imag = cursor.read<double>();
    result.complex = std::complex<double>(real, imag);
    return result;
  }
  for (std::uint32_t i = 0; i < echoes; ++i) {
    MessageHandle echo = pollAndWaitForMsgRef(reference, kReplyTimeoutMs);
    if (echo->type() != NodeValue) reportCommandError(*echo);
    PayloadCursor cursor = PayloadCursor::of(*echo);
    const auto [type, count, valuePath] = readNodeValueHead(cursor);
    if (type != VqValueType::Double && type != VqValueType::Integer && type != VqValueType::ComplexTs) {
      VQ_THROW(VQException("Illegal data type in numeric reply during processing of set command."));
    }
    if (count != 1) VQ_THROW(VQException("A set command should only return a single value as reply."));
    if (type == setterType) {
      const auto bits = cursor.read<std::uint64_t>();
      if (type == VqValueType::Double) {
        result.real = bitsAs<double>(bits);
      } else {
        result.integer = bitsAs<std::int64_t>(bits);
      }
    }
    break;
  }
  return result;
}

// ---------------------------------------------------------------- byte sets

void BinmsgConnection::setBinaryData(const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) {
  setBinaryData(path, reinterpret_cast<const char*>(value.data()), value.size(), mode);
}

void BinmsgConnection::setStringData(const NodePath& path, const std::string& value, SetValueMode mode) {
  setBinaryData(path, value.data(), value.size(), mode);
}

void BinmsgConnection::setBinaryData(const NodePath& path, const char* data, std::size_t size, SetValueMode mode) {
  if (size > 0xFFFFFFFFull) VQ_THROW(ApiLengthException());
  checkConnected();
  appendStringToMessage(path.str());
  appendValue(static_cast<std::uint32_t>(size));
  appendBytes(data, size);
  const std::uint16_t reference = nextReference();
  transfer(mode == SetValueMode::Sync ? SyncSetBytes : SetBytes, reference);
  if (mode == SetValueMode::Queued && !tq2_) {
    pacedTrafficCheck();
    return;
  }
  flush();
  if (mode == SetValueMode::NoWait) return;
  std::uint32_t echoes = 0;
  {
    MessageHandle status = waitForReply(reference, SetReply);
    echoes = handleCommandStatus(*status, path.str(), std::string(data, size));
  }
  for (std::uint32_t i = 0; i < echoes; ++i) {
    MessageHandle echo = waitForReply(reference, NodeValue);
    PayloadCursor cursor = PayloadCursor::of(*echo);
    const auto [type, count, valuePath] = readNodeValueHead(cursor);
    if (type != VqValueType::Integer) VQ_THROW(VQException("Illegal data type of reply of the binary set command."));
    if (count != 1) VQ_THROW(VQException("The binary set command should only return a single value."));
    const auto written = cursor.read<std::int64_t>();
    if (written < 0 || static_cast<std::uint64_t>(written) != size) VQ_THROW(ApiInternalException());
  }
}

// ---------------------------------------------------------------- listings

void BinmsgConnection::checkListNodes(const NodePaths& paths) {
  if (paths.joined().find(',') != std::string::npos) {
    VQ_THROW(VQAPIException("Multiple path expressions are not allowed in listNodes().", result_code::kNotSupported));
  }
}

std::vector<std::string> BinmsgConnection::listNodes(const NodePaths& paths, std::uint32_t flags) {
  checkListNodes(paths);
  checkConnected();
  appendStringToMessage(paths.joined());
  appendValue(flags);
  const std::uint16_t reference = sendRequest(ListNodes);
  MessageHandle reply = waitForReply(reference, ListNodesReply);
  std::string text;
  if (reply->length() > 0) text.assign(reply->data(), reply->length() - 1);
  return splitNodeList(toAsciiLower(std::move(text)));
}

JsonString BinmsgConnection::listNodesJson(const NodePaths& paths, std::uint32_t flags) {
  checkConnected();
  appendStringToMessage(paths.joined());
  appendValue(flags);
  const std::uint16_t reference = sendRequest(ListNodesJson);
  MessageHandle reply = waitForReply(reference, ListNodesJsonReply);
  if (reply->length() == 0) return emptyJsonListing();
  return std::string(reply->data(), ::strnlen(reply->data(), reply->length()));
}

// ---------------------------------------------------------------- multi-node get

std::uint16_t BinmsgConnection::requestGetNodes(const NodePaths& paths, std::uint32_t flags) {
  appendStringToMessage(paths.joined());
  appendValue(flags);
  return sendRequest(GetNodes);
}

std::uint32_t BinmsgConnection::waitGetNodesReply(std::uint16_t reference) {
  try {
    MessageHandle reply = waitForReply(reference, GetNodesReply);
    PayloadCursor cursor = PayloadCursor::of(*reply);
    return readU32(cursor);
  } catch (const ApiTimeoutException&) {
    if (!isConnected()) throw;  // closed as out of step: nothing to cancel
    appendValue<std::uint32_t>(1);
    appendValue<std::uint16_t>(reference);
    sendRequest(GetNodesCancel);
    throw;
  }
}

std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::getNodes(const NodePaths& paths, std::uint32_t flags) {
  checkConnected();
  const std::uint16_t reference = requestGetNodes(paths, flags);
  const std::uint32_t count = waitGetNodesReply(reference);
  std::vector<std::unique_ptr<LazyNodeEvent>> events;
  // The count comes from the server: reserve no more than a sane amount up front.
  events.reserve(std::min<std::uint32_t>(count, 65536));
  receiveNodeData(reference, events);
  return events;
}

void BinmsgConnection::receiveNodeData(std::uint16_t reference, std::vector<std::unique_ptr<LazyNodeEvent>>& events) {
  bool failed = false;
  for (;;) {
    MessageHandle message = pollAndWaitForMsgRef(reference, kReplyTimeoutMs);
    switch (message->type()) {
      case NodeValue: events.push_back(std::make_unique<BinmsgLazyNodeEvent>(std::move(message))); break;
      case Error: {
        PayloadCursor cursor = PayloadCursor::of(*message);
        const std::uint16_t code = readU16(cursor);
        std::string path = readString(cursor);
        for (char& c : path) c = asciiLower(c);
        LogRecord(logging::error) << "Getting node '" << path << "' failed with error " << code << ".";
        failed = true;
        break;
      }
      case GetNodesEnd:
        if (failed) {
          VQ_THROW(
              VQException("Getting one or more nodes from the data server failed. Refer to the log file for details."));
        }
        return;
      default: handleNodeReceiveError();
    }
  }
}

void BinmsgConnection::handleNodeReceiveError() {
  VQ_THROW(VQException("Unexpected message from the data server while getting node data."));
}

}  // namespace vantrel
