// HDF5 saves: file and group layout, datasets of each mode, chunk and sweeper
// headers, attributes, pass planning, and the files checked from outside by
// h5py and h5dump (skipped where those tools are missing).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogTestSupport.hpp"
#include "support/ReferencePython.hpp"
#include "vqInterface/vqCore/hdf5/HDF5FileCreator.hpp"
#include "vqInterface/vqCore/hdf5/HDF5Interface.hpp"
#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Writes node trees through HDF5Interface or plain Hdf5File into a temporary directory, then
// judges the files from outside with Python scripts and h5dump run as child processes, or through
// the file layer itself. A fixture test builds nodes whose sample values follow a formula, saves
// them, predicts the file's path with fileOf and hands it to checkWithH5py with assertions on the
// same formula. A child's wait status and printed text travel back in Run, where status 0 means
// the check held. The tests outside the fixture (error printing, pass planning, file layer) need
// no Python and run even where the others skip.
struct Run {
  int status;
  std::string output;
};

// The status is what pclose returns, a raw wait status and not an exit code: a script that exits
// with 1 usually reads as 256. Compare it with 0 only, as the callers do.
Run run(const std::string& command) {
  // The -1 stays when popen fails, so a command that could not be started counts as failed.
  Run r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) r.output += buffer;
  // The pipe is read to its end before pclose waits for the child; a child with much output would
  // otherwise block on a full pipe.
  r.status = ::pclose(p);
  return r;
}

// The Python that has h5py, found once.
const std::string& pythonWithH5py() {
  static const std::string python = testing::pythonWith("h5py");
  return python;
}

// An empty interpreter path means that no Python with h5py was found; the fixture skips its tests
// on it.
bool haveH5py() { return !pythonWithH5py().empty(); }

// Runs a Python check with h5py on the file: `f` is the open file; the
// script fails (non-zero) on the first assertion that does not hold.
void checkWithH5py(const fs::path& dir, const std::string& file, const std::string& body) {
  // Each call overwrites the same check.py, so a test may check several files in turn but not at
  // the same time.
  const fs::path script = dir / "check.py";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // Python reads the script. Holding it in a named variable would need an explicit close here.
  std::ofstream(script) << "import h5py, numpy as np, sys\nf = h5py.File(sys.argv[1], 'r')\n" << body << "\n";
  const Run r = run(pythonWithH5py() + " " + script.string() + " '" + file + "'");
  EXPECT_EQ(r.status, 0) << r.output;
}

void checkWithH5dump(const std::string& file) {
  // Without h5dump on the path the check passes silently. "command -v" is built into the shell,
  // which popen starts.
  if (run("command -v h5dump").status != 0) return;
  const Run r = run("h5dump '" + file + "' > /dev/null");
  EXPECT_EQ(r.status, 0) << r.output;
}

// One chunk of n samples: sample i has timestamp 100 + i and value 0.5 * i, so sample 4 is (104,
// 2.0). The creation time decides the chunk's pass in a marked save, and gridRows asks for a
// column of that many rows; 0 leaves it one-dimensional.
std::shared_ptr<vqData<CoreDouble>> doubleNode(std::size_t n, std::uint64_t created, bool marked,
                                               std::uint32_t gridRows = 0) {
  auto node = std::make_shared<vqData<CoreDouble>>(true);
  node->resize(1);
  auto& c = *node->chunks().front();
  for (std::size_t i = 0; i < n; ++i) c.samples.emplace_back(100 + i, 0.5 * static_cast<double>(i));
  c.header->createdtimestamp = created;
  // All eight bytes differ, so a truncated, shifted or byte-swapped field shows up when h5py reads
  // it back.
  c.header->triggernumber = 0x1122334455667788ull;
  c.header->gridrows = gridRows;
  c.header->name = "chunk";
  node->setMarked(marked);
  return node;
}

