// Oscillator phases, demodulator waits, sine phases and the frequency
// settings and sweeps of the oscillators.
#include <cmath>
#include <limits>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/WaveformArgumentList.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kFrequencySettleCycles = 10;
// Applies to the magnitude of both the start frequency and the increment in configFreqSweep, so
// negative values down to -1e9 are accepted.
constexpr double kMaxSweepFrequency = 1e9;

// Returns the exception instead of throwing it, so that each caller writes the throw itself and
// the compiler sees that the path ends there.
CustomFunctionsException namedRefusal(std::int32_t id, const std::string& name) {
  return CustomFunctionsException(formatErrorMessage(id, name));
}

}  // namespace

// Waits on the trigger constant that belongs to the demodulator number, looked up by name: 3 reads
// AWG_DEMOD_TRIGGER3. A second argument only causes a warning, and its type is never checked.
EvalResultsPtr CustomFunctions::waitDemodOscPhase(const Arguments& a, const ScopePtr& s) {
  const std::string name = "waitDemodOscPhase";
  checkDevice(name, devset::velmar);
  if (a.size() == 2) {
    warn("second argument to waitDemodOscPhase is deprecated and will be ignored");
  } else if (a.size() != 1) {
    throw namedRefusal(bmsg::expectsConst, name);
  }
  if (!isConstKind(a[0])) throw namedRefusal(bmsg::expectsConst, name);
  auto result = makeEvalResults(eVOID);
  const std::int32_t d = a[0].value.toInt();
  if (d < 1 || d > 8) {
    // An index out of range is tolerated only while the argument is unresolved; the result is then
    // void and holds no instructions. An unresolved argument whose value happens to be in range
    // takes the normal path.
    if (isUnresolved(a[0])) return result;
    throw CustomFunctionsValueException(formatErrorMessage(bmsg::indexMustBe, name, "between 1 and 8"), 0);
  }
  const std::int32_t r = loadConstant(*result, constantInt(s, "AWG_DEMOD_TRIGGER" + std::to_string(d)));
  // The same register serves as both operands of the wait, so the constant is loaded only once.
  result->append(asmCommands_->wtrig(r, r));
  return result;
}

// Works from a trigger's index constant, the one ending in _INDEX, and passes it to
// storeZeroAt64Plus, where the demodulator waits load a mask for wtrig.
EvalResultsPtr CustomFunctions::waitSineOscPhase(const Arguments& a, const ScopePtr& s) {
  const std::string name = "waitSineOscPhase";
  checkDevice(name, devset::morzanPantorSg);
  // Grouped cores are refused before any argument is looked at, so this message wins over one
  // about the arguments.
  if (config.deviceCount >= 2) {
    throw CustomFunctionsException(
        formatErrorMessage(bmsg::channelGrouping, name,
                           channelGroupingName(static_cast<AwgDeviceKind>(config.deviceType), config.deviceCount)));
  }
  auto result = makeEvalResults(eVOID);
  std::int32_t index = 0;
  if (isKind(devset::morzan)) {
    if (a.size() != 1 || !isConstKind(a[0])) throw namedRefusal(bmsg::expectsConst, name);
    const std::int32_t g = a[0].value.toInt();
    if (g != 1 && g != 2) {
      if (isUnresolved(a[0])) return result;
      throw CustomFunctionsValueException(formatErrorMessage(bmsg::indexMustBe, name, "1 or 2"), 0);
    }
    index = constantInt(s, "AWG_DEMOD_TRIGGER" + std::to_string(g) + "_INDEX");
  } else {
    // Outside the morzan kind there is no generator to choose, so the call takes no arguments and
    // uses trigger 1.
    if (!a.empty()) throw namedRefusal(bmsg::expectsNoArguments, name);
    index = constantInt(s, "AWG_DEMOD_TRIGGER1_INDEX");
  }
  result->append(asmCommands_->storeZeroAt64Plus(static_cast<std::uint32_t>(index)));
  return result;
}

