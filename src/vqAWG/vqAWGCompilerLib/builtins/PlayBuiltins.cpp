// Play and prefetch built-ins: the shared play body, indexed plays,
// auxiliary, DIO, QSync, zero and hold plays, the waveform of each core and
// the wait for the play time of a core without a waveform.
#include <algorithm>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/WaveformArgumentList.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

namespace {

// Shifts that reach the width of the arithmetic leave nothing (the modular
// result), instead of being undefined.
std::uint64_t shiftLeft64(std::uint64_t v, std::int32_t by) { return by >= 64 ? 0 : v << by; }
std::uint32_t shiftLeft32(std::uint32_t v, std::int32_t by) { return by >= 32 ? 0 : v << by; }

// A null waveform counts as length 0. Lengths beyond 32 bits are capped at UINT32_MAX instead of
// being truncated, so a huge waveform cannot pass for a short one.
std::uint32_t waveLength(const std::shared_ptr<Waveform>& w) {
  return w ? static_cast<std::uint32_t>(std::min<std::uint64_t>(w->signal.length, UINT32_MAX)) : 0;
}

}  // namespace

// --- shared play support ------------------------------------------------------

void CustomFunctions::appendMarker(EvalResults& result, AsmEntry marker) {
  // The node is linked before the entry is moved into the result, because after the move the
  // marker's node can no longer be relied on.
  appendChain(result.node, marker.node);
  result.append(std::move(marker));
}

// Turns a waveform length and a rate exponent into the count that emitPlayTimeWait takes. A
// negative rate counts as 0. The rounding term is added before the shift and is scaled with it: on
// devices other than morzan, length 16 gives 19 >> 2 = 4 at rate 0 and 38 >> 2 = 9 at rate 1.
std::int32_t CustomFunctions::playTimeCycles(std::uint32_t length, std::int32_t rate) const {
  const std::int32_t r = std::max(rate, 0);
  if (isKind(devset::morzan)) {
    const auto scaled = static_cast<std::int64_t>(shiftLeft64(static_cast<std::uint64_t>(length) + 7, r)) / 8;
    // The lower bound of 3 keeps the subtraction from going negative. Length 32 at rate 0 gives 39
    // / 8 = 4 and so 1; length 8 gives 15 / 8 = 1, which is raised to 3 and ends as 0.
    return static_cast<std::int32_t>(std::max<std::int64_t>(scaled, 3) - 3);
  }
  return static_cast<std::int32_t>(shiftLeft32(length + 3, r) >> 2);
}

// The count is loaded into a fresh register and then written to the playTimeWait address, so the
// order of the two instructions matters. The caller moves the instructions into its own result.
EvalResultsPtr CustomFunctions::emitPlayTimeWait(std::int32_t cycles) const {
  auto result = makeEvalResults(eVOID);
  const std::int32_t r = GlobalResources::newRegister();
  result->append(asmCommands_->addi(r, 0, static_cast<std::uint32_t>(cycles)));
  result->append(asmCommands_->suser(r, seqaddr::playTimeWait));
  return result;
}

// Unlike checkWaveformLength, a waveform that is too short stops the compilation here. A null
// waveform passes, since a core without a waveform has nothing to measure.
void CustomFunctions::checkDigTriggerLength(const std::shared_ptr<Waveform>& waveform) const {
  if (!waveform) return;
  if (waveLength(waveform) < deviceConstants.minDigTriggerWaveLength) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::digTriggerLength, deviceConstants.minDigTriggerWaveLength));
  }
}

// Only warns, and at most once per call: a waveform below the minimum is not tested for alignment
// as well.
void CustomFunctions::checkWaveformLength(const std::shared_ptr<Waveform>& waveform, std::uint32_t minimum) const {
  if (!waveform) return;
  const std::uint32_t n = waveLength(waveform);
  if (n < minimum) {
    warn(formatErrorMessage(bmsg::waveformBelowMinimum, waveform->name, n, minimum));
    return;
  }
  const std::uint32_t g = deviceConstants.lengthGranularity;
  // A granularity of 0 switches the test off and also guards the modulo. The message suggests the
  // next multiple: 50 samples with a granularity of 16 give 16 * (3 + 1) = 64.
  if (g != 0 && n % g != 0) {
    warn(formatErrorMessage(bmsg::waveformNotAligned, waveform->name, n, g, g * (n / g + 1)));
  }
}

