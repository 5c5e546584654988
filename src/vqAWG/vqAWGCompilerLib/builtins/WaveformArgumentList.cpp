/*
 * Turns the flat arguments of a play-type call into one list per core of waveforms and the
 * channels they drive, and reads the rate that may follow them. parse() finds where the waveforms
 * end and picks one of two forms: bare waveforms that take channels in order, or runs of channel
 * numbers followed by their waveform. Both forms fill coreLists, which maxWaveformLength() and the
 * static list helpers work on, so parse() has to run first. The position it returns is where
 * parseRateArgument() picks up.
 */
#include "vqAWG/vqAWGCompilerLib/builtins/WaveformArgumentList.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "vqAWG/vqAWGCompilerLib/builtins/BuiltinMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/CustomFunctions.hpp"
#include "vqAWG/vqAWGCompilerLib/builtins/SequencerAddresses.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/VarKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {

namespace {

bool isWaveformKind(const EvalResultValue& v) { return v.varType == eSTRING || v.varType == eWAVE; }
bool isChannelKind(const EvalResultValue& v) { return v.varType == eVAR || isConstKind(v); }

// The eCONST type is what isFiller() tests. A real entry cannot carry it, because both parse forms
// refuse or consume eCONST arguments before they store a waveform.
const EvalResultValue kFiller{eCONST, eSUBKIND_NONE, Value(std::int32_t{-1}), -1};

CustomFunctionsValueException valueError(std::string text, std::size_t index) {
  return CustomFunctionsValueException(std::move(text), index);
}

}  // namespace

bool ChannelWaveform::isFiller() const { return argument.varType == eCONST; }

std::string argumentText(const EvalResultValue& v) { return v.value.empty() ? std::string() : v.value.toString(); }

bool isUnresolved(const EvalResultValue& v) { return v.subkind == eSUBKIND_ARG; }

// Members initialise in the order the header declares them, so channelLimit can read
// channelsPerCore, while library_ comes last and the parameter is used instead. With 2 channels
// per core and 4 devices the limit is 8, and channel / channelsPerCore stays a valid index into
// coreLists.
WaveformArgumentList::WaveformArgumentList(CustomFunctions& library, std::string name, bool auxiliary)
    : functionName(std::move(name)),
      channelsPerCore(auxiliary ? library.config.auxPlayChannels : library.config.playChannels),
      channelLimit(static_cast<std::uint16_t>(channelsPerCore * library.config.deviceCount)),
      coreLists(library.config.deviceCount),
      library_(library) {}

// Appends to coreLists without clearing them, so an object serves one parse only.
std::size_t WaveformArgumentList::parse(const Arguments& arguments) {
  if (arguments.empty()) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::expectsWaveformName, functionName));
  }
  std::size_t end = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The last waveform marks the end: ("a", "b", 3) gives end 2 and leaves the 3 to the caller as
    // the rate. The unresolved flag, in contrast, also covers arguments after the end.
    if (isWaveformKind(arguments[i])) end = i + 1;
    if (isUnresolved(arguments[i])) unresolved = true;
  }
  if (end == 0) end = arguments.size();
  const std::size_t count =
      isWaveformKind(arguments.front()) ? parseUnnumbered(arguments, end) : parseNumbered(arguments, end);
  // The numbered form can get here with too many entries, since a channel may recur in separate
  // runs: with a limit of 2, (1, "a", 1, "b", 1, "c") counts 3.
  if (count > channelLimit) {
    throw valueError(formatErrorMessage(bmsg::tooManyChannels, functionName, channelLimit, count), 0);
  }
  return end;
}