// Demodulator samples first..first+n-1 whose fields all differ (sample i:
// timestamp 1000 + 8i, x = i, y = -i, frequency 2i, phase 3i, auxin0 4i,
// auxin1 5i, bits i + 7, trigger i % 5).
std::shared_ptr<vqData<CoreDemodSample>> demodNode(std::size_t first, std::size_t n, bool marked) {
  auto node = std::make_shared<vqData<CoreDemodSample>>(true);
  node->resize(1);
  auto& c = *node->chunks().front();
  // Counting starts at first, so nodes saved one after the other continue one sequence. A node
  // from 150001 on follows one of samples 0 to 150000, and the file can be checked against a
  // single range.
  for (std::size_t k = first; k < first + n; ++k) {
    const double i = static_cast<double>(k);
    CoreDemodSample s;
    s.timestamp = 1000 + 8 * k;
    s.x = i;
    s.y = -i;
    s.frequency = 2 * i;
    s.phase = 3 * i;
    s.auxin0 = 4 * i;
    s.auxin1 = 5 * i;
    s.bits = static_cast<std::uint32_t>(k + 7);
    s.trigger = static_cast<std::uint32_t>(k % 5);
    c.samples.push_back(s);
  }
  c.header->createdtimestamp = 5;
  node->setMarked(marked);
  return node;
}

// The h5py check of demodsample columns of group g holding samples 0..n-1.
std::string demodColumnsCheck(const std::string& group, std::size_t n) {
  // The text leaves g, n and i defined and ends in a newline, so callers can append assertions of
  // their own to it.
  return "g = f['" + group + "']\nn = " + std::to_string(n) + R"(
i = np.arange(n)
for name, want in (('x', i), ('y', -i), ('frequency', 2 * i), ('phase', 3 * i), ('auxin0', 4 * i),
                   ('auxin1', 5 * i), ('timestamp', 1000 + 8 * i), ('dio', i + 7), ('trigger', i % 5)):
    d = g[name]
    assert d.shape == (n,), (name, d.shape)
    assert (d[:] == want).all(), name
)";
}

class HDF5Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all.
    if (!haveH5py()) GTEST_SKIP() << "python3-h5py is not installed";
  }
  testing::TempDir dir_;
  std::string dir() const { return dir_.path().string(); }
  // Must match the naming of HDF5Interface: "sweep" with folder 0 and file 0 gives
  // sweep_000/sweep_00000.h5 below the directory.
  std::string fileOf(const std::string& name, std::uint64_t folder = 0, std::uint64_t file = 0) const {
    // Holds the name a second time, within the file part. With the usual number widths, names of
    // up to 49 characters fit; snprintf would cut a longer one and the path would miss the file.
    char tail[64];
    std::snprintf(tail, sizeof tail, "_%03llu/%s_%05llu.h5", static_cast<unsigned long long>(folder), name.c_str(),
                  static_cast<unsigned long long>(file));
    return dir() + "/" + name + tail;
  }
};

TEST_F(HDF5Writer, MarkedDoubleNodeLayout) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/rate"] = doubleNode(5, 42, true);
  HDF5Interface h5(dir(), "sweep", 0, "sweeper", "HF2LI", 0, false, 0);
  EXPECT_EQ(h5.save(nodes), 1u);
  const std::string file = fileOf("sweep");
  // The trigger number at offset 192 fills the last eight of the header's 200 bytes, which pins
  // the record's layout. The sorted key list must match exactly, so a new root attribute fails
  // here too. Texts are compared as str and as bytes because h5py can return either.
  checkWithH5py(dir_.path(), file, R"(
g = f['/000/dev1/demods/0/rate']
assert g['timestamp'].dtype == np.uint64 and list(g['timestamp'][:]) == [100, 101, 102, 103, 104]
assert g['value'].dtype == np.float64 and list(g['value'][:]) == [0, 0.5, 1.0, 1.5, 2.0]
h = g['chunkheader']
assert h.dtype.itemsize == 200 and h.shape == (1,)
assert h.dtype.fields['triggernumber'][1] == 192 and h['triggernumber'][0] == 0x1122334455667788
assert h['createdtimestamp'][0] == 42 and h['name'][0] in (b'chunk', 'chunk')
assert g.attrs['nodetype'] in ('CoreDouble', b'CoreDouble')
assert abs(g.attrs['timebase'] - 1 / 210e6) < 1e-18
keys = sorted(f.attrs.keys())
assert keys == ['Talvex HDF5 Version', 'Talvex Release', 'Talvex Version', 'author', 'devicetype',
                'file creation date', 'module'], keys
assert f.attrs['module'] in ('sweeper', b'sweeper') and f.attrs['devicetype'] in ('HF2LI', b'HF2LI')
)");
  checkWithH5dump(file);
}