// Builds two waits from one constant, first with the mask as both operands and then with the mask
// against zero. Their order is part of the meaning, so they must not be swapped or merged.
EvalResultsPtr CustomFunctions::waitDemodSample(const Arguments& a, const ScopePtr& s) {
  const std::string name = "waitDemodSample";
  checkDevice(name, devset::velmar);
  if (a.size() != 1 || !isConstKind(a[0])) throw namedRefusal(bmsg::expectsConst, name);
  auto result = makeEvalResults(eVOID);
  const std::int32_t d = a[0].value.toInt();
  if (d < 1 || d > 8) {
    if (isUnresolved(a[0])) return result;
    throw CustomFunctionsValueException(formatErrorMessage(bmsg::indexMustBe, name, "between 1 and 8"), 0);
  }
  const std::int32_t mask = constantInt(s, "AWG_DEMODRATE_TRIGGER" + std::to_string(d));
  // The mask and the zero stay in separate registers because the first one is still needed by the
  // second wait.
  const std::int32_t r1 = loadConstant(*result, mask);
  const std::int32_t r2 = loadConstant(*result, mask);
  const std::int32_t r3 = loadConstant(*result, 0);
  result->append(asmCommands_->wtrig(r1, r2));
  result->append(asmCommands_->wtrig(r1, r3));
  return result;
}

// Resets oscillator phases in a way that depends on the device: a node write on morzan, a plain
// register store on drosik and pantorQa, and a masked store on the two SG kinds. The accepted
// arguments differ by branch too, so each one checks its own count.
EvalResultsPtr CustomFunctions::resetOscPhase(const Arguments& a, const ScopePtr& s) {
  const std::string name = "resetOscPhase";
  checkDevice(name, devset::allButVelmar);
  const auto kind = static_cast<std::uint32_t>(config.deviceType);
  const auto appendResetWait = [this](EvalResults& result) {
    // A device constant of zero or less means no wait, and then no instruction is added. Where
    // there is one, it has to follow the reset it waits for.
    if (deviceConstants.phaseResetCommand > 0) {
      const std::int32_t r = loadConstant(result, deviceConstants.phaseResetCommand);
      result.append(asmCommands_->suser(r, seqaddr::waitCycles));
    }
  };
  if (kind == awgkind::morzan) {
    if (a.size() >= 2) throw CustomFunctionsException(catalogueText(bmsg::resetArgumentCount));
    EvalResultValue mask;
    if (a.size() == 1) {
      if (!isConstKind(a[0])) throw namedRefusal(bmsg::expectsConst, name);
      mask = a[0];
      // The mask may name only oscillators of this core group. Without NK, a single core with
      // awgIndex 1 can pass 2 but not 1.
      if (!isOscillatorMaskValid(mask.value.toUint())) {
        throw CustomFunctionsException(catalogueText(bmsg::invalidResetArgument));
      }
    } else {
      // Without an argument the group resets all oscillators it owns; for two grouped cores with
      // awgIndex 1 and no NK that is 0xC.
      mask = EvalResultValue{eCONST, eSUBKIND_NONE, Value(defaultOscillatorMask()), -1};
    }
    // Going through writeNode brings its checks, the entry in the node list and, for a trap write
    // on grouped cores, the synchronisation. The wait is appended behind all of that.
    auto result = writeNode(EvalResultValue{eSTRING, eSUBKIND_NONE, Value("oscs/phasereset"), -1}, mask,
                            EvalResultValue{eCONST, eSUBKIND_NONE, Value(1.0), -1}, s);
    appendResetWait(*result);
    return result;
  }
  if (kind == awgkind::drosik || kind == awgkind::pantorQa) {
    if (!a.empty()) throw namedRefusal(bmsg::expectsNoArguments, name);
    auto result = EvalResults::make();
    const std::int32_t r = loadConstant(*result, 1);
    if (kind == awgkind::drosik) {
      // On drosik the address gets a 1 and then a 0, the latter from register 0, so it is left at
      // zero. The pantorQa store below writes only the 1.
      result->append(asmCommands_->suser(r, seqaddr::oscPhaseReset));
      result->append(asmCommands_->suser(0, seqaddr::oscPhaseReset));
    } else {
      result->append(asmCommands_->suser(r, seqaddr::oscPhaseResetQa));
    }
    return result;
  }
  if (kind == awgkind::pantorSg || kind == awgkind::pantorQcSg) {
    if (a.size() >= 3) throw CustomFunctionsException(catalogueText(bmsg::resetArgumentCount));
    bool clearFirst = false;
    // The optional second argument is checked before the first, so if both have the wrong type the
    // error arises here.
    if (a.size() == 2) {
      if (!isConstKind(a[1])) throw namedRefusal(bmsg::expectsConst, name);
      clearFirst = a[1].value.toBool();
    }
    std::uint32_t mask = 0xFF;
    if (!a.empty()) {
      if (!isConstKind(a[0])) throw namedRefusal(bmsg::expectsConst, name);
      mask = a[0].value.toUint();
      const std::uint32_t count = deviceConstants.oscillatorCount;
      // Any bit at or above the oscillator count is refused: with 8 oscillators 0xFF passes, while
      // 0x1FF leaves a 1 after the shift. The test on the count avoids a shift by 32 or more,
      // which would be undefined.
      if (count < 32 && (mask >> count) != 0) throw CustomFunctionsException(catalogueText(bmsg::invalidResetArgument));
    }
    auto result = EvalResults::make();
    // The clearing store has to come ahead of the mask store, since it is meant to act before the
    // new reset.
    if (clearFirst) result->append(asmCommands_->suser(0, seqaddr::oscPhaseResetClear));
    const std::int32_t r = loadConstant(*result, static_cast<std::int32_t>(mask));
    result->append(asmCommands_->suser(r, seqaddr::qaStartGenerators));
    appendResetWait(*result);
    return result;
  }
  // Reached by a kind that passes the device check at the top but has no branch of its own.
  throw CustomFunctionsException(formatErrorMessage(bmsg::notSupportedOnDevice, name, awgDeviceTypeName(kind)));
}

