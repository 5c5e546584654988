// Plays other than the ordinary waveform list: auxiliary channels, the
// reduced DIO rate, table-entry plays for DIO and QSync, zero and hold plays;
// and the two built-ins that prepare waveforms for later plays by index or
// table entry (assignWaveIndex, setWaveDIO).
#include <algorithm>

#include "vqAWG/vqAWGCompilerLib/assembler/AsmCommands.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/WaveformArgumentList.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/Resources.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"
#include "vqAWG/vqAWGCompilerLib/wavegen/WaveformGenerator.hpp"

namespace vantrel {

namespace {

// Immediates of the table-entry play of QSync data: multiples of 2^s.
constexpr std::uint32_t kQSyncRawFactor = 1;
// Shifted by s, this equals the 9 << s that executeTableEntry builds for the same constant.
constexpr std::uint32_t kQSyncRegisterFactor = 9;
constexpr std::uint32_t kQSyncDecoderFactor = 13;

// Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift yields 0. A shift of
// 10 yields 1024, the first number above the table indexes that executeTableEntry accepts.
std::uint32_t tableBit(const DeviceConstants& constants) {
  return constants.qsyncDataShift < 32 ? (1u << constants.qsyncDataShift) : 0u;
}

}  // namespace

// Parses the waveforms, then the rate that follows them, and ends in one of two ways: a play
// marker, or a dummy play with a timed wait when there is nothing to play and no FIFO allocation.
// Argument errors are raised before the unresolved test, so they surface even when no code is
// generated.
EvalResultsPtr CustomFunctions::playAuxWave(const Arguments& a, const ScopePtr&) {
  const std::string name = "playAuxWave";
  checkDevice(name, devset::velmarDrosik);
  if (a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 1, 0));
  WaveformArgumentList list(*this, name, true);
  // The parser returns the position of the first argument that is not part of the waveform list;
  // the rate is looked for there.
  const std::size_t p = list.parse(a);
  const std::int32_t rate = parseRateArgument(a, p, name, true);
  // The lowest accepted rate is 5.
  if (rate <= 4) throw CustomFunctionsException(formatErrorMessage(bmsg::auxRateTooHigh, name));
  auto result = makeEvalResults(eVOID);
  if (list.unresolved) return result;
  // The length is asked of the list and not of this device's entries, because the branch without a
  // waveform still needs a duration.
  const std::uint32_t length = list.maxWaveformLength();
  const auto& entries = list.coreLists[config.deviceIndex];
  std::shared_ptr<Waveform> waveform;
  std::uint32_t mask = 0x3fff;
  if (!entries.empty()) {
    const Arguments slots = auxiliarySlots(entries, list.channelsPerCore);
    // Clears bits 2 to 5 of the full 14-bit mask; the other ten stay set. Without entries the mask
    // remains full.
    mask = 0x3fc3;
    waveform = buildCoreWaveform(slots, list.channelsPerCore, true, name, 0, false);
  }
  checkWaveformLength(waveform, deviceConstants.minPlayLength);
  if (!config.fifoAllocation && !waveform) {
    waveformGenerator_->makeZeroWave(length);
    appendMarker(*result, asmCommands_->dummyPlayMarker());
    // The wait keeps this sequencer busy for as long as the play would have lasted. The auxiliary
    // play counts four times the cycles that playDIOWave uses for the same length and rate. The
    // instructions are moved out of the temporary result.
    result->append(std::move(emitPlayTimeWait(4 * playTimeCycles(length, rate))->asm_));
    return result;
  }
  appendMarker(*result, asmCommands_->playMarker(waveform, false, false, false, rate, mask, true, 0, 0, -1, 0));
  return result;
}

