// The reader of CSV waveform files (".csv", ".txt"): a plain table of
// numbers (one sample per line or one channel per line, floating values or
// raw device words), or a table with a "% Time (s)" header whose value
// column holds the channels one after another (layout 1) or whose columns
// are the channels (layout 2). Parsed results go through the waveform-file
// cache. File contents are outside input: every count and position is
// checked before a sample is written.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "vqAWG/vqAWGCompilerLib/waveform/CachedParser.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

class CsvException : public std::exception {
 public:
  explicit CsvException(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "CSV Exception" : message_.c_str(); }

 private:
  std::string message_;
};

namespace csv_texts {
// "CSV file '<path>' has <channels> channels, more than the <limit> a
// waveform can hold": the channel dimension (the smaller of lines and
// columns, blocks or header channels) is past what a signal holds.
std::string tooManyChannels(const std::string& path, std::uint64_t channels, std::uint64_t limit);
}  // namespace csv_texts

// Layouts of Waveform::File::csvLayout.
namespace csvlayout {
inline constexpr std::int32_t table = 0;
inline constexpr std::int32_t timeBlocks = 1;
inline constexpr std::int32_t timeColumns = 2;
}  // namespace csvlayout

// Fills the waveform's signal from the cache or from its file, and stores a
// fresh parse in the cache. CsvException with a catalogue text for a file
// that cannot be opened, holds no data, has rows or blocks that do not fit
// its channel count, or a value that is not a number or out of range, and
// with csv_texts::tooManyChannels for more than 65535 channels. The buffers
// are made only for the entries the text can hold.
void parseCsvWaveform(CachedParser& cache, Waveform& waveform, std::uint32_t deviceType);

// The two passes over a file's bytes, without file or cache: fills `signal`
// and updates the file record's layout and flags. Raises CsvException.
void parseCsvText(const std::string& text, Waveform::File& file, Signal& signal, std::uint32_t deviceType);

// The cache key of a raw-word parse: the content digest followed by the raw
// word width of the device type, so a parse made for one word width is never
// served to a device of the other.
CachedParser::Key rawWordKey(const CachedParser::Key& digest, std::uint32_t deviceType);

}  // namespace vantrel
