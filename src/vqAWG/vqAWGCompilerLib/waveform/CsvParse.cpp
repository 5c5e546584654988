// The passes of the CSV waveform reader over the bytes of one file.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "api/common/ClassicNumbers.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CsvWaveform.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/RawWave.hpp"

namespace vantrel {

namespace {

constexpr std::int32_t kCsvInconsistentChannels = 35;
constexpr std::int32_t kCsvNotANumber = 36;
constexpr std::int32_t kCsvOutOfRange = 37;

const char* const kHeaderMark = "% Time (s)";
constexpr std::size_t kHeaderMinimum = 10;
const char* const kTableSeparators = ",; \t";
const char* const kColumnSeparators = ",;\t";
constexpr std::int64_t kMaxWord16 = 65535;
constexpr std::int64_t kMaxWord18 = 262143;
constexpr std::size_t kMaxChannels = 65535;

bool isCsvSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimmed(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && isCsvSpace(s[b])) ++b;
  while (e > b && isCsvSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool isSeparator(char c, const char* separators) {
  for (const char* p = separators; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

// Fields between runs of separators; empty fields are dropped.
std::vector<std::string> fields(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i], separators)) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isSeparator(text[i], separators)) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// One more than the runs of separators, not counting a run that is the
// text's last character alone.
std::size_t columnCount(const std::string& text) {
  std::size_t runs = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isSeparator(text[i], kTableSeparators)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && isSeparator(text[i], kTableSeparators)) ++i;
    if (!(start + 1 == text.size() && i == text.size())) ++runs;
  }
  return runs + 1;
}

class CsvContext {
 public:
  CsvContext(const std::string& path, std::uint32_t deviceType) : path_(path), deviceType_(deviceType) {}

  [[noreturn]] void fail(std::int32_t message, std::uint64_t line) const {
    throw CsvException(formatErrorMessage(message, path_, line));
  }
  [[noreturn]] void inconsistent() const { throw CsvException(formatErrorMessage(kCsvInconsistentChannels, path_)); }

  double floating(const std::string& field, std::uint64_t line) const {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = strtodClassic(begin, &end);  // "0.5" in every host locale
    if (end == begin) fail(kCsvNotANumber, line);
    if (errno == ERANGE) fail(kCsvOutOfRange, line);
    return value;
  }

  // A raw device word: sample value and marker bits.
  std::pair<double, std::uint8_t> rawWord(const std::string& field, std::uint64_t line) const {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const long long word = std::strtoll(begin, &end, 0);
    if (end == begin) fail(kCsvNotANumber, line);
    const bool narrow = deviceType_ == 1 || deviceType_ == 4;
    if (errno == ERANGE || word < 0 || word > (narrow ? kMaxWord16 : kMaxWord18)) fail(kCsvOutOfRange, line);
    const auto w = static_cast<std::int32_t>(word);
    return {narrow ? rawSampleToDouble(w) : rawSample14ToDouble(w), rawSampleMarkers(w)};
  }

 private:
  const std::string& path_;
  std::uint32_t deviceType_;
};

// Text before the first column separator and the trimmed text after it
// (the whole text for both when there is none).
std::pair<std::string, std::string> timeAndValue(const std::string& text) {
  const std::size_t cut = text.find_first_of(kColumnSeparators);
  if (cut == std::string::npos) return {text, trimmed(text)};
  return {text.substr(0, cut), trimmed(text.substr(cut + 1))};
}

void resetSignal(Signal& s, std::size_t entries, std::size_t channels, std::uint64_t length) {
  s.samples.assign(entries, 0.0);
  s.markers.assign(entries, 0);
  s.channelMarkers.assign(channels, 0);
  s.channels = static_cast<std::uint16_t>(channels);
  s.length = length;
  s.placeholder = false;
}

// The data lines of a file (comments cut off) and the channel count its
// layout suggests, with the layout and the integer flag set in `file`.
struct CsvLines {
  std::vector<std::string> lines;
  std::uint64_t channels = 0;
};

