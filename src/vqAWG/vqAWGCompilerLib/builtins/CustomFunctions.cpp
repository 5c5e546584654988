/*
 * Resolves a built-in name to the code that serves it and supplies the checks and emit helpers the
 * handlers share. The constructor fills the name tables, and call() then tries device built-ins,
 * compile-time math and waveform functions in that order. Handlers return an EvalResults holding
 * the emitted instructions and the value, or throw CustomFunctionsException. The external
 * triggering mode persists between calls, so an earlier call can make a later one fail. attach()
 * swaps in the compiler's instruction builder and warning sink; before that, warnings go to the
 * log.
 */
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"

#include <utility>

#include "logging/Logging.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

// The private wave table keeps the address of the constants as well, so they must outlive that
// table too. No warning sink exists yet at this point.
CustomFunctions::CustomFunctions(const AWGCompilerConfig& compilerConfig, const DeviceConstants& constants,
                                 std::shared_ptr<Wavetable> wavetable,
                                 std::shared_ptr<WaveformGenerator> waveformGenerator)
    : config(compilerConfig),
      deviceConstants(constants),
      wavetable_(std::move(wavetable)),
      privateWavetable_(std::make_shared<Wavetable>(&constants)),
      waveformGenerator_(std::move(waveformGenerator)),
      // Used until the Compiler attaches its own builders (which carry the
      // current source line).
      asmCommands_(std::make_shared<AsmCommands>(static_cast<std::uint32_t>(compilerConfig.deviceType), nullptr,
                                                 &GlobalResources::newRegister)) {
  registerBuiltins();
}

CustomFunctions::~CustomFunctions() = default;