// Both saves go through one interface and land in the same file and group: 50 samples and then 30
// give 80. The first save's 50 samples are below the smallest chunk length, hence chunks of 100.
// Index 50 holds 0 again because the second node starts its values anew.
TEST_F(HDF5Writer, UnmarkedNodeAppendsToExtendibleDatasets) {
  HDF5Interface h5(dir(), "stream", 0, "", "", 0, false, 0);
  CoreNodeTree first;
  first["/dev1/x"] = doubleNode(50, 0, false);
  h5.save(first);
  CoreNodeTree second;
  second["/dev1/x"] = doubleNode(30, 0, false);
  h5.save(second);
  const std::string file = fileOf("stream");
  checkWithH5py(dir_.path(), file, R"(
d = f['/000/dev1/x/value']
assert d.shape == (80,) and d.maxshape == (None,) and d.chunks == (100,), (d.shape, d.maxshape, d.chunks)
assert list(d[50:53]) == [0, 0.5, 1.0]
assert 'chunkheader' not in f['/000/dev1/x']
)");
  checkWithH5dump(file);
  EXPECT_GT(h5.streamingFolderSize(), 0u);
}

// Columns are written block by block from the samples: values across block
// and chunk boundaries, an append that starts inside a chunk, and a
// two-dimensional column of more rows than one block holds, all read back.
TEST_F(HDF5Writer, LargeColumnsKeepEveryValueAcrossBlocks) {
  // The first save sets the chunk length, 150001 capped at 100000. It ends 50001 samples into the
  // second chunk, so the append starts there and runs on into the third, up to 220001.
  HDF5Interface h5(dir(), "big", 0, "", "", 0, false, 0);
  CoreNodeTree first;
  first["/dev1/x"] = doubleNode(150001, 0, false);
  h5.save(first);
  CoreNodeTree second;
  second["/dev1/x"] = doubleNode(70000, 0, false);
  // 70001 rows of 3 columns, stored row by row: flattened, the grid gives the node's values in
  // their original order. The script searches the groups for it and does not rely on the group's
  // number.
  second["/dev1/grid"] = doubleNode(3 * 70001, 1, true, 70001);
  h5.save(second);
  checkWithH5py(dir_.path(), fileOf("big"), R"(
d = f['/000/dev1/x/value']
assert d.shape == (220001,) and d.chunks == (100000,), (d.shape, d.chunks)
v = d[:]
assert (v[:150001] == 0.5 * np.arange(150001)).all()
assert (v[150001:] == 0.5 * np.arange(70000)).all()
t = f['/000/dev1/x/timestamp'][:]
assert (t[:150001] == 100 + np.arange(150001)).all() and t[-1] == 100 + 69999
g = [k for k in f.keys()]
grid = None
for k in g:
    if 'dev1' in f[k] and 'grid' in f[k]['dev1']:
        grid = f[k]['dev1']['grid']['value']
assert grid is not None and grid.shape == (70001, 3), grid
assert (grid[:].reshape(-1) == 0.5 * np.arange(3 * 70001)).all()
)");
}

