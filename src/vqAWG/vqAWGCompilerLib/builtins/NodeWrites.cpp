// Device node writes from the sequencer (setInt, setDouble and the shared
// body writeNode), the register maps behind them, the list of written nodes,
// device options, oscillator masks and the sample rate of frequency values.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>

#include <boost/numeric/conversion/cast.hpp>

#include "utils/ClassicRegex.hpp"
#include "utils/Statistics.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"

namespace vantrel {

namespace {

// Request codes of the trap mailbox per value type: for a compile-time value
// and for a run-time (var) value (0: refused).
constexpr std::uint32_t kConstRequest[] = {1, 2, 3, 4, 2, 3};
// Both tables are indexed by the number of the NodeValueType, so their entries have to keep the
// order of that enumeration. writeNode turns away run-time frequency and phase values before it
// reads this table.
constexpr std::uint32_t kVarRequest[] = {1, 2, 12, 13, 0, 0};

std::uint32_t lowWord(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t highWord(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }

// A double truncated toward zero to 64 bits; NaN and values beyond the range
// raise the numeric-conversion errors the compiler reports.
std::int64_t truncateTo64(double x) {
  // NaN is tested apart, ahead of the range check, so that it gets an error of its own. For finite
  // values the fraction is dropped on both sides: 2.7 gives 2 and -2.7 gives -2.
  if (std::isnan(x)) throw NotANumberCast();
  return boost::numeric_cast<std::int64_t>(std::trunc(x));
}

}  // namespace

// Gives the bit pattern of the value as a 32-bit float, for instance 0x3F800000 for 1.0. A NaN
// fails the isfinite test and takes the plain conversion, which keeps it a NaN.
std::uint32_t singlePrecisionBits(double x) {
  float f = 0.0F;
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Beyond the largest float (rounding aside) IEEE conversion gives the
    // infinity; done explicitly since the language leaves it undefined.
    f = x > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  } else {
    f = static_cast<float>(x);
  }
  std::uint32_t bits = 0;
  // Copying the bytes reads the float's representation without breaking the aliasing rules, which
  // a pointer cast would do.
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Turns degrees into a signed 23-bit fraction of a turn, widened to 32 bits. For example, 90
// becomes 0x200000, while 270 becomes 0x600000, whose bit 22 is set, and is extended to
// 0xFFE00000, the same word that -90 gives.
std::uint32_t phaseWord(double degrees) {
  // In single precision as the device computes it: 2^23 / 360 per degree.
  const float scaled = static_cast<float>(degrees) * 23301.689453125F;
  // Catches a NaN argument as well as a product that has become infinite; neither could be
  // converted to an integer below.
  if (!std::isfinite(scaled)) throw NotANumberCast();
  // Only the low 23 bits matter, so the rounded value is reduced modulo 2^32
  // before it becomes an integer.
  const double rounded = std::fmod(std::round(static_cast<double>(scaled)), 4294967296.0);
  // The detour through a signed 64-bit integer is needed for negative angles, because converting a
  // negative double straight to an unsigned type is undefined. The second cast then wraps modulo
  // 2^32.
  auto p = static_cast<std::uint32_t>(static_cast<std::int64_t>(rounded));
  // Exactly half a turn, as 180 degrees gives, stays the positive word 0x400000 instead of being
  // sign-extended to 0xFFC00000.
  if (p == 0x400000u) return p;
  return (p & 0x400000u) != 0 ? (p | 0xFFC00000u) : (p & 0x3FFFFFu);
}

// Checks the arguments and leaves the work to writeNode. The conversion follows the type of the
// node, not the name of the builtin, so setInt on a floating-point node still sends floating-point
// bits.
EvalResultsPtr CustomFunctions::setInt(const Arguments& a, const ScopePtr& s) {
  checkDevice("setInt", devset::velmarMorzanDrosik);
  if (a.size() != 2) throw CustomFunctionsException(catalogueText(bmsg::setIntCount));
  if (a[0].varType != eSTRING) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::setIntFirst, varTypeName(a[0].varType)));
  }
  if (!isValueKind(a[1])) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::setIntSecond, varTypeName(a[1].varType)));
  }
  return writeNode(a[0], a[1], EvalResultValue{eCONST, eSUBKIND_NONE, Value(1.0), -1}, s);
}