CsvLines csvDataLines(const std::string& text, Waveform::File& file, const CsvContext& csv) {
  CsvLines out;
  std::uint64_t physical = 0;
  std::uint64_t& candidate = out.channels;
  double previousTime = 1.0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(at, end - at));
    at = end + 1;
    ++physical;
    if (line.empty()) continue;
    if (line[0] == '%') {
      if (file.csvLayout != csvlayout::timeBlocks && line.size() >= kHeaderMinimum &&
          line.find(kHeaderMark) != std::string::npos) {
        const std::size_t n = fields(line, kColumnSeparators).size();
        if (n > 2) {
          file.csvLayout = csvlayout::timeColumns;
          candidate = n - 1;
        } else {
          file.csvLayout = csvlayout::timeBlocks;
        }
      }
      continue;
    }
    const std::string data = line.substr(0, line.find('%'));
    if (file.csvLayout == csvlayout::table) {
      if (candidate == 0) candidate = columnCount(data);
      if (file.integerSamples != 0 && data.compare(0, 2, "0x") != 0 && data.find_first_of(".e") != std::string::npos) {
        file.integerSamples = 0;
      }
    } else if (file.csvLayout == csvlayout::timeBlocks) {
      const double time = csv.floating(timeAndValue(data).first, physical);
      if (time < 0.0 && previousTime > 0.0) ++candidate;
      previousTime = time;
    }
    out.lines.push_back(data);
  }
  return out;
}

// The entries the second pass makes for the layout: rows times channels
// in a time-columns file or a table of one sample per line, the first line's
// fields times channels in a table of one channel per line, one per row in
// a time-blocks file.
std::uint64_t signalEntries(const std::vector<std::string>& lines, std::size_t channels, const Waveform::File& file) {
  const std::uint64_t rows = lines.size();
  if (file.csvLayout == csvlayout::timeBlocks) return rows;
  if (file.csvLayout == csvlayout::table && file.csvState == 0) {
    return static_cast<std::uint64_t>(fields(lines[0], kTableSeparators).size()) * channels;
  }
  return rows * channels;
}

// A time column, then one column per channel.
void fillCsvTimeColumns(const std::vector<std::string>& lines, std::size_t channels, const CsvContext& csv,
                        Signal& signal) {
  const std::uint64_t rows = lines.size();
  resetSignal(signal, static_cast<std::size_t>(rows) * channels, channels, rows);
  for (std::size_t d = 0; d < lines.size(); ++d) {
    const std::vector<std::string> f = fields(lines[d], kColumnSeparators);
    if (f.size() > channels + 1) csv.inconsistent();
    for (std::size_t k = 1; k < f.size(); ++k) signal.samples[d * channels + (k - 1)] = csv.floating(f[k], d + 1);
  }
}

// One block of time and value lines per channel.
void fillCsvTimeBlocks(const std::vector<std::string>& lines, std::size_t channels, const CsvContext& csv,
                       Signal& signal) {
  const std::uint64_t rows = lines.size();
  // Blocks must each start with a negative time and hold equal numbers of lines.
  if (rows % channels != 0) csv.inconsistent();
  resetSignal(signal, static_cast<std::size_t>(rows), channels, rows / channels);
  std::size_t channel = 0;
  std::size_t base = 0;
  double previous = -1.0;
  for (std::size_t d = 0; d < lines.size(); ++d) {
    const auto [timeText, valueText] = timeAndValue(lines[d]);
    const double value = csv.floating(valueText, d + 1);
    const double time = csv.floating(timeText, d + 1);
    if (time < 0.0 && previous > 0.0) {
      if (base != signal.length * channels) csv.inconsistent();
      ++channel;
      base = 0;
    }
    const std::size_t position = base + channel;
    if (channel >= channels || position >= signal.samples.size()) csv.inconsistent();
    signal.samples[position] = value;
    base += channels;
    previous = time;
  }
  if (channel + 1 != channels || base != signal.length * channels) csv.inconsistent();
}

