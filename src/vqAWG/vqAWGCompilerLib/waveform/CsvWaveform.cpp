#include "vqAWG/vqAWGCompilerLib/waveform/CsvWaveform.hpp"

#include <fstream>
#include <iterator>

#include "utils/filesystem/FileInput.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kCsvWithoutFile = 227;
constexpr std::int32_t kCsvNoSuchFile = 111;

// Takes a cached result over when it is whole: cache files are outside
// input, so counts that do not fit together count as a miss.
bool adoptCached(CachedWave& cached, Signal& signal) {
  const std::size_t channels = cached.markerBits.size();
  if (cached.data.empty() || channels == 0 || channels > 0xFFFF || cached.data.size() % channels != 0 ||
      cached.marker.size() != cached.data.size()) {
    return false;
  }
  signal.samples = std::move(cached.data);
  signal.markers = std::move(cached.marker);
  signal.channelMarkers = std::move(cached.markerBits);
  signal.channels = static_cast<std::uint16_t>(channels);
  signal.length = signal.samples.size() / channels;
  signal.placeholder = false;
  return true;
}

}  // namespace

void parseCsvWaveform(CachedParser& cache, Waveform& waveform, std::uint32_t deviceType) {
  if (!waveform.file) throw CsvException(formatErrorMessage(kCsvWithoutFile, waveform.name));
  Waveform::File& file = *waveform.file;
  if (file.digest.empty()) file.digest = cache.computeKey(file.path);
  if (!file.digest.empty()) {
    // A floating parse is the same on every device; a raw-word parse is
    // kept under a key that names the word width.
    for (const CachedParser::Key& key : {file.digest, rawWordKey(file.digest, deviceType)}) {
      CachedWave cached = cache.load(key);
      if (adoptCached(cached, waveform.signal)) return;
    }
  }
  InputFile in = openFileForReading(file.path);
  if (!in) throw CsvException(formatErrorMessage(kCsvNoSuchFile, file.path));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  parseCsvText(text, file, waveform.signal, deviceType);
  if (file.digest.empty()) return;
  const bool rawWords = file.csvLayout == csvlayout::table && file.integerSamples != 0;
  const Signal& s = waveform.signal;
  cache.store(file.path, rawWords ? rawWordKey(file.digest, deviceType) : file.digest, s.channels, s.channelMarkers,
              static_cast<std::int32_t>(waveform.playConfig), s.samples, s.markers);
}

}  // namespace vantrel
