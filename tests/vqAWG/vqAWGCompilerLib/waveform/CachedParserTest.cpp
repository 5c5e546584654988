// The waveform-file cache: its files, its index text, staleness, pruning,
// damaged input, and the CSV reader going through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "logging/LogCapture.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/StoppedWriter.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfWriter.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CachedParser.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/CsvWaveform.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/FileDigest.hpp"

namespace vantrel {
namespace {

namespace fs = boost::filesystem;

// Runs the waveform cache against real files in a folder of its own, set up and removed around
// each test. A test typically writes a source file, stores a parsed result under a key, and then
// looks at the cache folder, at the entries or at what a second CachedParser on the same folder
// loads. The fixture's counter serves as the clock for the caches that are given one, so the order
// of use is fixed without waiting. Fault and stop helpers cut writes short, after which the older
// index and cache files must still serve.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // folders.
    root =
        fs::path(::testing::TempDir()) / ("wavecache_" + std::to_string(::getpid()) + "_" +
                                          std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(root);
    fs::create_directories(root);
    // Just the path: the folder is not made here, so tests can see whether the cache creates it.
    dir = (root / "cache").string();
  }
  void TearDown() override { fs::remove_all(root); }

  std::string writeFile(const std::string& name, const std::string& text) {
    const std::string path = (root / name).string();
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  CachedParser::Clock clock() {
    // Each call gives a later time than the one before, also across several caches of one test, as
    // they share ticks. The function refers to the fixture, so a cache using it must not outlive
    // the test.
    return [this] { return ++ticks; };
  }
  std::shared_ptr<Waveform> fileWave(const std::string& path) {
    auto w = std::make_shared<Waveform>("w", WaveformKind::textFile, &constants);
    w->file = std::make_shared<Waveform::File>(path);
    return w;
  }

  fs::path root;
  std::string dir;
  std::int64_t ticks = 1000;
  DeviceConstants constants = [] {
    DeviceConstants c;
    c.kind = 1;
    return c;
  }();
};

TEST_F(CacheTest, LimitZeroTurnsTheCacheOff) {
  CachedParser cache(0, dir);
  EXPECT_FALSE(cache.enabled());
  // The file exists, so the empty key comes from the limit and not from a failed read.
  EXPECT_TRUE(cache.computeKey(writeFile("a.csv", "1")).empty());
  cache.store("a.csv", {1, 2, 3, 4, 5}, 1, {0}, 0, {0.5}, {0});
  EXPECT_TRUE(cache.load({1, 2, 3, 4, 5}).data.empty());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(CacheTest, MissingParentDisablesTheCache) {
  // The folder "no" does not exist: the cache does not build a missing parent path.
  CachedParser cache(100, (root / "no" / "cache").string());
  EXPECT_FALSE(cache.enabled());
}

TEST_F(CacheTest, IndexTextMatchesTheArchiveFormat) {
  CachedParser::Index index;
  index[{1, 2, 3, 4, 5}] = CachedParser::CacheEntry{
      "/tmp/w/a.csv", "/tmp/c/csv0000000100000002000000030000000400000005.wave", 24, 1700000000, {1, 2, 3, 4, 5}, true};
  const std::string text = CachedParser::writeIndexText(index);
  // Strings are written behind their length (12 for "/tmp/w/a.csv") and keys behind their word
  // count (5). The inUse flag is not part of the text.
  EXPECT_EQ(text,
            "22 serialization::archive 19 0 0 1 0 0 0 5 0 1 2 3 4 5 0 0 12 /tmp/w/a.csv 55 "
            "/tmp/c/csv0000000100000002000000030000000400000005.wave 24 1700000000 5 0 1 2 3 4 5\n");
  // The key begins with 0 and sorts before the first one, so it is begin() below. Its paths hold
  // blanks, which works because strings are read by length and not up to a blank.
  index[{0, 9, 9, 9, 9}] = CachedParser::CacheEntry{"a b", "c d", 2, -3, {0, 9, 9, 9, 9}, false};
  const CachedParser::Index back = CachedParser::readIndexText(CachedParser::writeIndexText(index));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.begin()->second.sourcePath, "a b");
  EXPECT_EQ(back.begin()->second.lastUsed, -3);
  // This entry was written with inUse set; it comes back unset, as use belongs to one cache object
  // and not to the index.
  EXPECT_FALSE(back.rbegin()->second.inUse);
  EXPECT_EQ(back.rbegin()->second.cachePath, index.rbegin()->second.cachePath);
}

TEST_F(CacheTest, DamagedIndexTextIsRefused) {
  const std::string good = "22 serialization::archive 19 0 0 1 0 0 0 5 0 1 2 3 4 5 0 0 1 a 1 b 24 17 5 0 1 2 3 4 5\n";
  EXPECT_EQ(CachedParser::readIndexText(good).size(), 1u);
  std::string older = good;
  // An archive version below 19 is still read, while the first case below, with 20, is refused.
  older.replace(older.find(" 19 "), 4, " 18 ");
  EXPECT_EQ(CachedParser::readIndexText(older).size(), 1u);
  // In order: a newer version, a wrong signature of the right length, a count of 2 with one
  // element, a key cut short, a huge key count, a huge string length, and a key word too large for
  // 32 bits.
  const std::string cases[] = {
      "22 serialization::archive 20 0 0 0 0\n",
      "22 serialization:archivee 19 0 0 0 0\n",
      "22 serialization::archive 19 0 0 2 0 0 0 5 0 1 2 3 4 5 0 0 1 a 1 b 24 17 5 0 1 2 3 4 5\n",
      "22 serialization::archive 19 0 0 1 0 0 0 5 0 1 2 3 4 5 0 0 1 a 1 b 24 17 5 0 1 2 3\n",
      "22 serialization::archive 19 0 0 1 0 0 0 4000000000 0 1\n",
      "22 serialization::archive 19 0 0 1 0 0 0 5 0 1 2 3 4 5 0 0 99999999999 a\n",
      "22 serialization::archive 19 0 0 1 0 0 0 5 0 1 2 3 4 99999999999 0 0 1 a 1 b 1 1 0 0\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // The type matters: std::bad_alloc and std::length_error are not runtime errors, so a huge
    // count must be refused before it leads to an allocation of that size.
    EXPECT_THROW(CachedParser::readIndexText(text), std::runtime_error);
  }
  // Two elements with one key: the first stays.
  const CachedParser::Index twice = CachedParser::readIndexText(
      "22 serialization::archive 19 0 0 2 0 0 0 1 0 7 0 0 1 a 1 b 2 3 1 0 7 1 0 7 1 c 1 d 4 5 1 0 7\n");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.begin()->second.sourcePath, "a");
}

TEST_F(CacheTest, StoresLoadsAndServesASecondCache) {
  const std::string source = writeFile("a.csv", "0.5\n");
  const CachedParser::Key key = fileDigest(source);
  {
    CachedParser cache(1000, dir, clock());
    ASSERT_TRUE(cache.enabled());
    EXPECT_EQ(cache.computeKey(source), key);
    // Two channels with marker bits 1 and 2, config 7, two samples and two markers.
    cache.store(source, key, 2, {1, 2}, 7, {0.25, -0.5}, {1, 2});
    const std::string file = (fs::path(dir) / ("csv" + digestToHex(key) + ".wave")).string();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(fs::path(dir) / "index"));
    const ElfReader reader(file);
    EXPECT_EQ(reader.type(), elf::kTypeShared);
    std::vector<std::string> names;
    for (const auto& s : reader.sections()) names.emplace_back(s.name);
    // Names and order are both compared; the unnamed first entry is the null section that an ELF
    // section table begins with.
    EXPECT_EQ(names, (std::vector<std::string>{"", ".shstrtab", ".format", ".file_name", ".channels", ".marker_bits",
                                               ".data", ".marker", ".config"}));
    // The config value is stored as text, the digit 7, not as a binary number.
    EXPECT_EQ(reader.getSection(".config").bytes, (std::vector<std::uint8_t>{'7'}));
    // Sizes count values, not bytes: 2 samples + 2 markers = 4.
    EXPECT_EQ(cache.totalSize(), 4u);
  }
  // A new object knows nothing but what the folder holds, so the size and the hit below come from
  // the index and the cache file.
  CachedParser again(1000, dir, clock());
  EXPECT_EQ(again.totalSize(), 4u);
  const CachedWave hit = again.load(key);
  EXPECT_EQ(hit.channels, 2);
  EXPECT_EQ(hit.markerBits, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(hit.data, (std::vector<double>{0.25, -0.5}));
  EXPECT_EQ(hit.marker, (std::vector<std::uint8_t>{1, 2}));
  // Set by the load above, since the index does not carry the flag.
  EXPECT_TRUE(again.entries().at(key).inUse);
}

TEST_F(CacheTest, StaleAndForeignCacheFilesAreDropped) {
  const std::string source = writeFile("a.csv", "0.5\n");
  const CachedParser::Key key = fileDigest(source);
  CachedParser cache(1000, dir, clock());
  cache.store(source, key, 1, {0}, 0, {0.5}, {0});
  const std::string file = cache.entries().at(key).cachePath;
  fs::last_write_time(source, fs::last_write_time(file));
  EXPECT_FALSE(cache.load(key).data.empty());  // the same second is fresh
  // Now the source is newer than the cache file: the load finds nothing and drops both the file
  // and its entry.
  fs::last_write_time(source, fs::last_write_time(file) + 5);
  EXPECT_TRUE(cache.load(key).data.empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(cache.entries().empty());

  // Another layout version.
  cache.store(source, key, 1, {0}, 0, {0.5}, {0});
  // Puts a valid ELF file with format "2" in the place of the stored one, so that the content is
  // what gets refused.
  ElfWriter other(elf::kTypeShared);
  other.addSection("2", 1, ".format");
  ASSERT_TRUE(other.save(file));
  // The source was dated ahead above. Setting it 5 seconds before the cache file rules out
  // staleness as the reason for the empty result.
  fs::last_write_time(source, fs::last_write_time(file) - 5);
  EXPECT_TRUE(cache.load(key).data.empty());
  // Not an ELF file.
  cache.store(source, key, 1, {0}, 0, {0.5}, {0});
  std::ofstream(file, std::ios::trunc) << "text";
  EXPECT_TRUE(cache.load(key).data.empty());
}

TEST_F(CacheTest, PruneOldestFirstButNeverWhatThisObjectUsed) {
  const std::string a = writeFile("a.csv", "1");
  const std::string b = writeFile("b.csv", "2");
  const std::string c = writeFile("c.csv", "3");
  {
    CachedParser first(8, dir, clock());
    first.store(a, {1}, 1, {0}, 0, {0.1, 0.2}, {0, 0});  // 4 units
    first.store(b, {2}, 1, {0}, 0, {0.1, 0.2}, {0, 0});  // 4 units
  }
  // Entries read from the index are not in use by this object, so they may be pruned although the
  // first one had used them.
  CachedParser second(8, dir, clock());
  EXPECT_EQ(second.totalSize(), 8u);
  // 8 of 8 units are taken and 4 more are needed, so one entry has to go; {1} has the earlier
  // time.
  second.store(c, {3}, 1, {0}, 0, {0.1, 0.2}, {0, 0});
  EXPECT_EQ(second.entries().count({1}), 0u);  // the oldest went
  EXPECT_EQ(second.entries().count({2}), 1u);
  EXPECT_EQ(second.totalSize(), 8u);
  // In use by this object now: a further result is not cached.
  second.load({2});
  second.store(a, {4}, 1, {0}, 0, {0.1, 0.2}, {0, 0});
  EXPECT_EQ(second.entries().count({4}), 0u);
  EXPECT_EQ(second.totalSize(), 8u);
  // A result larger than the limit alone is never cached.
  second.store(a, {5}, 1, {0}, 0, std::vector<double>(10, 0.0), std::vector<std::uint8_t>(10, 0));
  EXPECT_EQ(second.entries().count({5}), 0u);
}

TEST_F(CacheTest, DamagedIndexDiscardsTheDirectory) {
  // Needed first, as writeFile creates files but no folders.
  fs::create_directory(dir);
  // The text promises 3 elements and then ends.
  writeFile("cache/index", "22 serialization::archive 19 0 0 3 0");
  writeFile("cache/csv00.wave", "x");
  CachedParser cache(100, dir, clock());
  EXPECT_TRUE(cache.enabled());
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "csv00.wave"));
}

