#include "vqInterface/vqCore/save/SaveFileBase.hpp"

#include <filesystem>
#include <utility>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"

namespace vantrel {

SaveFileBase::SaveFileBase(std::string nameSource, std::string directory, std::string baseName, std::string extension)
    : directory(std::move(directory)),
      baseName(std::move(baseName)),
      extension(std::move(extension)),
      nameSource(std::move(nameSource)) {
  std::string name = this->baseName;
  folderName = appendIndexSuffix(name, folderIndex);
}

SaveFileBase::~SaveFileBase() { flush(); }

void SaveFileBase::createDirectory() {
  if (directoryCreated) return;
  std::filesystem::create_directories(std::filesystem::path(directory) / folderName);
  directoryCreated = true;
}

void SaveFileBase::openStream(bool binary) {
  createDirectory();
  if (stream.is_open()) return;
  std::ios::openmode mode = std::ios::out | (overwrite ? std::ios::trunc : std::ios::app);
  if (binary) mode |= std::ios::binary;
  const std::string path = filePath("");
  stream.clear();
  stream.open(path, mode);
  if (!stream.is_open()) {
    stream.setstate(std::ios::failbit);
    VQ_THROW(VQAPIException("Failed to open file '" + path + "' for writing."));
  }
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
  currentSize = stream.fail() ? -1 : static_cast<std::int64_t>(stream.tellp());
}

void SaveFileBase::flush() {
  if (!stream.is_open()) return;
  updateSize();
  stream.close();
  if (stream.fail()) stream.setstate(std::ios::failbit);
}

void SaveFileBase::closeFile() {
  flush();
  ++fileIndex;
  closedBytes += static_cast<std::uint64_t>(currentSize);
  currentSize = 0;
  lineCount = 0;
  lastValueWritten = false;
}

void SaveFileBase::setIndex(std::uint64_t index) {
  if (index == folderIndex) return;
  directoryCreated = false;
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