// Follows the same path as playAuxWave, with three differences: it claims DIO triggering, accepts
// rates from 2 upwards, and passes the play length and the empty-first-channel flag on to the
// marker.
EvalResultsPtr CustomFunctions::playDIOWave(const Arguments& a, const ScopePtr&) {
  const std::string name = "playDIOWave";
  claimTriggering(ExternalTriggering::dio);
  checkDevice(name, devset::velmarDrosik);
  if (a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 1, 0));
  WaveformArgumentList list(*this, name, false);
  const std::size_t p = list.parse(a);
  const std::int32_t rate = parseRateArgument(a, p, name, false);
  if (rate <= 1) throw CustomFunctionsException(catalogueText(bmsg::dioRateTooHigh));
  auto result = makeEvalResults(eVOID);
  if (list.unresolved) return result;
  const std::uint32_t length = list.maxWaveformLength();
  const auto& entries = list.coreLists[config.deviceIndex];
  std::shared_ptr<Waveform> waveform;
  std::uint32_t mask = 0x3fff;
  bool firstEmpty = false;
  if (!entries.empty()) {
    const Arguments values = WaveformArgumentList::waveformValues(entries);
    // Bit 7c + 6 per channel c: only channel 1 falls inside the 14 bits.
    for (const ChannelWaveform& entry : entries) {
      for (const std::int32_t c : entry.channels) {
        // Channel 1 gives bit 13 and turns the mask into 0x1fff; channel 2 gives bit 20, which the
        // 14-bit mask never had. The 64-bit arithmetic and the range test keep the shift below
        // defined for any channel number.
        const std::int64_t bit = 7 * static_cast<std::int64_t>(c) + 6;
        if (bit >= 0 && bit < 32) mask &= ~(1u << bit);
      }
    }
    mask &= 0x3fff;
    waveform = buildCoreWaveform(values, list.channelsPerCore, false, name, length, false);
    firstEmpty = WaveformArgumentList::firstChannelEmpty(values);
  }
  checkWaveformLength(waveform, deviceConstants.minPlayLength);
  // With FIFO allocation a play marker is emitted even for an empty waveform, so only the other
  // mode needs the timed substitute.
  if (!config.fifoAllocation && !waveform) {
    waveformGenerator_->makeZeroWave(length);
    appendMarker(*result, asmCommands_->dummyPlayMarker());
    result->append(std::move(emitPlayTimeWait(playTimeCycles(length, rate))->asm_));
    return result;
  }
  appendMarker(*result,
               asmCommands_->playMarker(waveform, firstEmpty, false, false, rate, mask, false, 0, length, -1, 0));
  return result;
}

// Needs no table index from the program: the immediate 2^s lies just above the index range, so it
// cannot be mistaken for an entry number. Register 0 is passed because no var takes part.
EvalResultsPtr CustomFunctions::playWaveDIO(const Arguments& a, const ScopePtr&) {
  claimTriggering(ExternalTriggering::dio);
  checkDevice("playWaveDIO", devset::morzanPantorSg);
  if (!a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsNoArguments, "playWaveDIO"));
  auto result = makeEvalResults(eVOID);
  result->append(asmCommands_->wvft(0, static_cast<std::int32_t>(tableBit(deviceConstants))));
  return result;
}

// Only a const is accepted as data type, not a cvar, and it must equal one of the three named
// constants. The type picks a factor, and factor times 2^s becomes the immediate of the wvft. With
// s = 10 the raw type gives 1024 and the register type 9216.
EvalResultsPtr CustomFunctions::playWaveQSync(const Arguments& a, const ScopePtr& s) {
  const std::string name = "playWaveQSync";
  checkDevice(name, devset::morzanPantorSg);
  claimTriggering(ExternalTriggering::qsync);
  if (a.size() != 1 && a.size() != 2) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::expectsOneOfCounts, name, 1, 2, a.size()));
  }
  if (a[0].varType != eCONST) throw CustomFunctionsException(formatErrorMessage(bmsg::expectsConst, name));
  const std::int32_t d = a[0].value.toInt();
  std::uint32_t factor = 0;
  if (d == constantInt(s, "QSYNC_DATA_RAW")) {
    factor = kQSyncRawFactor;
  } else if (d == constantInt(s, "QSYNC_DATA_CQRT_REGISTER")) {
    factor = kQSyncRegisterFactor;
  } else if (d == constantInt(s, "QSYNC_DATA_CQRT_DECODER")) {
    factor = kQSyncDecoderFactor;
  } else {
    throw CustomFunctionsException(catalogueText(bmsg::invalidQSyncDataType));
  }
  // The parameter word has to be in place before the play that uses it, so the second argument is
  // stored ahead of the wvft.
  auto result = storeSecondArgument(a, EvalResults::make());
  result->append(asmCommands_->wvft(0, static_cast<std::int32_t>(factor * tableBit(deviceConstants))));
  return result;
}

EvalResultsPtr CustomFunctions::playZero(const Arguments& a, const ScopePtr&) {
  checkDevice("playZero", devset::all);
  return playZeroOrHold(a, false);
}

// Shares all its logic with playZero; the hold flag changes the name in messages, lifts the
// velmar-only ban on var lengths and the zero-play limit, and is passed on to the marker.
EvalResultsPtr CustomFunctions::playHold(const Arguments& a, const ScopePtr&) {
  checkDevice("playHold", devset::morzanPantorSg);
  return playZeroOrHold(a, true);
}