EvalResultsPtr CustomFunctions::setSinePhase(const Arguments& a, const ScopePtr&) {
  // Setting and incrementing differ only in the pair of addresses handed to sinePhase; checks,
  // conversion and the noted node are the same.
  return sinePhase(a, "setSinePhase", seqaddr::sinePhase0, seqaddr::sinePhase1);
}

EvalResultsPtr CustomFunctions::incrementSinePhase(const Arguments& a, const ScopePtr&) {
  return sinePhase(a, "incrementSinePhase", seqaddr::sinePhaseStep0, seqaddr::sinePhaseStep1);
}

// Converts the angle at compile time and stores it directly, which is why it has to note the
// written node itself. Of the two addresses the SG kinds use only the first, as their single
// argument is the angle and not a generator index.
EvalResultsPtr CustomFunctions::sinePhase(const Arguments& a, const std::string& name, std::uint32_t address0,
                                          std::uint32_t address1) {
  checkDevice(name, devset::morzanPantorSg);
  auto result = makeEvalResults(eVOID);
  if (isKind(devset::morzan)) {
    if (a.size() != 2) throw namedRefusal(bmsg::sinePhaseCount, name);
    if (!isConstKind(a[0]) || !isConstKind(a[1])) throw namedRefusal(bmsg::expectsConst, name);
    const std::int32_t g = a[0].value.toInt();
    // The generator index counts from 0 here, unlike waitSineOscPhase, which takes 1 or 2.
    if (g < 0 || g > 1) throw namedRefusal(bmsg::sineGeneratorIndex, name);
    const std::int32_t r = loadConstant(*result, static_cast<std::int32_t>(phaseWord(a[1].value.toDouble())));
    result->append(asmCommands_->suser(r, g == 1 ? address1 : address0));
    // Turns the local generator into its number on the whole device, with two generators per core.
    // For awgIndex 1, two cores per group, deviceIndex 1 and generator 0 this is (1 * 2 + 1) * 2 +
    // 0 = 6, so the node is sines/6/phaseshift.
    const std::uint64_t sine =
        (config.awgIndex * config.deviceCount + config.deviceIndex) * 2 + static_cast<std::uint64_t>(g);
    noteNodeWrite("sines/" + std::to_string(sine) + "/phaseshift");
  } else if (isKind(awgkind::pantorSg | awgkind::pantorQcSg)) {
    if (a.size() != 1) throw namedRefusal(bmsg::sinePhaseCount, name);
    if (!isConstKind(a[0])) throw namedRefusal(bmsg::expectsConst, name);
    const std::int32_t r = loadConstant(*result, static_cast<std::int32_t>(phaseWord(a[0].value.toDouble())));
    result->append(asmCommands_->suser(r, address0));
    noteNodeWrite("sgchannels/" + std::to_string(config.awgIndex) + "/sines/0/phaseshift");
  }
  return result;
}

