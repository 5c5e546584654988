// The names of the result codes that the C API returns and that exceptions
// carry. Every code is written down here once; ErrorCodes.cpp builds the text
// table from these names and code elsewhere uses the names, never the numbers.
// Light on purpose: the exception header includes it.
#pragma once

#include <cstdint>

namespace vantrel::result_code {

inline constexpr std::uint32_t kSuccess = 0x0000;

// Warnings.
inline constexpr std::uint32_t kWarning = 0x4000;
inline constexpr std::uint32_t kFifoUnderrun = 0x4001;
inline constexpr std::uint32_t kFifoOverflow = 0x4002;
inline constexpr std::uint32_t kNotFound = 0x4003;
inline constexpr std::uint32_t kKeywordUnresolved = 0x4005;

// Errors of the library and of the data server.
inline constexpr std::uint32_t kError = 0x8000;
inline constexpr std::uint32_t kUsbFailed = 0x8001;
inline constexpr std::uint32_t kAllocationFailed = 0x8002;
inline constexpr std::uint32_t kMutexInit = 0x8003;
inline constexpr std::uint32_t kMutexDestroy = 0x8004;
inline constexpr std::uint32_t kMutexLock = 0x8005;
inline constexpr std::uint32_t kMutexUnlock = 0x8006;
inline constexpr std::uint32_t kThreadStart = 0x8007;
inline constexpr std::uint32_t kThreadJoin = 0x8008;
inline constexpr std::uint32_t kSocketInit = 0x8009;
inline constexpr std::uint32_t kSocketConnect = 0x800A;
inline constexpr std::uint32_t kHostNotFound = 0x800B;
inline constexpr std::uint32_t kConnectionInvalid = 0x800C;
inline constexpr std::uint32_t kTimeout = 0x800D;
inline constexpr std::uint32_t kCommandFailed = 0x800E;        // failed inside the library
inline constexpr std::uint32_t kServerCommandFailed = 0x800F;  // failed on the server
inline constexpr std::uint32_t kBufferTooSmall = 0x8010;
inline constexpr std::uint32_t kFileError = 0x8011;
inline constexpr std::uint32_t kDuplicate = 0x8012;
inline constexpr std::uint32_t kReadOnly = 0x8013;
inline constexpr std::uint32_t kDeviceNotVisible = 0x8014;
inline constexpr std::uint32_t kDeviceOnOtherServer = 0x8015;
inline constexpr std::uint32_t kInterfaceUnsupported = 0x8016;
inline constexpr std::uint32_t kDeviceConnectTimeout = 0x8017;
inline constexpr std::uint32_t kDeviceOnOtherInterface = 0x8018;
inline constexpr std::uint32_t kFirmwareUpgradeNeeded = 0x8019;
inline constexpr std::uint32_t kEventTypeMismatch = 0x801A;
inline constexpr std::uint32_t kDeviceNotFound = 0x801B;
inline constexpr std::uint32_t kNotSupported = 0x801C;
inline constexpr std::uint32_t kTooManySessions = 0x801D;
inline constexpr std::uint32_t kNotOnTq2 = 0x801E;
inline constexpr std::uint32_t kInvalidArgument = 0x801F;
inline constexpr std::uint32_t kWriteOnly = 0x8020;
// Carried by the sample-loss exception; it has no text of its own.
inline constexpr std::uint32_t kSampleLoss = 0x8021;

// Device and vector-transfer errors: kDeviceStatusBase + the device's status
// word for words 0..kLastDeviceStatus.
inline constexpr std::uint32_t kDeviceStatusBase = 0x9000;
inline constexpr std::uint32_t kDeviceNoNack = 0x9000;
inline constexpr std::uint32_t kApertureUnknown = 0x9001;
inline constexpr std::uint32_t kApertureOffset = 0x9002;
inline constexpr std::uint32_t kApertureLength = 0x9003;
inline constexpr std::uint32_t kApertureReadOnly = 0x9004;
inline constexpr std::uint32_t kRegisterUnhandled = 0x9005;
inline constexpr std::uint32_t kIndicesOnPlainVector = 0x9006;
inline constexpr std::uint32_t kVectorHeaderShort = 0x9007;
inline constexpr std::uint32_t kVectorFrameIndex = 0x9008;
inline constexpr std::uint32_t kVectorPayloadLength = 0x9009;
inline constexpr std::uint32_t kVectorExtraWords = 0x900A;
inline constexpr std::uint32_t kVectorOutOfSequence = 0x900B;
inline constexpr std::uint32_t kVectorIndexRange = 0x900C;
inline constexpr std::uint32_t kVectorDataType = 0x900D;
inline constexpr std::uint32_t kVectorDataLength = 0x900E;
inline constexpr std::uint32_t kVectorExtraLength = 0x900F;
inline constexpr std::uint32_t kPostponedTimeout = 0x9010;
inline constexpr std::uint32_t kResourceInactive = 0x9011;
inline constexpr std::uint32_t kResourceBusy = 0x9012;
inline constexpr std::uint32_t kActionFailed = 0x9013;
inline constexpr std::uint32_t kVectorQueueFull = 0x9014;
inline constexpr std::uint32_t kDeviceBusy = 0x9015;
inline constexpr std::uint32_t kLastDeviceStatus = 21;  // status word of kDeviceBusy
inline constexpr std::uint32_t kNackWithoutPayload = 0x9101;
inline constexpr std::uint32_t kTooManyDownstreamBlocks = 0x9102;

}  // namespace vantrel::result_code