EvalResultsPtr CustomFunctions::setDouble(const Arguments& a, const ScopePtr& s) {
  checkDevice("setDouble", devset::velmarMorzanDrosik);
  if (a.size() < 2 || a.size() > 3) throw CustomFunctionsException(catalogueText(bmsg::setDoubleCount));
  // A missing third argument becomes the constant 1.0, the same value setInt passes, so writeNode
  // needs no case for its absence.
  const EvalResultValue extra = a.size() == 3 ? a[2] : EvalResultValue{eCONST, eSUBKIND_NONE, Value(1.0), -1};
  if (a[0].varType != eSTRING) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::setDoubleFirst, varTypeName(a[0].varType)));
  }
  if (!isValueKind(a[1])) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::setDoubleSecond, varTypeName(a[1].varType)));
  }
  if (!isConstKind(extra)) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::setDoubleThird, varTypeName(extra.varType)));
  }
  return writeNode(a[0], a[1], extra, s);
}

EvalResultsPtr CustomFunctions::writeNode(const EvalResultValue& path, const EvalResultValue& value,
                                          const EvalResultValue& extra, const ScopePtr&) {
  auto result = EvalResults::make();
  // A path with this subkind yields an empty result, without its text being read or looked up.
  if (path.subkind == eSUBKIND_ARG) return result;
  const std::string written = path.value.toString();
  std::string node = written;

  // "/N/rest" names the node "rest" of core N of the group; the compiled core
  // itself writes nothing for it.
  static const auto& kCorePrefix = *new const std::regex(classicRegex<std::regex>("/([0-9]+)/([\\w/]+[\\w])"));
  std::smatch match;
  if (std::regex_match(written, match, kCorePrefix)) {
    const std::string digits = match[1].str();
    std::uint64_t core = 0;
    // The pattern lets only digits through, so the conversion can fail only on a number too large
    // for 64 bits.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), core);
    if (error != std::errc() || end != digits.data() + digits.size()) {
      // No core has such a number.
      throw CustomFunctionsValueException(formatErrorMessage(bmsg::nodeDoesNotExist, written), 0);
    }
    if (core == config.deviceIndex) return result;
    node = match[2].str();
  }

  // The lookup comes before the option test, so an unknown path is reported as a missing node and
  // not as a missing option.
  const NodeAddress target = getNodeAddress(node);
  static const auto& kOscSelect =
      *new const std::regex(classicRegex<std::regex>("sines/[0-9]+/oscselect", std::regex::icase));
  // The order of the two conditions matters: hasOption records a found option as required, and it
  // should be asked only for a node that depends on it.
  if (std::regex_match(node, kOscSelect) && !hasOption("NK")) {
    throw CustomFunctionsValueException(formatErrorMessage(bmsg::nodeNeedsNk, node), 0);
  }
  // The bound comes before the cast to the enumeration and before the type number is used as an
  // index into the request tables.
  if (target.type > static_cast<std::uint32_t>(NodeValueType::phase)) {
    throw CustomFunctionsValueException(formatErrorMessage(bmsg::nodeDoesNotExist, node), 0);
  }

  const auto type = static_cast<NodeValueType>(target.type);
  const bool runTime = value.varType == eVAR;
  // A run-time value exists only as a register, so the compiler cannot convert it. Frequency and
  // phase need compile-time arithmetic and are refused on both routes, and floating-point nodes
  // accept a register only through the trap, where separate request codes are used.
  if (runTime) {
    if (type == NodeValueType::phase) {
      throw CustomFunctionsException(formatErrorMessage(bmsg::phaseNodeConst, written));
    }
    if (type == NodeValueType::frequency) {
      throw CustomFunctionsException(
          formatErrorMessage(target.direct ? bmsg::frequencyNodeConst : bmsg::nodeNeedsSetDouble, written));
    }
    if (target.direct && (type == NodeValueType::float32 || type == NodeValueType::float64)) {
      throw CustomFunctionsException(formatErrorMessage(bmsg::nodeNeedsSetDouble, written));
    }
  }

  // One register carries each constant word in turn, so every load must be followed by its store
  // before the next load overwrites it.
  const std::int32_t t = GlobalResources::newRegister();
  AsmList code;
  const auto load = [&](std::uint32_t word) {
    AsmList words = asmCommands_->addi(t, 0, word);
    code.insert(code.end(), words.begin(), words.end());
  };
  const auto store = [&](std::int32_t reg, std::uint32_t address) {
    code.push_back(asmCommands_->suser(reg, address));
  };
  const std::uint32_t lowAddress = target.direct ? seqaddr::directLow : seqaddr::trapLow;
  const std::uint32_t highAddress = target.direct ? seqaddr::directHigh : seqaddr::trapHigh;

  if (!target.direct) {
    load(runTime ? kVarRequest[target.type] : kConstRequest[target.type]);
    store(t, seqaddr::trapRequest);
    load(target.address);
    store(t, seqaddr::trapNode);
  }

  // The value words.
  if (runTime) {
    // The value's own register is stored without a copy. For a 64-bit integer node the high word
    // is filled from register 0.
    store(value.reg, lowAddress);
    if (type == NodeValueType::int64) store(0, highAddress);
  } else {
    const double d = value.value.toDouble();
    switch (type) {
      case NodeValueType::int32: {
        bool exact = false;
        // The comparison only decides about the warning, and the write goes on either way. A value
        // of 2.5 differs from every whole number and therefore warns.
        try {
          exact = doubleEqual(d, static_cast<double>(value.value.toInt()));
        } catch (const boost::numeric::bad_numeric_cast&) {
          exact = false;  // beyond 32 bits: the immediate saturates with its own warning
        }
        if (!exact) warn(formatErrorMessage(bmsg::nodePrecisionLost, written, "integer"));
        AsmList words = asmCommands_->addiValue(t, 0, value.value);
        code.insert(code.end(), words.begin(), words.end());
        store(t, lowAddress);
        break;
      }
      case NodeValueType::int64: {
        // The value is split into two 32-bit halves after truncation: 5000000000 is 0x12A05F200,
        // stored as low word 0x2A05F200 and high word 1. A negative value is split in two's
        // complement, so -2 gives 0xFFFFFFFE and 0xFFFFFFFF.
        const std::int64_t n = truncateTo64(d);
        if (!doubleEqual(d, static_cast<double>(n))) warn(formatErrorMessage(bmsg::nodePrecisionLost, written, "long"));
        load(lowWord(static_cast<std::uint64_t>(n)));
        store(t, lowAddress);
        load(highWord(static_cast<std::uint64_t>(n)));
        store(t, highAddress);
        break;
      }
      case NodeValueType::float32:
        load(singlePrecisionBits(d));
        store(t, lowAddress);
        break;
      case NodeValueType::float64: {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        load(lowWord(bits));
        store(t, lowAddress);
        load(highWord(bits));
        store(t, highAddress);
        break;
      }
      case NodeValueType::frequency: {
        // The factor is 2^48, so the sample rate itself would correspond to 2^48 and a quarter of
        // it to 2^46, which is low word 0 and high word 0x4000. The scale is the one
        // phaseIncrement uses, and the two have to stay equal.
        const auto increment = static_cast<std::uint64_t>(truncateTo64(d * 281474976710656.0 / sampleRate()));
        load(lowWord(increment));
        store(t, lowAddress);
        load(highWord(increment));
        store(t, highAddress);
        break;
      }
      case NodeValueType::phase:
        load(phaseWord(d));
        store(t, lowAddress);
        break;
    }
  }

  // A direct write ends with the target number, stored after the value. The address that receives
  // it depends on whether the node takes one or two value words.
  if (target.direct) {
    load(target.target);
    store(t, nodeValueWords(target.type) == 2 ? seqaddr::directTarget64 : seqaddr::directTarget32);
  } else {
    // Frequency and phase nodes get no extra word. For the other types it is sent as
    // single-precision bits, so the default 1.0 goes out as 0x3F800000.
    if (type != NodeValueType::frequency && type != NodeValueType::phase) {
      const double e = extra.value.toDouble();
      bool exact = false;
      try {
        exact = doubleEqual(e, static_cast<double>(extra.value.toInt()));
      } catch (const boost::numeric::bad_numeric_cast&) {
        exact = false;
      }
      if (!exact) warn(formatErrorMessage(bmsg::nodePrecisionLost, written, "integer"));
      load(singlePrecisionBits(e));
      store(t, seqaddr::trapExtra);
    }
    if (isKind(devset::morzan)) {
      const std::int32_t u = GlobalResources::newRegister();
      code.push_back(asmCommands_->luser(u, 0));
      code.push_back(asmCommands_->suser(u, 0));
    }
    // The trap comes after the request code, node address, value and extra word, because it hands
    // over what the mailbox holds at that moment.
    code.push_back(asmCommands_->trap());
  }

  // Every refusal lies above this point, so only a node whose write was really generated enters
  // the list. Trap and direct writes are both recorded.
  recordNodeWrite(target.address, nodeValueWords(target.type));
  result->append(std::move(code));
  if (!target.direct && config.deviceCount >= 2) appendCoreSync(*result);
  return result;
}

