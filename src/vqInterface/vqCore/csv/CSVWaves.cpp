// CSV lines of the wave payloads (PWA, scope, sweeper, spectrum, advisor) and
// of vector values: each wave is written whole into one data file, one line
// per signal or one line per shot.
#include <complex>
#include <cstring>

#include "logging/Logging.hpp"
#include "vqInterface/vqCore/csv/CSVFile.hpp"
#include "vqInterface/vqCore/csv/CSVInterface.hpp"
#include "vqInterface/vqCore/csv/CSVRecords.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

namespace {

using csv_detail::kCsvPrecision;
using csv_detail::kCsvWideFrequencyPrecision;

// Names the fields of the parameter line in the order writePwaWave writes them, so both must
// change together. The four bin lines after it have their own layout: chunk, timestamp, number of
// bins, a label, then one value per bin.
constexpr std::array<const char*, 11> kPwaHeader = {"chunk",    "timestamp",   "samplecount",  "frequency",
                                                    "harmonic", "inputselect", "oscselect",    "mode",
                                                    "type",     "overflow",    "commensurable"};

// The order must match the writes in writeScopeWave and the columns in describeScope. The last two
// names belong to writeScopeValues, which writes the count as column 40 and the first sample as
// column 41.
constexpr std::array<const char*, 41> kScopeHeader = {"chunk",
                                                      "timestamp",
                                                      "triggertimestamp",
                                                      "dt",
                                                      "channelenable_0",
                                                      "channelenable_1",
                                                      "channelenable_2",
                                                      "channelenable_3",
                                                      "channelinput_0",
                                                      "channelinput_1",
                                                      "channelinput_2",
                                                      "channelinput_3",
                                                      "triggerenable",
                                                      "triggerinput",
                                                      "channelbwlimit_0",
                                                      "channelbwlimit_1",
                                                      "channelbwlimit_2",
                                                      "channelbwlimit_3",
                                                      "channelmath_0",
                                                      "channelmath_1",
                                                      "channelmath_2",
                                                      "channelmath_3",
                                                      "channelscaling_0",
                                                      "channelscaling_1",
                                                      "channelscaling_2",
                                                      "channelscaling_3",
                                                      "channeloffset_0",
                                                      "channeloffset_1",
                                                      "channeloffset_2",
                                                      "channeloffset_3",
                                                      "sequencenumber",
                                                      "segmentnumber",
                                                      "totalsegments",
                                                      "blocknumber",
                                                      "totalsamples",
                                                      "datatransfermode",
                                                      "blockmarker",
                                                      "flags",
                                                      "sampleformat",
                                                      "samplecount",
                                                      "wave"};

// Same contract with writeLegacyScopeWave: "scopechannel" receives the input of channel 0,
// "triggerchannel" the trigger input and "bwlimit" the limit of channel 0.
constexpr std::array<const char*, 8> kLegacyScopeHeader = {"chunk",          "timestamp", "dt",          "scopechannel",
                                                           "triggerchannel", "bwlimit",   "samplecount", "wave"};

// Shared by sweeper, spectrum and advisor waves. The fourth column holds the signal's name, so
// none of these names stands for a value; the values start in column 5.
constexpr std::array<const char*, 4> kSignalWaveHeader = {"chunk", "timestamp", "size", "fieldname"};
constexpr std::array<const char*, 4> kVectorHeader = {"chunk", "timestamp", "size", "vector"};

// Sweeper signals whose values need all their digits.
bool isWideSweeperSignal(const std::string& name) {
  // The match is exact and case-sensitive; any other signal name gets the usual 6 digits.
  return name == "frequency" || name == "frequencypwr" || name == "grid";
}

// The samples of a shot in the selected format: the owned array, or the view
// into the event payload when the shot was decoded without copying.
template <class V, class Vec>
std::span<const V> csvScopeSamples(const Vec& owned, const V* view, std::uint64_t viewed) {
  // Owned samples win over a view, and the viewed count is used only with the view. With neither,
  // the span is empty. The span owns nothing, so it must not outlive the wave or the payload
  // behind its view.
  if (!owned.empty()) return {owned.data(), owned.size()};
  if (view != nullptr) return {view, static_cast<std::size_t>(viewed)};
  return {};
}

// Picks the array by format just as writeScopeWave does, so that the header's width and the row's
// sample count come from the same samples. An unknown format counts as 0.
std::uint64_t csvScopeSampleCount(const CoreScopeWave& wave) {
  switch (wave.sampleFormat()) {
    case CoreScopeWave::Int16:
      return csvScopeSamples<std::int16_t>(wave.int16Data, wave.int16View, wave.storedValues).size();
    case CoreScopeWave::Int32:
      return csvScopeSamples<std::int32_t>(wave.int32Data, wave.int32View, wave.storedValues).size();
    case CoreScopeWave::Float: return csvScopeSamples<float>(wave.floatData, wave.floatView, wave.storedValues).size();
    default: return 0;
  }
}

// Only logs; the caller still has to write a complete line. The conversion to unsigned makes the
// format print as a number even where its type is a byte, which a stream would print as a
// character.
void logUnknownScopeFormat(const CoreScopeWave& wave) {
  LogRecord(logging::error) << "Unknown scope sample format " << unsigned{wave.sampleFormat()} << " in CSVFile.";
}

// Writes the count first, then the samples, so the count column always agrees with what follows.
// With ";" as separator, the samples -5 and 7 add ";2;-5;7" to a line already begun; an empty span
// adds just ";0".
template <class V>
void writeScopeValues(CSVFile::Writer& w, std::span<const V> values) {
  w.integer(values.size());
  for (const V value : values) {
    if constexpr (std::is_floating_point_v<V>) {
      w.real(static_cast<double>(value));
    } else {
      // Samples can be negative, so they take the signed path; integer() would turn -5 into a huge
      // unsigned number.
      w.signedInteger(value);
    }
  }
}

// Copies the element out because a byte vector promises no alignment for E, and reading through a
// cast pointer would be undefined. The bytes are taken in the machine's own order. The index is
// not checked: callers keep it below the number of whole elements.
template <class E>
E csvElementAt(const std::uint8_t* bytes, std::size_t index) {
  E value;
  std::memcpy(&value, bytes + index * sizeof(E), sizeof(E));
  return value;
}

template <class E>
void writeVectorElements(CSVFile::Writer& w, const std::vector<std::uint8_t>& bytes) {
  // The division drops an incomplete element at the end: 10 bytes of 4-byte elements give n = 2,
  // and the last 2 bytes are not written. This also keeps every read inside the vector.
  const std::size_t n = bytes.size() / sizeof(E);
  w.integer(n);
  for (std::size_t i = 0; i < n; ++i) {
    const E value = csvElementAt<E>(bytes.data(), i);
    if constexpr (std::is_floating_point_v<E>) {
      w.real(static_cast<double>(value));
    } else {
      // Only unsigned element types get here. Widening to 64 bits makes a uint8 value of 65 print
      // as "65", not as the letter A.
      w.integer(value);
    }
  }
}

// "(real,imaginary)" per element, as a complex number prints.
template <class E>
void writeComplexElements(CSVFile::Writer& w, const std::vector<std::uint8_t>& bytes) {
  // One element is two values of E, real part first, and the size column counts pairs: 20 bytes of
  // float give 20 / 8 = 2 elements.
  const std::size_t n = bytes.size() / (2 * sizeof(E));
  w.integer(n);
  for (std::size_t i = 0; i < n; ++i) {
    const E re = csvElementAt<E>(bytes.data(), 2 * i);
    const E im = csvElementAt<E>(bytes.data(), 2 * i + 1);
    // The whole pair is one field, so the separator is written once, before the parenthesis.
    // Setting first to true before each part keeps real() from adding another one. The values 1.5
    // and -2 come out as "(1.5,-2)". After the second part first is false again, so the next
    // element gets its separator.
    w.next();
    w.out += '(';
    w.first = true;
    w.real(static_cast<double>(re));
    w.out += ',';
    w.first = true;
    w.real(static_cast<double>(im));
    w.out += ')';
  }
}

}  // namespace