// Handlers are stored as member function pointers, so the static table is built once and shared,
// while each object copies it into its own map.
void CustomFunctions::registerBuiltins() {
  struct Registration {
    const char* name;
    Handler handler;
  };
  // Several names share one handler; a handler's messages use its own name.
  static const Registration kBuiltins[] = {
      {"assignWaveIndex", &CustomFunctions::assignWaveIndex},
      {"prefetch", &CustomFunctions::prefetch},
      {"prefetchIndexed", &CustomFunctions::prefetchIndexed},
      {"playWave", &CustomFunctions::playWave},
      {"playWaveNow", &CustomFunctions::playWaveNow},
      {"playWaveIndexed", &CustomFunctions::playWaveIndexed},
      {"playWaveIndexedNow", &CustomFunctions::playWaveIndexedNow},
      {"playAuxWave", &CustomFunctions::playAuxWave},
      {"playAuxWaveIndexed", &CustomFunctions::playAuxWaveIndexed},
      {"playDIOWave", &CustomFunctions::playDIOWave},
      {"playWaveDIO", &CustomFunctions::playWaveDIO},
      {"playWaveQSync", &CustomFunctions::playWaveQSync},
      {"playWaveDigTrigger", &CustomFunctions::playWaveDigTrigger},
      {"playZero", &CustomFunctions::playZero},
      {"playHold", &CustomFunctions::playHold},
      {"setWaveDIO", &CustomFunctions::setWaveDIO},
      {"setDIO", &CustomFunctions::setDIO},
      {"getDIO", &CustomFunctions::getDIO},
      {"getDIOTriggered", &CustomFunctions::getDIOTriggered},
      {"getQSyncData", &CustomFunctions::getQSyncData},
      {"getFeedback", &CustomFunctions::getFeedback},
      {"setID", &CustomFunctions::setID},
      {"setReadoutRegisterAddress", &CustomFunctions::setID},
      {"setSeqIndex", &CustomFunctions::setID},
      {"wait", &CustomFunctions::wait},
      {"waitWave", &CustomFunctions::waitWave},
      {"waitTrigger", &CustomFunctions::waitTrigger},
      {"waitAnaTrigger", &CustomFunctions::waitAnaTrigger},
      {"waitDigTrigger", &CustomFunctions::waitDigTrigger},
      {"waitDIOTrigger", &CustomFunctions::waitDIOTrigger},
      {"waitQSyncTrigger", &CustomFunctions::waitQSyncTrigger},
      {"waitCntTrigger", &CustomFunctions::waitCntTrigger},
      {"waitPlayQueueEmpty", &CustomFunctions::waitPlayQueueEmpty},
      {"setTrigger", &CustomFunctions::setTrigger},
      {"getTrigger", &CustomFunctions::getTrigger},
      {"getAnaTrigger", &CustomFunctions::getAnaTrigger},
      {"getDigTrigger", &CustomFunctions::getDigTrigger},
      {"randomSeed", &CustomFunctions::randomSeed},
      {"generate", &CustomFunctions::generate},
      {"setInt", &CustomFunctions::setInt},
      {"setDouble", &CustomFunctions::setDouble},
      {"setUser", &CustomFunctions::setUserReg},
      {"getUser", &CustomFunctions::getUserReg},
      {"setUserReg", &CustomFunctions::setUserReg},
      {"getUserReg", &CustomFunctions::getUserReg},
      {"getSweeperLength", &CustomFunctions::getSweeperLength},
      {"setRate", &CustomFunctions::setRate},
      {"setPrecompClear", &CustomFunctions::setPrecompClear},
      {"now", &CustomFunctions::now},
      {"at", &CustomFunctions::at},
      {"error", &CustomFunctions::error},
      {"info", &CustomFunctions::info},
      {"lock", &CustomFunctions::lock},
      {"unlock", &CustomFunctions::unlock},
      {"sync", &CustomFunctions::sync},
      {"getCnt", &CustomFunctions::getCnt},
      {"waitOscPhaseOfDemod", &CustomFunctions::waitDemodOscPhase},
      {"waitDemodOscPhase", &CustomFunctions::waitDemodOscPhase},
      {"waitSineOscPhase", &CustomFunctions::waitSineOscPhase},
      {"resetOscPhase", &CustomFunctions::resetOscPhase},
      {"setSinePhase", &CustomFunctions::setSinePhase},
      {"incrementSinePhase", &CustomFunctions::incrementSinePhase},
      {"waitDemodSample", &CustomFunctions::waitDemodSample},
      {"waitQAResultTrigger", &CustomFunctions::waitQAResultTrigger},
      {"getQAResult", &CustomFunctions::getQAResult},
      {"startQAResult", &CustomFunctions::startQAResult},
      {"startQAMonitor", &CustomFunctions::startQAMonitor},
      {"executeTableEntry", &CustomFunctions::executeTableEntry},
      {"setPRNGSeed", &CustomFunctions::setPRNGSeed},
      {"getPRNGValue", &CustomFunctions::getPRNGValue},
      {"setPRNGRange", &CustomFunctions::setPRNGRange},
      {"startQA", &CustomFunctions::startQA},
      {"resetRTLoggerTimestamp", &CustomFunctions::resetRTLoggerTimestamp},
      {"configFreqSweep", &CustomFunctions::configFreqSweep},
      {"setSweepStep", &CustomFunctions::setSweepStep},
      {"setOscFreq", &CustomFunctions::setOscFreq},
  };
  // emplace keeps the first entry for a name; a second row with the same name would be ignored
  // without notice.
  for (const Registration& r : kBuiltins) builtins_.emplace(r.name, r.handler);

  // Each name here is also in the table above, so a deprecated call still runs after its warning.
  // An entry needs one or two replacements, because call() throws for any other number.
  deprecatedNames_ = {
      {"setUser", {"setUserReg"}},
      {"getUser", {"getUserReg"}},
      {"getTrigger", {"getDigTrigger", "getAnaTrigger"}},
      {"waitOscPhaseOfDemod", {"waitDemodOscPhase"}},
      {"startQAResult", {"startQA"}},
      {"startQAMonitor", {"startQA"}},
      {"setReadoutRegisterAddress", {"startQA"}},
  };
  // Consulted only when the configuration has fifoMode set; otherwise these names run like the
  // others.
  fifoRefusedNames_ = {"prefetchIndexed", "playWaveNow", "playWaveIndexed", "playWaveIndexedNow", "playDIOWave"};
}