void CustomFunctions::loadNodeAddressMap() {
  if (registerMap_) return;
  // The map is built in a local object and handed to the member only when complete. An unknown
  // device therefore leaves registerMap_ empty, and the next lookup raises the same error again.
  auto map = std::make_unique<NodeAddressMap>();
  switch (static_cast<std::uint32_t>(config.deviceType)) {
    case awgkind::velmar: buildRegisterMapType1(*map); break;
    case awgkind::morzan: buildRegisterMapType2(*map); break;
    case awgkind::drosik: buildRegisterMapType4(*map); break;
    case awgkind::pantorQa: buildRegisterMapType8(*map); break;
    case awgkind::pantorSg:
    case awgkind::pantorQcSg: buildRegisterMapType16And32(*map); break;
    default: throw CustomFunctionsException(formatErrorMessage(bmsg::unknownTargetDevice, config.deviceType));
  }
  registerMap_ = std::move(map);
}

NodeAddress CustomFunctions::getNodeAddress(const std::string& path) {
  loadNodeAddressMap();
  const auto it = registerMap_->find(path);
  if (it == registerMap_->end()) {
    throw CustomFunctionsValueException(formatErrorMessage(bmsg::nodeDoesNotExist, path), 0);
  }
  return it->second;
}

// The list is flat, with each address followed by its word count: address 16 with one word and
// address 32 with two are kept as 16, 1, 32, 2. Stepping by two keeps a count from being mistaken
// for an address. A repeated address changes nothing, so the first count stays.
void CustomFunctions::recordNodeWrite(std::uint32_t address, std::uint32_t words) {
  for (std::size_t i = 0; i + 1 < nodes.size(); i += 2) {
    if (nodes[i] == address) return;
  }
  nodes.push_back(address);
  nodes.push_back(words);
}