// The columns of one node are gathered together from its samples: every
// column of a demodulator node keeps its values across chunks, through an
// append that starts inside a chunk and one that covers whole chunks again,
// and in whole (marked) writes.
TEST_F(HDF5Writer, DemodColumnsWrittenTogetherKeepEveryValue) {
  HDF5Interface h5(dir(), "demod", 0, "", "", 0, false, 0);
  std::size_t written = 0;
  // The running totals are 150001, 220001 and 420001. The second save starts and ends inside a
  // chunk; the third fills the rest of one, covers 300000 to 399999 as a whole chunk and ends
  // inside the next.
  for (const std::size_t n : {150001u, 70000u, 200000u}) {
    CoreNodeTree nodes;
    nodes["/dev1/demods/0/sample"] = demodNode(written, n, false);
    h5.save(nodes);
    written += n;
  }
  const std::string file = fileOf("demod");
  checkWithH5py(dir_.path(), file, demodColumnsCheck("/000/dev1/demods/0/sample", written) + R"(
assert g['x'].chunks == (100000,) and g['x'].maxshape == (None,)
assert g['dio'].dtype == np.uint64 and g['x'].dtype == np.float64
)");
  checkWithH5dump(file);

  // A base name of its own gives the marked save a separate file. Its datasets are written once
  // with a fixed size, so they have no chunks (None in h5py), and a chunkheader comes with them.
  HDF5Interface whole(dir(), "marked", 0, "", "", 0, false, 0);
  CoreNodeTree marked;
  marked["/dev1/demods/0/sample"] = demodNode(0, 1234, true);
  whole.save(marked);
  checkWithH5py(dir_.path(), fileOf("marked"), demodColumnsCheck("/000/dev1/demods/0/sample", 1234) + R"(
assert g['x'].chunks is None and 'chunkheader' in g
)");
}

TEST_F(HDF5Writer, RowsShapeOnlyColumnsTheyFill) {
  CoreNodeTree nodes;
  // Six values fill two rows of three, so the second row starts at value 3, which is 1.5.
  nodes["/dev1/a"] = doubleNode(6, 10, true, 2);
  // Ten values do not divide into four rows, so the column must stay one-dimensional and keep all
  // ten, the last being 9 * 0.5 = 4.5.
  nodes["/dev1/b"] = doubleNode(10, 10, true, 4);
  HDF5Interface h5(dir(), "grid", 0, "", "", 0, false, 0);
  h5.save(nodes);
  checkWithH5py(dir_.path(), fileOf("grid"), R"(
assert f['/000/dev1/a/value'].shape == (2, 3)
assert list(f['/000/dev1/a/value'][1]) == [1.5, 2.0, 2.5]
assert f['/000/dev1/b/value'].shape == (10,), f['/000/dev1/b/value'].shape
assert f['/000/dev1/b/value'][9] == 4.5
)");
}

TEST_F(HDF5Writer, PassesKeepEveryChunk) {
  // A marked node without chunks sorts first; another has two chunks
  // created at the same time.
  auto empty = std::make_shared<vqData<CoreDouble>>(true);
  empty->setMarked(true);
  auto twice = doubleNode(2, 7, true);
  // The second chunk gets one sample and the first one's creation time. Were passes merged by time
  // alone, one of the two chunks would be lost.
  twice->resize(2);
  twice->chunks()[1]->samples.emplace_back(500, 9.0);
  twice->chunks()[1]->header->createdtimestamp = 7;
  CoreNodeTree nodes;
  nodes["/dev1/a"] = empty;
  nodes["/dev1/b"] = twice;
  // The 5 is the number of the first group: pass 0 goes to /005 and pass 1 to /006. The node
  // without chunks adds no pass and leaves no group.
  HDF5Interface h5(dir(), "p", 0, "", "", 5, false, 0);
  EXPECT_EQ(h5.save(nodes), 2u);
  checkWithH5py(dir_.path(), fileOf("p"), R"(
assert list(f['/005/dev1/b/value'][:]) == [0.0, 0.5]
assert list(f['/006/dev1/b/value'][:]) == [9.0]
assert 'a' not in f['/005/dev1']
)");
}