// A length comes either as a constant, which is checked and rounded here, or as a var, which is
// handed on by register. Exactly one of the two carries the length: for a var the constant stays
// 0, for a constant the register stays 0.
EvalResultsPtr CustomFunctions::playZeroOrHold(const Arguments& a, bool hold) {
  const std::string name = hold ? "playHold" : "playZero";
  if (a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 1, 0));
  if (a.size() >= 3) throw CustomFunctionsException(formatErrorMessage(bmsg::atMostArguments, name, 2, a.size()));
  auto result = makeEvalResults(eVOID);
  // An unresolved length ends the call with an empty result, before any check that would need its
  // value.
  if (isUnresolved(a[0])) return result;
  std::uint32_t length = 0;
  std::int32_t lengthRegister = 0;
  if (a[0].varType == eVAR) {
    if (!hold && isKind(devset::velmar)) {
      throw CustomFunctionsException(formatErrorMessage(bmsg::noVarArguments, name));
    }
    lengthRegister = a[0].reg;
  } else {
    length = a[0].value.toUint();
    // A constant that is too short is raised to the minimum with a warning instead of being
    // refused. Alignment comes afterwards and works on the raised value.
    if (length < deviceConstants.minPlayLength) {
      warn(formatErrorMessage(bmsg::playLengthBelowMinimum, length, deviceConstants.minPlayLength));
      length = deviceConstants.minPlayLength;
    }
    length = alignPlayLength(length);
  }
  // A limit of 0 means that the device has none. The test uses the aligned length, so a value just
  // under the limit can still be refused after rounding. A var length passes, since its constant
  // part is 0.
  if (!hold && isKind(devset::velmarDrosik) && deviceConstants.zeroPlayLimit != 0 &&
      length >= deviceConstants.zeroPlayLimit) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::argumentLessThan, name, 1, deviceConstants.zeroPlayLimit));
  }
  // Without a second argument the rate is -1, which is outside the valid rates and stands for none
  // given.
  const std::int32_t rate = a.size() == 2 ? rateArgumentValue(a[1], name, false) : -1;
  appendMarker(*result, asmCommands_->playMarker(nullptr, false, false, hold, rate, 0x3fff, false, 0, length,
                                                 lengthRegister, 0));
  return result;
}

// Expects the waveform list first and the index as the very last argument. The waveform is built
// and registered under that index, and a load marker, not a play marker, is emitted. The index
// checks run before the unresolved test, so a wrong index is reported even when no waveform can be
// built.
EvalResultsPtr CustomFunctions::assignWaveIndex(const Arguments& a, const ScopePtr&) {
  const std::string name = "assignWaveIndex";
  checkDevice(name, devset::allButPantorQa);
  if (a.empty()) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 2, 0));
  WaveformArgumentList list(*this, name, false);
  const std::size_t p = list.parse(a);
  // Every argument belongs to the waveform part: the index is missing.
  if (p >= a.size()) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 2, a.size()));
  if (!isConstKind(a[p])) throw CustomFunctionsException(formatErrorMessage(bmsg::constWaveIndex, name));
  const std::int32_t index = a[p].value.toInt();
  // Nothing may follow the index; this function takes no rate.
  if (p + 1 != a.size()) throw CustomFunctionsException(formatErrorMessage(bmsg::unexpectedArguments, name));
  auto result = makeEvalResults(eVOID);
  if (list.unresolved) return result;

  const std::uint32_t length = list.maxWaveformLength();
  const auto& entries = list.coreLists[config.deviceIndex];
  std::shared_ptr<Waveform> waveform;
  if (!entries.empty()) {
    const Arguments values = WaveformArgumentList::waveformValues(entries);
    const std::uint32_t mask = WaveformArgumentList::channelMask(entries);
    if (!values.empty()) {
      waveform = buildCoreWaveform(values, list.channelsPerCore, false, name, length, false);
    }
    if (waveform) {
      // No play refers to the waveform directly, so it is flagged explicitly as one that must be
      // loaded.
      waveform->markedForLoad = true;
      const bool firstEmpty = WaveformArgumentList::firstChannelEmpty(values);
      const PlayConfig outputs = asmCommands_->playConfig(waveform, firstEmpty, false, false, false, 0, 0, false, 0);
      // Packs the play settings into one word: the 14-bit channel mask at bits 6 to 19, a fixed
      // bit 22, four marker bits from bit 24 and two channel bits at the bottom. Mask 3, marker
      // bits 1 and channel bits 1 give 0x14000C1.
      waveform->playConfig = ((mask << 6) & 0xFFFC0u) | 0x400000u | ((outputs.markerBits & 0xFu) << 24) |
                             (static_cast<std::uint32_t>(outputs.channelMask) & 3u);
      wavetable_->assignWaveIndex(*waveform, index);
    }
  }
  // Loading goes by the minimum waveform length, not by the minimum play length that the play
  // functions check against.
  if (waveform) waveform->minLength = deviceConstants.minWaveformLength;
  checkWaveformLength(waveform, deviceConstants.minWaveformLength);
  AsmEntry marker = asmCommands_->loadMarker();
  // The node must get its waveform before the marker is moved into the result. With no entries for
  // this device the marker is still emitted, carrying a null waveform.
  marker.node->waveform = waveform;
  appendMarker(*result, std::move(marker));
  return result;
}