// Merges the waveforms of one core into a single one, padded to playLength if they are all
// shorter; a playLength of 0 asks for no padding. Wavetable and generator exceptions leave as
// CustomFunctionsValueException, so callers have one type to expect.
std::shared_ptr<Waveform> CustomFunctions::buildCoreWaveform(const Arguments& values, std::uint16_t channelsPerCore,
                                                             bool auxiliary, const std::string& functionName,
                                                             std::uint32_t playLength, bool otherCore) {
  std::shared_ptr<Waveform> result;
  try {
    std::vector<Value> combined;
    std::uint64_t longest = 0;
    std::string single;
    for (const EvalResultValue& v : values) {
      const std::string text = argumentText(v);
      // Arguments without text are left out, so what counts below is the number of real waveforms.
      // The name kept in single is the last one seen and is used only when it is the sole one.
      if (text.empty()) continue;
      longest = std::max(longest, wavetable_->getWaveformLength(text));
      combined.push_back(v.value);
      single = text;
    }
    if (combined.empty())
      throw CustomFunctionsValueException(formatErrorMessage(bmsg::noWaveformFound, functionName), 0);
    // The last element tells the generator the length to reach, or 0 for no padding: with a
    // longest waveform of 100, a playLength of 128 appends 128, while one of 100 appends 0. It has
    // to be in place before produce runs, because the whole vector also serves as the lookup key
    // and plays that differ in padding must not share an entry.
    combined.push_back(Value(longest < playLength ? playLength : std::uint32_t{0}));

    const auto produce = [&](const std::string& name, const WaveformGenerator::Handler& operation) {
      // Waveforms of other cores are looked up and created in the private wavetable, while those
      // of the own core go through the generator. An entry with the same name and arguments is
      // reused instead of being computed again.
      if (!otherCore) return waveformGenerator_->makeWaveform(name, combined, operation);
      std::shared_ptr<Waveform> found = privateWavetable_->findGeneratedWaveform(name, combined);
      return found ? found : privateWavetable_->newWaveform(operation(combined), name, combined);
    };
    WaveformGenerator* generator = waveformGenerator_.get();
    // The length element is counted too, so a size of 3 means two or more waveforms.
    if (combined.size() >= 3) {
      if (auxiliary) {
        result = produce("playWaveI", [generator](const std::vector<Value>& a) { return generator->interleave(a); });
      } else {
        result =
            produce("playWave", [generator](const std::vector<Value>& a) { return generator->interleaveWaves(a); });
      }
    } else {
      // A lone waveform is used as it stands, without a generated copy, unless it is shorter than
      // playLength.
      result = wavetable_->getWaveform(single);
      if (result && waveLength(result) < playLength) {
        result = produce("playWave", [generator](const std::vector<Value>& a) { return generator->growWaves(a); });
      }
    }
  } catch (const WavetableException& e) {
    throw CustomFunctionsValueException(e.what(), 0);
  } catch (const WaveformGeneratorException& e) {
    throw CustomFunctionsValueException(e.what(), 0);
  } catch (const WaveformGeneratorValueException& e) {
    // The generator counts arguments from 1 and the exception from 0, so 2 becomes 1. A number of
    // 0 or less falls back to the first argument.
    throw CustomFunctionsValueException(e.what(),
                                        e.argumentNumber > 0 ? static_cast<std::uint64_t>(e.argumentNumber - 1) : 0);
  }
  // Tested on the finished waveform, so that a single waveform with several channels is covered as
  // well as a merged one.
  if (result && result->signal.channels > channelsPerCore) {
    throw CustomFunctionsValueException(
        formatErrorMessage(bmsg::tooManyChannels, functionName, channelsPerCore, result->signal.channels), 0);
  }
  return result;
}

// --- playWave, playWaveNow, playWaveDigTrigger, prefetch ------------------------

EvalResultsPtr CustomFunctions::prefetch(const Arguments& a, const ScopePtr& s) {
  checkDevice("prefetch", devset::morzan);
  return playOrPrefetch(a, s, PlayMode::prefetch);
}

EvalResultsPtr CustomFunctions::playWave(const Arguments& a, const ScopePtr& s) {
  checkDevice("playWave", devset::allButPantorQa);
  return playOrPrefetch(a, s, PlayMode::play);
}

EvalResultsPtr CustomFunctions::playWaveNow(const Arguments& a, const ScopePtr& s) {
  checkDevice("playWaveNow", devset::velmarDrosik);
  return playOrPrefetch(a, s, PlayMode::playNow);
}