TEST_F(HDF5Writer, EmptyChunkWritesTheNewestSampleOnce) {
  auto demod = std::make_shared<vqData<CoreDemodSample>>(true);
  // The chunk stays empty; the only sample is the node's last value, set below.
  demod->resize(1);
  CoreDemodSample s;
  s.timestamp = 77;
  s.x = 1.25;
  // All 32 bits are set: widened to the file's 64-bit dio column, the value must stay 4294967295
  // and not be sign-extended.
  s.bits = 0xFFFFFFFFu;
  demod->setLastValue(s);
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demod;
  HDF5Interface h5(dir(), "e", 0, "", "", 0, false, 0);
  h5.save(nodes);
  // The repeated save must add no second row: the script still expects shape (1,). A node left
  // unmarked also gets no nodetype and the file no root attributes.
  h5.save(nodes);
  const std::string file = fileOf("e");
  checkWithH5py(dir_.path(), file, R"(
g = f['/000/dev1/demods/0/sample']
assert sorted(g.keys()) == ['auxin0', 'auxin1', 'dio', 'frequency', 'phase', 'timestamp', 'trigger', 'x', 'y']
assert g['dio'].dtype == np.uint64 and g['dio'][0] == 4294967295 and g['dio'].shape == (1,)
assert g['x'][0] == 1.25 and g['timestamp'][0] == 77
assert 'nodetype' not in g.attrs and len(f.attrs) == 0
)");
  checkWithH5dump(file);
}

TEST_F(HDF5Writer, SweeperHeaderAndColumns) {
  auto sweeps = std::make_shared<vqData<CoreSweeperWave>>(true);
  sweeps->resize(1);
  CoreSweeperWave w(0, 2, 1, 3, 4);
  w.setTimestamp(999);
  w.signals()["grid"] = {1.0, 2.0};
  w.signals()["value"] = {3.0, 4.0};
  w.headers()["count"] = {5, 6};
  // This header has the same name as the sample's own timestamp. The dataset must keep the
  // sample's 999 and not take 1 and 2 from here.
  w.headers()["timestamp"] = {1, 2};
  sweeps->chunks().front()->samples.push_back(w);
  CoreNodeTree nodes;
  nodes["/dev1/sweep"] = sweeps;
  HDF5Interface h5(dir(), "s", 0, "", "", 0, false, 0);
  h5.save(nodes);
  // The sweeper header is a packed record of 16 bytes; the offset 11 of one field shows that no
  // alignment padding is put in.
  checkWithH5py(dir_.path(), fileOf("s"), R"(
g = f['/000/dev1/sweep']
assert list(g['timestamp'][:]) == [999]
assert list(g['count'][:]) == [5, 6] and list(g['value'][:]) == [3.0, 4.0]
h = g['sweeperheader']
assert h.dtype.itemsize == 16 and h['samplecount'][0] == 2 and h['sweepmode'][0] == 3
assert h.dtype.fields['bandwidthmode'][1] == 11
assert g.attrs['nodetype'] in ('CoreSweeperWave', b'CoreSweeperWave')
)");
}

