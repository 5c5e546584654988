#include "vqAWG/vqAWGCompilerLib/waveform/CachedParser.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <stdexcept>

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include "logging/Logging.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "utils/filesystem/FileOutput.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfWriter.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/FileDigest.hpp"

namespace boost::serialization {
// The index record as the archive sees it: five fields, any class version.
template <class Archive>
void serialize(Archive& archive, vantrel::CachedParser::CacheEntry& entry, const unsigned int /*version*/) {
  archive& entry.sourcePath& entry.cachePath& entry.size& entry.lastUsed& entry.key;
}
}  // namespace boost::serialization

namespace vantrel {

namespace {

namespace fs = boost::filesystem;

// Samples are stored as the host's doubles: the file format is little-endian.
static_assert(std::endian::native == std::endian::little, "cache files hold little-endian doubles");

// Layout version of the cache files.
const char* const kCacheFormat = "3";
const char* const kIndexName = "index";
const char* const kIndexSignature = "serialization::archive";
constexpr std::uint64_t kIndexLibraryVersion = 19;
// Archives of this library version and later carry item versions.
constexpr std::uint64_t kItemVersionSince = 4;

void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Tokens of the index text: numbers separated by white space, strings as
// length, one space and the bytes. Every count is checked against what is
// left of the text before anything is allocated.
class IndexTokens {
 public:
  explicit IndexTokens(const std::string& text) : text_(text) {}

  std::uint64_t number() {
    skipSpace();
    if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) fail("number expected");
    std::uint64_t value = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fail("number too large");
      value = value * 10 + digit;
      ++pos_;
    }
    return value;
  }
  std::int64_t signedNumber() {
    skipSpace();
    const bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    const std::uint64_t magnitude = number();
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0)) {
      fail("number out of range");
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  std::string string() {
    const std::uint64_t length = number();
    if (pos_ >= text_.size() || text_[pos_] != ' ') fail("string expected");
    ++pos_;
    if (length > text_.size() - pos_) fail("string runs past the end");
    std::string s = text_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return s;
  }
  // A count of items that each take at least two bytes of text.
  std::uint64_t count() {
    const std::uint64_t n = number();
    if (n > (text_.size() - pos_) / 2) fail("count exceeds the text");
    return n;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  [[noreturn]] static void fail(const char* what) { throw std::runtime_error(std::string("damaged index: ") + what); }

  const std::string& text_;
  std::size_t pos_ = 0;
};

CachedParser::Key readKey(IndexTokens& tokens, std::uint64_t libraryVersion) {
  const std::uint64_t words = tokens.count();
  if (libraryVersion >= kItemVersionSince) tokens.number();
  CachedParser::Key key;
  key.reserve(static_cast<std::size_t>(words));
  for (std::uint64_t i = 0; i < words; ++i) {
    const std::uint64_t w = tokens.number();
    if (w > std::numeric_limits<std::uint32_t>::max()) throw std::runtime_error("damaged index: key word too large");
    key.push_back(static_cast<std::uint32_t>(w));
  }
  return key;
}

std::int64_t systemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Last modification in whole seconds; throws when the file is not there.
std::int64_t modifiedSeconds(const std::string& path) { return static_cast<std::int64_t>(fs::last_write_time(path)); }

void removeIfPresent(const std::string& path) {
  // A file that is already gone is no error; other failures propagate.
  fs::remove(path);
}

}  // namespace

CachedParser::CachedParser(std::uint64_t maxSize, std::string directory, Clock clock)
    : enabled_(maxSize != 0), maxSize_(maxSize), directory_(std::move(directory)), clock_(std::move(clock)) {
  if (!enabled_) return;
  boost::system::error_code ec;
  fs::create_directory(directory_, ec);
  if (ec && ec.value() != EEXIST) {
    logging::LogRecord(logging::warning) << "Couldn't create waveform cache directory: " << ec.message() << " ("
                                         << ec.category().name() << ":" << ec.value() << ")";
    enabled_ = false;
    return;
  }
  indexPath_ = (fs::path(directory_) / kIndexName).string();
  loadIndex();
}