EvalResultsPtr CustomFunctions::playWaveDigTrigger(const Arguments& a, const ScopePtr& s) {
  checkDevice("playWaveDigTrigger", devset::morzan);
  // The trigger form is refused as soon as two or more devices are configured, before its
  // arguments are looked at.
  if (config.deviceCount >= 2)
    throw CustomFunctionsException(formatErrorMessage(bmsg::multiCore, "playWaveDigTrigger"));
  return playOrPrefetch(a, s, PlayMode::digTrigger);
}

// Common body of the four built-ins above. It builds a waveform for each core that has entries,
// but emits a play only for the core at config.deviceIndex; the others travel along in
// coreWaveforms.
EvalResultsPtr CustomFunctions::playOrPrefetch(const Arguments& arguments, const ScopePtr&, PlayMode mode) {
  // Indexed by the numeric value of PlayMode, so the order has to follow the enumerators.
  static const char* const kNames[] = {"prefetch", "playWave", "", "playWaveNow", "playWaveDigTrigger"};
  const std::string name = kNames[static_cast<int>(mode)];
  if (arguments.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 1, 0));
  Arguments a = arguments;
  std::uint32_t triggerIndex = 0;
  if (mode == PlayMode::digTrigger) {
    if (!isConstKind(a[0])) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsConst, name));
    const std::int32_t t = a[0].value.toInt();
    if (t != 1 && t != 2) throw CustomFunctionsException(formatErrorMessage(bmsg::indexMustBe, name, "1 or 2"));
    triggerIndex = static_cast<std::uint32_t>(t);
    // With the trigger index gone, the remaining arguments have the same layout as those of
    // playWave and can share the parsing below.
    a.erase(a.begin());
  }
  WaveformArgumentList list(*this, name, false);
  const std::size_t position = list.parse(a);
  // The parser returns the position of the first argument after the waveforms, which is where the
  // rate is looked for.
  const std::int32_t rate = parseRateArgument(a, position, name, false);
  auto result = makeEvalResults(eVOID);
  // While waveforms are unresolved no lengths can be computed, so the call yields an empty result
  // instead of an error.
  if (list.unresolved) return result;

  // The longest length in the argument list is handed to every core's build, so that shorter
  // waveforms are padded to it and the cores play equally long.
  const std::uint32_t length = list.maxWaveformLength();
  std::vector<std::shared_ptr<Waveform>> coreWaves(list.coreLists.size());
  std::uint32_t mask = 0x3fff;
  bool firstEmpty = false;
  for (std::size_t core = 0; core < list.coreLists.size(); ++core) {
    const auto& entries = list.coreLists[core];
    // A core without entries keeps its null pointer in coreWaves; the code below relies on this to
    // recognise an own core without a waveform.
    if (entries.empty()) continue;
    const bool own = core == config.deviceIndex;
    const Arguments values = WaveformArgumentList::waveformValues(entries);
    if (own) mask = WaveformArgumentList::channelMask(entries);
    coreWaves[core] = buildCoreWaveform(values, list.channelsPerCore, false, name, length, !own);
    if (own) firstEmpty = WaveformArgumentList::firstChannelEmpty(values);
  }
  const std::shared_ptr<Waveform> own =
      config.deviceIndex < coreWaves.size() ? coreWaves[config.deviceIndex] : std::shared_ptr<Waveform>();
  if (mode == PlayMode::digTrigger) checkDigTriggerLength(own);
  checkWaveformLength(own, deviceConstants.minPlayLength);

  if (mode == PlayMode::prefetch) {
    // A core with nothing to load returns before the fifoAllocation test, so the error is raised
    // only where there is a waveform to prefetch.
    if (!own) return result;
    if (!config.fifoAllocation) throw CustomFunctionsException(catalogueText(bmsg::explicitPrefetch));
    AsmEntry marker = asmCommands_->plainLoadMarker(own, 0, length);
    marker.node->coreWaveforms = coreWaves;
    appendMarker(*result, std::move(marker));
    return result;
  }
  // Without a waveform of its own, the core gets a dummy marker and a wait that lasts as long as
  // the play on the other cores. For length 32 at rate 0 the wait is 35 >> 2 = 8 on devices other
  // than morzan.
  if (!config.fifoAllocation && !own) {
    waveformGenerator_->makeZeroWave(length);
    AsmEntry marker = asmCommands_->dummyPlayMarker();
    marker.node->coreWaveforms = coreWaves;
    appendMarker(*result, std::move(marker));
    result->append(std::move(emitPlayTimeWait(playTimeCycles(length, rate))->asm_));
    return result;
  }
  // With fifoAllocation set, own may still be null here, and the mask then keeps its initial
  // 0x3fff.
  AsmEntry marker = asmCommands_->playMarker(own, firstEmpty, mode == PlayMode::playNow, false, rate, mask, false, 0,
                                             length, -1, triggerIndex);
  marker.node->coreWaveforms = coreWaves;
  appendMarker(*result, std::move(marker));
  return result;
}