// A plain table: a line per sample, or (one line per channel) a line per channel.
void fillCsvTable(const std::vector<std::string>& lines, std::size_t channels, const Waveform::File& file,
                  const CsvContext& csv, Signal& signal) {
  const bool linesAreSamples = file.csvState != 0;
  const std::size_t length =
      linesAreSamples ? static_cast<std::size_t>(lines.size()) : fields(lines[0], kTableSeparators).size();
  resetSignal(signal, length * channels, channels, length);
  const auto store = [&](const std::string& field, std::size_t sample, std::size_t channel) {
    double value;
    std::uint8_t marker = 0;
    if (file.integerSamples == 0) {
      value = csv.floating(field, sample);
    } else {
      std::tie(value, marker) = csv.rawWord(field, sample);
    }
    const std::size_t position = sample * channels + channel;
    signal.samples[position] = value;
    signal.markers[position] = marker;
    signal.channelMarkers[channel] |= marker;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> f = fields(lines[i], kTableSeparators);
    if (f.size() != (linesAreSamples ? channels : length)) csv.inconsistent();
    for (std::size_t j = 0; j < f.size(); ++j) {
      if (linesAreSamples) {
        store(f[j], i, j);
      } else {
        store(f[j], j, i);
      }
    }
  }
}

}  // namespace

void parseCsvText(const std::string& text, Waveform::File& file, Signal& signal, std::uint32_t deviceType) {
  const CsvContext csv(file.path, deviceType);
  const CsvLines data = csvDataLines(text, file, csv);
  const std::uint64_t rows = data.lines.size();
  const std::uint64_t candidate = data.channels;
  // No data or no block: there is no channel to put a sample in.
  if (rows == 0 || candidate == 0) csv.inconsistent();
  // The smaller of the two is the channel dimension; the other (a line of
  // any number of columns, say) has no limit of its own.
  const std::uint64_t channelCount = std::min<std::uint64_t>(rows, candidate);
  if (channelCount > kMaxChannels)
    throw CsvException(csv_texts::tooManyChannels(file.path, channelCount, kMaxChannels));
  const auto channels = static_cast<std::size_t>(channelCount);
  file.csvState = rows >= candidate ? 1 : 0;
  // Every entry of the buffers stands for a field of the text (an entry
  // takes at least one byte of it): a file whose lines claim more (a first
  // line of many columns over lines of one, or a header of many channels
  // over rows that hold few) cannot fit its channels, and is refused before
  // the buffers are made.
  if (signalEntries(data.lines, channels, file) > text.size()) csv.inconsistent();

  // Second pass: fill the buffers.
  if (file.csvLayout == csvlayout::timeColumns) {
    // Every row needs the channels the header announced, and no more.
    if (rows < candidate) csv.inconsistent();
    fillCsvTimeColumns(data.lines, channels, csv, signal);
  } else if (file.csvLayout == csvlayout::timeBlocks) {
    fillCsvTimeBlocks(data.lines, channels, csv, signal);
  } else {
    fillCsvTable(data.lines, channels, file, csv, signal);
  }
}

namespace csv_texts {
std::string tooManyChannels(const std::string& path, std::uint64_t channels, std::uint64_t limit) {
  return "CSV file '" + path + "' has " + std::to_string(channels) + " channels, more than the " +
         std::to_string(limit) + " a waveform can hold";
}
}  // namespace csv_texts

CachedParser::Key rawWordKey(const CachedParser::Key& digest, std::uint32_t deviceType) {
  constexpr std::uint32_t kNarrowWordBits = 16;
  constexpr std::uint32_t kWideWordBits = 18;
  CachedParser::Key key = digest;
  key.push_back(deviceType == 1 || deviceType == 4 ? kNarrowWordBits : kWideWordBits);
  return key;
}

}  // namespace vantrel