// The limit of 65536 bytes is a threshold, not a maximum: writeWaves asks after each whole wave,
// so the buffer can exceed it by the length of one wave.
void CSVFile::flushIfLarge() {
  if (pending_.size() >= csv_detail::kCsvFlushBytes) flushPending();
}

// Common path of all wave payloads: the visitor supplies the row writer for T, which appends lines
// to pending_, and this loop handles files, chunks and flushing around it.
template <class T>
void CSVFile::writeWaves(vqData<T>& node, void (CSVFile::*writer)(const T&)) {
  createDirectory();
  for (auto& chunkPtr : node.chunks()) {
    auto& chunk = *chunkPtr;
    // An empty chunk is passed over before openData, so it neither opens a data file nor closes a
    // chunk.
    if (chunk.samples.empty()) continue;
    openData();
    for (const T& wave : chunk.samples.view()) {
      (this->*writer)(wave);
      flushIfLarge();
    }
    // The count given here is that of waves, not of lines: a PWA wave takes five lines but counts
    // as one sample.
    closeChunk(node.isMarked(), chunk.samples.size(), chunk.time, chunk.header);
  }
  // Hands over what stayed below the threshold; without it the last lines would remain in the
  // buffer after the visit.
  flushPending();
}

void CSVFile::writePwaWave(const CorePwaWave& wave) {
  // The split is considered once, ahead of all five lines of the wave, and before lineCount is
  // read, so that the header decision applies to the file that takes this wave.
  splitIfFull();
  if (lineCount == 0) writeHeaderLine(kPwaHeader, 0, 1);
  Writer w{pending_, separator, localeNumbers_.get()};
  w.integer(chunkCounter);
  w.integer(wave.timestamp);
  w.integer(wave.samplecount);
  // At the default 6 digits a frequency of 10000000.123 would read "1e+07"; 16 digits keep the
  // fraction.
  w.real(wave.frequency, kCsvWideFrequencyPrecision);
  w.integer(wave.harmonic);
  w.integer(wave.inputselect);
  w.integer(wave.oscselect);
  w.integer(wave.mode);
  w.integer(wave.type);
  w.integer(wave.overflow);
  w.integer(wave.commensurable);
  w.end();
  // The parameter line is not counted; the four bin lines are.
  const auto binLine = [&](const char* label, auto field) {
    // Each line needs a fresh Writer: its first flag starts as true, so the line begins without a
    // separator. With 3 bins the line has 7 columns, four leading ones and three values.
    Writer b{pending_, separator, localeNumbers_.get()};
    b.integer(chunkCounter);
    b.integer(wave.timestamp);
    b.integer(wave.bins.size());
    b.literal(label);
    // This calls the lambda passed in as the parameter, not Writer::field.
    for (const CorePwaBin& bin : wave.bins) field(b, bin);
    b.end();
    ++lineCount;
  };
  binLine("binphase", [](Writer& b, const CorePwaBin& bin) { b.real(bin.binphase); });
  binLine("x", [](Writer& b, const CorePwaBin& bin) { b.real(bin.x); });
  binLine("y", [](Writer& b, const CorePwaBin& bin) { b.real(bin.y); });
  binLine("countbin", [](Writer& b, const CorePwaBin& bin) { b.integer(bin.countbin); });
}