// --- indexed plays --------------------------------------------------------------

EvalResultsPtr CustomFunctions::prefetchIndexed(const Arguments&, const ScopePtr&) {
  checkDevice("prefetchIndexed", devset::none);
  return makeEvalResults(eVOID);
}

EvalResultsPtr CustomFunctions::playWaveIndexed(const Arguments& a, const ScopePtr& s) {
  checkDevice("playWaveIndexed", devset::velmarDrosik);
  return playIndexed(a, s, IndexedPlayMode::play);
}

EvalResultsPtr CustomFunctions::playWaveIndexedNow(const Arguments& a, const ScopePtr& s) {
  checkDevice("playWaveIndexedNow", devset::velmarDrosik);
  return playIndexed(a, s, IndexedPlayMode::playNow);
}

EvalResultsPtr CustomFunctions::playAuxWaveIndexed(const Arguments& a, const ScopePtr& s) {
  checkDevice("playAuxWaveIndexed", devset::velmarDrosik);
  return playIndexed(a, s, IndexedPlayMode::auxiliary);
}

// The auxiliary form puts the entries of the own core into one slot per
// auxiliary channel; empty slots get a zero waveform as long as the first
// entry's waveform when the entries do not fill every slot.
CustomFunctions::Arguments CustomFunctions::auxiliarySlots(const std::vector<ChannelWaveform>& entries,
                                                           std::uint16_t slotCount) {
  // All names are checked before a slot is filled, so an unknown waveform is reported before any
  // zeros are generated.
  for (const ChannelWaveform& entry : entries) {
    try {
      wavetable_->checkWaveform(argumentText(entry.argument));
    } catch (const WavetableException& e) {
      throw CustomFunctionsValueException(e.what(), 0);
    }
  }
  // eNOTYPE marks a slot as free; the filler loop below looks for exactly this type.
  Arguments slots(slotCount, EvalResultValue{eNOTYPE, eSUBKIND_NONE, Value(), -1});
  for (const ChannelWaveform& entry : entries) {
    for (const std::int32_t c : entry.channels) {
      // Channels are numbered from 1, so channel 2 goes to slots[1]. Numbers outside the range are
      // dropped, and a later entry for the same channel replaces an earlier one.
      if (c >= 1 && c <= slotCount) slots[static_cast<std::size_t>(c - 1)] = entry.argument;
    }
  }
  // Reads entries.front(), so the caller must not pass an empty list; playIndexed calls this only
  // for a core with entries.
  if (entries.size() != slotCount) {
    const auto firstLength =
        static_cast<std::uint32_t>(wavetable_->getWaveformLength(argumentText(entries.front().argument)));
    std::shared_ptr<Waveform> zeros;
    try {
      zeros = waveformGenerator_->call("zeros", {Value(firstLength)});
    } catch (const WaveformGeneratorException& e) {
      throw CustomFunctionsValueException(e.what(), 0);
    } catch (const WaveformGeneratorValueException& e) {
      throw CustomFunctionsValueException(e.what(), 0);
    }
    // One filler, copied into each free slot.
    const EvalResultValue filler{eWAVE, eSUBKIND_NONE, Value(zeros->name), -1};
    for (EvalResultValue& slot : slots) {
      if (slot.varType == eNOTYPE) slot = filler;
    }
  }
  return slots;
}

