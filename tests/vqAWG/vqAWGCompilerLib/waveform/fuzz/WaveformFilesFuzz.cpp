// Waveform files are outside input. The first byte picks the reader: the
// CSV waveform reader (layout and device type from the second byte) or the
// cache index text. Both either succeed or raise their own exception; a
// parsed signal always holds channels x length entries, never more than its
// text has bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "vqAWG/vqAWGCompilerLib/waveform/CachedParser.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CsvWaveform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  if ((data[0] & 1) == 0) {
    static const std::uint32_t kDevices[] = {1, 2, 4, 8, 16, 32};
    vantrel::Waveform::File file("fuzz.csv");
    file.csvLayout = data[1] % 3 == 2 ? 0 : data[1] % 3;
    vantrel::Signal signal;
    try {
      vantrel::parseCsvText(text, file, signal, kDevices[(data[1] >> 2) % 6]);
      if (signal.channels == 0 || signal.samples.size() != signal.length * signal.channels ||
          signal.markers.size() != signal.samples.size() || signal.channelMarkers.size() != signal.channels ||
          signal.samples.size() > text.size()) {
        std::abort();
      }
    } catch (const vantrel::CsvException&) {}
  } else {
    try {
      const auto index = vantrel::CachedParser::readIndexText(text);
      (void)index;
    } catch (const std::runtime_error&) {}
  }
  return 0;
}