TEST_F(CacheTest, AFailedWriteIsNotRecorded) {
  writeFile("cache", "a plain file where the directory should be");
  CachedParser cache(100, dir, clock());
  // The plain file is not noticed when the cache is built; the first store meets it and turns the
  // cache off.
  EXPECT_TRUE(cache.enabled());
  cache.store("x.csv", {1, 2, 3, 4, 5}, 1, {0}, 0, {0.5}, {0});
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_EQ(cache.totalSize(), 0u);
  EXPECT_FALSE(cache.enabled());
}

// A cache file is written beside the one it replaces and renamed as well: a
// write that fails part-way leaves no cut file that a later compile would
// read as a whole wave (the old one stays as it was, and serves), and the
// cache turns itself off with a log naming the file and the reason, as for
// its index.
TEST_F(CacheTest, AFailedCacheFileWriteLeavesNoCutFileAndTurnsTheCacheOff) {
  using testing::FileFault;
  // The cache files, not the index: each one is written under a name that
  // begins with "." and its own ("csv" ...).
  const FileFault faults[] = {
      {FileFault::atOpen, "/.csv", 0, ENOSPC},
      {FileFault::afterBytes, "/.csv", 0, ENOSPC},
      {FileFault::afterBytes, "/.csv", 100, EIO},
      {FileFault::atClose, "/.csv", 0, EIO},
  };
  const std::string source = writeFile("a.csv", "1");
  const CachedParser::Key key = fileDigest(source);
  const std::string file = (fs::path(dir) / ("csv" + digestToHex(key) + ".wave")).string();
  const auto bytesOf = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const FileFault& fault : faults) {
    SCOPED_TRACE(std::to_string(fault.point) + " " + std::to_string(fault.bytes));
    // Every fault starts from a fresh folder holding one good entry, written by a cache that is
    // gone before the fault is set.
    fs::remove_all(dir);
    { CachedParser(1000, dir, clock()).store(source, key, 1, {0}, 0, {0.1, 0.2}, {0, 0}); }
    const std::string old = bytesOf(file);
    ASSERT_FALSE(old.empty());

    // Has read the good index, so the store below replaces a cache file that is already known.
    CachedParser cache(1000, dir, clock());
    const testing::LogCapture log;
    {
      // The fault is limited to this block; the later cache reads and works without it.
      testing::FailingFileWrites failing(fault);
      EXPECT_NO_THROW(
          cache.store(source, key, 1, {0}, 0, std::vector<double>(64, 0.75), std::vector<std::uint8_t>(64, 1)));
      // Makes sure that the fault was really met and the cache was not turned off for another
      // reason.
      EXPECT_GT(failing.failures(), 0u);
    }
    EXPECT_FALSE(cache.enabled());
    EXPECT_EQ(bytesOf(file), old);
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(log.count("Waveform cache turned off: "), 1u) << log.all();
    EXPECT_EQ(log.count(file), 1u) << log.all();
    EXPECT_EQ(log.count(std::strerror(fault.error)), 1u) << log.all();

    CachedParser later(1000, dir, clock());
    // Index and cache file still fit together: the old two samples are served, not the 64 new
    // ones.
    EXPECT_EQ(later.load(key).data, (std::vector<double>{0.1, 0.2}));
  }
}