// Serves the builtins that store to a sequencer address themselves instead of going through
// writeNode, so that their node still enters the list.
void CustomFunctions::noteNodeWrite(const std::string& key) {
  try {
    const NodeAddress target = getNodeAddress(key);
    recordNodeWrite(target.address, nodeValueWords(target.type));
  } catch (const CustomFunctionsException& e) {
    // The instructions are emitted all the same; say that the program image
    // will not list the node they write.
    warn(e.what());
  }
}

// More than a query: an option that is found is also added to requiredOptions. Call it only where
// the generated code really depends on the option.
bool CustomFunctions::hasOption(const std::string& name) {
  for (const std::string& option : config.options) {
    if (option == name) {
      requiredOptions.insert(name);
      return true;
    }
  }
  return false;
}

// Tells whether the mask selects only oscillators owned by this core group. With NK a core owns
// four bits, otherwise one, so a single core with awgIndex 2 may use 0xF00 or 0x4. A mask of 0
// passes for any grouping handled here.
bool CustomFunctions::isOscillatorMaskValid(std::uint32_t mask) {
  const bool nk = hasOption("NK");
  const std::uint64_t k = config.deviceCount;
  const std::uint64_t g = config.awgIndex;
  if (mask > (nk ? 0xFFFFu : 15u)) return false;
  if (k == 4) return true;
  if (k == 2 && g == 0) return (mask & (nk ? 0xFF00u : 0xCu)) == 0;
  if (k == 2 && g == 1) return (mask & (nk ? 0x00FFu : 0x3u)) == 0;
  // The limit on the index also keeps the shift at 12 bits or less. Any pairing of count and index
  // not listed ends in a refusal.
  if (k == 1 && g <= 3) {
    const std::uint32_t own = nk ? (0xFu << (4 * g)) : (1u << g);
    return (mask & ~own) == 0;
  }
  return false;
}

std::uint32_t CustomFunctions::defaultOscillatorMask() {
  const bool nk = hasOption("NK");
  const std::uint64_t k = config.deviceCount;
  const std::uint64_t g = config.awgIndex;
  // Groups beyond the device's cores own no oscillator.
  const auto shifted = [](std::uint32_t bits, std::uint64_t by) -> std::uint32_t {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so that case is answered with 0
    // explicitly.
    return by < 32 ? (bits << by) : 0u;
  };
  if (k == 1) return nk ? shifted(0xFu, 4 * g) : shifted(1u, g);
  // Two cores share a group, so the step between groups doubles: group 1 gets 0xFF00 with NK and
  // 0xC without, which isOscillatorMaskValid accepts.
  if (k == 2) return nk ? shifted(0xFFu, 8 * g) : shifted(3u, 2 * g);
  if (k == 4) return nk ? 0xFFFFu : 15u;
  return 0;
}

double CustomFunctions::sampleRate() const {
  // A sample rate defined among the static resources takes precedence over the device's own
  // constant. Both frequency conversions ask here, so they follow such a change together.
  if (staticResources_ && staticResources_->variableExists(awgconstants::deviceSampleRate)) {
    return staticResources_->getConstValue(awgconstants::deviceSampleRate, 1).value.toDouble();
  }
  return deviceConstants.sampleRate;
}

}  // namespace vantrel