// Here channel is zero-based and global; messages add 1. A two-channel waveform at channel 0 takes
// channel 0 itself, puts a filler on channel 1 and moves the next waveform to channel 2.
std::size_t WaveformArgumentList::parseUnnumbered(const Arguments& arguments, std::size_t end) {
  std::uint32_t channel = 0;
  for (std::size_t k = 0; k < end; ++k) {
    const EvalResultValue& argument = arguments[k];
    if (isChannelKind(argument)) throw valueError(formatErrorMessage(bmsg::mixedChannelForms, functionName), k);
    if (!assignChannel(channel, argument)) {
      throw valueError(formatErrorMessage(bmsg::invalidChannel, channel + 1, channelLimit), k);
    }
    // The waveform behind a parameter is not known yet, so its channel count cannot be read and it
    // is counted as one channel.
    if (isUnresolved(argument)) {
      ++channel;
      continue;
    }
    const std::shared_ptr<Waveform> waveform = lookupWaveform(argumentText(argument), k);
    // A waveform that reports zero channels still occupies the one assigned above.
    const std::uint32_t channels = std::max<std::uint32_t>(waveform->signal.channels, 1);
    for (std::uint32_t c = channel + 1; c < channel + channels; ++c) {
      if (!assignChannel(c, kFiller))
        throw valueError(formatErrorMessage(bmsg::invalidChannel, c + 1, channelLimit), k);
    }
    channel += channels;
  }
  return channel;
}

std::size_t WaveformArgumentList::parseNumbered(const Arguments& arguments, std::size_t end) {
  std::size_t count = 0;
  std::size_t k = 0;
  if (!isChannelKind(arguments[0])) throw valueError(formatErrorMessage(bmsg::mixedChannelForms, functionName), 0);
  while (k < end && isChannelKind(arguments[k])) {
    std::map<std::uint64_t, std::vector<std::int32_t>> run;
    // Declared inside the outer loop, so a repeated number is refused only within one run.
    std::set<std::int32_t> seen;
    while (k < end && arguments[k].varType == eCONST) {
      const EvalResultValue& number = arguments[k];
      if (!isUnresolved(number)) {
        const std::int32_t d = number.value.toInt();
        // The cast turns a negative number into a huge one, so -1 fails the same comparison as a
        // number above the limit. Zero needs its own test.
        if (d == 0 || static_cast<std::uint32_t>(d) > channelLimit) {
          throw valueError(formatErrorMessage(bmsg::invalidChannel, d, channelLimit), k);
        }
        if (!seen.insert(d).second) throw valueError(formatErrorMessage(bmsg::channelTwice, d), k);
        // With 2 channels per core, number 5 goes to core (5 - 1) / 2 = 2 as its channel 4 % 2 + 1
        // = 1.
        run[static_cast<std::uint64_t>(d - 1) / channelsPerCore].push_back((d - 1) % channelsPerCore + 1);
      }
      ++k;
      // Reached only when the call holds no waveform at all; otherwise the argument at end - 1 is
      // a waveform and stops this loop.
      if (k == end) throw valueError(formatErrorMessage(bmsg::noWaveformFound, functionName), end);
    }
    const EvalResultValue& waveformArgument = arguments[k];
    if (!isUnresolved(waveformArgument)) {
      // A var has no compile-time name: it cannot stand for a waveform.
      if (waveformArgument.varType == eVAR) {
        throw valueError(formatErrorMessage(bmsg::noWaveformFound, functionName), k);
      }
      const std::string text = argumentText(waveformArgument);
      if (!text.empty()) {
        const std::shared_ptr<Waveform> waveform = lookupWaveform(text, k);
        if (waveform->signal.channels >= 2) {
          throw valueError(formatErrorMessage(bmsg::waveChannelCount, text, 1, waveform->signal.channels), k);
        }
      }
    }
    // One entry is made per core, not per channel: 1 and 2 on a two-channel core share an entry
    // with channels {1, 2} and count once.
    for (const auto& [core, channels] : run) {
      coreLists[core].push_back(ChannelWaveform{waveformArgument, channels});
      ++count;
    }
    if (k + 1 == end) return count;
    ++k;
    // k is still below end here, so the access is in range. Each further waveform needs channel
    // numbers of its own.
    if (!isChannelKind(arguments[k])) throw valueError(formatErrorMessage(bmsg::mixedChannelForms, functionName), k);
  }
  return count;
}

bool WaveformArgumentList::assignChannel(std::uint32_t channel, const EvalResultValue& argument) {
  if (channel >= channelLimit) return false;
  coreLists[channel / channelsPerCore].push_back(
      ChannelWaveform{argument, {static_cast<std::int32_t>(channel % channelsPerCore + 1)}});
  return true;
}

