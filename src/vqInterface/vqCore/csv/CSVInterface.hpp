// The CSV save context: one CSVFile per node path for as long as the context
// lives, and the structure description ("structure.xml") of what was written
// for the current file index. One thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace boost::property_tree {
template <class Key, class Data, class Compare>
class basic_ptree;
}

namespace vantrel {

class CoreNodeTree;
class CSVFile;

inline constexpr const char* kCsvAuthor = "Vantrel Vozarovidiv AG";
inline constexpr const char* kCsvDescription = "Talvex Data Structure";
inline constexpr const char* kCsvStructureFile = "structure.xml";

class CSVInterface {
 public:
  // fileMode: its low byte is each file's overwrite flag (0: append).
  CSVInterface(std::string directory, std::string fileName, std::uint64_t fileIndex, std::uint64_t chunkOffset,
               std::string separator, int fileMode);
  ~CSVInterface();
  CSVInterface(const CSVInterface&) = delete;
  CSVInterface& operator=(const CSVInterface&) = delete;

  // Writes every node; returns the largest chunk count of the map. A
  // separator equal to the locale's decimal point, or an unknown locale name,
  // throws before anything is written. A failed write, flush or close throws
  // FileWriteError naming the file and the reason: the file it cut short is
  // removed (or, appended to, cut back); data files completed before stay
  // whole.
  std::uint64_t save(const CoreNodeTree& nodes, const std::string& localeName);
  // Writes structure.xml for the current index (beside an older one and
  // renamed over it; a failure throws FileWriteError) and starts a fresh
  // description. Without a save since the last finish nothing is written, so
  // a complete description is never replaced by an empty one.
  void finish();
  std::uint64_t totalBytes() const;
  void setFileIndex(std::uint64_t index) noexcept { fileIndex_ = index; }
  void setSeparator(std::string separator) { separator_ = std::move(separator); }
  const std::string& separator() const noexcept { return separator_; }
  void setDirectory(std::string directory) { directory_ = std::move(directory); }
  // The files by node path (for limits and inspection).
  const std::map<std::string, std::shared_ptr<CSVFile>>& files() const noexcept { return files_; }

  // Adds a node's description under its save element (CSVFile's visits).
  // columns: key, name, datatype, signal. replaceExisting: an earlier element
  // of the same node in this description is replaced (else both stay).
  void describe(const CSVFile& file, const std::string& typeDescription,
                const std::vector<std::array<std::string, 4>>& columns, bool replaceExisting = true);

 private:
  struct Structure;
  void putHeader();

  std::unique_ptr<Structure> structure_;
  std::string author_ = kCsvAuthor;
  std::string description_ = kCsvDescription;
  std::map<std::string, std::shared_ptr<CSVFile>> files_;
  std::string directory_;
  std::string fileName_;
  std::uint64_t fileIndex_;
  std::uint64_t chunkOffset_;
  std::string separator_;
  int fileMode_;
  bool savedSinceFinish_ = false;
};

}  // namespace vantrel