// --- frequencies and sweeps ------------------------------------------------------

std::uint64_t CustomFunctions::phaseIncrement(double frequency, std::uint64_t argumentIndex,
                                              const std::string& name) const {
  // Expresses the frequency in units of the sample rate over 2^48 and drops the fraction. At a
  // sample rate of 2 GHz, 100 MHz is 2^48 / 20 = 14073748835532.8 and becomes 14073748835532.
  const double w = std::trunc(frequency * 281474976710656.0 / sampleRate());
  // 2^63 is the first double beyond the signed 64-bit range.
  if (!(w >= -9223372036854775808.0 && w < 9223372036854775808.0)) {
    // The range test is negated as a whole so that NaN, for which every comparison is false, is
    // refused here as well. The argument index also goes into the exception, so it should be the
    // caller's zero-based position.
    throw CustomFunctionsValueException(formatErrorMessage(bmsg::invalidArgumentValue, argumentIndex, name),
                                        argumentIndex);
  }
  // The signed step in between is needed because a negative double cannot be converted to an
  // unsigned type directly. An increment of -1 becomes a word of all ones.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(w));
}

// Both halves pass through one register, so the low half must be stored before the high half is
// loaded. For 2^46 the stored words are 0 and 0x4000.
void CustomFunctions::storeWordPair(std::uint64_t value, std::uint32_t lowAddress, std::uint32_t highAddress,
                                    EvalResults& result) const {
  const std::int32_t r = GlobalResources::newRegister();
  result.append(asmCommands_->addi(r, 0, static_cast<std::uint32_t>(value)));
  result.append(asmCommands_->suser(r, lowAddress));
  result.append(asmCommands_->addi(r, 0, static_cast<std::uint32_t>(value >> 32)));
  result.append(asmCommands_->suser(r, highAddress));
}

// The wait is a store of the cycle count to the wait address, so it takes effect at the place in
// the program where it is appended.
void CustomFunctions::appendWaitCycles(std::int32_t cycles, EvalResults& result) const {
  const std::int32_t r = loadConstant(result, cycles);
  result.append(asmCommands_->suser(r, seqaddr::waitCycles));
}

void CustomFunctions::checkOscillatorIndex(const EvalResultValue& argument, const std::string& name) const {
  const double o = argument.value.toDouble();
  // The count is converted before 1 is subtracted. A device without oscillators then has -1 as its
  // last index and refuses every argument, where unsigned arithmetic would wrap to a huge limit.
  const double last = static_cast<double>(deviceConstants.oscillatorCount) - 1;
  if (!(o >= 0 && o <= last)) {
    throw CustomFunctionsValueException(formatErrorMessage(bmsg::invalidArgumentValue, 0, name), 0);
  }
}

// Only adds the frequency node to the list of written nodes and emits no instructions. A path the
// register map does not know ends in a warning from noteNodeWrite.
void CustomFunctions::noteFrequencyNode(std::int32_t oscillator) {
  const std::string channel = std::to_string(config.awgIndex);
  const std::string branch = isKind(devset::pantorQaOnly) ? "qachannels/" : "sgchannels/";
  noteNodeWrite(branch + channel + "/oscs/" + std::to_string(oscillator) + "/freq");
}