// Both parse forms read signal.channels from the result, so the file is loaded before returning. A
// loading failure is rethrown with the argument's index.
std::shared_ptr<Waveform> WaveformArgumentList::lookupWaveform(const std::string& text, std::size_t index) const {
  const std::shared_ptr<Waveform> waveform = library_.wavetable()->getWaveform(text);
  if (!waveform) throw valueError(formatErrorMessage(bmsg::waveformDoesNotExist, text), index);
  if (waveform->nameNotUnique) {
    library_.warn(formatErrorMessage(bmsg::waveNotUnique, text, waveform->file ? waveform->file->path : std::string()));
  }
  try {
    library_.wavetable()->loadWaveformFile(*waveform);
  } catch (const WavetableException& e) {
    throw valueError(e.what(), index);
  }
  return waveform;
}

std::uint32_t WaveformArgumentList::maxWaveformLength() const {
  std::uint64_t longest = 0;
  for (const auto& list : coreLists) {
    for (const ChannelWaveform& entry : list) {
      if (isUnresolved(entry.argument)) break;
      // Must come before the lookup, or the filler's number would be taken for a waveform name.
      if (entry.isFiller()) continue;
      const std::string text = argumentText(entry.argument);
      if (text.empty()) continue;
      const std::shared_ptr<Waveform> waveform = library_.wavetable()->getWaveform(text);
      if (!waveform) throw valueError(formatErrorMessage(bmsg::noWaveformNamed, text), 0);
      if (!waveform->file && waveform->generator.empty()) {
        throw valueError(catalogueText(bmsg::uninitializedWaveform), 0);
      }
      longest = std::max(longest, waveform->signal.length);
    }
  }
  // Clamped because a plain narrowing would wrap a very long length to a small one.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(longest, UINT32_MAX));
}

// Entries lie 7 bits apart, and a cleared bit means a driven channel. Two named waveforms, entry 0
// on channel 1 and entry 1 on channel 2, clear bits 0 and 8 and give 0x3efe.
std::uint32_t WaveformArgumentList::channelMask(const std::vector<ChannelWaveform>& list) {
  std::uint32_t mask = 0x3fff;
  for (std::size_t j = 0; j < list.size(); ++j) {
    if (argumentText(list[j].argument).empty()) continue;
    for (const std::int32_t c : list[j].channels) {
      const std::int64_t bit = static_cast<std::int64_t>(7 * j) + c - 1;
      // Keeps the shift within the 32-bit width, beyond which it would be undefined.
      if (bit >= 0 && bit < 32) mask &= ~(1u << bit);
    }
  }
  return mask;
}

WaveformArgumentList::Arguments WaveformArgumentList::waveformValues(const std::vector<ChannelWaveform>& list) {
  Arguments values;
  for (const ChannelWaveform& entry : list) {
    if (!entry.isFiller()) values.push_back(entry.argument);
  }
  return values;
}

bool WaveformArgumentList::firstChannelEmpty(const Arguments& values) {
  return values.size() >= 2 && argumentText(values.front()).empty();
}

std::int32_t parseRateArgument(const std::vector<EvalResultValue>& arguments, std::size_t position,
                               const std::string& functionName, bool auxiliary) {
  // The auxiliary default is already in reduced form: it equals an explicit rate of 7, which
  // rateArgumentValue() turns into 5.
  if (position >= arguments.size()) return auxiliary ? 5 : -1;
  if (arguments.size() - position == 1) return rateArgumentValue(arguments[position], functionName, auxiliary);
  throw CustomFunctionsValueException(formatErrorMessage(bmsg::mixedChannelForms, functionName), position);
}

std::int32_t rateArgumentValue(const EvalResultValue& argument, const std::string& functionName, bool auxiliary) {
  // Checked before toInt(), because a var has no compile-time value to convert.
  if (!isConstKind(argument)) {
    throw CustomFunctionsException(formatErrorMessage(bmsg::rateNotConst, functionName, varTypeName(argument.varType)));
  }
  const std::int32_t rate = argument.value.toInt();
  return auxiliary ? rate - 2 : rate;
}

}  // namespace vantrel
