/*
 * Runs one numbered series of files. The stream is opened on demand in the current folder, closing
 * a file moves its bytes from currentSize to closedBytes and steps fileIndex, and a new folder
 * index starts again at file 0. After a failed close or an abandoned file, currentSize falls back
 * to the length at opening.
 */
#include "vqInterface/vqCore/save/SaveFileBase.hpp"

#include <filesystem>
#include <utility>

#include "vqInterface/vqCore/save/FileNames.hpp"

namespace vantrel {

SaveFileBase::SaveFileBase(std::string nameSource, std::string directory, std::string baseName, std::string extension)
    : directory(std::move(directory)),
      baseName(std::move(baseName)),
      extension(std::move(extension)),
      nameSource(std::move(nameSource)) {
  // appendIndexSuffix rewrites its argument, so it gets a copy and baseName keeps the raw text for
  // setIndex.
  std::string name = this->baseName;
  folderName = appendIndexSuffix(name, folderIndex);
}

SaveFileBase::~SaveFileBase() { abandonFile(); }

void SaveFileBase::createDirectory() {
  if (directoryCreated) return;
  std::filesystem::create_directories(std::filesystem::path(directory) / folderName);
  directoryCreated = true;
}

void SaveFileBase::openStream(bool binary) {
  createDirectory();
  if (stream.is_open()) return;
  // Bytes are written as they are: there is no text mode on this system.
  (void)binary;
  stream.open(filePath(""), overwrite);
}

std::string SaveFileBase::fileName(const std::string& suffix) const {
  std::string stem = pathToFileName(nameSource) + suffix;
  return makeIndexedFileName(stem, fileIndex, extension);
}

std::string SaveFileBase::filePath(const std::string& suffix) const {
  return (std::filesystem::path(directory) / folderName / fileName(suffix)).string();
}

void SaveFileBase::updateSize() {
  if (!stream.is_open()) return;
  currentSize = static_cast<std::int64_t>(stream.position());
}

void SaveFileBase::flush() {
  if (!stream.is_open()) return;
  // The position has to be taken while the stream is open, as updateSize does nothing after the
  // close.
  updateSize();
  try {
    stream.close();
  } catch (...) {
    currentSize = static_cast<std::int64_t>(stream.lengthAtOpen());
    throw;
  }
}

void SaveFileBase::abandonFile() noexcept {
  if (!stream.is_open()) return;
  stream.abandon();
  currentSize = static_cast<std::int64_t>(stream.lengthAtOpen());
}

void SaveFileBase::writeAndClose(const std::function<void()>& write) {
  try {
    write();
    // Inside the try block, so that a failed close also reaches abandonAll.
    closeAll();
  } catch (...) {
    abandonAll();
    throw;
  }
}

void SaveFileBase::closeFile() {
  flush();
  ++fileIndex;
  // Relies on flush having set currentSize: a 500-byte file moves 500 into closedBytes, and size()
  // stays the same.
  closedBytes += static_cast<std::uint64_t>(currentSize);
  currentSize = 0;
  lineCount = 0;
  lastValueWritten = false;
}

void SaveFileBase::setIndex(std::uint64_t index) {
  if (index == folderIndex) return;
  directoryCreated = false;
  // Closing comes before the resets, since flush writes currentSize. If it throws, folderIndex is
  // still the old one, so repeating the call does not return early.
  flush();
  fileIndex = 0;
  lineCount = 0;
  closedBytes = 0;
  currentSize = 0;
  lastValueWritten = false;
  folderIndex = index;
  std::string name = baseName;
  folderName = appendIndexSuffix(name, index);
}

}  // namespace vantrel
