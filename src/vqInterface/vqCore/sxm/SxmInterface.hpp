// Grid data of module results as SXM scan files: a text header, the marker
// bytes 1A 04 and per channel a forward and a backward image of big-endian
// single-precision values. One file per grid chunk (a chunk with samples and
// non-zero grid columns and rows) of demodulator, double, scope and impedance
// nodes; other nodes and chunks give no file. One thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vqInterface/vqCore/save/SaveFileBase.hpp"

namespace vantrel {

class CoreNodeTree;
struct ChunkHeader;

// One row of the data-info table of a file.
struct SxmChannel {
  std::string name;
  std::string unit;
};

// Seconds since 1970-01-01 UTC at which a header is filled; a seam for tests.
using SxmClock = std::int64_t (*)();

namespace detail {

// The numbered files of one node key (the node path with "." turned into
// "_"), and the image buffers reused from chunk to chunk.
class SxmFile : public SaveFileBase {
 public:
  // Throws boost::bad_lexical_cast when the key's channel part is all digits
  // but beyond the signed 64-bit range.
  SxmFile(const std::string& nodeKey, const std::string& directory, const std::string& baseName);
  // A file still open (cut short by a failure) is abandoned.
  ~SxmFile();

  // The header template with the chunk header's values and the local time
  // filled in; "${data_info}" stays. Throws std::runtime_error when the local
  // time cannot be had.
  std::string headerText(const std::shared_ptr<ChunkHeader>& header) const;
  std::string dataInfoRows(std::int64_t channelNumber, const std::vector<SxmChannel>& channels) const;
  // The filled header with the channel rows, written to the open stream.
  void writeHeader(const std::shared_ptr<ChunkHeader>& header, const std::vector<SxmChannel>& channels);

  // Two emptied buffers per channel (capacity kept): 2c forward, 2c+1 backward.
  void resetImages(std::size_t channelCount);
  void appendToBoth(std::size_t channelIndex, double value);
  void appendToDirection(std::size_t channelIndex, int direction, double value);
  void appendFloatToBoth(std::size_t channelIndex, float value);
  void appendFloatToDirection(std::size_t channelIndex, int direction, float value);
  // Reverses each complete row of cols values among the first rows x cols of
  // every backward image; values past them, or of an incomplete row, stay.
  void mirrorBackwardRows(std::uint64_t cols, std::uint64_t rows);
  // Every buffer in list order, one block each.
  void writeImages();

  // Values already in file byte order (most significant byte first).
  std::vector<std::vector<std::uint32_t>> images;
  std::int64_t channel = 0;
  std::string headerTemplate;
  std::string rowTemplate;
  SxmClock clock = nullptr;  // null: the system clock
  // Files completed by the current save of the context.
  std::uint64_t filesWritten = 0;
};

}  // namespace detail

class SxmInterface {
 public:
  SxmInterface(std::string directory, std::string baseName, std::uint64_t setIndex, std::uint64_t firstFileNumber);

  // Writes every node of the tree; returns the largest chunk count of any
  // node (0 for an empty tree). Errors of a node end the save there: files
  // written before stay, whole. A failed write, flush or close throws
  // FileWriteError naming the file and the reason, and the file it cut
  // short is removed.
  std::uint64_t save(const CoreNodeTree& nodes);
  // Files that the last save completed (0: no grid chunk of a kind this
  // format holds).
  std::uint64_t filesWritten() const noexcept;
  std::uint64_t totalBytes() const;
  void setClock(SxmClock clock) noexcept { clock_ = clock; }
  const std::map<std::string, std::shared_ptr<detail::SxmFile>>& files() const noexcept { return files_; }

 private:
  std::string directory_;
  std::string baseName_;
  std::uint64_t setIndex_ = 0;
  std::uint64_t firstFileNumber_ = 0;
  std::map<std::string, std::shared_ptr<detail::SxmFile>> files_;
  SxmClock clock_ = nullptr;
};

// The text from which the header and the channel row templates come.
const std::string& sxmTemplateText();

}  // namespace vantrel
