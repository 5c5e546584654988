/*
 * Turns a trigger node into two numbers by table lookup: which signal to read and, where that is
 * the trigger bits, which bit to test. Both public functions lower-case the path and the signal,
 * sort the path into a class by regular expression and then apply the rules of that class. The
 * class has to come first because the same signal name stands for different bits in different
 * payloads. A failed lookup ends in a shared helper that throws. The tables are constant and the
 * compiled patterns are kept after first use, so calls do not influence each other.
 */
#include "vqInterface/vqCore/triggers/TriggerNodeDecoding.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/regex.hpp>

#include "api/common/VQException.hpp"
#include "utils/AsciiText.hpp"
#include "utils/ClassicRegex.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"

namespace vantrel {

namespace {

enum class TriggerPathClass { Demodulator, Impedance, AuxIn, Counter, TriggerStream, Other };

// The value is a source index in the signal tables and a bit mask in the trigger tables.
struct NamedBits {
  std::string_view name;
  std::uint64_t value;
};

constexpr char kIllegalTriggerNode[] = "Illegal source path/signal for trigger: ";
constexpr char kIllegalHwTriggerNode[] = "Illegal source path/signal for HW trigger: ";

// regex_match accepts only a match of the whole path: /dev12/demods/0/sample is a Demodulator,
// while /dev12/demods/0 is Other.
TriggerPathClass classifyTriggerPath(const std::string& path) {
  struct Pattern {
    TriggerPathClass kind;
    boost::regex expression;
  };
  // Compiled once, on the first call, and deliberately not destroyed, so a call during static
  // destruction still finds the patterns.
  static const auto& patterns = *new const std::array<Pattern, 5>{{
      {TriggerPathClass::Demodulator,
       classicRegex<boost::regex>("/dev[0-9]+/demods/[0-9]+/sample", boost::regex::icase)},
      {TriggerPathClass::Impedance, classicRegex<boost::regex>("/dev[0-9]+/imps/[0-9]+/sample", boost::regex::icase)},
      {TriggerPathClass::AuxIn, classicRegex<boost::regex>("/dev[0-9]+/auxins/[0-9]+/sample", boost::regex::icase)},
      {TriggerPathClass::Counter, classicRegex<boost::regex>("/dev[0-9]+/cnts/[0-9]+/sample", boost::regex::icase)},
      {TriggerPathClass::TriggerStream,
       classicRegex<boost::regex>("/dev[0-9]+/triggers/streams/[0-9]+/sample", boost::regex::icase)},
  }};
  for (const auto& pattern : patterns) {
    if (boost::regex_match(path, pattern.expression)) return pattern.kind;
  }
  return TriggerPathClass::Other;
}

std::string lowerTriggerText(const std::string& text) { return toAsciiLower(text); }

std::string triggerNodeText(const PathSignalPair& node) {
  return node.signal().empty() ? node.path() : node.path() + "." + node.signal();
}

// Shows the node as the caller spelled it, not the lower-cased copy. It does not return, so
// callers may dereference their optional right after the check.
[[noreturn]] void throwIllegalTriggerNode(const char* prefix, const PathSignalPair& node) {
  VQ_THROW(VQAPIException(prefix + triggerNodeText(node) + "."));
}

// The comparison is exact, so the name must already be lower case. A miss is an empty optional
// rather than 0, because 0 is a valid result (the source index of x).
std::optional<std::uint64_t> lookupBits(std::span<const NamedBits> table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// Signals of demodulator and impedance samples (prefix rules aside).
constexpr NamedBits kSampleSignals[] = {
    {"x", 0},      {"realz", 0}, {"y", 1},      {"imagz", 1},  {"r", 2},      {"absz", 2},   {"theta", 3}, {"angle", 3},
    {"phasez", 3}, {"phase", 5}, {"auxin0", 6}, {"param0", 6}, {"auxin1", 7}, {"param1", 7}, {"dio", 8},
};
// These indices must agree with the cases of the aux-input reader in TriggerSources.hpp.
constexpr NamedBits kAuxInSignals[] = {{"auxin0", 6}, {"auxin1", 7}};
constexpr std::uint64_t kCounterValueSource = 9;

// The bits do not follow the input numbers: trigin3 is 1 but trigin1 is 4. Names with equal
// values, such as trigin3 and trigdio0, select the same bit.
constexpr NamedBits kSampleTriggerBits[] = {
    {"trigin3", 1},
    {"trigdio0", 1},
    {"trigin4", 2},
    {"trigdio1", 2},
    {"trigin1", 4},
    {"trigin2", 8},
    {"trigout3", 16},
    {"trigout4", 32},
    {"trigout1", 64},
    {"trigout2", 128},
    {"trigdemod1phase", 256},
    {"trigdemod4phase", 256},
    {"trigdemod2phase", 512},
    {"trigdemod8phase", 512},
    {"trigawgtrig1", 1024},
    {"trigawgtrig2", 2048},
    {"trigawgtrig3", 4096},
    {"trigawgtrig4", 8192},
    {"trigawgmarker1", 16384},
    {"trigawgmarker2", 32768},
    {"trigawgmarker3", 65536},
    {"trigawgmarker4", 131072},
};
// The triginhd names reuse the low bits, so triginhd3 and trigin1 both give 4.
constexpr NamedBits kCounterTriggerBits[] = {
    {"trigin3", 1},         {"trigin4", 2},         {"trigin1", 4},         {"trigin2", 8},
    {"trigawgtrig1", 1024}, {"trigawgtrig2", 2048}, {"trigawgtrig3", 4096}, {"trigawgtrig4", 8192},
    {"triginhd1", 1},       {"triginhd2", 2},       {"triginhd3", 4},       {"triginhd4", 8},
    {"triginhd5", 16},      {"triginhd6", 32},      {"triginhd7", 64},      {"triginhd8", 128},
};
// Here trigin1 is 1, not 4, and trigawgtrig1 is 1, not 1024: a mask is meaningful only for the
// path class it was looked up for.
constexpr NamedBits kStreamTriggerBits[] = {
    {"trigin1", 1},      {"trigin2", 2},      {"trigin3", 4},    {"trigin4", 8},      {"trigin5", 16},
    {"trigin6", 32},     {"trigin7", 64},     {"trigin8", 128},  {"trigawgtrig1", 1}, {"trigawgtrig2", 2},
    {"trigawgtrig3", 4}, {"trigawgtrig4", 8}, {"trigmiss1", 1},  {"trigmiss2", 2},    {"trigmiss3", 4},
    {"trigmiss4", 8},    {"trigmiss5", 16},   {"trigmiss6", 32}, {"trigmiss7", 64},   {"trigmiss8", 128},
};

}  // namespace

std::uint64_t signalIndexFromNode(const PathSignalPair& node) {
  const std::string signal = lowerTriggerText(node.signal());
  const auto startsWith = [&](std::string_view prefix) { return signal.rfind(prefix, 0) == 0; };
  std::optional<std::uint64_t> index;
  switch (classifyTriggerPath(lowerTriggerText(node.path()))) {
    case TriggerPathClass::Demodulator:
    case TriggerPathClass::Impedance:
      index = lookupBits(kSampleSignals, signal);
      // Prefixes are tried only after the exact names miss. The rest of the name is not checked
      // here: trigfoo gives 254, and only hwTriggerIndexFromNode rejects it.
      if (!index && startsWith("freq")) index = 4;
      if (!index && startsWith("trig")) index = kTriggerSourceTriggerBits;
      break;
    case TriggerPathClass::AuxIn: index = lookupBits(kAuxInSignals, signal); break;
    case TriggerPathClass::Counter:
      if (signal == "value") index = kCounterValueSource;
      if (startsWith("trig")) index = kTriggerSourceTriggerBits;
      break;
    // The signal name is ignored here, even when it is empty.
    case TriggerPathClass::TriggerStream: index = kTriggerSourceTriggerBits; break;
    case TriggerPathClass::Other: break;
  }
  if (!index) throwIllegalTriggerNode(kIllegalTriggerNode, node);
  return *index;
}

std::uint64_t hwTriggerIndexFromNode(const PathSignalPair& node) {
  const std::string signal = lowerTriggerText(node.signal());
  std::optional<std::uint64_t> mask;
  switch (classifyTriggerPath(lowerTriggerText(node.path()))) {
    case TriggerPathClass::Demodulator:
    case TriggerPathClass::Impedance: mask = lookupBits(kSampleTriggerBits, signal); break;
    case TriggerPathClass::Counter: mask = lookupBits(kCounterTriggerBits, signal); break;
    case TriggerPathClass::TriggerStream: mask = lookupBits(kStreamTriggerBits, signal); break;
    case TriggerPathClass::AuxIn:
    case TriggerPathClass::Other: break;
  }
  if (!mask) throwIllegalTriggerNode(kIllegalHwTriggerNode, node);
  return *mask;
}

}  // namespace vantrel
