#include "io/protocol/session/binmsg/client/NodeValueDecoder.hpp"

#include <algorithm>
#include <cstring>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "io/protocol/session/binmsg/client/BinmsgMessageType.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

template <class T>
void store(std::uint8_t* area, std::size_t offset, T value) {
  std::memcpy(area + offset, &value, sizeof(T));
}

// Vector block record fields (offsets in the value area).
constexpr std::size_t kTimestamp = 0, kSequence = 8, kBlockNumber = 12, kTotalElements = 16, kBlockOffset = 24,
                      kBlockElements = 32, kFlags = 36, kElementType = 37, kExtraHeader = 40;

}  // namespace

std::size_t vectorElementByteSize(std::uint32_t elementType) noexcept {
  static constexpr std::size_t sizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};
  return elementType < 9 ? sizes[elementType] : 0;
}

void checkIsValue(const SessionRawSequence& message) {
  if (message.type() != NodeValue) {
    VQ_THROW(VQException("The message sequence contents do not represent a node value."));
  }
}

void fillEvent(const SessionRawSequence& message, VQEvent& event) {
  checkIsValue(message);
  PayloadCursor cursor = PayloadCursor::of(message);
  event.valueType = cursor.read<std::uint16_t>();
  event.count = cursor.read<std::uint32_t>();
  const std::uint16_t length = cursor.read<std::uint16_t>();
  if (length >= kVQEventPathSize) {
    VQ_THROW(VQException("The node path contained in the message sequence is too large."));
  }
  cursor.need(length);
  std::memcpy(event.path, cursor.pos, length);
  event.path[length] = '\0';
  cursor.pos += length;
  setEventData(cursor, event);
}

void setEventData(PayloadCursor cursor, VQEvent& event) {
  if (cursor.pos > cursor.end) reportCorruptedData();
  event.value = event.data;
  if (isVectorValueType(event.valueType)) {
    setEventVectorData(cursor, event);
    return;
  }
  const std::size_t bytes = cursor.pos == nullptr ? 0 : cursor.remaining();
  if (bytes > kVQEventValueAreaSize) {
    LogRecord(logging::error) << "Node data larger than max event size";
    VQ_THROW(ApiLengthException());
  }
  // A count that claims more fixed-size records than were received would let
  // readers take stale bytes of the value area as values.
  const std::size_t recordSize = fixedValueRecordSize(event.valueType);
  if (recordSize != 0 && static_cast<std::uint64_t>(event.count) * recordSize > bytes) reportCorruptedData();
  // A value read from the socket straight into the value area is in place.
  if (bytes > 0 && reinterpret_cast<const char*>(event.data) != cursor.pos) std::memcpy(event.data, cursor.pos, bytes);
}

void setEventVectorData(PayloadCursor cursor, VQEvent& event) {
  const char* values = cursor.pos;
  cursor.need(10);
  std::uint8_t* area = event.data;
  const auto timestamp = cursor.read<std::uint64_t>();
  const auto blockLength = cursor.read<std::uint16_t>();
  store<std::uint64_t>(area, kTimestamp, timestamp);
  if (blockLength == 0 || blockLength == 4) {
    store<std::uint32_t>(area, kSequence, 0);
    store<std::uint32_t>(area, kBlockNumber, 0);
    store<std::uint64_t>(area, kTotalElements, 0);
    store<std::uint64_t>(area, kBlockOffset, 0);
    store<std::uint32_t>(area, kBlockElements, 0);
    store<std::uint8_t>(area, kFlags, 0x02);
    if (blockLength == 4) {
      const auto status = cursor.read<std::uint16_t>();
      LogRecord(logging::error) << "Error on vector read: " << errorCodeMessage(deviceStatusToResult(status));
    } else {
      LogRecord(logging::error) << "Found a vector transfer error by payload length 0, which will trigger a flag 0x02.";
    }
    store<std::uint8_t>(area, kElementType, 0);
    store<std::uint32_t>(area, kExtraHeader, 0);
    return;
  }
  cursor.pos = values;
  cursor.need(42);
  cursor.skip(10);
  const auto blockCount = cursor.read<std::uint32_t>();
  const auto blockNumber = cursor.read<std::uint32_t>();
  const auto elementType = cursor.read<std::uint32_t>();
  const auto totalSize = cursor.read<std::uint32_t>();
  const auto errorFlag = cursor.read<std::uint32_t>();
  const auto wordOffset = cursor.read<std::uint32_t>();
  cursor.skip(4);
  const auto extraHeader = cursor.read<std::uint32_t>();
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(blockLength) - 32u;  // wraps below 32: caught next
  cursor.need(dataBytes);
  if (dataBytes > kMaxVectorData) {
    LogRecord(logging::error) << "Vector frame larger than max event size";
    VQ_THROW(ApiLengthException());
  }
  if (dataBytes > 0) std::memcpy(area + kVectorHeaderSize, cursor.pos, dataBytes);
  const std::size_t elementSize = vectorElementByteSize(elementType);
  if (elementSize == 0) VQ_THROW(ApiLengthException());
  // In 64 bits, so that neither 4 x W nor T - 4 x W can wrap: a block never
  // claims more elements than the bytes copied, nor elements past the vector.
  const std::uint64_t byteOffset = 4ull * wordOffset;
  const std::uint64_t left = byteOffset >= totalSize ? 0 : totalSize - byteOffset;
  const std::uint64_t blockBytes = std::min<std::uint64_t>(dataBytes, left);
  const auto blockElements = static_cast<std::uint32_t>(blockBytes / elementSize);
  store<std::uint32_t>(area, kSequence, 0);
  store<std::uint32_t>(area, kBlockNumber, blockNumber);
  store<std::uint64_t>(area, kTotalElements, totalSize / elementSize);
  store<std::uint64_t>(area, kBlockOffset, byteOffset / elementSize);
  store<std::uint32_t>(area, kBlockElements, blockElements);
  const std::uint8_t flags = static_cast<std::uint8_t>(
      (errorFlag != 0 ? 0x02 : 0) | (static_cast<std::uint64_t>(blockNumber) + 1 == blockCount ? 0x01 : 0));
  store<std::uint8_t>(area, kFlags, flags);
  store<std::uint8_t>(area, kElementType, static_cast<std::uint8_t>(elementType & 0xFF));
  store<std::uint32_t>(area, kExtraHeader, extraHeader);
  if (elementType == 6) {
    const auto* data = reinterpret_cast<const char*>(area + kVectorHeaderSize);
    const std::size_t searched = std::min<std::size_t>(blockElements, dataBytes);
    const auto* nul = static_cast<const char*>(std::memchr(data, '\0', searched));
    const std::size_t n = nul == nullptr ? searched : static_cast<std::size_t>(nul - data);
    if (n != blockElements) {
      LogRecord(logging::warning) << "Vector frame of type ASCIIZ contains null-characters (" << eventPathView(event)
                                  << "). The number of vector elements (" << blockElements
                                  << ") does not match the string length (" << n << ").";
    }
    if (blockElements >= kMaxVectorData) VQ_THROW(ApiLengthException());
    area[kVectorHeaderSize + blockElements] = 0;
  }
}

}  // namespace vantrel
