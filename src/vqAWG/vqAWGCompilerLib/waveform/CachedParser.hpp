// The on-disk cache of parsed CSV waveform files: one small ELF file per
// parsed file ("csv" + key in hex + ".wave"), named after the SHA-1 digest
// of the file's bytes, and an index file ("index", a text archive) of all
// entries with their sizes and last use. The total size is bounded; the
// least recently used entries not touched by this object are pruned first.
// One object per wavetable, used by the compiling thread; several objects on
// one directory are not coordinated (the last index written stands).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vantrel {

class FileWriteError;

// What load() returns; empty `data` means a miss.
struct CachedWave {
  std::uint16_t channels = 0;
  std::vector<std::uint8_t> markerBits;
  std::vector<double> data;
  std::vector<std::uint8_t> marker;
};

class CachedParser {
 public:
  using Key = std::vector<std::uint32_t>;
  struct CacheEntry {
    std::string sourcePath;
    std::string cachePath;
    std::uint64_t size = 0;     // bytes of sample data / 4
    std::int64_t lastUsed = 0;  // seconds since the epoch
    Key key;
    bool inUse = false;  // stored or hit by this object; never written
  };
  using Index = std::map<Key, CacheEntry>;
  using Clock = std::function<std::int64_t()>;

  // A limit of 0 turns the cache off (no file or directory is touched). The
  // directory is created as a single directory; when that fails (other than
  // because something already stands there) a warning is logged and the
  // cache is off. `clock` gives seconds since the epoch (time() by default).
  CachedParser(std::uint64_t maxSize, std::string directory, Clock clock = {});

  bool enabled() const { return enabled_; }
  // The file's SHA-1 digest words, or empty when the cache is off.
  Key computeKey(const std::string& sourcePath) const;
  // The cached result of `key`, or an empty CachedWave. A stale, missing or
  // foreign cache file is deleted and its entry dropped. The cache deletes
  // only its own files: an index entry that names another file than the
  // one this cache makes for its key is dropped when the index is read. ElfException for a
  // cache file with the ELF magic that is no 32-bit little-endian image or
  // lacks a data section; filesystem errors when a file cannot be deleted.
  CachedWave load(const Key& key);
  // Caches a parse result when it fits within the limit (after pruning). Its
  // file replaces any of that name whole; one that cannot be written turns
  // the cache off (logged), as a failed write of the index does.
  void store(const std::string& sourcePath, const Key& key, std::int32_t channels,
             const std::vector<std::uint8_t>& markerBits, std::int32_t config, const std::vector<double>& data,
             const std::vector<std::uint8_t>& marker);

  const Index& entries() const { return entries_; }
  std::uint64_t totalSize() const { return totalSize_; }
  const std::string& directory() const { return directory_; }
  std::string cachePathFor(const Key& key) const;

  // The index text of `entries` (text archive of library version 19) and
  // its reading; the reader raises std::runtime_error for any damage
  // (counts and lengths are checked against the text before use).
  static std::string writeIndexText(const Index& entries);
  static Index readIndexText(const std::string& text);

 private:
  void loadIndex();
  void saveIndex();
  // A file of the cache could not be written: logged (at warning, naming
  // the file and why), and the cache is off for this object.
  void turnOff(const FileWriteError& failure);
  bool prune();
  void discard();
  bool isStale(const std::string& cachePath) const;
  std::int64_t now() const;

  Index entries_;
  bool enabled_;
  std::uint64_t maxSize_;
  std::uint64_t totalSize_ = 0;
  std::string directory_;
  std::string indexPath_;
  Clock clock_;
};

}  // namespace vantrel
