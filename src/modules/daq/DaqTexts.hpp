// The messages and node-path templates of the data acquisition module, in one place.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel::daq_texts {

inline constexpr const char* kModuleName = "dataAcquisitionModule";

// Node-path templates (PlaceholderMap keys "device" and "demod").
inline constexpr const char* kDemodOrder = "/$device$/demods/$demod$/order";
// Read and written: the module reads the node into the filter record when a demodulator is first
// entered and again on restart, and forceSpectrumTimeConstants writes it when the bandwidth has to
// follow the span.
inline constexpr const char* kDemodTimeConstant = "/$device$/demods/$demod$/timeconstant";
// While spectra are enabled, forceSpectrumRate writes the frequency span to this node as the
// sampling rate.
inline constexpr const char* kDemodRate = "/$device$/demods/$demod$/rate";
// One node per device, so the template has no demod key. The module adds it to the signal table
// for the tracking trigger types.
inline constexpr const char* kTriggerLowpass = "/$device$/trigger/lowpass";
inline constexpr const char* kDeviceTimebase = "/$device$/system/properties/timebase";

// Signal selection.
inline constexpr const char* kSignalInfoMissing = "Signal info missing - check subscription.";
inline constexpr const char* kNodeLevelImpedance = "Node level subscription is not supported for impedance. Ignored.";
inline constexpr const char* kNodeLevelAuxIn = "Node level subscription is not supported for auxins. Ignored.";
inline constexpr const char* kFftNeedsSelector = "The signal selector 'fft' must be followed by a complex selector, ";
// Appended directly to the text before it, which ends in a comma and a space for that purpose.
inline constexpr const char* kFftNeedsSelectorTail = "one of 'real', 'imag', 'abs', or 'phase'. Signal ignored.";
inline constexpr const char* kFilterOnlyOnDemodSpectrum =
    "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag' complex selector of demodulator "
    "FFT(X+iY). Signal ignored.";
inline constexpr const char* kNothingAfterFilter =
    "No further operations can be applied to the filter output. Signal ignored.";
// kind: "demod", "impedance", "auxin", "counter" or "trigger".
inline std::string unknownSignal(const std::string& kind, const std::string& name) {
  return "Unknown or not supported " + kind + " signal '" + name + "'. Ignored.";
}
inline std::string unsupportedExtensions(const std::string& rest) {
  return "Unsupported signal extensions '" + rest + "'. Signal ignored.";
}
// The digits are passed as text, since a number beyond 64 bits could not be handed over as an
// integer.
inline std::string badDemodIndex(const std::string& digits) {
  return "Demodulator index " + digits + " is out of range.";
}

// Parameters.
inline constexpr const char* kRefreshTooSmall =
    "A refresh rate smaller than %3$.1f Hz is not beneficial due to long refresh times. Will clamp refresh rate.";
// The %3$.1f prints the third argument of the formatting call with one decimal, so a limit of 200
// reads 200.0 Hz. The formatter has to supply at least three arguments for this text and the one
// before it.
inline constexpr const char* kRefreshTooLarge =
    "A refresh rate larger than %3$.1f Hz is not beneficial due to large processing load. Will clamp refresh rate.";
inline constexpr const char* kBufferSizeUpdated = "Updated the Data Acquisition Module buffer size automatically to ";
// The leading s is the unit of the number streamed before it: a buffer of 0.2 reads "0.2s in order
// to match".
inline constexpr const char* kBufferSizeUpdatedTail = "s in order to match the requested recording time.";
// Two numbers in seconds follow: the latest window end the buffers allow, then the end that was
// asked for, which is delay plus duration.
inline constexpr const char* kReadjustDuration = "Readjustment of duration ";
inline constexpr const char* kDurationTooShort =
    "Duration must not be smaller or equal to zero and must be at least the device time base times the number of "
    "grid columns. Will change it to ";
// The bit argument is the mask value and not a bit position: onFlagsChanged passes 2 for align and
// 1 for fill.
inline std::string flagNotSupported(const std::string& flag, int bit, const std::string& module) {
  return "Flag '" + flag + "' (" + std::to_string(bit) + ") is not supported by " + module + " and will be ignored.";
}
inline std::string illFormedSerial(const std::string& device) { return "Device serial '" + device + "' is ill formed"; }
inline std::string fftAbsoluteIgnored(const std::string& module) {
  return "Ignored node setting in the " + module + ": fft/absolute, the node is not supported for this device.";
}
// The refused count has to be passed in, because by the time the text is built the module has
// already gone back to its previous count.
inline std::string buffersNotAllocated(std::int64_t count) {
  return "Not enough memory for " + std::to_string(count) +
         " record buffers per signal; the previous buffers are kept. Choose a shorter duration or delay.";
}
inline constexpr const char* kUpdatingDuration = "Updating duration to ";
// Follows the new duration and, in brackets, the sample spacing in ticks, as in "0.0512s (100) due
// to a column size change."
inline constexpr const char* kColumnChangeTail = " due to a column size change.";
inline constexpr const char* kOnGridTail = " to get samples on grid.";

// Lifecycle.
inline constexpr const char* kReadTimeout = "Timeout during read.";
// Logged and not thrown: a read cut short by a stopping module returns without an error, unlike
// the timeout above.
inline constexpr const char* kReadThreadExited = "Thread exited during transfer lock of data acquisition module.";

// Trigger configuration and intake.
inline constexpr const char* kTriggerNodeNotAbsolute = "The parameter 'trigger/triggernode' must be an absolute path.";
inline constexpr const char* kUnknownEventType = "Unknown event type.";
inline std::string notSubscribed(const std::string& path) { return "Found not subscribed node '" + path + "'."; }
inline std::string restarting(const std::string& path) { return "Received update for '" + path + "' - restarting."; }
inline constexpr const char* kRateChangeOnDemod = "Detected sampling rate change on subscribed demodulator ";

// Spectra.
inline constexpr const char* kForceFailed = "Failed to force device nodes for spectrum operation.";
inline constexpr const char* kColumnsForSpectrum = "Found frequency domain signal. Will change column size to ";

}  // namespace vantrel::daq_texts