// Takes the table index first and the waveforms after it, the reverse of assignWaveIndex. It
// reserves room in the wavetable and emits a table marker; the play itself is a separate call such
// as playWaveDIO.
EvalResultsPtr CustomFunctions::setWaveDIO(const Arguments& a, const ScopePtr&) {
  const std::string name = "setWaveDIO";
  claimTriggering(ExternalTriggering::dio);
  checkDevice(name, devset::morzan);
  if (a.size() < 2) throw CustomFunctionsException(formatErrorMessage(bmsg::atLeastArguments, name, 2, a.size()));
  if (a[0].varType == eCVAR) throw CustomFunctionsException(catalogueText(bmsg::setWaveDioConst));
  const std::int32_t tableIndex = a[0].value.toInt();
  // The index is cut off so that the parser sees only waveforms and an optional rate; p therefore
  // counts within waves and not within a.
  const Arguments waves(a.begin() + 1, a.end());
  WaveformArgumentList list(*this, name, false);
  const std::size_t p = list.parse(waves);
  const std::int32_t rate = parseRateArgument(waves, p, name, false);
  auto result = makeEvalResults(eVOID);
  if (list.unresolved) return result;
  const std::uint32_t playLength = list.maxWaveformLength();
  const auto& entries = list.coreLists[config.deviceIndex];
  // No waveform for this device means no table space is reserved and no marker is emitted.
  if (entries.empty()) return result;

  const Arguments values = WaveformArgumentList::waveformValues(entries);
  std::uint32_t mask = 0x3fff;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    for (const std::int32_t c : entries[j].channels) {
      // Each entry owns seven bits, and its channels, counted from 1, clear bits within them.
      // Entry 0 on channel 1 clears bit 0, entry 1 on channel 2 clears bit 8, which leaves 0x3efe.
      // The range test keeps the shift defined.
      const std::int64_t bit = static_cast<std::int64_t>(7 * j) + c - 1;
      if (bit >= 0 && bit < 32) mask &= ~(1u << bit);
    }
  }
  const std::shared_ptr<Waveform> waveform =
      buildCoreWaveform(values, list.channelsPerCore, false, name, playLength, false);

  // Bytes the waveform takes in the table: its length padded to the
  // granularity (at least the minimum), over all channels.
  const std::uint64_t samples = waveform ? waveform->signal.length : 0;
  // Taking at least 1 avoids a division by zero where the device states no granularity.
  const std::uint64_t g = std::max<std::uint64_t>(deviceConstants.lengthGranularity, 1);
  // With granularity 16 and a minimum of 32, 100 samples are padded to 112 and 10 samples to 32.
  // Zero samples stay 0 and are not raised to the minimum.
  const std::uint64_t allocated =
      samples == 0 ? 0 : std::max<std::uint64_t>(deviceConstants.minPlayLength, g * ((samples + g - 1) / g));
  const std::uint64_t channels = waveform ? waveform->signal.channels : 0;
  // Adding 7 rounds up to whole bytes: 112 samples on 2 channels at 16 bits take 448 bytes. The
  // 64-bit types keep the product from overflowing.
  const std::uint64_t bytes = (allocated * channels * deviceConstants.bitsPerSample + 7) / 8;
  // The reservation comes before the marker, so a full table stops the call before any code refers
  // to the entry.
  if (!wavetable_->setWaveDIO(static_cast<std::uint32_t>(tableIndex), bytes)) {
    throw CustomFunctionsException(catalogueText(bmsg::setWaveDioFull));
  }
  const bool firstEmpty = WaveformArgumentList::firstChannelEmpty(values);
  appendMarker(*result,
               asmCommands_->tableMarker(tableIndex, waveform, firstEmpty, false, rate, mask, false, 0, playLength));
  return result;
}

}  // namespace vantrel