std::int64_t CachedParser::now() const { return clock_ ? clock_() : systemNow(); }

CachedParser::Key CachedParser::computeKey(const std::string& sourcePath) const {
  return enabled_ ? fileDigest(sourcePath) : Key{};
}

std::string CachedParser::cachePathFor(const Key& key) const {
  return (fs::path(directory_) / ("csv" + digestToHex(key) + ".wave")).string();
}

std::string CachedParser::writeIndexText(const Index& entries) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  {
    boost::archive::text_oarchive archive(out);
    archive << entries;
  }
  return out.str();
}

CachedParser::Index CachedParser::readIndexText(const std::string& text) {
  IndexTokens tokens(text);
  if (tokens.string() != kIndexSignature) throw std::runtime_error("damaged index: signature");
  const std::uint64_t version = tokens.number();
  if (version > kIndexLibraryVersion) throw std::runtime_error("damaged index: archive of a later library");
  tokens.number();  // class information of the map: tracking, version
  tokens.number();
  const std::uint64_t count = tokens.count();
  if (version >= kItemVersionSince) tokens.number();
  Index index;
  auto hint = index.end();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i == 0) {  // class information of the pair
      tokens.number();
      tokens.number();
    }
    Key key = readKey(tokens, version);
    if (i == 0) {  // class information of the entry
      tokens.number();
      tokens.number();
    }
    CacheEntry entry;
    entry.sourcePath = tokens.string();
    entry.cachePath = tokens.string();
    entry.size = tokens.number();
    entry.lastUsed = tokens.signedNumber();
    entry.key = readKey(tokens, version);
    // The first element of a key stays.
    hint = index.emplace_hint(hint, std::move(key), std::move(entry));
  }
  return index;
}

void CachedParser::loadIndex() {
  if (!enabled_) return;
  InputFile in = openFileForReading(indexPath_);
  if (in) {
    try {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      entries_ = readIndexText(text);
      // An entry naming any other file than the one this cache makes for
      // its key is damaged: it is dropped, and the file it names is never
      // touched (load and prune delete the files of the entries they drop).
      std::erase_if(entries_, [this](const Index::value_type& element) {
        return element.second.cachePath != cachePathFor(element.first);
      });
    } catch (const std::exception&) {
      discard();
      return;
    }
  }
  for (const auto& [key, entry] : entries_) {
    totalSize_ = entry.size > std::numeric_limits<std::uint64_t>::max() - totalSize_
                     ? std::numeric_limits<std::uint64_t>::max()
                     : totalSize_ + entry.size;
  }
  if (totalSize_ > maxSize_) prune();
}

void CachedParser::saveIndex() {
  if (!enabled_ || entries_.empty()) return;
  // Written beside and renamed: a failure keeps the old index whole. The
  // cache is only a cache, so a failed write turns it off, never the compile.
  try {
    replaceFile(indexPath_, writeIndexText(entries_));
  } catch (const FileWriteError& e) {
    turnOff(e);
  } catch (const std::bad_alloc&) {
    enabled_ = false;
  }
}

void CachedParser::turnOff(const FileWriteError& failure) {
  logging::LogRecord(logging::warning) << "Waveform cache turned off: " << failure.what();
  enabled_ = false;
}

void CachedParser::discard() {
  entries_.clear();
  totalSize_ = 0;
  boost::system::error_code ec;
  fs::remove_all(directory_, ec);
  fs::create_directory(directory_, ec);
}

bool CachedParser::isStale(const std::string& cachePath) const {
  const ElfReader reader(cachePath);
  try {
    const ElfSection& format = reader.getSection(".format");
    if (format.bytes != std::vector<std::uint8_t>{static_cast<std::uint8_t>(kCacheFormat[0])}) return true;
    const ElfSection& name = reader.getSection(".file_name");
    const std::string source(name.bytes.begin(), name.bytes.end());
    return modifiedSeconds(source) > modifiedSeconds(cachePath);
  } catch (...) {
    return true;
  }
}