// A null builder leaves the current one in place, but the sink is replaced in either case. An
// empty sink therefore sends later warnings back to the log.
void CustomFunctions::attach(std::shared_ptr<AsmCommands> commands, std::function<void(const std::string&)> warning) {
  if (commands) asmCommands_ = std::move(commands);
  warn_ = std::move(warning);
}

void CustomFunctions::setStaticResources(const std::shared_ptr<StaticResources>& resources) {
  staticResources_ = resources;
}

// Answers for the name alone, without the real argument count or the FIFO restriction, so call()
// can still throw for a name that exists. Without a waveform generator, only the built-in and math
// names are found.
bool CustomFunctions::exists(const std::string& name) const {
  if (builtins_.count(name) != 0 || deprecatedNames_.count(name) != 0) return true;
  if (mathCompiler_.exists(name, 0, true)) return true;
  return waveformGenerator_ && waveformGenerator_->exists(name);
}

// The order of the lookups decides which function wins when a name is known to more than one
// source: a device built-in hides a math function, and a math function hides a waveform function.
EvalResultsPtr CustomFunctions::call(const std::string& name, const Arguments& arguments, const ScopePtr& scope) {
  if (const auto d = deprecatedNames_.find(name); d != deprecatedNames_.end()) {
    const std::vector<std::string>& replacements = d->second;
    if (replacements.size() == 2) {
      warn(formatErrorMessage(bmsg::deprecatedTwo, name, replacements[0], replacements[1]));
    } else if (replacements.size() == 1) {
      warn(formatErrorMessage(bmsg::deprecatedOne, name, replacements[0]));
    } else {
      throw CustomFunctionsException(formatErrorMessage(bmsg::deprecated, name));
    }
  }
  // This check comes after the deprecation step and before dispatch, so a refused name emits no
  // instructions and leaves the triggering mode untouched.
  if (config.fifoMode && fifoRefusedNames_.count(name) != 0) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::fifoRefused, name));
  }
  if (const auto b = builtins_.find(name); b != builtins_.end()) return (this->*(b->second))(arguments, scope);

  // The real argument count is part of this lookup. A name that does not match with this count
  // falls through to the waveform functions instead of failing here.
  if (mathCompiler_.exists(name, arguments.size(), false)) {
    std::vector<double> values;
    values.reserve(arguments.size());
    for (const EvalResultValue& a : arguments) {
      // The result is computed during compilation, so an argument whose value exists only in a
      // register at run time cannot be used.
      if (a.varType != eCONST && a.varType != eCVAR) {
        throw CustomFunctionsException(formatErrorMessage(bmsg::onlyConstArguments, name));
      }
      values.push_back(a.value.toDouble());
    }
    double result = 0.0;
    try {
      result = mathCompiler_.call(name, values);
    } catch (const MathCompilerException& e) {
      // Rethrown as the type the other failures of this method use, so callers need to catch only
      // one.
      throw CustomFunctionsException(e.what());
    }
    auto out = EvalResults::make();
    out->setConstDouble(result);
    return out;
  }
  return callWaveformFunction(name, arguments, scope);
}

// Puts the name in front as a string argument, so f(100, 1) becomes generate("f", 100, 1). Names
// that no earlier lookup knew also end up here.
EvalResultsPtr CustomFunctions::callWaveformFunction(const std::string& name, const Arguments& arguments,
                                                     const ScopePtr& scope) {
  Arguments extended;
  extended.reserve(arguments.size() + 1);
  // The register is -1 because the name is a compile-time value and lives in no register.
  extended.push_back(EvalResultValue{eSTRING, eSUBKIND_NONE, Value(name), -1});
  extended.insert(extended.end(), arguments.begin(), arguments.end());
  return generate(extended, scope);
}

// --- conventions -------------------------------------------------------------

void CustomFunctions::checkDevice(const std::string& name, std::uint32_t allowed) const {
  const auto kind = static_cast<std::uint32_t>(config.deviceType);
  // Fails when the kind has a bit outside the allowed set. With velmarDrosik (5), kind 2 gives 2 &
  // ~5 = 2 and throws, while kind 4 gives 0 and passes. A kind of 0 would pass every set, although
  // isKind() is false for it.
  if ((kind & ~allowed) != 0) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::notSupportedOnDevice, name, awgDeviceTypeName(kind)));
  }
}