void CSVFile::writeScopeWave(const CoreScopeWave& wave) {
  splitIfFull();
  // Taken before the header, whose width depends on it.
  const std::uint64_t n = csvScopeSampleCount(wave);
  if (lineCount == 0) {
    // The test relies on Float being the highest known format value.
    const bool known = wave.sampleFormat() <= CoreScopeWave::Float;
    if (!known) logUnknownScopeFormat(wave);
    // "wave" already names the first sample, so n - 1 is passed for the rest: 999 for 1000
    // samples, 0 for none or one. The width follows the first shot of the file; later shots may be
    // longer or shorter.
    writeHeaderLine(kScopeHeader, known && n >= 2 ? n - 1 : 0, 1);
  }
  Writer w{pending_, separator, localeNumbers_.get()};
  w.integer(chunkCounter);
  w.integer(wave.timestamp);
  w.integer(wave.triggertimestamp);
  w.real(wave.dt);
  // The header has four names for each channel group, so each of these arrays must have four
  // elements, or all later columns shift.
  for (const auto value : wave.channelenable) w.integer(value);
  for (const auto value : wave.channelinput) w.integer(value);
  w.integer(wave.triggerenable);
  w.integer(wave.triggerinput);
  for (const auto value : wave.channelbwlimit) w.integer(value);
  for (const auto value : wave.channelmath) w.integer(value);
  for (const float value : wave.channelscaling) w.real(static_cast<double>(value));
  for (const double value : wave.channeloffset) w.real(value);
  w.integer(wave.sequencenumber);
  w.integer(wave.segmentnumber);
  w.integer(wave.totalsegments);
  w.integer(wave.blocknumber);
  w.integer(wave.totalsamples);
  w.integer(wave.datatransfermode);
  w.integer(wave.blockmarker);
  w.integer(wave.flags);
  w.integer(wave.sampleformat);
  // The sample count column comes from the samples really stored, not from wave.totalsamples,
  // which has a column of its own.
  switch (wave.sampleFormat()) {
    case CoreScopeWave::Int16:
      writeScopeValues(w, csvScopeSamples<std::int16_t>(wave.int16Data, wave.int16View, wave.storedValues));
      break;
    case CoreScopeWave::Int32:
      writeScopeValues(w, csvScopeSamples<std::int32_t>(wave.int32Data, wave.int32View, wave.storedValues));
      break;
    case CoreScopeWave::Float:
      writeScopeValues(w, csvScopeSamples<float>(wave.floatData, wave.floatView, wave.storedValues));
      break;
    default:
      // The line ends after the separator that follows the format byte.
      logUnknownScopeFormat(wave);
      w.separators(1);
      break;
  }
  w.end();
  ++lineCount;
}

