// CSV output of one node path: a numbered series of data files (one line per
// sample, columns joined by a separator, numbers in a chosen locale), split
// at a line or byte limit, and beside them the chunk-header files of marked
// nodes. Used by the CSV save context on one thread at a time.
#pragma once

#include <cstdint>
#include <locale>
#include <memory>
#include <span>
#include <string>

#include "vqInterface/vqCore/csv/CSVBuffer.hpp"
#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"
#include "vqInterface/vqCore/save/SaveFileBase.hpp"

namespace vantrel {

class CSVInterface;
class VqNode;
struct CoreAdvisorWave;
struct CorePwaWave;
struct CoreScopeWave;
struct CoreSpectrumWave;
struct CoreSweeperWave;
struct CoreVectorData;
struct ChunkHeader;
struct ContinuousTime;

namespace csv_detail {
class CsvLocaleNumbers;
}

namespace csv_limits {
inline constexpr std::uint64_t kMaxLinesPerFile = 1048576;
inline constexpr std::uint64_t kMaxBytesPerFile = 209715200;
}  // namespace csv_limits

class CSVFile : public SaveFileBase {
 public:
  CSVFile(const std::string& path, const std::string& directory, const std::string& fileName, CSVInterface& context);
  ~CSVFile();

  // A locale name other than the current one makes the locale from it (an
  // unknown name throws std::runtime_error).
  void setLocale(const std::string& name);
  const std::string& localeName() const noexcept { return localeName_; }
  void startSaveCycle() override;
  // Closes the chunk-header file and the current data file; a failed write
  // or close throws FileWriteError.
  void closeAll() override;
  // Closes both without throwing and undoes what their openings wrote.
  void abandonAll() noexcept override;

  std::string dataFileNames() const;
  std::string chunkCounts() const;

  // The chunk loop over one node's chunks; lastValueRule: an empty chunk
  // writes the node's last value once per data file. Defined for the payload
  // types the CSV writer handles.
  template <class T>
  void writeChunks(vqData<T>& node, bool lastValueRule);

  // The wave loop over one node's chunks: every wave (or vector value) of a
  // chunk goes to the writer; empty chunks are skipped.
  template <class T>
  void writeWaves(vqData<T>& node, void (CSVFile::*writer)(const T&));

  // Everything of one wave or vector value, all in one data file: the file
  // limit test, the header line when the file is new, then its lines. The
  // data file must be open (the wave loop opens it).
  void writePwaWave(const CorePwaWave& wave);
  void writeScopeWave(const CoreScopeWave& wave);
  void writeLegacyScopeWave(const CoreScopeWave& wave);
  void writeSweeperWave(const CoreSweeperWave& wave);
  void writeSpectrumWave(const CoreSpectrumWave& wave);
  void writeAdvisorWave(const CoreAdvisorWave& wave);
  void writeVectorData(const CoreVectorData& vector);
  // The structure description of a scope node: 41 columns for timestamped
  // shots, 8 for the legacy ones.
  void describeScope(bool timestamped);

  FileOutput headerStream;
  bool headerFileNeedsHeaderLine = true;
  CSVInterface& saveContext;
  std::string separator = "; ";
  std::uint64_t maxLinesPerFile = csv_limits::kMaxLinesPerFile;
  std::uint64_t maxBytesPerFile = csv_limits::kMaxBytesPerFile;
  std::uint64_t chunkCounter = 0;
  std::uint64_t cycleStartChunk = 0;
  std::string chunkCountList;
  std::string dataFileNameList;
  std::string headerFileNameList;

  // Formats the fields of one line (defined in the writer's private header).
  struct Writer;

 private:
  template <class T>
  void writeRecord(const T& sample);
  // The file limit test: a full file (by lines, or by bytes above the limit)
  // is closed and the next part opened.
  void splitIfFull();
  // names, then emptyColumns separators, one line; counts as `lines`.
  void writeHeaderLine(std::span<const char* const> names, std::uint64_t emptyColumns, std::uint64_t lines);
  template <class Wave>
  void writeSignalLines(const Wave& wave, bool widePrecisionNames);
  void flushIfLarge();
  void openData();
  void openChunkHeaderFile();
  void flushPending();
  void noteDataFileName();
  void noteChunkCount(std::uint64_t n);
  void writeChunkHeader(std::uint64_t records, const ContinuousTime& time, const std::shared_ptr<ChunkHeader>& header);
  // Ends a chunk of n records: counts it and, for a marked node, writes its
  // chunk-header row.
  void closeChunk(bool marked, std::uint64_t n, const ContinuousTime& time, const std::shared_ptr<ChunkHeader>& header);
  template <class T>
  void addDescription();
  std::uint64_t currentBytes() const noexcept;

  std::locale locale_ = std::locale::classic();
  std::string localeName_ = "C";
  // The formatter of a locale whose numbers differ from the "C" locale's;
  // null while they read the same (the fast path).
  std::unique_ptr<csv_detail::CsvLocaleNumbers> localeNumbers_;
  // Bytes of the current data file before this object appended to it, and
  // bytes handed to the stream since; with the buffer they make the size.
  std::uint64_t startBytes_ = 0;
  std::uint64_t flushedBytes_ = 0;
  CSVBuffer pending_;
  CSVBuffer line_;
};

// Writes one node into its CSVFile; both files are closed afterwards, also
// when writing fails.
class CSVNodeVisitor final : public CoreNodeVisitor {
 public:
  CSVNodeVisitor(std::string directory, std::shared_ptr<CSVFile> file)
      : directory_(std::move(directory)), file_(std::move(file)) {}
  void write(VqNode& node);

  void visit(vqData<CoreString>& node) override;
  void visit(vqData<std::string>& node) override;
  void visit(vqData<CoreInteger>& node) override;
  void visit(vqData<CoreDemodSample>& node) override;
  void visit(vqData<CoreAuxInSample>& node) override;
  void visit(vqData<CoreDioSample>& node) override;
  void visit(vqData<CoreDouble>& node) override;
  void visit(vqData<CoreComplex>& node) override;
  void visit(vqData<CorePwaWave>& node) override;
  void visit(vqData<CoreScopeWave>& node) override;
  void visit(vqData<CoreTreeChange>& node) override;
  void visit(vqData<CoreSweeperWave>& node) override;
  void visit(vqData<CoreSpectrumWave>& node) override;
  void visit(vqData<CoreAdvisorWave>& node) override;
  void visit(vqData<CoreAsyncReply>& node) override;
  void visit(vqData<CoreVectorData>& node) override;
  void visit(vqData<CoreImpedanceSample>& node) override;
  void visit(vqData<CoreCounterSample>& node) override;
  void visit(vqData<CoreTriggerSample>& node) override;

 private:
  std::string directory_;
  std::shared_ptr<CSVFile> file_;
};

}  // namespace vantrel
