#include "modules/save/SaveDispatch.hpp"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "logging/Logging.hpp"
#include "modules/save/SaveTexts.hpp"
#include "utils/AsciiText.hpp"
#include "utils/Formatting.hpp"
#include "utils/filesystem/Folders.hpp"
#include "vqInterface/vqCore/csv/CSVInterface.hpp"
#include "vqInterface/vqCore/hdf5/HDF5Interface.hpp"
#include "vqInterface/vqCore/mat/MATInterface.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"
#include "vqInterface/vqCore/sxm/SxmInterface.hpp"
#include "vqInterface/vqCore/zview/ZViewInterface.hpp"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

std::string joinSubFolder(const std::string& directory, const std::string& subFolder) {
  if (subFolder.empty()) return directory;
  return (fs::path(directory) / subFolder).string();
}

// The folder must stay below the save directory whatever the name held.
void checkInsideDirectory(const std::string& saveDirectory, const std::string& folderName) {
  const fs::path base = fs::path(saveDirectory).lexically_normal();
  const fs::path relative = (base / folderName).lexically_normal().lexically_relative(base);
  if (relative.empty() || *relative.begin() == ".." || relative == ".") {
    VQ_THROW(VQAPIException(save_texts::folderOutsideDirectory(folderName, saveDirectory)));
  }
}

// Per-chunk MAT save of an autosave: map k holds the k-th oldest chunk of every
// node that had more than k chunks.
std::uint64_t saveMatPerChunk(CoreNodeTree& nodes, const std::string& saveDirectory, const std::string& name,
                              std::uint64_t index, std::uint64_t& sequenceOffset) {
  std::vector<CoreNodeTree> maps;
  for (auto& [path, node] : nodes) {
    if (!node) continue;
    for (std::size_t k = 0; !node->empty(); ++k) {
      if (maps.size() <= k) maps.emplace_back();
      auto piece = node->cloneEmpty();
      maps[k][path] = piece;
      piece->growBy(1);
      piece->setLastChunkHeader(node->lastChunkHeader());
      node->moveFirstChunkData(piece);
    }
  }
  for (auto& map : maps) {
    MATInterface writer(saveDirectory, name, index, sequenceOffset);
    sequenceOffset += writer.save(map);
  }
  return maps.size();
}

// One CSV context per request: data files are appended to, the structure
// description is written at the end.
std::uint64_t saveCsv(CoreNodeTree& nodes, const std::string& saveDirectory, const std::string& name,
                      std::uint64_t index, std::uint64_t chunkOffset, const SaveSettings& settings) {
  CSVInterface context(saveDirectory, name, index, chunkOffset, settings.csvSeparator, 0);
  const std::uint64_t chunks = context.save(nodes, settings.csvLocale);
  context.finish();
  return chunks;
}

}  // namespace

bool isDeviceNodePath(const std::string& path) noexcept {
  if (!startsWithIgnoreAsciiCase(path, "/dev")) return false;
  std::size_t at = 4;
  while (at < path.size() && isAsciiDigit(path[at])) ++at;
  return at > 4 && at < path.size() && path[at] == '/';
}

std::string sanitiseSaveName(std::string fileName) {
  decodeNumericEntities(fileName);
  escapeXml(fileName);
  removeParentDirectoryReferences(fileName);
  return fileName;
}

std::uint64_t nextFreeIndex(const SaveState& state, const std::string& name) {
  const fs::path folder = joinSubFolder(state.lastDirectory, state.subFolder);
  std::error_code error;
  if (!fs::exists(folder, error)) return 0;
  const std::string prefix = name + "_";
  bool found = false;
  std::uint64_t largest = 0;
  // Not through std::filesystem's directory iterator: memory running out
  // inside it ends the process.
  for (const FolderEntry& entry : folderEntries(folder.string(), error)) {
    if (!entry.isDirectory) continue;
    const std::string& last = entry.name;
    if (last.size() <= prefix.size() || last.compare(0, prefix.size(), prefix) != 0) continue;
    std::uint64_t number = 0;
    bool digits = true;
    for (std::size_t i = prefix.size(); i < last.size() && digits; ++i) {
      const char c = last[i];
      const auto digit = static_cast<std::uint64_t>(c - '0');
      digits = isAsciiDigit(c) && number <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
      number = number * 10 + digit;
    }
    // Folder numbers that cannot be followed by another are not ours to count.
    if (!digits || number == std::numeric_limits<std::uint64_t>::max()) continue;
    if (!found || number > largest) largest = number;
    found = true;
  }
  if (error) VQ_THROW(VQException(save_texts::cannotListDirectory(folder.string(), error.message())));
  return found ? largest + 1 : 0;
}