// The library's own messages are the only report of an HDF5 failure: the
// HDF5 library prints nothing, on whichever thread a file is opened, made or
// refused (each save thread is new to the HDF5 library).
TEST(HDF5Quiet, NoThreadPrintsTheLibraryErrorStack) {
  testing::TempDir dir;
  const std::string fresh = (dir.path() / "fresh.h5").string();
  // The parent directory is never made, so creating this file has to fail.
  const std::string refused = (dir.path() / "missing" / "refused.h5").string();
  std::string failure;
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    std::thread worker([&] {
      auto file = Hdf5File::openOrCreate(fresh);  // made in round 0, opened in round 1
      file->createGroup("/g" + std::to_string(round));
      // The refusal is caught inside the thread, since an exception that leaves a thread's
      // function ends the process.
      try {
        Hdf5File::openOrCreate(refused);
      } catch (const Hdf5Exception& e) {
        failure = e.what();
      }
    });
    // The join comes before failure is read, so the two threads never touch the string at once.
    worker.join();
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // HDF5's default error printer starts its stack dump with this marker.
  EXPECT_EQ(printed.find("HDF5-DIAG"), std::string::npos) << printed;
  EXPECT_NE(failure.find("Unable to create file " + refused), std::string::npos) << failure;
  EXPECT_TRUE(Hdf5File::openOrCreate(fresh)->exists("/g1"));
}

TEST(HDF5Plan, PassListsFromCreationTimes) {
  // The times 10, 20, 30 and 0 get passes 0, 1, 2 and 3. Chunks of different nodes with equal
  // times share a pass, as /a and /c do at 10, while time 0 does not come first.
  const auto passes = hdf5PassLists({{"/a", {10, 20}}, {"/b", {20, 30}}, {"/c", {10}}, {"/d", {0}}});
  EXPECT_EQ(passes.at("/a"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(passes.at("/b"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(passes.at("/c"), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(passes.at("/d"), (std::vector<std::uint64_t>{3}));
  // Equal times within one node get separate passes, as a group holds one chunk per node.
  EXPECT_EQ(hdf5PassLists({{"/a", {7, 7}}}).at("/a"), (std::vector<std::uint64_t>{0, 1}));
  // The length follows the first write between the limits 100 and 100000; 101 passes unchanged.
  EXPECT_EQ(extendibleChunkLength(0), 100u);
  EXPECT_EQ(extendibleChunkLength(101), 101u);
  EXPECT_EQ(extendibleChunkLength(250000), 100000u);
}

TEST(HDF5FileLayer, ExistenceAndErrors) {
  testing::TempDir dir;
  auto file = Hdf5File::openOrCreate((dir.path() / "t.h5").string());
  EXPECT_TRUE(file->exists("/"));
  // Missing parents give false and no exception, while a relative path or one leading through a
  // dataset throws, as checked below.
  EXPECT_FALSE(file->exists("/a/b/c"));
  file->createGroup("/a/b");
  EXPECT_TRUE(file->exists("/a/b"));
  const std::vector<double> three{1, 2, 3};
  file->dump("/a/b/v", hdf5Values(std::span<const double>(three)));
  EXPECT_THROW(file->exists("relative"), Hdf5Exception);
  EXPECT_THROW(file->exists("/a/b/v/inside"), Hdf5Exception);
  const std::vector<double> two{1, 2};
  try {
    // Writing over a dataset needs the same shape: two values do not replace three. Only the start
    // of the message is compared.
    file->dump("/a/b/v", hdf5Values(std::span<const double>(two)));
    ADD_FAILURE() << "no exception";
  } catch (const Hdf5Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("H5Easy::dump: Inconsistent dimensions\nPath: /a/b/v", 0), 0u);
  }
  try {
    // dump made the dataset with a fixed size, so it cannot grow. Appending needs an extendible
    // dataset.
    file->append("/a/b/v", hdf5Values(std::span<const double>(two)));
    ADD_FAILURE() << "no exception";
  } catch (const Hdf5Exception& e) {
    EXPECT_STREQ(e.what(), "Could not resize dataset.");
  }
  // The path is taken by a dataset, which must not pass for an existing group.
  EXPECT_THROW(file->createGroup("/a/b/v"), Hdf5Exception);
  EXPECT_THROW(Hdf5File::openOrCreate((dir.path() / "missing" / "t.h5").string()), Hdf5Exception);
}

}  // namespace
}  // namespace vantrel
