// The sweeper's messages, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::sweeper::texts {

// The "Sweeper: " that opens two of the log texts below is spelled out there and does not follow
// this name.
inline constexpr const char* kModuleName = "sweep";

// Adjacent literals are joined without a separator, so the space before a closing quote is part of
// the sentence and must survive rewrapping.
inline constexpr const char* kDeviceNotSet =
    "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper module to "
    "work.";
// The list is quoted as given, so white space around a serial stays visible in the message.
inline std::string illFormedDeviceList(const std::string& text) {
  return "One or more device serials in device list '" + text + "' is ill-formed";
}
inline std::string illFormedPath(const std::string& path) { return "Ill-formed path: " + path + "."; }
// This text and the next three state a requirement; the start and stop texts further down that say
// "Will adjust" announce a correction instead.
inline constexpr const char* kStartNotBelowStop = "The sweep start value must be smaller than the stop value.";
// checkValidNumPoints throws this for a count of 0 or 1, independently of the minimum of 2 in the
// samplecount row.
inline constexpr const char* kTooFewSamples = "At least two samples must be recorded in a sweep.";
inline constexpr const char* kNegativeSettling = "Sweep settling time must be equal or larger zero.";
inline constexpr const char* kOrderNotPositive = "Order must be larger than zero.";
inline constexpr const char* kReadTimeout = "Timeout during read.";
inline constexpr const char* kReadThreadExited = "Thread exited during transfer lock of sweeper.";
inline constexpr const char* kUnknownEventType = "Unknown event type.";
inline constexpr const char* kStructValueMissing = "VQEvent struct does not contain selected element.";
// A subscribed signal whose records cannot be averaged into sweep points.
inline std::string signalNotSweepable(const std::string& path) {
  return "The sweep cannot average the data of " + path +
         " into sweep points; the signal is not recorded. Unsubscribe it or subscribe a sample node.";
}

// deprecatedTcToInaccuracy streams these three fragments in this order and then the numbers. Each
// ends in a space so that the next part does not run into it: "... to convert " is followed
// directly by the tc value.
inline constexpr const char* kDeprecatedTcBegin = "Sweeper: Deprecated usage of tc settling time specification. ";
inline constexpr const char* kDeprecatedTcUse = "Use settling/inaccuracy instead. ";
inline constexpr const char* kDeprecatedTcConvert = "Will use first order settling behavior to convert ";

// In this text and the next three, the end that is out of range is also the end that is adjusted.
inline constexpr const char* kStartBelowMin =
    "Sweep start value smaller than minimal possible frequency. Will adjust start value.";
inline constexpr const char* kStartAboveMax =
    "Sweep start value larger than maximal possible frequency. Will adjust start value.";
inline constexpr const char* kStopBelowMin =
    "Sweep stop value smaller than minimal possible frequency. Will adjust stop value.";
inline constexpr const char* kStopAboveMax =
    "Sweep stop value larger than maximal possible frequency. Will adjust stop value.";
// Describes the same condition as the next text, a start not below the stop, but here the stop
// value gives way and there the start value does.
inline constexpr const char* kStartNotBelowStopAdjust =
    "Sweep start value greater than or equal to stop value. Will adjust stop value.";
inline constexpr const char* kStopNotAboveStartAdjust =
    "Sweep stop value less than or equal to start value. Will adjust start value.";
// Announces a change to linear mode, whereas makeLogarithmicGrid refuses negative ends with an
// exception of similar wording.
inline constexpr const char* kLinearOnly =
    "For negative grid values only linear sweeps are supported. Will switch to linear mode.";
inline constexpr const char* kNoAutoBandwidth =
    "For negative or zero frequencies auto bandwidth mode is not supported. Will switch to fixed bandwidth mode.";
// Applies where a non-positive bandwidth meets negative frequencies, for which the text above
// rules out auto mode, so a fixed bandwidth is what remains. The 10Hz is literal text and does not
// follow any constant.
inline constexpr const char* kMinimalBandwidth =
    "When using negative frequencies a bandwidth setting smaller or equal to zero is not supported. Will force a "
    "minimal bandwidth of 10Hz. Set the bandwidth to a positive value to avoid this message.";
// The bandwidth row has a negative minimum, so zero and negative values lie within its limits.
// This text answers them with auto mode, the previous one with a fixed value.
inline constexpr const char* kBandwidthToAuto =
    "Bandwidth is smaller or equal to zero. Will switch to auto bandwidth mode. Set the bandwidth to a positive "
    "value to avoid this message.";

// An impedance unit whose samples cannot confirm the swept frequency.
inline std::string impedanceOffSweptOscillator(std::size_t unit, const std::string& device, std::int64_t demod,
                                               std::int64_t demodOscillator, std::int64_t sweptOscillator) {
  // Unit 0 of dev2345 with demod 1, demodOscillator 2 and sweptOscillator 0 reads "its current
  // demodulator 1 runs on oscillator 2, the sweep steps oscillator 0". The last three arguments
  // share one type, so swapping them compiles and yields a wrong message.
  return "Impedance unit " + std::to_string(unit) + " of " + device +
         " cannot confirm the swept frequency: its current demodulator " + std::to_string(demod) +
         " runs on oscillator " + std::to_string(demodOscillator) + ", the sweep steps oscillator " +
         std::to_string(sweptOscillator) + ".";
}

// Begins with a space because it continues another warning rather than standing alone.
inline constexpr const char* kOutdatedServer =
    " This warning is most likely triggered due an outdated Talvex Data Server version.";
inline constexpr const char* kNoOscselect =
    "All newer devices should have a valid oscselect node for the demodulators.";
// Slow mode has two texts: this one for a swept parameter that is no oscillator frequency, the
// next for missing controlled demodulators, which the user can change by enabling them.
inline constexpr const char* kSlowModeNotOscillator =
    "Sweeper will run in slower synchronous set mode as sweep parameter is not a oscillator frequency.";
inline constexpr const char* kSlowModeNoControlled =
    "Sweeper will run in slower synchronous set mode. Enable controlled demodulators to get fast mode.";
inline constexpr const char* kEmptyGridNode = "Tried to subscribe to an empty grid node.";
inline constexpr const char* kKpgenDevice = "Device is an KPGEN.";
// The 10mHz limit is literal text, so a change of the threshold has to be repeated here.
inline constexpr const char* kSlowRates =
    "All subscribed demodulator sampling rates are smaller than 10mHz. Will force higher value.";
inline constexpr const char* kZeroTimeConstant =
    "Timeconstant is zero. This condition is illegal and could only be triggered if no demodulator is subscribed.";
inline constexpr const char* kImpedanceRegisters = "Cannot access impedance registers.";
inline constexpr const char* kBoxcarRegisters = "Cannot access boxcar registers.";
inline constexpr const char* kFrequencyLimitRegisters = "Cannot access frequency limit registers. Use Fallback values.";
inline constexpr const char* kStandardFrequencyLimits = "Sweeper: wrote standard frequency limits.";
inline constexpr const char* kOrderChange = "Detected a demodulator filter order change during the sweep.";
inline constexpr const char* kAwgRestartFailed = "Could not restart AWG. Is the AWG available on the specified device?";

}  // namespace vantrel::sweeper::texts
