// Message texts of the scope module and its processors.
#pragma once

namespace vantrel::scope_texts {

inline constexpr const char* kUnsupportedMode = "Unsupported scope module mode.";
inline constexpr const char* kAveragerGap = "Averager: data continuity violation, filling missing data with NaNs";
inline constexpr const char* kUnsupportedXlsElementType = "Unsupported data element type in XlsDataProcessor.";
inline constexpr const char* kXlsEmptySegments = "XLS scope vector holds fewer samples than segments, vector ignored.";
inline constexpr const char* kUnexpectedEventType = "Unexpected event type.";
// Ends in a space because the device id is streamed directly behind it; the other prefix texts
// follow the same pattern.
inline constexpr const char* kUnknownApproximateTs = "Unknown approximate TS for device ";
inline constexpr const char* kUnknownSampleFormatPrefix = "Unknown scope sample format ";
inline constexpr const char* kUnknownSampleFormat = "Unknown scope sample format.";
inline constexpr const char* kNonMatchingSequence =
    "Detected non-matching sequence in continuation scope block. Lost data? Skip until next segment.";
// The shot is only flagged when this is logged; whether it is dropped is decided at its block
// marker.
inline constexpr const char* kTooManySamples =
    "Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope shot.";
// The assembler logs this once per enabled channel, so one block can produce several lines.
inline constexpr const char* kUnsupportedBlockFormat = "Not supported scope sample format, scope block ignored.";
inline constexpr const char* kInconsistentAssembly = "Inconsistent segment assembly detected, ignoring segment.";
// openShot puts channels and samples per channel between prefix and suffix, as in "Scope shot of 4
// x 1000 values exceeds ...".
inline constexpr const char* kShotTooLargePrefix = "Scope shot of ";
inline constexpr const char* kShotTooLargeSuffix = " values exceeds the supported size, shot ignored.";
// Also logged when the block's sample type or channel count differs from the shot's, or when it
// would run past the shot's buffer.
inline constexpr const char* kBlockBeyondPayload =
    "Scope block holds fewer samples than it announces, shot invalidated.";
// Takes the received segment number behind it, then kSegmentsLostExpected and the expected number.
inline constexpr const char* kSegmentsLost = "Segments lost: received segment ";
inline constexpr const char* kSegmentsLostExpected = ", expected ";
inline constexpr const char* kSegmentTooHigh =
    "Scope segment number higher than configured segments - skipping until next record. "
    "Using API level larger than 4 may resolve this issue.";
inline constexpr const char* kInvalidSegment = "Invalid scope segment - skipping";

}  // namespace vantrel::scope_texts
