/*
 * Maps device types to AWG kinds and kinds to the fixed values the compiler and the upload work
 * with. A type code is first turned into a kind by its model name; the kind then selects the node
 * templates and limits in makeAwgDeviceProps and the compiler's record in getDeviceConstants. Both
 * switch on exact kind values, so a combination of kind bits is refused like none. The functions
 * keep no state apart from node templates built once on first use.
 */
#include "modules/awg/kinds/AwgDeviceKinds.hpp"

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"

namespace vantrel {

std::string awgDeviceTypeName(AwgDeviceKind kind) {
  switch (kind) {
    case awgkind::velmar: return "VRXDT";
    case awgkind::morzan: return "KPGEN";
    case awgkind::drosik: return "VRXRM";
    case awgkind::pantorQa: return "XLSRM";
    case awgkind::pantorSg: return "XLSPV";
    case awgkind::pantorQcSg: return "XLSRP (SG)";
    default: return {};
  }
}

AwgDeviceKind awgKindOfDeviceType(std::uint32_t typeCode, SequencerType sequencer) {
  const std::string& model = deviceTypeName(typeCode);
  if (model == "VRX" || model == "VRXDT" || model == "VRXGEN" || model == "VRXMZ") return awgkind::velmar;
  if (model == "VRXRM") return awgkind::drosik;
  if (model == "KPGEN4" || model == "KPGEN8") return awgkind::morzan;
  if (model == "XLSRM2" || model == "XLSRM4") return awgkind::pantorQa;
  if (model == "XLSPV4" || model == "XLSPV8") return awgkind::pantorSg;
  // Here the sequencer decides; automatic matches neither test and falls through to none, which
  // leaves the module without a device object.
  if (model == "XLSRP") {
    if (sequencer == SequencerType::sg) return awgkind::pantorQcSg;
    if (sequencer == SequencerType::qa) return awgkind::pantorQa;
  }
  return awgkind::none;
}

std::string unsupportedDeviceText(std::uint32_t typeCode, SequencerType sequencer) {
  // Stays in place for a value outside the enumeration, which is possible because the module casts
  // a caller's integer to SequencerType.
  const char* name = "unknown";
  switch (sequencer) {
    case SequencerType::automatic: name = "auto"; break;
    case SequencerType::qa: name = "QA"; break;
    case SequencerType::sg: name = "SG"; break;
  }
  return "Unsupported device or sequencer type (" + deviceTypeName(typeCode) + ", sequencer: " + name + ").";
}

namespace {

// The node templates of one core, per layout of the device's node tree.
struct AwgCoreNodes {
  std::string data, progress, enable;
};

AwgCoreNodes coreNodesBelow(const std::string& core) {
  // The order must match the members of AwgCoreNodes, since all three are strings and a swap would
  // still compile.
  return {core + "/elf/data", core + "/elf/progress", core + "/enable"};
}

const AwgCoreNodes& awgsCoreNodes() {
  // Built on the first call and deliberately never destroyed, so the reference stays valid even
  // while other static objects are torn down at exit.
  static const auto& nodes = *new const AwgCoreNodes(coreNodesBelow("/$device$/awgs/$index$"));
  return nodes;
}

const AwgCoreNodes& qaGeneratorNodes() {
  static const auto& nodes = *new const AwgCoreNodes(coreNodesBelow("/$device$/qachannels/$index$/generator"));
  return nodes;
}

const AwgCoreNodes& sgAwgNodes() {
  static const auto& nodes = *new const AwgCoreNodes(coreNodesBelow("/$device$/sgchannels/$index$/awg"));
  return nodes;
}

}  // namespace

AwgDeviceProps makeAwgDeviceProps(AwgDeviceKind kind, bool memoryExtension, std::uint32_t typeCode,
                                  SequencerType sequencer) {
  constexpr std::uint32_t k256MiB = 0x10000000;
  constexpr std::uint32_t k2GiB = 0x80000000;
  AwgDeviceProps props;
  props.kind = kind;
  // The layout most kinds start from; the QA and SG cases repoint it, and the three templates are
  // copied only after the switch.
  const AwgCoreNodes* nodes = &awgsCoreNodes();
  props.revisionNode = "/$device$/system/fpgarevision";
  switch (kind) {
    case awgkind::velmar:
    case awgkind::drosik:
      props.maxElfSize = k256MiB;
      props.waveMemoryBase = 0xd0000000;
      props.sampleFormat = 0;
      break;
    case awgkind::morzan:
      // The option matters for this kind alone. 2 GiB is 2147483648, which still fits the unsigned
      // 32-bit field but would not fit a signed one.
      props.maxElfSize = memoryExtension ? k2GiB : k256MiB;
      props.waveMemoryBase = 0x80000000;
      props.sampleFormat = 1;
      props.cacheMode = true;
      props.revisionNode = "/$device$/system/slaverevision";
      break;
    // waveMemoryBase and cacheMode keep their defaults here: placement starts at 0 and there is no
    // explicit prefetch.
    case awgkind::pantorQa:
      nodes = &qaGeneratorNodes();
      props.maxElfSize = k2GiB;
      props.sampleFormat = 2;
      break;
    case awgkind::pantorSg:
    case awgkind::pantorQcSg:
      nodes = &sgAwgNodes();
      props.maxElfSize = k2GiB;
      props.sampleFormat = 1;
      props.cacheMode = true;
      break;
    default:
      VQ_THROW(VQException(unsupportedDeviceText(typeCode, sequencer),
                           static_cast<std::int32_t>(result_code::kInvalidArgument)));
  }
  props.elfDataNode = nodes->data;
  props.elfProgressNode = nodes->progress;
  props.enableNode = nodes->enable;
  return props;
}

std::string channelGroupingName(AwgDeviceKind kind, std::uint64_t coreCount) {
  if (kind != awgkind::morzan) return {};
  // The second number of each name is twice the core count, and the two numbers multiply to 8: two
  // cores give "2x4".
  switch (coreCount) {
    case 1: return "4x2";
    case 2: return "2x4";
    case 4: return "1x8";
    default: return {};
  }
}

namespace {

// qsyncDataShift is not set and stays 0, which means no QSync. The clock period is that of 8
// samples at 1.8e9 per second, 4444.4 ps, cut to whole picoseconds.
DeviceConstants velmarFamily() {
  DeviceConstants c;
  c.fifoPlayRequired = false;
  c.bitstreamVersion = 38322;
  c.waveMemorySize = 131072;
  c.cacheModelArgument = 32;
  c.allocatorParameter = 4;
  c.clockPeriodPs = 4444;
  c.minPlayLength = 16;
  c.lengthGranularity = 8;
  c.minDigTriggerWaveLength = 0;
  c.minWaveformLength = 16;
  c.counterCount = 0;
  c.maxInstructions = 1024;
  c.userRegReadCommand = 0;
  c.sampleRate = 1.8e9;
  c.waveTriggerModeShift = 0;
  c.phaseResetCommand = 0;
  c.noLeadingReserve = false;
  c.oscillatorCount = 0;
  c.prefetchFlag = false;
  c.zeroPlayLimit = 131072;
  return c;
}

// Values the three later generations share; each overrides what differs.
DeviceConstants laterFamily() {
  // bitstreamVersion and qsyncDataShift are left at 0 for the caller to fill in, so a new kind
  // built on this must set both. zeroPlayLimit also stays 0, which here means no limit.
  DeviceConstants c;
  c.fifoPlayRequired = false;
  c.waveMemorySize = 1048576;
  c.cacheModelArgument = 64;
  c.allocatorParameter = 4;
  c.clockPeriodPs = 3333;
  c.minPlayLength = 32;
  c.lengthGranularity = 16;
  c.minDigTriggerWaveLength = 128;
  c.minWaveformLength = 32;
  c.counterCount = 2;
  c.maxInstructions = 16384;
  c.userRegReadCommand = 1165;
  c.sampleRate = 2.0e9;
  c.waveTriggerModeShift = 10;
  c.phaseResetCommand = 0;
  c.noLeadingReserve = true;
  c.oscillatorCount = 0;
  c.prefetchFlag = false;
  return c;
}

}  // namespace

DeviceConstants getDeviceConstants(AwgDeviceKind kind) {
  DeviceConstants c;
  switch (kind) {
    case awgkind::velmar:
    case awgkind::drosik: c = velmarFamily(); break;
    case awgkind::morzan:
      // Assigns the whole record, so it has to come before the overrides; placed after them it
      // would wipe them out.
      c = laterFamily();
      c.fifoPlayRequired = true;
      c.bitstreamVersion = 68841;
      c.sampleRate = 2.4e9;
      c.phaseResetCommand = 5;
      c.prefetchFlag = true;
      // QSync data codes start at 2^10 = 1024 here, and at 2^12 = 4096 on the SG kinds.
      c.qsyncDataShift = 10;
      break;
    case awgkind::pantorQa:
      c = laterFamily();
      c.bitstreamVersion = 68491;
      c.oscillatorCount = 1;
      c.qsyncDataShift = 10;
      break;
    case awgkind::pantorSg:
    case awgkind::pantorQcSg:
      c = laterFamily();
      c.bitstreamVersion = 69072;
      // 96 pages of 4096 bytes, against 256 pages for the shared value it replaces.
      c.waveMemorySize = 393216;
      c.allocatorParameter = 104;
      c.minWaveformLength = 16;
      c.maxInstructions = 32768;
      c.waveTriggerModeShift = 12;
      c.phaseResetCommand = 3;
      c.oscillatorCount = 8;
      c.prefetchFlag = true;
      c.qsyncDataShift = 12;
      break;
    default: VQ_THROW(VQAWGCompilerException("Instantiated compiler for unsupported device type"));
  }
  // Set after the switch because the family records carry kind 0; this is also what tells apart
  // two kinds that share a record.
  c.kind = kind;
  // Identical on every kind.
  c.pageSize = 4096;
  c.fifoPageCount = 2;
  c.preloadPages = 16;
  c.waveformRecordDefault = 64;
  c.registerCount = 16;
  c.userRegisterCount = 1024;
  c.waitOverheadCycles = 6;
  c.bitsPerSample = 16;
  c.maxWaveforms = 16000;
  return c;
}

}  // namespace vantrel
