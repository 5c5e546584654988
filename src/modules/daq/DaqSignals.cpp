#include "modules/daq/DaqSignals.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <string_view>

#include <boost/regex.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/daq/DaqTexts.hpp"
#include "utils/ClassicRegex.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"

namespace vantrel {

namespace {

struct DaqSignalName {
  std::string_view name;
  std::int64_t index;
};

// The trigger-bit names shared by demodulator and impedance samples.
constexpr std::array<DaqSignalName, 23> kDaqTriggerBitNames = {{
    {"trigin3", 100},         {"trigin4", 101},         {"trigin1", 102},         {"trigin2", 103},
    {"trigout3", 104},        {"trigout4", 105},        {"trigout1", 106},        {"trigout2", 107},
    {"trigdio0", 100},        {"trigdio1", 101},        {"trigdemod1phase", 108}, {"trigdemod4phase", 108},
    {"trigdemod2phase", 109}, {"trigdemod8phase", 109}, {"trigawgtrig1", 110},    {"trigawgtrig2", 111},
    {"trigawgtrig3", 112},    {"trigawgtrig4", 113},    {"trigawgmarker1", 114},  {"trigawgmarker2", 115},
    {"trigawgmarker3", 116},  {"trigawgmarker4", 117},  {"trigawgseq", 118},
}};

constexpr std::array<DaqSignalName, 12> kDaqDemodNames = {{
    {"x", 0},
    {"y", 1},
    {"r", 2},
    {"theta", 3},
    {"df", 3},
    {"frequency", 4},
    {"phase", 5},
    {"auxin0", 6},
    {"auxin1", 7},
    {"dio", 8},
    {"trigger", 9},
    {"xiy", 0},
}};

constexpr std::array<DaqSignalName, 10> kDaqImpedanceNames = {{
    {"realz", 0},
    {"imagz", 1},
    {"absz", 2},
    {"phasez", 3},
    {"frequency", 4},
    {"param0", 6},
    {"param1", 7},
    {"drive", 10},
    {"bias", 11},
    {"z", 0},
}};

constexpr std::array<DaqSignalName, 18> kDaqCounterNames = {{
    {"value", 0},
    {"trigin1", 102},
    {"trigin2", 103},
    {"trigin3", 100},
    {"trigin4", 101},
    {"triginhd1", 100},
    {"triginhd2", 101},
    {"triginhd3", 102},
    {"triginhd4", 103},
    {"triginhd5", 104},
    {"triginhd6", 105},
    {"triginhd7", 106},
    {"triginhd8", 107},
    {"trigawgtrig1", 110},
    {"trigawgtrig2", 111},
    {"trigawgtrig3", 112},
    {"trigawgtrig4", 113},
    {"trigawgseq", 118},
}};

constexpr std::array<DaqSignalName, 20> kDaqTriggerSampleNames = {{
    {"trigin1", 100},      {"trigin2", 101},      {"trigin3", 102},   {"trigin4", 103},      {"trigin5", 104},
    {"trigin6", 105},      {"trigin7", 106},      {"trigin8", 107},   {"trigawgtrig1", 110}, {"trigawgtrig2", 111},
    {"trigawgtrig3", 112}, {"trigawgtrig4", 113}, {"trigmiss1", 120}, {"trigmiss2", 121},    {"trigmiss3", 122},
    {"trigmiss4", 123},    {"trigmiss5", 124},    {"trigmiss6", 125}, {"trigmiss7", 126},    {"trigmiss8", 127},
}};

template <std::size_t N>
std::optional<std::int64_t> lookUpDaqName(const std::array<DaqSignalName, N>& table, const std::string& name) {
  for (const DaqSignalName& entry : table) {
    if (entry.name == name) return entry.index;
  }
  return std::nullopt;
}

enum class DaqNodeClass { Demod, Impedance, AuxIn, Counter, TriggerSample, Other };

const std::array<std::pair<DaqNodeClass, boost::regex>, 5>& daqNodeClassExpressions() {
  static const auto& expressions = *new const std::array<std::pair<DaqNodeClass, boost::regex>, 5>{{
      {DaqNodeClass::Demod, classicRegex<boost::regex>("/dev[0-9]+/demods/[0-9]+/sample", boost::regex::icase)},
      {DaqNodeClass::Impedance, classicRegex<boost::regex>("/dev[0-9]+/imps/[0-9]+/sample", boost::regex::icase)},
      {DaqNodeClass::AuxIn, classicRegex<boost::regex>("/dev[0-9]+/auxins/[0-9]+/sample", boost::regex::icase)},
      {DaqNodeClass::Counter, classicRegex<boost::regex>("/dev[0-9]+/cnts/[0-9]+/sample", boost::regex::icase)},
      {DaqNodeClass::TriggerSample,
       classicRegex<boost::regex>("/dev[0-9]+/triggers/streams/[0-9]+/sample", boost::regex::icase)},
  }};
  return expressions;
}

DaqNodeClass classifyDaqNode(const std::string& path) {
  for (const auto& [nodeClass, expression] : daqNodeClassExpressions()) {
    if (boost::regex_match(path, expression)) return nodeClass;
  }
  return DaqNodeClass::Other;
}

// Logs why a signal is refused; false.
bool rejectDaqSignal(logging::Severity severity, const std::string& message) {
  LogRecord(severity) << message;
  return false;
}

// The sample field (and value kind) a signal name selects on a node of its
// class; false (logged) for a name the node does not have. complex: the
// demodulator's x + iy, the only input of filter responses.
bool selectDaqSignalField(DaqNodeClass nodeClass, const std::string& name, DataAcquisitionModuleSigInfo& info,
                          bool& demodComplex) {
  switch (nodeClass) {
    case DaqNodeClass::Demod: {
      std::optional<std::int64_t> index = lookUpDaqName(kDaqDemodNames, name);
      if (!index) index = lookUpDaqName(kDaqTriggerBitNames, name);
      if (!index) return rejectDaqSignal(logging::error, daq_texts::unknownSignal("demod", name));
      info.signalIndex = *index;
      if (name == "theta") info.valueKind = daq_value_kind::kPhase;
      if (name == "df") info.valueKind = daq_value_kind::kFrequencyDeviation;
      if (name == "xiy") {
        info.valueKind = daq_value_kind::kComplex;
        info.secondIndex = 1;
        demodComplex = true;
      }
      return true;
    }
    case DaqNodeClass::Impedance: {
      if (name.empty()) return rejectDaqSignal(logging::error, daq_texts::kNodeLevelImpedance);
      std::optional<std::int64_t> index = lookUpDaqName(kDaqImpedanceNames, name);
      if (!index) index = lookUpDaqName(kDaqTriggerBitNames, name);
      if (!index) return rejectDaqSignal(logging::error, daq_texts::unknownSignal("impedance", name));
      info.signalIndex = *index;
      if (name == "phasez") info.valueKind = daq_value_kind::kPhase;
      if (name == "z") {
        info.valueKind = daq_value_kind::kComplex;
        info.secondIndex = 1;
      }
      return true;
    }
    case DaqNodeClass::AuxIn:
      if (name.empty()) return rejectDaqSignal(logging::error, daq_texts::kNodeLevelAuxIn);
      if (name == "auxin0") {
        info.signalIndex = 0;
      } else if (name == "auxin1") {
        info.signalIndex = 1;
      } else {
        return rejectDaqSignal(logging::error, daq_texts::unknownSignal("auxin", name));
      }
      return true;
    case DaqNodeClass::Counter: {
      const std::optional<std::int64_t> index = lookUpDaqName(kDaqCounterNames, name);
      if (!index) return rejectDaqSignal(logging::error, daq_texts::unknownSignal("counter", name));
      info.signalIndex = *index;
      return true;
    }
    case DaqNodeClass::TriggerSample: {
      const std::optional<std::int64_t> index = lookUpDaqName(kDaqTriggerSampleNames, name);
      if (!index) return rejectDaqSignal(logging::error, daq_texts::unknownSignal("trigger", name));
      info.signalIndex = *index;
      return true;
    }
    case DaqNodeClass::Other: break;
  }
  return true;
}

// The operations after the signal name, in their one allowed order:
// fft.<component>, filter (demodulator x + iy spectra only), pwr, then avg or
// std; false (logged) for a refused or unknown operation.
bool applyDaqOperations(std::deque<std::string> operations, DataAcquisitionModuleSigInfo& info, bool demodComplex) {
  if (!operations.empty() && operations.front() == "fft") {
    operations.pop_front();
    const std::uint32_t selector = operations.empty() ? 0 : complexSelector(operations.front());
    if (selector == daq_spectrum_component::kNone) {
      return rejectDaqSignal(logging::error,
                             std::string(daq_texts::kFftNeedsSelector) + daq_texts::kFftNeedsSelectorTail);
    }
    operations.pop_front();
    info.frequencyDomain = true;
    info.spectrumComponent = selector;
  }
  if (!operations.empty() && operations.front() == "filter") {
    const std::uint32_t c = info.spectrumComponent;
    const bool accepted = demodComplex && (c == daq_spectrum_component::kReal || c == daq_spectrum_component::kImag ||
                                           c == daq_spectrum_component::kAbs);
    if (!accepted) return rejectDaqSignal(logging::error, daq_texts::kFilterOnlyOnDemodSpectrum);
    operations.pop_front();
    info.spectrumComponent = daq_spectrum_component::kFilterResponse;
  }
  if (!operations.empty() && operations.front() == "pwr") {
    operations.pop_front();
    info.square = true;
  }
  if (!operations.empty() && operations.front() == "avg") {
    operations.pop_front();
    info.mean = true;
  } else if (!operations.empty() && operations.front() == "std") {
    operations.pop_front();
    info.stddev = true;
  }
  if (info.spectrumComponent == daq_spectrum_component::kFilterResponse && (info.square || info.mean || info.stddev)) {
    return rejectDaqSignal(logging::error, daq_texts::kNothingAfterFilter);
  }
  if (!operations.empty()) {
    std::string rest;
    for (std::size_t i = 0; i < operations.size(); ++i) {
      if (i > 0) rest += '.';
      rest += operations[i];
    }
    return rejectDaqSignal(logging::warning, daq_texts::unsupportedExtensions(rest));
  }
  return true;
}

}  // namespace

void DataAcquisitionModuleSigInfo::addSignalIndices(std::vector<std::int64_t>& indices) const {
  auto addOnce = [&indices](std::int64_t index) {
    if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
  };
  addOnce(signalIndex);
  if (valueKind == daq_value_kind::kComplex) addOnce(secondIndex);
}

DataAcquisitionModuleSigInfo* getDaqSigInfo(const std::shared_ptr<ModuleSigInfo>& info) {
  if (!info) VQ_THROW(VQException(daq_texts::kSignalInfoMissing));
  return dynamic_cast<DataAcquisitionModuleSigInfo*>(info.get());
}

std::uint32_t complexSelector(const std::string& word) noexcept {
  if (word == "real") return daq_spectrum_component::kReal;
  if (word == "imag") return daq_spectrum_component::kImag;
  if (word == "abs") return daq_spectrum_component::kAbs;
  if (word == "phase") return daq_spectrum_component::kPhase;
  return daq_spectrum_component::kNone;
}

std::optional<std::shared_ptr<DataAcquisitionModuleSigInfo>> parseSignalInfo(const PathSignalPair& pair) {
  auto info = std::make_shared<DataAcquisitionModuleSigInfo>(pair.signal());
  bool demodComplex = false;
  if (!selectDaqSignalField(classifyDaqNode(pair.path()), pair.signal(), *info, demodComplex)) return std::nullopt;
  if (!applyDaqOperations(pair.operations(), *info, demodComplex)) return std::nullopt;
  return info;
}

std::vector<std::int64_t> entrySignalIndices(const SignalEntry& entry) {
  std::vector<std::int64_t> indices;
  // The table keeps its signals unordered; rows follow the signal texts'
  // order so that every frame of a node lays out its rows alike.
  std::vector<const std::pair<const std::string, SignalSubscription>*> held;
  for (const auto& signal : entry.signals) {
    if (signal.second.mode != signal_mode::kNone) held.push_back(&signal);
  }
  std::sort(held.begin(), held.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* signal : held) {
    if (const auto* info = dynamic_cast<const DataAcquisitionModuleSigInfo*>(signal->second.info.get())) {
      info->addSignalIndices(indices);
    }
  }
  return indices;
}

std::optional<std::uint64_t> demodIndexFromPath(const std::string& path) {
  static const auto& expression = *new const boost::regex(
      classicRegex<boost::regex>("(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$", boost::regex::icase));
  boost::smatch match;
  if (!boost::regex_match(path, match, expression)) return std::nullopt;
  const std::string digits = match.str(2);
  std::uint64_t value = 0;
  for (const char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) VQ_THROW(VQAPIException(daq_texts::badDemodIndex(digits)));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vantrel