std::uint64_t reserveSaveFolder(const std::string& saveDirectory, const std::string& name, std::uint64_t index) {
  makeDirectories(saveDirectory);
  for (std::uint64_t attempt = 0; attempt < save_texts::kReserveAttempts; ++attempt, ++index) {
    std::string base = name;
    const std::string folderName = appendIndexSuffix(base, index);
    checkInsideDirectory(saveDirectory, folderName);
    std::error_code error;
    if (fs::create_directory(fs::path(saveDirectory) / folderName, error)) return index;
    if (error) {
      VQ_THROW(VQException(
          save_texts::cannotCreateFolder((fs::path(saveDirectory) / folderName).string(), error.message())));
    }
  }
  VQ_THROW(VQException(save_texts::noFreeFolder(saveDirectory, name)));
}

SaveResult save(SaveState& state, CoreNodeTree& nodes, const std::string& directory, const std::string& fileName,
                const SaveSettings& settings, const std::string& moduleName, const DeviceType& deviceType) {
  if (directory != state.lastDirectory) {
    makeDirectories(directory);
    state.lastDirectory = directory;
  }
  if (nodes.empty()) return {};
  try {
    const std::string saveDirectory = joinSubFolder(state.lastDirectory, state.subFolder);
    std::string name = sanitiseSaveName(fileName);
    std::uint64_t index = 0;
    if (settings.mode == save_mode::kAutosaveContinue) {
      name += save_texts::kAutosaveSuffix;
      index = state.autosaveFolderIndex;
    } else {
      if (settings.mode == save_mode::kAutosaveStart) name += save_texts::kAutosaveSuffix;
      index = reserveSaveFolder(saveDirectory, name, nextFreeIndex(state, name));
      if (settings.mode == save_mode::kAutosaveStart) state.autosaveFolderIndex = index;
      state.sequenceOffset = 0;
    }
    {
      std::string base = name;
      checkInsideDirectory(saveDirectory, appendIndexSuffix(base, index));
    }
    switch (settings.fileFormat) {
      case save_format::kMat:
        if (settings.isAutosave()) {
          saveMatPerChunk(nodes, saveDirectory, name, index, state.sequenceOffset);
        } else {
          MATInterface writer(saveDirectory, name, index, state.sequenceOffset);
          state.sequenceOffset += writer.save(nodes);
        }
        break;
      case save_format::kCsv:
        state.sequenceOffset += saveCsv(nodes, saveDirectory, name, index, state.sequenceOffset, settings);
        break;
      case save_format::kHdf5: {
        HDF5Interface writer(saveDirectory, name, index, moduleName, deviceType.typeNameString(), state.sequenceOffset,
                             settings.isAutosave(), static_cast<std::int32_t>(settings.writeMode));
        state.sequenceOffset += writer.save(nodes);
        break;
      }
      case save_format::kSxm: {
        SxmInterface writer(saveDirectory, name, index, state.sequenceOffset);
        state.sequenceOffset += writer.save(nodes);
        // A save that writes no file is no save.
        if (writer.filesWritten() == 0) VQ_THROW(VQAPIException(save_texts::kSxmHoldsNothing));
        break;
      }
      case save_format::kZView: {
        ZViewInterface writer(saveDirectory, name, index, !settings.isAutosave());
        state.sequenceOffset += writer.save(nodes);
        if (writer.filesWritten() == 0) VQ_THROW(VQAPIException(save_texts::kZViewHoldsNothing));
        break;
      }
      default: VQ_THROW(VQAPIException(save_texts::invalidFileFormat(settings.fileFormat)));
    }
  } catch (const VQException& e) {
    SaveResult result{false, "Error: " + boost::diagnostic_information(e)};
    LogRecord(logging::error) << result.error;
    result.error = e.what();
    return result;
  }
  return {};
}

bool tooManySteps(double step, double span) {
  if (step < 2e-7) return true;
  const double ratio = span * (1.0 / step);
  if (!(ratio >= 0.0)) return true;
  if (ratio >= 18446744073709551616.0) return true;
  return static_cast<std::uint64_t>(ratio) >= 1000;
}

}  // namespace vantrel