// Expects waveforms, then an offset, a length and an optional rate. The offset may be a variable,
// whereas the length must be constant because it is checked against the waveform during
// compilation.
EvalResultsPtr CustomFunctions::playIndexed(const Arguments& a, const ScopePtr&, IndexedPlayMode mode) {
  const bool auxiliary = mode == IndexedPlayMode::auxiliary;
  const std::string name = mode == IndexedPlayMode::play        ? "playWaveIndexed"
                           : mode == IndexedPlayMode::auxiliary ? "playAuxWaveIndexed"
                                                                : "playWaveIndexedNow";
  if (a.size() < 3) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 3, a.size()));
  WaveformArgumentList list(*this, name, auxiliary);
  const std::size_t p = list.parse(a);
  // The size is tested first, since a[p] and a[p + 1] would otherwise be read past the end.
  if (a.size() < p + 2 || !isValueKind(a[p]) || !isValueKind(a[p + 1])) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::offsetAndLength, name));
  }
  const std::int32_t rate = parseRateArgument(a, p + 2, name, auxiliary);
  // The auxiliary form accepts rates from 5 upwards.
  if (auxiliary && rate <= 4) throw CustomFunctionsException(formatErrorMessage(bmsg::auxRateTooHigh, name));
  const EvalResultValue& offset = a[p];
  const EvalResultValue& lengthArgument = a[p + 1];
  if (!isConstKind(lengthArgument)) throw CustomFunctionsException(formatErrorMessage(bmsg::lengthNotConst, name));
  auto result = makeEvalResults(eVOID);
  const std::int32_t length = lengthArgument.value.toInt();
  if (length == 0) {
    warn(formatErrorMessage(bmsg::lengthZero, name));
    return result;
  }
  if (list.unresolved) return result;

  const auto& entries = list.coreLists[config.deviceIndex];
  std::shared_ptr<Waveform> waveform;
  std::int32_t offsetRegister = 0;
  std::uint32_t mask = 0x3fff;
  bool firstEmpty = false;
  if (!entries.empty()) {
    Arguments values;
    if (auxiliary) {
      values = auxiliarySlots(entries, list.channelsPerCore);
      mask = 0x3fc3;
    } else {
      values = WaveformArgumentList::waveformValues(entries);
      mask = WaveformArgumentList::channelMask(entries);
    }
    // The play length of 0 turns padding off, so the range checks below measure the length the
    // waveforms really have.
    waveform = buildCoreWaveform(values, list.channelsPerCore, auxiliary, name, 0, false);
    firstEmpty = WaveformArgumentList::firstChannelEmpty(values);

    const std::uint32_t available = waveLength(waveform);
    const auto playLength = static_cast<std::uint32_t>(length);
    // A negative length is caught here too: -1 becomes 4294967295 after the cast and exceeds any
    // shorter waveform.
    if (playLength > available) {
      throw CustomFunctionsValueException(formatErrorMessage(bmsg::lengthTooLong, name), p + 1);
    }
    try {
      if (waveform) wavetable_->loadWaveformFile(*waveform);
    } catch (const WavetableException& e) {
      throw CustomFunctionsValueException(e.what(), 0);
    }
    if (offset.varType == eVAR) {
      // A variable's value is unknown during compilation, so its register is passed on without a
      // range check.
      offsetRegister = offset.reg;
    } else {
      const auto start = static_cast<std::uint32_t>(offset.value.toInt());
      // An offset past the end is blamed on the offset argument, an excess of the sum on the
      // length argument. With 128 samples, offset 200 fails here, while offset 64 with length 96
      // gives 160 and fails in the next test.
      if (start > available) throw CustomFunctionsValueException(formatErrorMessage(bmsg::offsetTooHigh, name), p);
      // The sum in 64 bits: an offset and a length near 2^32 must not wrap
      // into the waveform.
      if (static_cast<std::uint64_t>(start) + playLength > available) {
        throw CustomFunctionsValueException(formatErrorMessage(bmsg::lengthTooLong, name), p + 1);
      }
      // The load has to precede the play marker, which only names the register.
      offsetRegister = loadConstant(*result, static_cast<std::int32_t>(start));
      appendMarker(*result, asmCommands_->setVarMarker(offsetRegister));
    }
  }
  checkWaveformLength(waveform, deviceConstants.minPlayLength);

  if (!config.fifoAllocation && !waveform) {
    waveformGenerator_->makeZeroWave(static_cast<std::uint32_t>(length));
    appendMarker(*result, asmCommands_->dummyPlayMarker());
    const std::int32_t cycles = playTimeCycles(static_cast<std::uint32_t>(length), rate) + 3;
    // This wait is 3 longer than the one in playOrPrefetch, and four times that for the auxiliary
    // form. With the plain shift formula, length 64 at rate 0 gives 16 + 3 = 19; an auxiliary play
    // at rate 5 gives (536 + 3) * 4 = 2156.
    result->append(std::move(emitPlayTimeWait(auxiliary ? cycles * 4 : cycles)->asm_));
    return result;
  }
  appendMarker(*result,
               asmCommands_->playMarker(waveform, firstEmpty, mode == IndexedPlayMode::playNow, false, rate, mask,
                                        auxiliary, offsetRegister, static_cast<std::uint32_t>(length), -1, 0));
  return result;
}

}  // namespace vantrel
