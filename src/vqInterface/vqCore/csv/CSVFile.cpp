/*
 * Turns the chunks of one node into separator-joined text lines. A visitor overload picks the
 * last-value rule for its payload type and starts the chunk loop, which sends each sample through
 * a type-specific record description. Lines gather in pending_ and reach the data stream when the
 * buffer is large, when a part is full, or when the node ends. The line count and byte total
 * decide when a new part starts, and chunkCounter ties data rows to the chunk-header rows of
 * marked nodes. The save context is told of columns and counts last, once the counting is
 * complete.
 */
#include "vqInterface/vqCore/csv/CSVFile.hpp"

#include <filesystem>

#include "utils/Formatting.hpp"
#include "vqInterface/vqCore/csv/CSVInterface.hpp"
#include "vqInterface/vqCore/csv/CSVRecords.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreTreeChange.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"

namespace vantrel {

using csv_detail::ColumnDescription;
using csv_detail::kChunkColumn;
using csv_detail::kCsvFlushBytes;
using csv_detail::kCsvFrequencyPrecision;
using csv_detail::kTimestampColumn;
using csv_detail::RecordLayout;

namespace {}  // namespace

namespace {

// Only declared here, so a payload type without a specialization fails to compile. A
// specialization supplies layout() and row(); row() starts after the chunk number, which
// writeRecord writes itself. The header names, the column descriptions and the calls in row() must
// agree in number and order, since nothing compares them: a new column means a change in all
// three.
template <class T>
struct CsvRecord;

// The header is one line of text but counts as two toward the line limit. With the default limit
// of 1048576, a file holds at most 1048574 of these records, against 1048575 for a type whose
// header counts as one.
template <>
struct CsvRecord<CoreString> {
  static const RecordLayout& layout() {
    // Built once on first use and never freed, so the reference stays valid even while static
    // objects are destroyed at program exit. The other specializations do the same.
    static const auto& l = *new const RecordLayout{{"chunk", "timestamp", "value"},
                                                   2,
                                                   "vqData CoreString",
                                                   {kChunkColumn, kTimestampColumn, {"string", "string", "-"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreString& s) {
    w.integer(s.timestamp);
    w.text(s.value);
  }
};

// A plain string carries no timestamp, so this layout has two columns and row() adds a single
// field after the chunk number.
template <>
struct CsvRecord<std::string> {
  static const RecordLayout& layout() {
    static const auto& l =
        *new const RecordLayout{{"chunk", "value"}, 2, "vqData string", {kChunkColumn, {"string", "string", "-"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const std::string& s) {
    w.text(s);
  }
};

template <>
struct CsvRecord<CoreInteger> {
  static const RecordLayout& layout() {
    static const auto& l = *new const RecordLayout{{"chunk", "timestamp", "value"},
                                                   1,
                                                   "vqData CoreInteger",
                                                   {kChunkColumn, kTimestampColumn, {"value", "int64", "-"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreInteger& s) {
    w.integer(s.timestamp);
    // The signed call is needed because the value may be negative; timestamps go through the
    // unsigned style call above.
    w.signedInteger(s.value);
  }
};

template <>
struct CsvRecord<CoreDemodSample> {
  static const RecordLayout& layout() {
    // Header names and signal names are separate lists: the digital field is headed "dio" in the
    // data file but described with the signal "bits".
    static const auto& l =
        *new const RecordLayout{{"chunk", "timestamp", "x", "y", "freq", "phase", "dio", "trigger", "auxin0", "auxin1"},
                                1,
                                "demod sample",
                                {kChunkColumn,
                                 kTimestampColumn,
                                 {"in-phase value", "double", "x"},
                                 {"out-of-phase value", "double", "y"},
                                 {"frequency", "double", "freq"},
                                 {"oscillator phase", "double", "phase"},
                                 {"digital", "uint32", "bits"},
                                 {"trigger", "uint32", "trigger"},
                                 {"aux input 1", "double", "auxin0"},
                                 {"aux input 2", "double", "auxin1"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreDemodSample& s) {
    w.integer(s.timestamp);
    w.real(s.x);
    w.real(s.y);
    // Frequency passes its own precision; the other real fields of the row take the default of
    // real().
    w.real(s.frequency, kCsvFrequencyPrecision);
    w.real(s.phase);
    w.integer(s.bits);
    w.integer(s.trigger);
    w.real(s.auxin0);
    w.real(s.auxin1);
  }
};

template <>
struct CsvRecord<CoreAuxInSample> {
  static const RecordLayout& layout() {
    static const auto& l = *new const RecordLayout{
        {"chunk", "timestamp", "ch0", "ch1"},
        1,
        "vqAuxInSample",
        {kChunkColumn, kTimestampColumn, {"aux input 1", "double", "ch0"}, {"aux input 2", "double", "ch1"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreAuxInSample& s) {
    w.integer(s.timestamp);
    w.real(s.ch0);
    w.real(s.ch1);
  }
};

template <>
struct CsvRecord<CoreDioSample> {
  static const RecordLayout& layout() {
    static const auto& l = *new const RecordLayout{{"chunk", "timestamp", "bits"},
                                                   1,
                                                   "vqDio sample",
                                                   {kChunkColumn, kTimestampColumn, {"value", "uint32", "bits"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreDioSample& s) {
    w.integer(s.timestamp);
    w.integer(s.bits);
  }
};

template <>
struct CsvRecord<CoreDouble> {
  static const RecordLayout& layout() {
    static const auto& l = *new const RecordLayout{{"chunk", "timestamp", "value"},
                                                   1,
                                                   "vqData CoreDouble",
                                                   {kChunkColumn, kTimestampColumn, {"double", "double", "-"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreDouble& s) {
    w.integer(s.timestamp);
    w.real(s.value);
  }
};

template <>
struct CsvRecord<CoreComplex> {
  static const RecordLayout& layout() {
    static const auto& l =
        *new const RecordLayout{{"chunk", "timestamp", "real", "imag"},
                                1,
                                "vqData CoreComplex",
                                {kChunkColumn, kTimestampColumn, {"double", "double", "-"}, {"double", "double", "-"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreComplex& s) {
    w.integer(s.timestamp);
    w.real(s.real);
    w.real(s.imag);
  }
};

template <>
struct CsvRecord<CoreTreeChange> {
  static const RecordLayout& layout() {
    static const auto& l = *new const RecordLayout{
        {"chunk", "timestamp", "action", "name"},
        1,
        "CoreTreeChange",
        {kChunkColumn, kTimestampColumn, {"action", "uint32", "action"}, {"name", "string", "name"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreTreeChange& s) {
    w.integer(s.timestamp);
    w.integer(s.action);
    w.text(s.name);
  }
};

template <>
struct CsvRecord<CoreAsyncReply> {
  static const RecordLayout& layout() {
    static const auto& l =
        *new const RecordLayout{{"chunk", "timestamp", "sampletimestamp", "command", "resultcode", "tag"},
                                1,
                                "CoreAsyncReply",
                                {kChunkColumn,
                                 kTimestampColumn,
                                 {"sampletimestamp", "uint64", "samplets"},
                                 {"command", "uint32", "command"},
                                 {"resultcode", "uint32", "resultcode"},
                                 {"tag", "uint32", "tag"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreAsyncReply& s) {
    w.integer(s.timestamp);
    w.integer(s.sampletimestamp);
    w.integer(s.command);
    // The cast keeps the low 32 bits and reads them as signed, so a code of 4294967295 is written
    // as -1.
    w.signedInteger(static_cast<std::int32_t>(s.resultcode));
    w.integer(s.tag);
  }
};

template <>
struct CsvRecord<CoreImpedanceSample> {
  static const RecordLayout& layout() {
    static const auto& l = *new const RecordLayout{{"chunk", "timestamp", "realz", "imagz", "freq", "phase", "flags",
                                                    "trigger", "param0", "param1", "drive", "bias"},
                                                   1,
                                                   "impedance sample",
                                                   {kChunkColumn,
                                                    kTimestampColumn,
                                                    {"in-phase value", "double", "realz"},
                                                    {"out-of-phase value", "double", "imagz"},
                                                    {"frequency", "double", "freq"},
                                                    {"oscillator phase", "double", "phase"},
                                                    {"flags", "uint32", "flags"},
                                                    {"trigger", "uint32", "trigger"},
                                                    {"parameter 1", "double", "param0"},
                                                    {"parameter 2", "double", "param1"},
                                                    {"drive", "double", "drive"},
                                                    {"bias", "double", "bias"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreImpedanceSample& s) {
    w.integer(s.timestamp);
    w.real(s.realz);
    w.real(s.imagz);
    // Same precision constant as the demod frequency, so both kinds of file show frequencies
    // alike.
    w.real(s.frequency, kCsvFrequencyPrecision);
    w.real(s.phase);
    w.integer(s.flags);
    w.integer(s.trigger);
    w.real(s.param0);
    w.real(s.param1);
    w.real(s.drive);
    w.real(s.bias);
  }
};

template <>
struct CsvRecord<CoreCounterSample> {
  static const RecordLayout& layout() {
    static const auto& l = *new const RecordLayout{
        {"chunk", "timestamp", "counter", "trigger"},
        1,
        "counter sample",
        {kChunkColumn, kTimestampColumn, {"counter", "int32", "counter"}, {"trigger", "uint32", "trigger"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreCounterSample& s) {
    w.integer(s.timestamp);
    // The counter is described as int32 and can be below zero, unlike the trigger field after it.
    w.signedInteger(s.counter);
    w.integer(s.trigger);
  }
};

template <>
struct CsvRecord<CoreTriggerSample> {
  static const RecordLayout& layout() {
    // This header uses its own capitalisation ("timeStamp", where the other layouts have
    // "timestamp"), so code that looks columns up by header name must match case.
    static const auto& l = *new const RecordLayout{
        {"chunk", "timeStamp", "sampleTick", "trigger", "missedTriggers", "awgTrigger", "dio", "sequenceIndex"},
        1,
        "trigger sample",
        {kChunkColumn,
         kTimestampColumn,
         {"sample tick", "uint64", "tick"},
         {"trigger", "uint32", "trigger"},
         {"missed triggers", "uint32", "missedtriggers"},
         {"awg trigger", "uint32", "awgtrigger"},
         {"dio", "uint32", "dio"},
         {"sequence index", "uint32", "sequenceindex"}}};
    return l;
  }
  template <class W>
  static void row(W& w, const CoreTriggerSample& s) {
    w.integer(s.timestamp);
    w.integer(s.sampletick);
    w.integer(s.trigger);
    w.integer(s.missedtrigger);
    w.integer(s.awgtrigger);
    w.integer(s.dio);
    w.integer(s.sequenceindex);
  }
};

// Works on its own copy, so the member list keeps the trailing space that the next append relies
// on: "3 2 " is returned as "3 2". Empty text, or text of blanks only, gives an empty string.
std::string trimmedTrailingSpace(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

// The first data file name is noted here, before anything is opened, so the list has an entry even
// if no sample is ever written. Names of later parts are added by splitIfFull.
CSVFile::CSVFile(const std::string& path, const std::string& directory, const std::string& fileName,
                 CSVInterface& context)
    : SaveFileBase(path, directory, fileName, "csv"), saveContext(context) {
  noteDataFileName();
}

// Whatever is still open or buffered is dropped, not saved, because closing can throw and a
// destructor must not. Call closeAll first to keep the data.
CSVFile::~CSVFile() { abandonAll(); }

// The locale is built before any member changes, so an unknown name leaves the previous locale,
// its formatter and its name in force. The early return spares that work when each save passes the
// same name again.
void CSVFile::setLocale(const std::string& name) {
  if (name == localeName_) return;
  std::locale locale = name == "C" ? std::locale::classic() : std::locale(name);
  localeNumbers_ =
      csv_detail::csvPlainNumbers(locale) ? nullptr : std::make_unique<csv_detail::CsvLocaleNumbers>(locale);
  locale_ = std::move(locale);
  localeName_ = name;
}

// Remembers where the cycle begins, so that the description can report chunkCounter -
// cycleStartChunk. Chunk numbering itself runs on: after chunks 0 to 4 the next cycle starts at 5.
void CSVFile::startSaveCycle() {
  cycleStartChunk = chunkCounter;
  chunkCountList.clear();
}

void CSVFile::closeAll() {
  headerStream.close();
  // The buffered lines must reach the stream before flush(), otherwise the tail of the file, up to
  // kCsvFlushBytes, would still sit in memory.
  flushPending();
  flush();
}

void CSVFile::abandonAll() noexcept {
  headerStream.abandon();
  // Without this, lines of the abandoned file would be written at the top of the next one opened.
  pending_.clear();
  abandonFile();
}

std::string CSVFile::dataFileNames() const { return trimmedTrailingSpace(dataFileNameList); }
std::string CSVFile::chunkCounts() const { return trimmedTrailingSpace(chunkCountList); }

// Includes the unflushed bytes, so the size limit does not depend on when the buffer was last
// written out. A file that had 1000 bytes when opened, with 5000 flushed and 200 pending, counts
// as 6200.
std::uint64_t CSVFile::currentBytes() const noexcept { return startBytes_ + flushedBytes_ + pending_.size(); }

// Does nothing while a file is open, so it can be called for every chunk without resetting the
// byte counts. The start position is read right after opening, before anything new is written, and
// so covers the content already there when appending.
void CSVFile::openData() {
  if (stream.is_open()) return;
  openStream(false);
  startBytes_ = stream.position();
  flushedBytes_ = 0;
}

// The count and the buffer change only after the write returns. If it throws, the bytes are still
// held as pending and currentBytes() is unchanged.
void CSVFile::flushPending() {
  if (pending_.empty()) return;
  stream.write(pending_.data(), pending_.size());
  flushedBytes_ += pending_.size();
  pending_.clear();
}

void CSVFile::noteDataFileName() { dataFileNameList += fileName("") + " "; }

void CSVFile::noteChunkCount(std::uint64_t n) { chunkCountList += std::to_string(n) + " "; }

// Opened on the first chunk of a marked node and reused by later chunks until splitIfFull,
// closeAll or abandonAll ends it.
void CSVFile::openChunkHeaderFile() {
  if (headerStream.is_open()) return;
  headerStream.open(filePath("_header"), overwrite);
}

// Tested before a record is written, so a record never spans two files. The line limit is exact,
// but the byte test is "above": a file of exactly maxBytesPerFile takes one more record and ends
// slightly larger. The chunk-header file ends together with its data file, and the flag makes the
// next one start with its column names.
void CSVFile::splitIfFull() {
  if (lineCount >= maxLinesPerFile || currentBytes() > maxBytesPerFile) {
    headerStream.close();
    headerFileNeedsHeaderLine = true;
    // Must come before closeFile(), since the buffered lines belong to the part being closed and
    // would otherwise land in the next one.
    flushPending();
    closeFile();
    openData();
    noteDataFileName();
  }
}

void CSVFile::writeHeaderLine(std::span<const char* const> names, std::uint64_t emptyColumns, std::uint64_t lines) {
  Writer w{pending_, separator, localeNumbers_.get()};
  for (const char* name : names) w.literal(name);
  w.separators(emptyColumns);
  w.end();
  lineCount += lines;
}

// The order matters: first the limit test, which may switch files, then the header line if the
// file has no lines yet, then the record. With maxLinesPerFile at 3 and a header counting as one,
// two records fit (lineCount goes 1, 2, 3) and the third opens a new part. The buffer is written
// out only after a complete line.
template <class T>
void CSVFile::writeRecord(const T& sample) {
  splitIfFull();
  if (lineCount == 0) {
    const RecordLayout& layout = CsvRecord<T>::layout();
    writeHeaderLine(layout.header, 0, layout.headerLines);
  }
  Writer w{pending_, separator, localeNumbers_.get()};
  w.integer(chunkCounter);
  CsvRecord<T>::row(w, sample);
  w.end();
  ++lineCount;
  if (pending_.size() >= kCsvFlushBytes) flushPending();
}

// Chunk numbers are given only to chunks that produce output. Sizes 3, 0, 2 without the last-value
// rule become chunks 0 and 1 with the counts "3 2"; with the rule, and no last value written yet,
// they become chunks 0, 1 and 2 with "3 1 2". A node with no output opens no data file but is
// still described.
template <class T>
void CSVFile::writeChunks(vqData<T>& node, bool lastValueRule) {
  createDirectory();
  for (auto& chunkPtr : node.chunks()) {
    auto& chunk = *chunkPtr;
    if (chunk.samples.empty()) {
      // The skip leaves chunkCounter and the count list alone, which keeps the two in step. The
      // last-value branch below advances both itself, and writes no chunk-header row even for a
      // marked node.
      if (!lastValueRule || lastValueWritten) continue;
      openData();
      writeRecord(node.lastValue());
      lastValueWritten = true;
      noteChunkCount(1);
      ++chunkCounter;
      continue;
    }
    openData();
    for (const T& sample : chunk.samples.view()) writeRecord(sample);
    closeChunk(node.isMarked(), chunk.samples.size(), chunk.time, chunk.header);
  }
  // Flushing here leaves no lines of this node in the buffer when the description is made.
  flushPending();
  addDescription<T>();
}

// The chunk-header row is written before chunkCounter advances, so it carries the same number as
// the data rows of its chunk.
void CSVFile::closeChunk(bool marked, std::uint64_t n, const ContinuousTime& time,
                         const std::shared_ptr<ChunkHeader>& header) {
  noteChunkCount(n);
  if (marked) {
    openChunkHeaderFile();
    writeChunkHeader(n, time, header);
  }
  ++chunkCounter;
}

// A row has 36 fields: 10 from the loop's counters and the chunk's time information, then 26 from
// the header object. kNames must follow the order of the calls below. The row is built in line_,
// not pending_, because it goes to a different stream, which closeChunk has already opened.
void CSVFile::writeChunkHeader(std::uint64_t records, const ContinuousTime& time,
                               const std::shared_ptr<ChunkHeader>& header) {
  static constexpr std::array<const char*, 36> kNames = {"chunk_number",       "chunk_size",
                                                         "last_timestamp",     "fill_holes",
                                                         "min_delta",          "data_loss",
                                                         "block_loss",         "rate_change",
                                                         "invalid_delta",      "trigger",
                                                         "system_time",        "created_timestamp",
                                                         "changed_timestamp",  "flags",
                                                         "module_flags",       "chunk_size_bytes",
                                                         "history_name",       "history_status",
                                                         "history_group_ndex", "history_color",
                                                         "history_active_row", "sw-trigger_number",
                                                         "grid_columns",       "grid_rows",
                                                         "grid_reserved",      "grid_mode",
                                                         "grid_operation",     "grid_direction",
                                                         "grid_repetitions",   "grid_col_delta",
                                                         "grid_col_offset",    "grid_row_delta",
                                                         "grid_row_offset",    "grid_bandwidth",
                                                         "grid_center",        "grid_nenbw"};
  line_.clear();
  Writer w{line_, separator, localeNumbers_.get()};
  if (headerFileNeedsHeaderLine) {
    // The space goes between names instead of after each one, so this list can be used without
    // trimming, unlike dataFileNameList.
    if (!headerFileNameList.empty()) headerFileNameList += ' ';
    headerFileNameList += fileName("_header");
    for (const char* name : kNames) {
      w.next();
      line_ += name;
    }
    w.end();
    headerFileNeedsHeaderLine = false;
    // The same writer goes on to a second line, so it has to be told again that the next field is
    // the first and takes no leading separator.
    w.first = true;
  }
  w.integer(chunkCounter);
  w.integer(records);
  w.integer(time.lastTimestamp);
  w.integer(time.fill ? 1 : 0);
  w.integer(time.mindelta);
  w.integer(time.dataloss ? 1 : 0);
  w.integer(time.blockloss ? 1 : 0);
  w.integer(time.ratechange ? 1 : 0);
  w.integer(time.invalidtimestamp ? 1 : 0);
  w.integer(time.trigger);
  if (header) {
    const ChunkHeader& h = *header;
    w.integer(h.systemtime);
    w.integer(h.createdtimestamp);
    w.integer(h.changedtimestamp);
    w.integer(h.flags);
    w.integer(h.moduleFlags);
    w.integer(h.chunksizebytes);
    // Decoding changes the string in place, and the header is shared, so it is done on a copy.
    std::string name = h.name;
    decodeNumericEntities(name);
    w.text(name);
    w.integer(h.status);
    w.integer(h.groupindex);
    w.integer(h.color);
    w.integer(h.activerow);
    w.integer(h.triggernumber);
    w.integer(h.gridcols);
    w.integer(h.gridrows);
    w.integer(h.gridreserved);
    // These three fields are written as names instead of numbers. The text is appended straight to
    // line_, the writer's own buffer, so next() must be called first to place the separator.
    w.next();
    line_ += gridModeName(static_cast<std::int32_t>(h.gridmode));
    w.next();
    line_ += gridOperationName(static_cast<std::int32_t>(h.gridoperation));
    w.next();
    line_ += gridDirectionName(static_cast<std::int32_t>(h.griddirection));
    w.integer(h.gridrepetitions);
    w.real(h.gridcoldelta);
    w.real(h.gridcoloffset);
    w.real(h.gridrowdelta);
    w.real(h.gridrowoffset);
    w.real(h.bandwidth);
    w.real(h.center);
    w.real(h.nenbw);
  } else {
    // Without a header object the 26 remaining fields stay empty. One separator each keeps the row
    // at 36 columns, so the count must change with the fields written above.
    for (int i = 0; i < 26; ++i) line_ += separator;
  }
  w.end();
  headerStream.write(line_.data(), line_.size());
}

// Columns are numbered from 1 in layout order: for CoreDioSample, col1 is the chunk, col2 the
// timestamp and col3 the bits. The context reads this file's names and chunk counts during the
// call, so it must come after the chunk loop.
template <class T>
void CSVFile::addDescription() {
  const RecordLayout& layout = CsvRecord<T>::layout();
  std::vector<std::array<std::string, 4>> columns;
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    const ColumnDescription& c = layout.columns[i];
    columns.push_back({"col" + std::to_string(i + 1), c.name, c.datatype, c.signal});
  }
  saveContext.describe(*this, layout.description, columns);
}

// --- the visitor -------------------------------------------------------------

void CSVNodeVisitor::write(VqNode& node) {
  file_->directory = directory_;
  // accept() calls back the visit overload for the node's payload type, which does the writing
  // inside writeAndClose.
  file_->writeAndClose([&] { node.accept(*this); });
}

// The second argument is the last-value rule. It is true for the string, integer, double and
// complex payloads, so a node whose chunks are all empty still yields its last value; for the
// sample, tree-change and reply types it is false and empty chunks leave no trace.
void CSVNodeVisitor::visit(vqData<CoreString>& node) { file_->writeChunks(node, true); }
void CSVNodeVisitor::visit(vqData<std::string>& node) { file_->writeChunks(node, true); }
void CSVNodeVisitor::visit(vqData<CoreInteger>& node) { file_->writeChunks(node, true); }
void CSVNodeVisitor::visit(vqData<CoreDemodSample>& node) { file_->writeChunks(node, false); }
void CSVNodeVisitor::visit(vqData<CoreAuxInSample>& node) { file_->writeChunks(node, false); }
void CSVNodeVisitor::visit(vqData<CoreDioSample>& node) { file_->writeChunks(node, false); }
void CSVNodeVisitor::visit(vqData<CoreDouble>& node) { file_->writeChunks(node, true); }
void CSVNodeVisitor::visit(vqData<CoreComplex>& node) { file_->writeChunks(node, true); }
void CSVNodeVisitor::visit(vqData<CoreTreeChange>& node) { file_->writeChunks(node, false); }
void CSVNodeVisitor::visit(vqData<CoreAsyncReply>& node) { file_->writeChunks(node, false); }
void CSVNodeVisitor::visit(vqData<CoreImpedanceSample>& node) { file_->writeChunks(node, false); }
void CSVNodeVisitor::visit(vqData<CoreCounterSample>& node) { file_->writeChunks(node, false); }
void CSVNodeVisitor::visit(vqData<CoreTriggerSample>& node) { file_->writeChunks(node, false); }

}  // namespace vantrel
