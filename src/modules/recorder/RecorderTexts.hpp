// The messages and node path templates of the recorder module, in one place.
#pragma once

#include <string>

namespace vantrel::recorder_texts {

inline constexpr const char* kDurationNotPositive =
    "Duration must not be smaller or equal zero. Will change it to 1 us.";
inline std::string bufferSizeAdjusted(const std::string& seconds) {
  return "Updated the SW trigger buffer size automatically to " + seconds +
         "s in order to match the requested recording time.";
}
inline constexpr const char* kTriggerNodeNotAbsolute =
    "The parameter 'trigger/0/triggernode' must be an absolute path.";
inline constexpr const char* kDeviceNotSet =
    "Device has not been set. The parameter 'trigger/device' must be set to a device ID in order for the recorder "
    "module to work.";
inline constexpr const char* kUnknownEventType = "Unknown event type.";
inline constexpr const char* kTooManyGridFrames = "Too many pending frame events during continuous grid transfer.";
inline constexpr const char* kThreadExitedDuringRead = "Thread exited during transfer lock of recorder.";
inline constexpr const char* kReadTimeout = "Timeout during read.";

// Node path templates.
inline constexpr const char* kTimebasePath = "/$device$/system/properties/timebase";
inline constexpr const char* kRelativeTriggerPath = "/$device$/$relativepath$";
inline constexpr const char* kLowpassPath = "/$device$/trigger/$index$/lowpass";

}  // namespace vantrel::recorder_texts