// The index is written beside and renamed: a write that fails part-way keeps
// the old index whole, and the cache turns itself off instead of failing.
TEST_F(CacheTest, AFailedIndexWriteKeepsTheOldIndexAndTurnsTheCacheOff) {
  using testing::FileFault;
  const FileFault faults[] = {
      {FileFault::atOpen, "index", 0, ENOSPC},
      {FileFault::afterBytes, "index", 0, ENOSPC},
      {FileFault::afterBytes, "index", 40, EIO},
      {FileFault::atClose, "index", 0, EIO},
  };
  const std::string a = writeFile("a.csv", "1");
  // A second source with its own key, so a successful write would have given the index a second
  // entry.
  const std::string b = writeFile("b.csv", "2");
  for (const FileFault& fault : faults) {
    SCOPED_TRACE(std::to_string(fault.point) + " " + std::to_string(fault.bytes));
    fs::remove_all(dir);
    { CachedParser(1000, dir, clock()).store(a, {1}, 1, {0}, 0, {0.1, 0.2}, {0, 0}); }
    const fs::path index = fs::path(dir) / "index";
    std::ifstream before(index.string(), std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    ASSERT_EQ(CachedParser::readIndexText(old).size(), 1u);

    CachedParser cache(1000, dir, clock());
    {
      testing::FailingFileWrites failing(fault);
      // The faults are aimed at names with "index", so it is the index write that is made to fail.
      EXPECT_NO_THROW(cache.store(b, {2}, 1, {0}, 0, {0.1, 0.2}, {0, 0}));
      EXPECT_GT(failing.failures(), 0u);
    }
    EXPECT_FALSE(cache.enabled());
    std::ifstream after(index.string(), std::ios::binary);
    // Compared byte for byte: an index that is merely readable would not be enough.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), old);
    for (const auto& file : fs::directory_iterator(dir)) {
      EXPECT_EQ(file.path().filename().string().find(".index"), std::string::npos) << file.path();
    }
    // A later cache reads the old index.
    EXPECT_EQ(CachedParser(1000, dir, clock()).entries().count({1}), 1u);
  }
}

// A cache killed while it writes a cache file or the index leaves that
// file's temporary in the cache folder; the next write of a cache into the
// folder removes it, but not while its writer still runs, and the index
// stays whole throughout.
TEST_F(CacheTest, AKilledWritersTemporaryGoesAtTheNextWriteIntoTheCache) {
  // The writer is stopped once in a cache file's temporary and once in that of the index.
  for (const char* stopIn : {"/.csv", "/.index.tmp-"}) {
    SCOPED_TRACE(stopIn);
    fs::remove_all(dir);
    const std::string a = writeFile("a.csv", "1");
    { CachedParser(1000, dir, clock()).store(a, {1}, 1, {0}, 0, {0.1, 0.2}, {0, 0}); }

    const std::string b = writeFile("b.csv", "2");
    // 4096 samples and 4096 markers are 8192 units, hence the limit of 1000000 in place of 1000
    // for this writer.
    const std::vector<double> samples(4096, 0.5);
    const std::vector<std::uint8_t> markers(4096, 1);
    // Adding 1 skips the leading slash, which leaves the start of the file name; the path that
    // comes back is checked with the slash.
    testing::StoppedWriter writer(
        stopIn + 1, [&] { CachedParser(1000000, dir, clock()).store(b, {2}, 1, {0}, 0, samples, markers); });
    const std::string temporary = writer.stoppedIn();
    ASSERT_NE(temporary.find(stopIn), std::string::npos) << "the cache write did not stop: " << temporary;

    CachedParser cache(1000000, dir, clock());
    const std::string c = writeFile("c.csv", "3");
    // Writes into the folder while the stopped writer is still alive, so its temporary must be
    // spared.
    cache.store(c, {3}, 1, {0}, 0, {0.3}, {0});
    EXPECT_TRUE(fs::exists(temporary)) << "a live writer's temporary was removed";
    writer.kill();
    const std::string d = writeFile("d.csv", "4");
    // The same kind of write after the kill; this one has to clear the temporary away.
    cache.store(d, {4}, 1, {0}, 0, {0.4}, {0});
    EXPECT_TRUE(cache.enabled());
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    const CachedParser later(1000000, dir, clock());
    EXPECT_EQ(later.entries().count({1}) + later.entries().count({3}) + later.entries().count({4}), 3u);
    // In both rounds the writer was stopped before its new index was in place, so {2} is not
    // listed.
    EXPECT_EQ(later.entries().count({2}), 0u);
  }
}

TEST_F(CacheTest, CsvReaderGoesThroughTheCache) {
  const std::string source = writeFile("w.csv", "0.5\n-0.25\n");
  CachedParser cache(1000, dir, clock());
  const auto first = fileWave(source);
  parseCsvWaveform(cache, *first, 1);
  const CachedParser::Key key = fileDigest(source);
  ASSERT_EQ(cache.entries().count(key), 1u);
  EXPECT_TRUE(fs::exists(fs::path(dir) / ("csv" + digestToHex(key) + ".wave")));
  // Kept to tell a hit from the first store: the counter clock moves on at each call, so a later
  // use has a larger time.
  const std::int64_t stored = cache.entries().at(key).lastUsed;

  const auto second = fileWave(source);
  parseCsvWaveform(cache, *second, 1);
  EXPECT_EQ(second->signal.samples, first->signal.samples);
  EXPECT_EQ(second->signal.channels, 1);
  EXPECT_GT(cache.entries().at(key).lastUsed, stored);  // a hit
}

// A raw-word parse depends on the device's word width: the cache keeps one
// per width and never serves one device type's words to another.
TEST_F(CacheTest, RawWordParsesAreKeptPerWordWidth) {
  // One word with its 16 bits set, 0xffff, which the device types read differently.
  const std::string source = writeFile("raw.csv", "65535\n");
  CachedParser cache(1000, dir, clock());
  const auto narrow = fileWave(source);
  parseCsvWaveform(cache, *narrow, 1);
  const auto wide = fileWave(source);
  parseCsvWaveform(cache, *wide, 2);
  // With the two low bits cleared the word is 0xfffc, which is -4 as a signed 16-bit number. The
  // wide reading below gives 16383, or 0x3fff.
  EXPECT_EQ(narrow->signal.samples[0], -4.0 / 32767.0);
  EXPECT_EQ(wide->signal.samples[0], 16383.0 / 32767.0);
  // One source file with two entries: the key of a raw-word parse cannot rest on the file's
  // content alone.
  EXPECT_EQ(cache.entries().size(), 2u);
  const auto again = fileWave(source);
  // Type 16 is expected to read the word as type 2 does, not as type 1.
  parseCsvWaveform(cache, *again, 16);
  EXPECT_EQ(again->signal.samples, wide->signal.samples);
}

}  // namespace
}  // namespace vantrel
