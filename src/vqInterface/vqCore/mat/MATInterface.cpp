#include "vqInterface/vqCore/mat/MATInterface.hpp"

#include <unistd.h>

#include <filesystem>

#include "api/common/VQException.hpp"
#include "utils/filesystem/FileOutput.hpp"
#include "vqInterface/vqCore/mat/MATMatrix.hpp"
#include "vqInterface/vqCore/mat/MATStreams.hpp"
#include "vqInterface/vqCore/mat/MATTree.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"

namespace vantrel {

std::string makeMATFileHeader() {
  std::string header(kMATHeaderText);
  header.resize(124, ' ');
  header += std::string("\x00\x01IM", 4);
  return header;
}

void checkMATElementSizes(const MATBase& root) {
  auto check = [](const MATBase& e) {
    if (e.contentBytes() > kMATMaxElementBytes) {
      VQ_THROW(VQAPIException("A MAT variable of " + std::to_string(e.contentBytes()) +
                              " bytes exceeds the format's limit of 4294967295 bytes per element."));
    }
  };
  const auto* s = dynamic_cast<const MATStruct*>(&root);
  if (s != nullptr && s->rows <= 1 && s->columns <= 1) {
    for (std::size_t i = 5; i < s->subelements.size(); ++i) check(*s->subelements[i]);
  } else {
    check(root);
  }
}

MATInterface::MATInterface(std::string directory, std::string fileName, std::uint64_t fileIndex,
                           std::uint64_t fileCount, QuietSpell::Clock clock)
    : directory_(std::move(directory)),
      fileName_(std::move(fileName)),
      fileIndex_(fileIndex),
      fileCount_(fileCount),
      quiet_(kQuietBeforeRelease, 1, std::move(clock)) {}

void MATInterface::idle() {
  if (quiet_.quiet()) memory_.release();
}

void MATInterface::setFileIndex(std::uint64_t index) {
  if (index != fileIndex_) {
    fileCount_ = 0;
    byteCount_ = 0;
  }
  fileIndex_ = index;
}

std::string MATInterface::folderPath() const {
  std::string name = fileName_;
  return directory_ + "/" + appendIndexSuffix(name, fileIndex_);
}

std::string MATInterface::nextFilePath() const {
  std::string name = fileName_;
  return (std::filesystem::path(folderPath()) / makeIndexedFileName(name, fileCount_, "mat")).string();
}

std::uint64_t MATInterface::save(const CoreNodeTree& nodes) {
  quiet_.busy();
  // The whole tree first: a conversion error leaves neither file nor folder.
  const MATBase::Ptr root = nodeMapToMat(nodes);
  root->clearDeepNames(0);
  root->updateSize();
  checkMATElementSizes(*root);

  std::filesystem::create_directories(folderPath());
  const std::string path = nextFilePath();
  bool created = false;
  const int fd = openFileForWriting(path, true, created);
  std::uint64_t size = 0;
  try {
    MATFileOutput out(fd, path, memory_);
    const std::string header = makeMATFileHeader();
    out.write(header.data(), header.size());
    root->write(out);
    size = out.finish();
  } catch (...) {
    // A file that could not be written completely is not left behind as if
    // it were a result.
    ::unlink(path.c_str());
    throw;
  }
  byteCount_ += size;
  savedBytes_ = byteCount_;
  ++fileCount_;
  return 1;
}

}  // namespace vantrel