CachedWave CachedParser::load(const Key& key) {
  CachedWave result;
  if (!enabled_ || entries_.empty()) return result;
  const auto found = entries_.find(key);
  if (found == entries_.end()) return result;
  try {
    CacheEntry& entry = found->second;
    if (!ElfReader::isElfFile(entry.cachePath) || isStale(entry.cachePath)) {
      removeIfPresent(entry.cachePath);
      entries_.erase(found);
      return result;
    }
    entry.lastUsed = now();
    entry.inUse = true;
    const ElfReader reader(entry.cachePath);
    const ElfSection& channels = reader.getSection(".channels");
    if (channels.bytes.size() >= 4) {
      result.channels = static_cast<std::uint16_t>(channels.bytes[0] | (channels.bytes[1] << 8));
    }
    const ElfBytes markerBits = reader.getSection(".marker_bits").bytes;
    result.markerBits.assign(markerBits.begin(), markerBits.end());
    const ElfSection& data = reader.getSection(".data");
    result.data.resize(data.bytes.size() / sizeof(double));
    if (!result.data.empty()) std::memcpy(result.data.data(), data.bytes.data(), result.data.size() * sizeof(double));
    const ElfBytes marker = reader.getSection(".marker").bytes;
    result.marker.assign(marker.begin(), marker.end());
  } catch (const std::bad_alloc&) {
    discard();
  }
  return result;
}

void CachedParser::store(const std::string& sourcePath, const Key& key, std::int32_t channels,
                         const std::vector<std::uint8_t>& markerBits, std::int32_t config,
                         const std::vector<double>& data, const std::vector<std::uint8_t>& marker) {
  if (!enabled_) return;
  const std::uint64_t size = static_cast<std::uint64_t>(data.size()) * sizeof(double) / 4;
  totalSize_ += size;
  if (totalSize_ > maxSize_ && !prune()) {
    totalSize_ -= size;
    return;
  }
  const std::string cachePath = cachePathFor(key);
  ElfWriter writer(elf::kTypeShared);
  writer.addSection(kCacheFormat, 1, ".format");
  writer.addSection(sourcePath.data(), sourcePath.size(), ".file_name");
  std::vector<std::uint8_t> channelWord;
  appendLe32(channelWord, static_cast<std::uint32_t>(channels));
  writer.addSection(channelWord.data(), channelWord.size(), ".channels");
  writer.addSection(markerBits.data(), markerBits.size(), ".marker_bits");
  writer.addSection(data.data(), data.size() * sizeof(double), ".data");
  writer.addSection(marker.data(), marker.size(), ".marker");
  const std::string configText = std::to_string(config);
  writer.addSection(configText.data(), configText.size(), ".config");
  // Written beside and renamed (ElfWriter::save): a failure leaves no cut
  // file, and is not recorded. A file that cannot be written turns the
  // cache off, as its index does, never the compile.
  try {
    if (!writer.save(cachePath)) {
      totalSize_ -= size;
      return;
    }
  } catch (const FileWriteError& e) {
    turnOff(e);
    totalSize_ -= size;
    return;
  }
  entries_[key] = CacheEntry{sourcePath, cachePath, size, now(), key, true};
  saveIndex();
}

bool CachedParser::prune() {
  std::vector<Index::iterator> byAge;
  byAge.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) byAge.push_back(it);
  std::stable_sort(byAge.begin(), byAge.end(), [](const Index::iterator& a, const Index::iterator& b) {
    return a->second.lastUsed < b->second.lastUsed;
  });
  for (const Index::iterator& it : byAge) {
    if (totalSize_ <= maxSize_ || it->second.inUse) break;
    removeIfPresent(it->second.cachePath);
    totalSize_ -= std::min(totalSize_, it->second.size);
    entries_.erase(it);
  }
  saveIndex();
  return totalSize_ <= maxSize_;
}

}  // namespace vantrel
