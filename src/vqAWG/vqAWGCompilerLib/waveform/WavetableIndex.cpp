// The JSON index of the waveforms a program image holds (its ".waveforms"
// section).
#include <boost/property_tree/ptree.hpp>

#include "utils/ClassicPtree.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CompactJson.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Wavetable.hpp"

namespace vantrel {

namespace {
// Builds the JSON text that lists the waveforms in index order. getJsonIndex picks those that are
// marked for load and have a length, has waveformJsonEntry describe each, and writes the list
// compactly under one "waveforms" key with a closing newline.
const char* const kWaveformTimestamp = "0000000000000000";
}  // namespace

boost::property_tree::ptree waveformJsonEntry(const Waveform& waveform, std::int32_t /*sampleFormat*/) {
  boost::property_tree::ptree entry;
  entry.put("name", waveform.name);
  // A waveform without a file still gets the key, with an empty path.
  entry.put("filename", waveform.file ? waveform.file->path : std::string());
  entry.put("function", waveform.function);
  const Signal& s = waveform.signal;
  putClassic(entry, "channels", static_cast<unsigned>(s.channels));
  // One bit count for the whole waveform, repeated per channel.
  std::uint8_t used = 0;
  for (const std::uint8_t m : s.channelMarkers) used |= static_cast<std::uint8_t>(m & 3);
  // Bit 1 set counts as two markers even when bit 0 is clear, so 2 and 3 both give '2'. Two
  // channels with markers 1 and 0 combine to 1 and print "1;1".
  const char bits = used == 0 ? '0' : (used == 1 ? '1' : '2');
  std::string markerBits;
  for (std::uint16_t c = 0; c < s.channels; ++c) {
    if (c > 0) markerBits += ';';
    markerBits += bits;
  }
  entry.put("marker_bits", markerBits);
  putClassic(entry, "length", static_cast<std::uint32_t>(s.length));
  entry.put("timestamp", kWaveformTimestamp);
  putClassic(entry, "play_config", waveform.playConfig);
  return entry;
}

std::string Wavetable::getJsonIndex(std::int32_t sampleFormat) const {
  boost::property_tree::ptree list;
  forEachWaveform(
      [&](const std::shared_ptr<Waveform>& waveform) {
        if (waveform->markedForLoad && waveform->signal.length != 0) {
          list.push_back({"", waveformJsonEntry(*waveform, sampleFormat)});
        }
      },
      kByIndex);
  boost::property_tree::ptree root;
  root.add_child("waveforms", list);
  return compactJson(root) + "\n";
}

}  // namespace vantrel
