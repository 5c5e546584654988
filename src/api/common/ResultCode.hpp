// The names of the result codes that the C API returns and that exceptions
// carry. The numbers are written down once, in the public header
// vqResultCodes.h; ErrorCodes.cpp builds the text table from these names and
// code elsewhere uses the names, never the numbers. Light on purpose: the
// exception header includes it.
#pragma once

#include <cstdint>

#include "vqResultCodes.h"

namespace vantrel::result_code {

inline constexpr std::uint32_t kSuccess = VQ_RESULT_SUCCESS;

// Warnings.
inline constexpr std::uint32_t kWarning = VQ_RESULT_WARNING;
inline constexpr std::uint32_t kFifoUnderrun = VQ_RESULT_FIFO_UNDERRUN;
inline constexpr std::uint32_t kFifoOverflow = VQ_RESULT_FIFO_OVERFLOW;
inline constexpr std::uint32_t kNotFound = VQ_RESULT_NOT_FOUND;
inline constexpr std::uint32_t kKeywordUnresolved = VQ_RESULT_KEYWORD_UNRESOLVED;

// Errors of the library and of the data server.
inline constexpr std::uint32_t kError = VQ_RESULT_ERROR;
inline constexpr std::uint32_t kUsbFailed = VQ_RESULT_USB_FAILED;
inline constexpr std::uint32_t kAllocationFailed = VQ_RESULT_ALLOCATION_FAILED;
inline constexpr std::uint32_t kMutexInit = VQ_RESULT_MUTEX_INIT;
inline constexpr std::uint32_t kMutexDestroy = VQ_RESULT_MUTEX_DESTROY;
inline constexpr std::uint32_t kMutexLock = VQ_RESULT_MUTEX_LOCK;
inline constexpr std::uint32_t kMutexUnlock = VQ_RESULT_MUTEX_UNLOCK;
inline constexpr std::uint32_t kThreadStart = VQ_RESULT_THREAD_START;
inline constexpr std::uint32_t kThreadJoin = VQ_RESULT_THREAD_JOIN;
inline constexpr std::uint32_t kSocketInit = VQ_RESULT_SOCKET_INIT;
inline constexpr std::uint32_t kSocketConnect = VQ_RESULT_SOCKET_CONNECT;
inline constexpr std::uint32_t kHostNotFound = VQ_RESULT_HOST_NOT_FOUND;
inline constexpr std::uint32_t kConnectionInvalid = VQ_RESULT_CONNECTION_INVALID;
inline constexpr std::uint32_t kTimeout = VQ_RESULT_TIMEOUT;
// What gives these two: see include/vqResultCodes.h.
inline constexpr std::uint32_t kCommandFailed = VQ_RESULT_COMMAND_FAILED;
inline constexpr std::uint32_t kServerCommandFailed = VQ_RESULT_SERVER_COMMAND_FAILED;
inline constexpr std::uint32_t kBufferTooSmall = VQ_RESULT_BUFFER_TOO_SMALL;
inline constexpr std::uint32_t kFileError = VQ_RESULT_FILE_ERROR;
inline constexpr std::uint32_t kDuplicate = VQ_RESULT_DUPLICATE;
inline constexpr std::uint32_t kReadOnly = VQ_RESULT_READ_ONLY;
inline constexpr std::uint32_t kDeviceNotVisible = VQ_RESULT_DEVICE_NOT_VISIBLE;
inline constexpr std::uint32_t kDeviceOnOtherServer = VQ_RESULT_DEVICE_ON_OTHER_SERVER;
inline constexpr std::uint32_t kInterfaceUnsupported = VQ_RESULT_INTERFACE_UNSUPPORTED;
inline constexpr std::uint32_t kDeviceConnectTimeout = VQ_RESULT_DEVICE_CONNECT_TIMEOUT;
inline constexpr std::uint32_t kDeviceOnOtherInterface = VQ_RESULT_DEVICE_ON_OTHER_INTERFACE;
inline constexpr std::uint32_t kFirmwareUpgradeNeeded = VQ_RESULT_FIRMWARE_UPGRADE_NEEDED;
inline constexpr std::uint32_t kEventTypeMismatch = VQ_RESULT_EVENT_TYPE_MISMATCH;
inline constexpr std::uint32_t kDeviceNotFound = VQ_RESULT_DEVICE_NOT_FOUND;
inline constexpr std::uint32_t kNotSupported = VQ_RESULT_NOT_SUPPORTED;
inline constexpr std::uint32_t kTooManySessions = VQ_RESULT_TOO_MANY_SESSIONS;
inline constexpr std::uint32_t kNotOnTq2 = VQ_RESULT_NOT_ON_TQ2;
inline constexpr std::uint32_t kInvalidArgument = VQ_RESULT_INVALID_ARGUMENT;
inline constexpr std::uint32_t kWriteOnly = VQ_RESULT_WRITE_ONLY;
// Carried by the sample-loss exception; it has no text of its own.
inline constexpr std::uint32_t kSampleLoss = VQ_RESULT_SAMPLE_LOSS;

// Device and vector-transfer errors: kDeviceStatusBase + the device's status
// word for words 0..kLastDeviceStatus.
inline constexpr std::uint32_t kDeviceStatusBase = VQ_RESULT_DEVICE_STATUS_BASE;
inline constexpr std::uint32_t kDeviceNoNack = VQ_RESULT_DEVICE_NO_NACK;
inline constexpr std::uint32_t kApertureUnknown = VQ_RESULT_APERTURE_UNKNOWN;
inline constexpr std::uint32_t kApertureOffset = VQ_RESULT_APERTURE_OFFSET;
inline constexpr std::uint32_t kApertureLength = VQ_RESULT_APERTURE_LENGTH;
inline constexpr std::uint32_t kApertureReadOnly = VQ_RESULT_APERTURE_READ_ONLY;
inline constexpr std::uint32_t kRegisterUnhandled = VQ_RESULT_REGISTER_UNHANDLED;
inline constexpr std::uint32_t kIndicesOnPlainVector = VQ_RESULT_INDICES_ON_PLAIN_VECTOR;
inline constexpr std::uint32_t kVectorHeaderShort = VQ_RESULT_VECTOR_HEADER_SHORT;
inline constexpr std::uint32_t kVectorFrameIndex = VQ_RESULT_VECTOR_FRAME_INDEX;
inline constexpr std::uint32_t kVectorPayloadLength = VQ_RESULT_VECTOR_PAYLOAD_LENGTH;
inline constexpr std::uint32_t kVectorExtraWords = VQ_RESULT_VECTOR_EXTRA_WORDS;
inline constexpr std::uint32_t kVectorOutOfSequence = VQ_RESULT_VECTOR_OUT_OF_SEQUENCE;
inline constexpr std::uint32_t kVectorIndexRange = VQ_RESULT_VECTOR_INDEX_RANGE;
inline constexpr std::uint32_t kVectorDataType = VQ_RESULT_VECTOR_DATA_TYPE;
inline constexpr std::uint32_t kVectorDataLength = VQ_RESULT_VECTOR_DATA_LENGTH;
inline constexpr std::uint32_t kVectorExtraLength = VQ_RESULT_VECTOR_EXTRA_LENGTH;
inline constexpr std::uint32_t kPostponedTimeout = VQ_RESULT_POSTPONED_TIMEOUT;
inline constexpr std::uint32_t kResourceInactive = VQ_RESULT_RESOURCE_INACTIVE;
inline constexpr std::uint32_t kResourceBusy = VQ_RESULT_RESOURCE_BUSY;
inline constexpr std::uint32_t kActionFailed = VQ_RESULT_ACTION_FAILED;
inline constexpr std::uint32_t kVectorQueueFull = VQ_RESULT_VECTOR_QUEUE_FULL;
inline constexpr std::uint32_t kDeviceBusy = VQ_RESULT_DEVICE_BUSY;
inline constexpr std::uint32_t kLastDeviceStatus = 21;  // status word of kDeviceBusy
inline constexpr std::uint32_t kNackWithoutPayload = VQ_RESULT_NACK_WITHOUT_PAYLOAD;
inline constexpr std::uint32_t kTooManyDownstreamBlocks = VQ_RESULT_TOO_MANY_DOWNSTREAM_BLOCKS;

}  // namespace vantrel::result_code
