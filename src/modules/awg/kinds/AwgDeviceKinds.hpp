// AWG core generations ("kinds") and the constant record every compiler stage
// reads for the kind it compiles for. The record is plain data: the stages
// that read a field document what they do with it.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// One bit per generation; 0 for devices without AWG cores.
using AwgDeviceKind = std::uint32_t;
namespace awgkind {
inline constexpr AwgDeviceKind none = 0;
inline constexpr AwgDeviceKind velmar = 1;
inline constexpr AwgDeviceKind morzan = 2;
inline constexpr AwgDeviceKind drosik = 4;
inline constexpr AwgDeviceKind pantorQa = 8;
inline constexpr AwgDeviceKind pantorSg = 16;
inline constexpr AwgDeviceKind pantorQcSg = 32;
}  // namespace awgkind

// Model name of a kind as used in compiler messages; empty for anything that
// is not exactly one of the six kinds.
std::string awgDeviceTypeName(AwgDeviceKind kind);

// Which sequencer of a device with two flavours is meant.
enum class SequencerType : std::uint32_t { automatic = 0, qa = 1, sg = 2 };

// The AWG kind of a device-type code; the sequencer only decides for XLSRP
// (QA: pantorQa, SG: pantorQcSg, otherwise none). 0 for other types.
AwgDeviceKind awgKindOfDeviceType(std::uint32_t typeCode, SequencerType sequencer);
// "Unsupported device or sequencer type (<model>, sequencer: <qa|sg|auto|unknown>)."
std::string unsupportedDeviceText(std::uint32_t typeCode, SequencerType sequencer);

// What the compiler and the upload need to know of a device beyond its kind.
// The node texts are templates with "$device$" and (except the revision
// node) "$index$".
struct AwgDeviceProps {
  AwgDeviceKind kind = awgkind::none;
  std::string elfDataNode;           // receives the ELF image of one core
  std::string elfProgressNode;       // the device's upload progress of one core, 0 to 100
  std::string enableNode;            // starts and stops one core
  std::uint32_t maxElfSize = 0;      // bytes
  std::uint32_t waveMemoryBase = 0;  // where waveform placement starts
  std::uint32_t sampleFormat = 0;    // raw sample format of the waveform index
  bool cacheMode = false;            // explicit prefetch available
  std::string revisionNode;          // bitstream revision an image's minimum is compared with
};
// The properties of a kind; `memoryExtension` raises the KPGEN image limit.
// VQException (invalid argument) with unsupportedDeviceText for kind 0.
AwgDeviceProps makeAwgDeviceProps(AwgDeviceKind kind, bool memoryExtension, std::uint32_t typeCode,
                                  SequencerType sequencer);

// The channel grouping of a KPGEN group of `coreCount` cores ("4x2", "2x4",
// "1x8"); empty for other counts and other kinds.
std::string channelGroupingName(AwgDeviceKind kind, std::uint64_t coreCount);

struct DeviceConstants {
  std::uint32_t kind = 0;
  bool fifoPlayRequired = false;
  std::uint32_t bitstreamVersion = 0;
  std::uint32_t waveMemorySize = 0;         // bytes of the waveform cache
  std::uint32_t cacheModelArgument = 0;     // cache granularity in bytes
  std::uint32_t pageSize = 0;               // bytes; the prefetch granule
  std::uint32_t allocatorParameter = 0;     // lines per waveform (non-FIFO)
  std::uint32_t fifoPageCount = 0;          // lines per waveform (FIFO)
  std::uint32_t preloadPages = 0;           // lines of a large play
  std::uint32_t waveformRecordDefault = 0;  // waveform start alignment in bytes
  std::uint64_t registerCount = 0;          // sequencer registers r0..r(n-1)
  std::uint64_t userRegisterCount = 0;
  std::uint32_t clockPeriodPs = 0;  // sequencer clock period in picoseconds
  std::uint32_t waitOverheadCycles = 0;
  std::uint32_t minPlayLength = 0;            // samples; also each waveform's minimum
  std::uint32_t lengthGranularity = 0;        // samples
  std::uint32_t minDigTriggerWaveLength = 0;  // samples
  std::uint32_t minWaveformLength = 0;        // samples
  std::uint32_t bitsPerSample = 0;
  std::uint32_t counterCount = 0;
  std::uint64_t maxInstructions = 0;
  std::uint64_t maxWaveforms = 0;
  std::uint32_t userRegReadCommand = 0;
  double sampleRate = 0.0;  // samples per second
  std::uint32_t waveTriggerModeShift = 0;
  std::int32_t phaseResetCommand = 0;
  bool noLeadingReserve = false;  // also: one ELF segment per waveform
  std::uint32_t oscillatorCount = 0;
  bool prefetchFlag = false;         // zero-length plays are allowed
  std::uint32_t qsyncDataShift = 0;  // QSync data codes start at 2^qsyncDataShift; 0: no QSync
  std::uint32_t zeroPlayLimit = 0;   // samples; playZero refuses this length and more; 0: no limit
};

// The constants of one kind. Kinds 1 and 4 share their values apart from
// `kind`, as do 16 and 32. Any other value raises VQAWGCompilerException
// "Instantiated compiler for unsupported device type".
DeviceConstants getDeviceConstants(AwgDeviceKind kind);

}  // namespace vantrel
