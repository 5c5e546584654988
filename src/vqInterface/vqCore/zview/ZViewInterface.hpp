// Sweep results and impedance samples as ZView text files: a header and one
// tab-separated row per measured point, both from the user-editable save
// template "savefile_template.txt" (created from the built-in one when
// missing). Other node types give no file. One thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "vqInterface/vqCore/save/SaveFileBase.hpp"
#include "vqInterface/vqCore/save/SaveTemplate.hpp"

namespace vantrel {

class CoreNodeTree;
struct ChunkHeader;
struct CoreSweeperWave;
struct CoreImpedanceSample;

namespace zview_limits {
inline constexpr std::uint64_t kMaxLines = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMaxBytes = 209715200;  // an impedance series moves on past 200 MiB
}  // namespace zview_limits

namespace zview_texts {
// What can be wrong with the template file.
inline constexpr const char* kTemplateIsEmpty = "is empty";
inline constexpr const char* kTemplateIsAFolder = "is a folder";
inline constexpr const char* kTemplateCannotBeRead = "cannot be read";
inline constexpr const char* kTemplateHasNoRow =
    "has no row: its last line, the row written per point, holds no value placeholder such as ${frequency}";
// "Cannot save in the ZView format: the save template <path> <problem>."
std::string unusableTemplate(const std::string& path, const std::string& problem);
}  // namespace zview_texts

// The built-in template: 25 lines ended by CR LF, 1000 bytes.
const std::string& zviewTemplateText();
// Where the template file lives: the WebServer folder of the settings folder.
std::string zviewTemplatePath();

// The numbered text files of one node path.
class ZViewFile : public SaveFileBase {
 public:
  // Reads (and first creates) the template file; a template that cannot be
  // created throws VQException.
  ZViewFile(const std::string& nodePath, const std::string& directory, const std::string& baseName);
  // Throws VQException (zview_texts::unusableTemplate) when the template
  // read gives no row with a value: it is empty, a folder, unreadable, or
  // its last line is not a row. Called before anything of a node is written.
  void requireRowTemplate() const;
  // A file still open (cut short by a failure) is abandoned.
  ~ZViewFile();

  // The header template with "${filename}" to "${fft_nenbw}" filled from the
  // chunk header (its systemtime read as whole seconds since 1970 UTC, shown
  // in local time). Throws std::runtime_error when there is no local time.
  std::string fillHeader(const std::shared_ptr<ChunkHeader>& header) const;
  void writeHeader(const std::shared_ptr<ChunkHeader>& header, std::uint64_t points);
  void writeSweeperRows(CoreSweeperWave& record);
  void writeImpedanceRow(const CoreImpedanceSample& sample);

  std::uint64_t rowCount = 0;
  std::uint64_t firstTimestamp = 0;  // 0: not taken yet
  double timebase = 0.0;
  std::uint64_t maxLines = zview_limits::kMaxLines;
  std::uint64_t maxBytes = zview_limits::kMaxBytes;
  SaveTemplate saveTemplate;
  // Files of the series opened by the current save of the context.
  std::uint64_t filesOpened = 0;

 private:
  std::string templateProblem_;  // "" when saveTemplate has a row with a value
};

class ZViewInterface {
 public:
  // overwrite: new files truncate (true) or append (false).
  ZViewInterface(std::string directory, std::string baseName, std::uint64_t folderIndex, bool overwrite);

  // Writes every node; returns the largest chunk count of any node (0 for an
  // empty tree), also of nodes that give no file. A failed write, flush or
  // close throws FileWriteError naming the file and the reason; the file it
  // cut short is removed (or, appended to, cut back), files completed before
  // stay whole.
  std::uint64_t save(const CoreNodeTree& nodes);
  // Files that the last save wrote into (0: no node of the tree was of a
  // kind this format holds).
  std::uint64_t filesWritten() const noexcept;
  std::uint64_t totalBytes() const;
  const std::map<std::string, std::shared_ptr<ZViewFile>>& files() const noexcept { return files_; }

 private:
  std::string directory_;
  std::string baseName_;
  std::uint64_t folderIndex_ = 0;
  bool overwrite_ = true;
  std::map<std::string, std::shared_ptr<ZViewFile>> files_;
};

}  // namespace vantrel
