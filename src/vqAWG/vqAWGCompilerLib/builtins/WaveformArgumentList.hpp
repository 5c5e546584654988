// The waveform arguments of the play-type built-ins: which waveform plays on
// which channel, in one global channel numbering over the cores of the
// group. A list lives for one built-in call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/compiler/EvalResultValue.hpp"

namespace vantrel {

class CustomFunctions;
struct Waveform;

// One entry of a core's list: a waveform argument (or a filler marking a
// channel taken by the preceding multi-channel waveform) and the 1-based
// channels of the core it drives.
struct ChannelWaveform {
  EvalResultValue argument;
  std::vector<std::int32_t> channels;

  bool isFiller() const;
};

// The text of a waveform argument: its name; empty for "no waveform" and for
// a value without content.
std::string argumentText(const EvalResultValue& v);
// A parameter of a user function whose body is being defined.
bool isUnresolved(const EvalResultValue& v);

class WaveformArgumentList {
 public:
  using Arguments = std::vector<EvalResultValue>;

  // The auxiliary form counts the auxiliary channels of a core.
  WaveformArgumentList(CustomFunctions& library, std::string functionName, bool auxiliary);

  // Fills the core lists; returns the position just after the waveform part
  // (the rest belongs to the caller). Raises messages 153, 154, 221, 229
  // (warning), 230 to 234.
  std::size_t parse(const Arguments& arguments);
  // The longest waveform of the lists in samples (messages 227, 228).
  std::uint32_t maxWaveformLength() const;

  // The play's channel mask from a core's list: 14 bits, bit 7j + c - 1
  // cleared for channel c of entry j that names a waveform.
  static std::uint32_t channelMask(const std::vector<ChannelWaveform>& list);
  // The waveform arguments of a list (fillers left out), in order.
  static Arguments waveformValues(const std::vector<ChannelWaveform>& list);
  // At least two waveform values, of which the first names none.
  static bool firstChannelEmpty(const Arguments& values);

  std::string functionName;
  std::uint16_t channelsPerCore;
  std::uint16_t channelLimit;
  std::vector<std::vector<ChannelWaveform>> coreLists;
  bool unresolved = false;

 private:
  std::size_t parseUnnumbered(const Arguments& arguments, std::size_t end);
  std::size_t parseNumbered(const Arguments& arguments, std::size_t end);
  bool assignChannel(std::uint32_t channel, const EvalResultValue& argument);
  std::shared_ptr<Waveform> lookupWaveform(const std::string& text, std::size_t index) const;

  CustomFunctions& library_;
};

// The rate after the waveform part at `position`: -1 (5 in the auxiliary
// form) without one; message 232 for more than one argument.
std::int32_t parseRateArgument(const std::vector<EvalResultValue>& arguments, std::size_t position,
                               const std::string& functionName, bool auxiliary);
// The rate an argument gives (minus 2 in the auxiliary form); message 155
// unless it is const or cvar.
std::int32_t rateArgumentValue(const EvalResultValue& argument, const std::string& functionName, bool auxiliary);

}  // namespace vantrel
