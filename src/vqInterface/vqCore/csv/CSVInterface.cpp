/*
 * Saves a tree of nodes as CSV files and keeps an XML description of them. save() finds or creates
 * one CSVFile per node path and writes each node through a visitor; while writing, the files call
 * back describe(), which adds their entry to a property tree. finish() writes that tree as the
 * structure file and starts a new cycle. The CSVFile objects outlive a cycle, so chunk numbers
 * continue across saves.
 */
#include "vqInterface/vqCore/csv/CSVInterface.hpp"

#include <algorithm>
#include <filesystem>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "utils/ClassicPtree.hpp"
#include "utils/filesystem/FileOutput.hpp"
#include "vqInterface/vqCore/csv/CSVFile.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/save/FileNames.hpp"

namespace vantrel {

namespace pt = boost::property_tree;

struct CSVInterface::Structure {
  pt::ptree tree;
};

namespace {

// A missing directory is logged and skipped without an exception, so the caller's clean-up still
// runs.
void writeStructureXml(const pt::ptree& tree, const std::string& directory) {
  if (!std::filesystem::exists(directory)) {
    LogRecord(logging::error) << "Directory to write structure.xml does not exist: " << directory;
    return;
  }
  std::ostringstream text;
  text.imbue(std::locale::classic());
  pt::write_xml(text, tree, pt::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  // Written beside and renamed: a description of an earlier save of the
  // folder stays whole when this one cannot be written.
  replaceFile(directory + "/" + kCsvStructureFile, text.str());
}

// The path is split into levels at each '.'. If the folder element exists, the entry goes to its
// end, after removing the first one with the same key when replaceExisting is set; without it,
// entries with equal keys pile up. Otherwise the folder and its first node are created together.
void insertNodeDescription(const std::string& path, pt::ptree& tree, const pt::ptree& node, const std::string& key,
                           bool replaceExisting) {
  if (auto element = tree.get_child_optional(path)) {
    for (auto it = element->begin(); replaceExisting && it != element->end(); ++it) {
      auto existing = it->second.get_optional<std::string>("<xmlattr>.key");
      if (existing && *existing == key) {
        element->erase(it);
        // Needed right after erase, which invalidates the iterator.
        break;
      }
    }
    element->push_back({"node", node});
    return;
  }
  tree.add_child(path + ".node", node);
}

char decimalPointOf(const std::string& localeName) {
  const std::locale locale = localeName == "C" ? std::locale::classic() : std::locale(localeName);
  return std::use_facet<std::numpunct<char>>(locale).decimal_point();
}

}  // namespace

CSVInterface::CSVInterface(std::string directory, std::string fileName, std::uint64_t fileIndex,
                           std::uint64_t chunkOffset, std::string separator, int fileMode)
    : structure_(std::make_unique<Structure>()),
      directory_(std::move(directory)),
      fileName_(std::move(fileName)),
      fileIndex_(fileIndex),
      chunkOffset_(chunkOffset),
      separator_(std::move(separator)),
      fileMode_(fileMode) {}

// Defined here because destroying the unique_ptr needs the complete Structure type.
CSVInterface::~CSVInterface() = default;

// put() overwrites existing values, so calling this for every save refreshes the header without
// duplicating it.
void CSVInterface::putHeader() {
  auto& tree = structure_->tree;
  putClassic(tree, "root.header.version", 1.0);
  tree.put("root.header.date", boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time()));
  tree.put("root.header.sessionID", "sessionID");
  tree.put("root.header.author", author_);
  tree.put("root.header.description", description_);
}

// The separator test comes before any state changes, and covers only one-character separators: ","
// is refused with a decimal comma, "; " is not tested. Returns the largest chunk count among the
// nodes, or 0 if there are none. A null node gets its file object but writes nothing.
std::uint64_t CSVInterface::save(const CoreNodeTree& nodes, const std::string& localeName) {
  // Columns whose separator is also the decimal point could not be told apart.
  if (separator_.size() == 1 && separator_[0] == decimalPointOf(localeName)) {
    VQ_THROW(VQAPIException("The CSV separator '" + separator_ + "' equals the decimal point of the locale '" +
                            localeName + "'."));
  }
  putHeader();
  savedSinceFinish_ = true;
  std::uint64_t result = 0;
  for (const auto& [path, node] : nodes) {
    auto& file = files_[path];
    if (!file) file = std::make_shared<CSVFile>(path, directory_, fileName_, *this);
    file->separator = separator_;
    file->setLocale(localeName);
    // Only the low eight bits of the mode count: 0x100 appends, 0x101 overwrites.
    file->overwrite = (fileMode_ & 0xFF) != 0;
    file->setIndex(fileIndex_);
    file->chunkCounter += chunkOffset_;
    if (node) {
      CSVNodeVisitor visitor(directory_, file);
      visitor.write(*node);
      result = std::max<std::uint64_t>(result, node->chunkCount());
    }
  }
  return result;
}

// Reads the file's current counters, so it must run after the chunks are written. fileIndex counts
// from 0, hence the + 1; with chunkCounter 7 and cycleStartChunk 4, chunk_count is 3.
void CSVInterface::describe(const CSVFile& file, const std::string& typeDescription,
                            const std::vector<std::array<std::string, 4>>& columns, bool replaceExisting) {
  pt::ptree node;
  node.put("<xmlattr>.key", file.nameSource);
  node.put("type.<xmlattr>.description", typeDescription);
  node.put("files", file.dataFileNames());
  node.put("header_files", file.headerFileNameList);
  node.put("file_count", std::to_string(file.fileIndex + 1));
  node.put("chunk_count", std::to_string(file.chunkCounter - file.cycleStartChunk));
  node.put("chunk_size", file.chunkCounts());
  pt::ptree signals;
  for (const auto& [key, name, datatype, signal] : columns) {
    signals.put(key + ".<xmlattr>.name", name);
    signals.put(key + ".<xmlattr>.datatype", datatype);
    signals.put(key + ".<xmlattr>.signal", signal);
  }
  node.add_child("signals", signals);
  insertNodeDescription("root." + file.folderName, structure_->tree, node, file.nameSource, replaceExisting);
}

void CSVInterface::finish() {
  std::string name = fileName_;
  const std::string target = directory_ + "/" + appendIndexSuffix(name, fileIndex_);
  // Skipped when nothing was saved since the last finish(), so a second call does not replace the
  // description with an empty one. If writing throws, the tree and the cycle state stay as they
  // were.
  if (savedSinceFinish_) writeStructureXml(structure_->tree, target);
  for (auto& [path, file] : files_) {
    file->startSaveCycle();
    file->resetSizes();
  }
  structure_->tree.clear();
  putHeader();
  savedSinceFinish_ = false;
}

std::uint64_t CSVInterface::totalBytes() const {
  std::uint64_t total = 0;
  for (const auto& [path, file] : files_) total += file->size();
  return total;
}

}  // namespace vantrel
