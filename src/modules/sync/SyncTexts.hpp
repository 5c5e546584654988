// Texts, node templates and codes of the multi-device sync module and its
// family strategies, each named once.
#pragma once

#include <cstdint>

namespace vantrel::mds {

// --- run states of the module ------------------------------------------------
inline constexpr std::int32_t kRunPreparing = 0;
// Run states and group status codes are separate scales that share small numbers: 2 is failed here
// but alive among the status codes, and 3 has no status counterpart. The differing widths, 32 and
// 64 bits, do not stop an implicit conversion, so keep the two apart by hand.
inline constexpr std::int32_t kRunSynchronizing = 1;
inline constexpr std::int32_t kRunFailed = 2;
inline constexpr std::int32_t kRunMonitoring = 3;

// --- group status codes (module "status" and the group's STATUS node) --------
inline constexpr std::int64_t kStatusError = -1;
// Zero counts as a valid status, so a truth test on a code would treat a new group as if it had
// none. A test for values above zero covers sync and alive together.
inline constexpr std::int64_t kStatusNew = 0;
inline constexpr std::int64_t kStatusSync = 1;
// The highest code with a name of its own: 3 or -2 makes statusLogName return its fallback text. A
// further code needs a name there as well.
inline constexpr std::int64_t kStatusAlive = 2;
// The log name of a status code ("unknown status" for other values).
const char* statusLogName(std::int64_t code) noexcept;

// --- group nodes ("$group$" is the group number) ------------------------------
inline constexpr const char* kGroupLocked = "/VQ/MDS/GROUPS/$group$/LOCKED";
// The placeholder must be replaced before the text names a node: group 0 gives
// "/VQ/MDS/GROUPS/0/KEEPALIVE".
inline constexpr const char* kGroupKeepAlive = "/VQ/MDS/GROUPS/$group$/KEEPALIVE";
inline constexpr const char* kGroupStatus = "/VQ/MDS/GROUPS/$group$/STATUS";
inline constexpr const char* kGroupDevices = "/VQ/MDS/GROUPS/$group$/DEVICES";

// --- device nodes ("$device$" is the device id) -------------------------------
inline constexpr const char* kDeviceId = "$device$";
// The slash before the placeholder belongs to the template, so the id goes in without one:
// "dev100" gives "/dev100/system/properties/timebase". kDeviceId has no slash and yields the bare
// id.
inline constexpr const char* kTimebase = "/$device$/system/properties/timebase";
inline constexpr const char* kStatusTime = "/$device$/status/time";
inline constexpr const char* kExtClk = "/$device$/system/extclk";
inline constexpr const char* kSyncEnable = "/$device$/system/syncenable";
inline constexpr const char* kSyncTime = "/$device$/system/synctime";
inline constexpr const char* kSyncReset = "/$device$/system/syncreset";
// The trailing 0 is a fixed part of the path; the device id is the sole part to fill in.
inline constexpr const char* kBoardRevision = "/$device$/system/boardrevisions/0";
inline constexpr const char* kRefClockStatus = "/$device$/system/clocks/referenceclock/status";
inline constexpr const char* kRefClockSource = "/$device$/system/clocks/referenceclock/source";
inline constexpr const char* kSystemMdsMode = "/$device$/raw/system/mds/mode";
// Upper case after the placeholder, unlike the neighbouring templates: a comparison with a
// lower-cased path has to ignore case or lower this text first. The node is also a different one
// from kMdsTimestamp, which lies under "raw/mds" and not under "raw/system/mds".
inline constexpr const char* kSystemMdsTimestamp = "/$device$/RAW/SYSTEM/MDS/TIMESTAMP";
inline constexpr const char* kMdsEnable = "/$device$/raw/mds/enable";
inline constexpr const char* kMdsSource = "/$device$/raw/mds/source";
inline constexpr const char* kMdsDrive = "/$device$/raw/mds/drive";
inline constexpr const char* kMdsEpsilonLow = "/$device$/raw/mds/epsilonlow";
inline constexpr const char* kMdsEpsilonHigh = "/$device$/raw/mds/epsilonhigh";
inline constexpr const char* kMdsSyncValid = "/$device$/raw/mds/syncvalid";
inline constexpr const char* kMdsTimestamp = "/$device$/raw/mds/timestamp";
inline constexpr const char* kMdsDspReset = "/$device$/raw/mds/dspreset";
inline constexpr const char* kMdsArmed = "/$device$/raw/mds/armed";
inline constexpr const char* kMdsOscResetMask = "/$device$/raw/mds/oscresetmask";
// This path is a prefix of kMdsOscResetMask, so match it in full: a prefix test for the reset node
// would accept the mask node too.
inline constexpr const char* kMdsOscReset = "/$device$/raw/mds/oscreset";
inline constexpr const char* kMdsStart = "/$device$/raw/mds/start";
inline constexpr const char* kMdsReady = "/$device$/raw/mds/ready";
inline constexpr const char* kMdsIndex = "/$device$/raw/mds/index";
inline constexpr const char* kMdsMeasure = "/$device$/raw/mds/measure";
inline constexpr const char* kMdsTrigDelay = "/$device$/raw/mds/trigdelay";
inline constexpr const char* kMdsTrigger = "/$device$/raw/mds/trigger";

// --- codes written to "raw/mds/start" -----------------------------------------
inline constexpr std::int64_t kStartOff = 0;
// These numbers leave the program through a device node, so the gaps at 1, 4 and 16 must stay;
// renumbering would change what is asked of the device.
inline constexpr std::int64_t kStartCalibrate = 2;
inline constexpr std::int64_t kStartMeasure = 3;
// Where a step has two roles, the follower's code is the leader's plus one: 5 and 6 here, then 7
// and 8, 11 and 12, 13 and 14. Keep the pairs adjacent when adding codes.
inline constexpr std::int64_t kStartSlowClockLeader = 5;
inline constexpr std::int64_t kStartSlowClockFollower = 6;
inline constexpr std::int64_t kStartTimestampLeader = 7;
inline constexpr std::int64_t kStartTimestampFollower = 8;
// From here to kStartPrepareTimestamp the codes have no leader and follower variants, so one value
// serves whichever device is addressed.
inline constexpr std::int64_t kStartMonitoring = 9;
inline constexpr std::int64_t kStartPrepareTimestamp = 10;
inline constexpr std::int64_t kStartArmLeader = 11;
inline constexpr std::int64_t kStartArmFollower = 12;
inline constexpr std::int64_t kStartOscLinkLeader = 13;
inline constexpr std::int64_t kStartOscLinkFollower = 14;
// A single code beside the two link roles, 13 and 14; it does not follow the leader-plus-one
// pattern.
inline constexpr std::int64_t kStartOscLinkPulse = 15;
inline constexpr std::int64_t kStartChainSearch = 17;
inline constexpr std::int64_t kStartOscLinkFailed = 18;

// "raw/mds/ready" bits.
inline constexpr std::uint32_t kReadyDone = 4;
// Both constants are masks, not successive values: a reading of 12 has done and error set
// together. Test with a bitwise and, since comparing for equality with 4 would miss done in that
// reading, and testing done alone would miss the error.
inline constexpr std::uint32_t kReadyError = 8;

// --- module reports -----------------------------------------------------------
inline constexpr const char* kHeldByOther = "Devices are synchronized by another session.";
inline constexpr const char* kRegaining = "Regaining group control.";
inline constexpr const char* kErrorDuringSync = "Error during synchronization.";
inline constexpr const char* kRecoveredMonitoring = "Multi-Device Sync done. Monitoring...";
inline constexpr const char* kStarting = "Starting Multi-Device Sync.";
inline constexpr const char* kTooFewDevices = "Error: Too few devices detected!";
inline constexpr const char* kCannotConnect = "Error: Could not connect all devices.";
inline constexpr const char* kIncompatible = "Error: Devices are of incompatible types!";
// Ends in a space so that a value can be appended directly; kNewStatus is built the same way.
inline constexpr const char* kUnknownFamily = "Error: Unkown device family ";
inline constexpr const char* kClaimTimeout = "Error: Timeout while claiming control of the group.";
// Followed by the text of the session's failure.
inline constexpr const char* kConnectionLost = "Error: Lost the connection to the data server: ";
// Followed by the text of the failure that ended a pass.
inline constexpr const char* kStepFailed = "Error: Synchronization failed: ";
inline constexpr const char* kNewStatus = "New Status ";

// --- shared strategy reports --------------------------------------------------
inline constexpr const char* kMismatchPrefix = "Timestamp mismatch detected (";
// Closes the parenthesis that kMismatchPrefix opens, so the two belong around one inserted text.
// The trailing space lets another sentence follow.
inline constexpr const char* kMismatchSuffix = "). ";
inline constexpr const char* kNoTimestamps = "Unable to get timestamp from all devices.";
inline constexpr const char* kSyncDone = "Sync Done. Monitoring...";
inline constexpr const char* kSteppedDone = "Synchronization done. Monitoring...";
inline constexpr const char* kLockWait = "Wait until all devices are locked to external clock...";
inline constexpr const char* kLockTimeout =
    "Timeout during external lock wait. The following device(s) did not lock in time:";
// Starts with the line break itself, so that a list can be appended to kLockTimeout, which ends in
// a colon: "...in time:" is followed by "Device dev100" on a line of its own, and so on for
// further devices.
inline constexpr const char* kDeviceLine = "\nDevice ";
inline constexpr const char* kLostClockPrefix = "Lost external clock with ";
inline constexpr const char* kCalibrating = "Trigger line delay calibration...";
inline constexpr const char* kCalibrationTimeout =
    "Timeout during trigger cable delay calibration. Please check the trigger cables.";
inline constexpr const char* kMeasuring = "Measuring trigger line delay...";
inline constexpr const char* kMeasureTimeout = "Timeout during delay measurement.";
inline constexpr const char* kSlowerClocks = "Synchronizing slower clocks...";
inline constexpr const char* kSlowerClocksTimeout = "Timeout during phase synchronization.";
inline constexpr const char* kPreparing = "Preparing to synchronize timestamps...";
inline constexpr const char* kPrepareTimeout = "Timeout during prepare timestamp sync.";
inline constexpr const char* kArming = "Arming trigger...";
inline constexpr const char* kArmTimeout = "Timeout during arming of timestamp synchronization.";
inline constexpr const char* kSyncingTimestamps = "Synchronizing timestamps...";
inline constexpr const char* kTimestampTimeout = "Timeout during timestamp synchronization.";
inline constexpr const char* kStartingMonitoring = "Starting monitoring...";
inline constexpr const char* kFinalizeTimeout = "Timeout during finalization.";
// Made to be joined with a value, kForDevice and a device id, as in "Got delay of 3 for device
// dev100"; kSetDelay takes the same tail.
inline constexpr const char* kGotDelay = "Got delay of ";
inline constexpr const char* kSetDelay = "Set delay of ";
// Already contains the words of kForDevice, so the device id follows at once.
inline constexpr const char* kSettingDelay = "Setting delay for device ";
inline constexpr const char* kForDevice = " for device ";
inline constexpr const char* kTimestampDevice = "Timestamp device ";
// Unlike the prefixes above, this text and kErrorFromTemplate carry the device placeholder and
// need substitution before they are shown. Here the name of a state is still to be appended after
// the final space, while kErrorFromTemplate is complete once the id is in.
inline constexpr const char* kNotReadyTemplate = "$device$ does not have the state ";
inline constexpr const char* kErrorFromTemplate = "Error received from $device$";

// --- TQ2 ------------------------------------------------------------------------
inline constexpr const char* kTq2NoOscSync = "Osc sync not supported on TQ2.";
// --- VRX ------------------------------------------------------------------------
inline constexpr const char* kVrxNoOscSync = "Osc sync not supported on VRX.";
// --- NK -------------------------------------------------------------------------
inline constexpr const char* kNkWaitPulseAll = "Waiting for sync pulse on all devices.";
inline constexpr const char* kNkWaitPulseStart = "Waiting for pulse to start sync.";
inline constexpr const char* kNkWaitComplete = "Waiting for synchronization to complete.";
inline constexpr const char* kNkSyncValidTimeout = "Timeout while waiting for a valid sync signal on all devices.";
inline constexpr const char* kNkPulseTimeout = "Timeout while waiting for the sync pulse.";
// Has no leading line break, unlike kDeviceLine, because it opens a sentence that kNkNotAbleSuffix
// finishes.
inline constexpr const char* kNkNotAblePrefix = "Device ";
inline constexpr const char* kNkNotAbleSuffix = " not able to synchronize.";
inline constexpr const char* kNkNoArmed = "Unable to get armed state from all devices.";
// Three pieces around two counts: with 2 and 3 they read "Warning: found 2 out of 3 devices with
// hardware revision < 1.4...". The leading line break sets the warning apart from the report it is
// added to.
inline constexpr const char* kNkWarningFound = "\nWarning: found ";
inline constexpr const char* kNkWarningOutOf = " out of ";
// The limit 1.4 is spelled out in the text, so a change of the tested revision has to be repeated
// here.
inline constexpr const char* kNkWarningTail = " devices with hardware revision < 1.4. Degraded precision is expected.";
// --- KPGEN ----------------------------------------------------------------------
inline constexpr const char* kKpgenRefClockBusy = "Waiting for reference clock to finish.";
inline constexpr const char* kKpgenRefClockTimeout = "Timeout while waiting for extclock to be ready.";
inline constexpr const char* kKpgenManyActive =
    "Error: Check if devices are correctly connected! (activity found at more than 1 device)";
// The counterpart of kKpgenManyActive: this one reports activity on no device, that one on more
// than one, so exactly one active device fits neither.
inline constexpr const char* kKpgenNoActivity = "Error: Check if devices are correctly connected! (no activity found)";
inline constexpr const char* kKpgenLoopNotClosed = "Error: Check if devices are correctly connected! (loop not closed)";
// This text and the two after it end in a line break, so whatever is appended starts on a new
// line; the other reports leave that to the text that follows.
inline constexpr const char* kKpgenNotReadyForLink = "Not all devices were ready for oscillator linking, stopped\n";
inline constexpr const char* kKpgenNoLinkPulse = "Not all devices received sync. pulse, review cabling and retry!\n";
inline constexpr const char* kKpgenLinkDone = "Osc phase sync done.\n";
// Carries no line break of its own: after kKpgenLinkDone it forms the second line of the report.
inline constexpr const char* kKpgenMonitoring = "Monitoring...";

}  // namespace vantrel::mds