void CSVFile::writeLegacyScopeWave(const CoreScopeWave& wave) {
  splitIfFull();
  // This layout holds 16-bit samples only. For another format the viewed length is set to 0,
  // because storedValues then counts samples of a different type; unless int16Data holds samples,
  // the line shows a count of 0.
  const auto samples = csvScopeSamples<std::int16_t>(
      wave.int16Data, wave.int16View, wave.sampleFormat() == CoreScopeWave::Int16 ? wave.storedValues : 0);
  if (lineCount == 0) writeHeaderLine(kLegacyScopeHeader, samples.size() >= 2 ? samples.size() - 1 : 0, 1);
  Writer w{pending_, separator, localeNumbers_.get()};
  w.integer(chunkCounter);
  w.integer(wave.timestamp);
  w.real(wave.dt);
  w.integer(wave.channelinput[0]);
  w.integer(wave.triggerinput);
  w.integer(wave.channelbwlimit[0]);
  writeScopeValues(w, samples);
  w.end();
  ++lineCount;
}

// One line per signal in name order (then, for sweeps, one per header
// vector): chunk, timestamp, length, name, the values.
template <class Wave>
void CSVFile::writeSignalLines(const Wave& wave, bool widePrecisionNames) {
  // Asked once for the wave, not per signal, so that its lines stay together in one file.
  splitIfFull();
  // Passes the full sample count, not one less as for scope shots, because "fieldname" stands for
  // no value.
  if (lineCount == 0) writeHeaderLine(kSignalWaveHeader, wave.sampleCount(), 1);
  for (const auto& [name, values] : wave.signals()) {
    Writer w{pending_, separator, localeNumbers_.get()};
    w.integer(chunkCounter);
    w.integer(wave.timestamp());
    // The length is that of this signal, so signals of different lengths in one wave are each
    // described correctly.
    w.integer(values.size());
    // The name is data, not fixed text, so it goes through text(), which quotes it where it holds
    // the separator, a quote or a line break.
    w.text(name);
    // More digits need both the caller's flag and a listed name. For 1234567.891 the wide form
    // writes "1234567.891", the usual one "1.23457e+06".
    const int precision = widePrecisionNames && isWideSweeperSignal(name) ? kCsvWideFrequencyPrecision : kCsvPrecision;
    for (const double value : values) w.real(value, precision);
    w.end();
    ++lineCount;
  }
}