// Prepares a sweep by storing the start increment, the step increment and then the oscillator they
// belong to. All three values must be known at compile time, since the conversion to phase
// increments happens here.
EvalResultsPtr CustomFunctions::configFreqSweep(const Arguments& a, const ScopePtr&) {
  const std::string name = "configFreqSweep";
  checkDevice(name, devset::pantor);
  if (a.size() != 3) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsArguments, name, 3, a.size()));
  auto result = makeEvalResults(eVOID);
  for (const EvalResultValue& v : a) {
    if (v.varType == eVAR) throw namedRefusal(bmsg::expectsConstConstConst, name);
  }
  checkOscillatorIndex(a[0], name);
  // The loop variable is the argument's position, so the error points at the start frequency as 1
  // and at the increment as 2.
  for (std::uint64_t i = 1; i <= 2; ++i) {
    if (std::fabs(a[i].value.toDouble()) > kMaxSweepFrequency) {
      throw CustomFunctionsValueException(formatErrorMessage(bmsg::invalidArgumentValue, i, name), i);
    }
  }
  storeWordPair(phaseIncrement(a[1].value.toDouble(), 1, name), seqaddr::sweepStartLow, seqaddr::sweepStartHigh,
                *result);
  storeWordPair(phaseIncrement(a[2].value.toDouble(), 2, name), seqaddr::sweepIncrementLow, seqaddr::sweepIncrementHigh,
                *result);
  const std::int32_t oscillator = a[0].value.toInt();
  const std::int32_t r = loadConstant(*result, oscillator);
  // The oscillator number is stored after the values meant for it and before the wait.
  // setSweepStep and setOscFreq keep the same order.
  result->append(asmCommands_->suser(r, seqaddr::sweepOscillator));
  appendWaitCycles(kFrequencySettleCycles, *result);
  if (isKind(awgkind::pantorSg | awgkind::pantorQcSg)) noteFrequencyNode(oscillator);
  return result;
}

// Selects a step of a sweep for one oscillator. The oscillator must be a constant because its
// number goes into a node path at compile time, while the step may also come from a register.
EvalResultsPtr CustomFunctions::setSweepStep(const Arguments& a, const ScopePtr&) {
  const std::string name = "setSweepStep";
  checkDevice(name, devset::pantor);
  if (a.size() != 2) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsArguments, name, 2, a.size()));
  auto result = makeEvalResults(eVOID);
  if (!isConstKind(a[0])) throw namedRefusal(bmsg::expectsConstVar, name);
  checkOscillatorIndex(a[0], name);
  const EvalResultValue& step = a[1];
  if (isConstKind(step)) {
    // Only a constant step can be checked for a negative value during compilation; a run-time step
    // is stored from its register as it stands.
    if (step.value.toDouble() < 0) {
      throw CustomFunctionsValueException(formatErrorMessage(bmsg::invalidArgumentValue, 1, name), 1);
    }
    const std::int32_t r = loadConstant(*result, step.value.toInt());
    result->append(asmCommands_->suser(r, seqaddr::sweepStep));
  } else if (step.varType == eVAR) {
    result->append(asmCommands_->suser(step.reg, seqaddr::sweepStep));
  } else {
    // A text, a wave or nothing is no step index.
    throw namedRefusal(bmsg::expectsConstVar, name);
  }
  const std::int32_t oscillator = a[0].value.toInt();
  const std::int32_t r2 = loadConstant(*result, oscillator);
  result->setRegisterValue(eVAR, r2);
  result->append(asmCommands_->suser(r2, seqaddr::sweepOscillator));
  appendWaitCycles(kFrequencySettleCycles, *result);
  noteFrequencyNode(oscillator);
  return result;
}

// Sets a fixed frequency with the sweep registers: the step is set to 0 and the frequency is
// stored as the start value. It therefore overwrites a start frequency stored earlier by
// configFreqSweep.
EvalResultsPtr CustomFunctions::setOscFreq(const Arguments& a, const ScopePtr&) {
  const std::string name = "setOscFreq";
  checkDevice(name, devset::pantor);
  if (a.size() != 2) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsArguments, name, 2, a.size()));
  auto result = makeEvalResults(eVOID);
  if (a[0].varType == eVAR || a[1].varType == eVAR) throw namedRefusal(bmsg::expectsConstConst, name);
  checkOscillatorIndex(a[0], name);
  // The conversion uses the same scale as the sweep start, and position 1 marks the frequency as
  // the argument at fault if it does not fit.
  const std::uint64_t increment = phaseIncrement(a[1].value.toDouble(), 1, name);
  const std::int32_t r = loadConstant(*result, 0);
  result->append(asmCommands_->suser(r, seqaddr::sweepStep));
  storeWordPair(increment, seqaddr::sweepStartLow, seqaddr::sweepStartHigh, *result);
  const std::int32_t oscillator = a[0].value.toInt();
  const std::int32_t r2 = loadConstant(*result, oscillator);
  result->append(asmCommands_->suser(r2, seqaddr::sweepOscillator));
  appendWaitCycles(kFrequencySettleCycles, *result);
  noteFrequencyNode(oscillator);
  return result;
}

}  // namespace vantrel