// The first caller fixes the mode and repeated claims of the same mode change nothing. After
// setDIO has taken dio, for example, getFeedback throws because it asks for qsync.
void CustomFunctions::claimTriggering(ExternalTriggering mode) {
  if (externalTriggering == ExternalTriggering::undecided) {
    externalTriggering = mode;
  } else if (externalTriggering != mode) {
    throw CustomFunctionsException(catalogueText(bmsg::triggeringMixed));
  }
}

// Handlers without a return value use this with eVOID, so that their result still holds one value.
EvalResultsPtr CustomFunctions::makeEvalResults(std::int32_t varType) {
  auto result = EvalResults::make();
  result->setValue(EvalResultValue{varType, eSUBKIND_NONE, Value(), -1});
  return result;
}

// Other device kinds and other argument counts get the result back unchanged, so handlers can call
// this without testing first. Call it before appending the instruction that depends on address
// 111, since entries run in the order they are appended.
EvalResultsPtr CustomFunctions::storeSecondArgument(const Arguments& arguments, EvalResultsPtr result) const {
  if (!isKind(devset::indexedTriggers) || arguments.size() != 2) return result;
  const EvalResultValue& second = arguments[1];
  std::int32_t reg = second.reg;
  // A variable already sits in a register and is stored from there; other values need a register
  // loaded first.
  if (second.varType != eVAR) {
    reg = GlobalResources::newRegister();
    result->append(asmCommands_->addi(reg, 0, second.value.toUint()));
  }
  result->append(asmCommands_->suser(reg, seqaddr::secondArgument));
  return result;
}

std::uint32_t CustomFunctions::alignPlayLength(std::uint32_t length) const {
  const std::uint32_t g = deviceConstants.lengthGranularity;
  // The test for zero must come first, since the modulo would otherwise divide by zero. A length
  // of 0 counts as aligned and is returned without a warning.
  if (g == 0 || length % g == 0) return length;
  // Integer division drops the remainder and the + 1 moves to the next multiple: length 40 with
  // granularity 16 gives 16 * (2 + 1) = 48.
  const std::uint32_t aligned = g * (length / g + 1);
  warn(formatErrorMessage(bmsg::playLengthNotAligned, length, g, aligned));
  return aligned;
}

// The fallback keeps a warning visible when no sink is attached.
void CustomFunctions::warn(const std::string& text) const {
  if (warn_) {
    warn_(text);
  } else {
    LogRecord(logging::warning) << "Warning not tracked: " << text;
  }
}

std::int32_t CustomFunctions::constantInt(const ScopePtr& scope, const std::string& name) {
  return scope->getConstValue(name, 1).value.toInt();
}

// Takes the general Value through addiValue; the overload below serves plain 32-bit integers.
std::int32_t CustomFunctions::loadConstant(EvalResults& result, const Value& value) const {
  const std::int32_t reg = GlobalResources::newRegister();
  result.append(asmCommands_->addiValue(reg, 0, value));
  return reg;
}

std::int32_t CustomFunctions::loadConstant(EvalResults& result, std::int32_t value) const {
  const std::int32_t reg = GlobalResources::newRegister();
  // The cast keeps the bit pattern, so -1 is passed on as 0xFFFFFFFF.
  result.append(asmCommands_->addi(reg, 0, static_cast<std::uint32_t>(value)));
  return reg;
}

// Only these two kinds add anything; for the others the call does nothing, so handlers need no
// check of their own.
void CustomFunctions::appendCoreSync(EvalResults& result) const {
  if (config.deviceType == static_cast<std::int32_t>(awgkind::morzan)) {
    result.append(asmCommands_->storeZeroAt110());
  } else if (config.deviceType == static_cast<std::int32_t>(awgkind::velmar)) {
    AsmEntry marker = asmCommands_->syncMarker();
    // The node has to be linked before the entry is moved into the result, because the marker must
    // not be read after the move.
    appendChain(result.node, marker.node);
    result.append(std::move(marker));
  }
}

}  // namespace vantrel