// The signal lines must come first, since writeSignalLines handles the split and the header line.
// The header vectors then follow in the same file as unsigned integers, which keep all their
// digits.
void CSVFile::writeSweeperWave(const CoreSweeperWave& wave) {
  writeSignalLines(wave, true);
  for (const auto& [name, values] : wave.headers()) {
    Writer w{pending_, separator, localeNumbers_.get()};
    w.integer(chunkCounter);
    w.integer(wave.timestamp());
    w.integer(values.size());
    w.text(name);
    for (const std::uint64_t value : values) w.integer(value);
    w.end();
    ++lineCount;
  }
}

// With false the signal name has no influence: even one called "frequency" is written with 6
// digits.
void CSVFile::writeSpectrumWave(const CoreSpectrumWave& wave) { writeSignalLines(wave, false); }

void CSVFile::writeAdvisorWave(const CoreAdvisorWave& wave) { writeSignalLines(wave, false); }

void CSVFile::writeVectorData(const CoreVectorData& vector) {
  splitIfFull();
  // Passes 0 whatever the vector's length, so elements after the first have no header column of
  // their own.
  if (lineCount == 0) writeHeaderLine(kVectorHeader, 0, 1);
  Writer w{pending_, separator, localeNumbers_.get()};
  w.integer(chunkCounter);
  w.integer(vector.timestamp());
  // Allocated once and never destroyed, so the reference stays valid even while the program shuts
  // down. A vector with null data is then treated like an empty one.
  static const auto& kNoBytes = *new const std::vector<std::uint8_t>();
  const std::vector<std::uint8_t>& bytes = vector.data() ? *vector.data() : kNoBytes;
  switch (vector.elementType()) {
    case VQ_VECTOR_ELEMENT_TYPE_UINT8: writeVectorElements<std::uint8_t>(w, bytes); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT16: writeVectorElements<std::uint16_t>(w, bytes); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT32: writeVectorElements<std::uint32_t>(w, bytes); break;
    case VQ_VECTOR_ELEMENT_TYPE_UINT64: writeVectorElements<std::uint64_t>(w, bytes); break;
    case VQ_VECTOR_ELEMENT_TYPE_FLOAT: writeVectorElements<float>(w, bytes); break;
    case VQ_VECTOR_ELEMENT_TYPE_DOUBLE: writeVectorElements<double>(w, bytes); break;
    case VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT: writeComplexElements<float>(w, bytes); break;
    case VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE: writeComplexElements<double>(w, bytes); break;
    case VQ_VECTOR_ELEMENT_TYPE_ASCIIZ:
      // A text counts as a single element whatever its length, and is quoted where needed. An
      // empty text takes the same path as an unknown element type.
      if (!bytes.empty()) {
        w.integer(1);
        w.text(std::string(bytes.begin(), bytes.end()));
        break;
      }
      [[fallthrough]];
    default:
      // No elements to show: the size 0 and one empty column.
      w.integer(0);
      w.separators(1);
      break;
  }
  w.end();
  ++lineCount;
}

// Builds the column list for the layout that was written. Keys are numbered by position, so the
// order of the add calls must follow the row writer and the header.
void CSVFile::describeScope(bool timestamped) {
  std::vector<std::array<std::string, 4>> columns;
  const auto add = [&](std::string name, std::string datatype, std::string signal) {
    // The key is formed before the entry is added, hence size + 1: the first call gives "col1".
    columns.push_back(
        {"col" + std::to_string(columns.size() + 1), std::move(name), std::move(datatype), std::move(signal)});
  };
  // Adds four columns in a row; for "input", channel 2 becomes "channel 2 input" with the signal
  // "channelinput_2".
  const auto addChannels = [&](const std::string& name, const char* datatype, const std::string& signal) {
    for (int k = 0; k < 4; ++k) {
      add("channel " + std::to_string(k) + " " + name, datatype, signal + "_" + std::to_string(k));
    }
  };
  add("chunk", "uint64", "-");
  if (timestamped) {
    add("timestamp", "uint64", "timestamp");
    add("trigger timestamp", "uint64", "triggertimestamp");
    add("time difference between samples", "double", "dt");
    addChannels("enable", "uint8", "channelenable");
    addChannels("input", "uint8", "channelinput");
    add("trigger enable", "uint8", "triggerenable");
    add("trigger input", "uint8", "triggerinput");
    addChannels("BW limit", "uint8", "channelbwlimit");
    addChannels("math", "uint8", "channelmath");
    addChannels("scaling", "float", "channelscaling");
    addChannels("offset", "double", "channeloffset");
    add("sequence number", "uint32", "sequencenumber");
    add("segment number", "uint32", "segmentnumber");
    add("total segments", "uint32", "totalsegments");
    add("block number", "uint32", "blocknumber");
    add("total samples", "uint64", "totalsamples");
    add("data transfer mode", "uint8", "datatransfermode");
    add("block marker", "uint8", "blockmarker");
    add("flags", "uint8", "flags");
    add("sample format", "uint8", "sampleformat");
    add("sample count", "uint32", "samplecount");
    // Added directly because its key covers a range. The 41 is written by hand: 40 columns come
    // before it, so adding or removing one means changing this number too.
    columns.push_back({"col41-n", "scope wave data", "int16/int32/float", "wave"});
  } else {
    add("timestamp", "uint64", "ts");
    add("time difference between samples", "double", "dt");
    add("scope channel of the represented data", "uint32", "scopechannel");
    add("trigger channel of the represented data", "uint32", "triggerchannel");
    add("bandwidth limit flag", "uint32", "bwlimit");
    add("sample count", "uint32", "samplecount");
    // Seven columns come before it, so the samples start at column 8.
    columns.push_back({"col8-n", "scope wave data", "int16", "wave"});
  }
  // Every scope save adds its own element, as shots of one node can differ in length.
  saveContext.describe(*this, "vqScopeWave", columns, false);
}

// --- the visitor: wave payloads ----------------------------------------------

void CSVNodeVisitor::visit(vqData<CorePwaWave>& node) { file_->writeWaves(node, &CSVFile::writePwaWave); }

void CSVNodeVisitor::visit(vqData<CoreScopeWave>& node) {
  // Read once, so that the row layout and the description cannot disagree. The description is
  // added after the waves are written, and also when every chunk was empty.
  const bool timestamped = node.isTimestamped();
  file_->writeWaves(node, timestamped ? &CSVFile::writeScopeWave : &CSVFile::writeLegacyScopeWave);
  file_->describeScope(timestamped);
}

// T is deduced from both the node and the writer, so pairing a payload with another type's writer
// does not compile.
void CSVNodeVisitor::visit(vqData<CoreSweeperWave>& node) { file_->writeWaves(node, &CSVFile::writeSweeperWave); }

void CSVNodeVisitor::visit(vqData<CoreSpectrumWave>& node) { file_->writeWaves(node, &CSVFile::writeSpectrumWave); }

void CSVNodeVisitor::visit(vqData<CoreAdvisorWave>& node) { file_->writeWaves(node, &CSVFile::writeAdvisorWave); }

void CSVNodeVisitor::visit(vqData<CoreVectorData>& node) { file_->writeWaves(node, &CSVFile::writeVectorData); }

}  // namespace vantrel
