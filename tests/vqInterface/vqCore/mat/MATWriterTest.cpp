// Writing node maps as MAT files: file header and naming, counters, the tree
// of structures, node layouts read back through the reader, and failures.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/ByteDigest.hpp"
#include "support/ReferencePython.hpp"
#include "support/ThrownMessage.hpp"
#include "vqInterface/vqCore/mat/MATBuilders.hpp"
#include "vqInterface/vqCore/mat/MATInterface.hpp"
#include "vqInterface/vqCore/mat/MATMatrix.hpp"
#include "vqInterface/vqCore/mat/MATReader.hpp"
#include "vqInterface/vqCore/mat/MATTree.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The bytes of the tree written front to back into memory, as the file
// writer's streamed columns must reproduce them.
Bytes sequentialWrite(const CoreNodeTree& nodes) {
  const MATBase::Ptr root = nodeMapToMat(nodes);
  root->clearDeepNames(0);
  root->updateSize();
  MATMemoryOutput memory;
  const std::string header = makeMATFileHeader();
  memory.write(header.data(), header.size());
  root->write(memory);
  return memory.bytes();
}

std::string nameOf(const MATBase& e) { return dynamic_cast<const MATName&>(*e.subelements.at(2)).name; }

template <class T>
const std::vector<T>& valuesOf(const MATBase::Ptr& e) {
  return dynamic_cast<const MATArray<T>&>(*e).realData;
}

std::pair<std::int32_t, std::int32_t> dimsOf(const MATBase::Ptr& e) {
  const auto& d = dynamic_cast<const MATDimension&>(*e->subelements.at(1));
  return {d.rows, d.columns};
}

const MATStruct& asStruct(const MATBase::Ptr& e) { return dynamic_cast<const MATStruct&>(*e); }

std::shared_ptr<vqData<CoreDemodSample>> demodNode(std::size_t n, std::uint32_t rows, std::uint32_t cols) {
  auto node = std::make_shared<vqData<CoreDemodSample>>(true);
  node->resize(1);
  auto& chunk = *node->chunks().front();
  for (std::size_t i = 0; i < n; ++i) {
    CoreDemodSample s;
    s.timestamp = 1000 + i;
    s.x = static_cast<double>(i);
    s.y = -static_cast<double>(i);
    s.frequency = 1e3;
    s.phase = 0.5;
    s.bits = 0xFFFFFFFFu;
    s.auxin0 = 0.0;
    s.auxin1 = 1.0;
    chunk.samples.push_back(s);
  }
  chunk.header->gridrows = rows;
  chunk.header->gridcols = cols;
  return node;
}

class MATWriter : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string dir() const { return dir_.path().string(); }
};

TEST_F(MATWriter, EmptyNodeMapGivesTheHeaderAndOneEmptyMatrix) {
  MATInterface mat(dir(), "stream", 0, 0);
  EXPECT_EQ(mat.save(CoreNodeTree{}), 1u);
  const fs::path file = dir_.path() / "stream_000" / "stream_00000.mat";
  const Bytes b = fileBytes(file);
  ASSERT_EQ(b.size(), 184u);
  const std::string text = "MATLAB 5.0 MAT-file, Created by vqHTTP";
  EXPECT_EQ(std::string(b.begin(), b.begin() + 38), text);
  EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 124), std::string(86, ' '));
  EXPECT_EQ(Bytes(b.begin() + 124, b.begin() + 128), (Bytes{0x00, 0x01, 0x49, 0x4D}));
  const Bytes emptyMatrix{14, 0, 0, 0, 48, 0, 0, 0, 6, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,
                          8,  0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(b.begin() + 128, b.end()), emptyMatrix);
  EXPECT_EQ(mat.savedBytes(), 184u);
  EXPECT_EQ(mat.fileCount(), 1u);
}

TEST_F(MATWriter, DemodulatorGridIsColumnMajorAndReadsBack) {
  CoreNodeTree nodes;
  nodes["/dev8/demods/0/sample"] = demodNode(6, 2, 3);
  MATInterface mat(dir(), "sweep", 4, 0);
  mat.save(nodes);
  const auto contents = readMatFile((dir_.path() / "sweep_004" / "sweep_00000.mat").string());
  ASSERT_EQ(contents.elements.size(), 1u);
  const auto& dev = contents.elements[0];
  EXPECT_EQ(nameOf(*dev), "dev8");
  const auto& demods = asStruct(asStruct(dev).field(0, "demods"));
  // Nested names are cleared.
  EXPECT_EQ(nameOf(demods), "");
  const auto& s = asStruct(demods.field(0, "sample"));
  EXPECT_EQ(s.fieldNames, (std::vector<std::string>{"header", "timestamp", "x", "y", "frequency", "phase", "bits",
                                                    "auxin0", "auxin1", "time"}));
  EXPECT_EQ(dimsOf(s.field(0, "x")), std::make_pair(2, 3));
  EXPECT_EQ(valuesOf<double>(s.field(0, "x")), (std::vector<double>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(valuesOf<std::uint64_t>(s.field(0, "timestamp")),
            (std::vector<std::uint64_t>{1000, 1003, 1001, 1004, 1002, 1005}));
  EXPECT_EQ(valuesOf<std::uint32_t>(s.field(0, "bits")), std::vector<std::uint32_t>(6, 0xFFFFFFFFu));
  EXPECT_EQ(valuesOf<double>(s.field(0, "auxin0")), std::vector<double>(6, 0.0));
  const auto& header = asStruct(s.field(0, "header"));
  EXPECT_EQ(header.fieldNames.size(), 25u);
  EXPECT_EQ(valuesOf<std::uint32_t>(header.field(0, "gridrows")), std::vector<std::uint32_t>{2});
  EXPECT_EQ(asStruct(s.field(0, "time")).fieldNames.front(), "trigger");

  // Without a matching grid the matrices are 1 x n in sample order.
  CoreNodeTree other;
  other["/dev8/demods/0/sample"] = demodNode(6, 2, 4);
  mat.save(other);
  const auto again = readMatFile((dir_.path() / "sweep_004" / "sweep_00001.mat").string());
  const auto& s2 = asStruct(asStruct(asStruct(again.elements[0]).field(0, "demods")).field(0, "sample"));
  EXPECT_EQ(dimsOf(s2.field(0, "x")), std::make_pair(1, 6));
  EXPECT_EQ(valuesOf<double>(s2.field(0, "x")), (std::vector<double>{0, 1, 2, 3, 4, 5}));
}

TEST_F(MATWriter, LargeColumnsAreStreamedWithTheSameBytes) {
  // Above the streaming threshold the columns are produced while writing;
  // the file must read back exactly as the copied form would.
  const std::size_t n = kMATStreamedColumnSamples + 3;
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demodNode(n, 0, 0);
  MATInterface mat(dir(), "big", 0, 0);
  mat.save(nodes);
  const auto contents = readMatFile(mat.directory() + "/big_000/big_00000.mat");
  const auto& s = asStruct(asStruct(asStruct(contents.elements[0]).field(0, "demods")).field(0, "sample"));
  const auto& x = valuesOf<double>(s.field(0, "x"));
  ASSERT_EQ(x.size(), n);
  EXPECT_EQ(x[n - 1], static_cast<double>(n - 1));
  EXPECT_EQ(valuesOf<std::uint64_t>(s.field(0, "timestamp"))[n - 1], 1000 + n - 1);
  EXPECT_EQ(valuesOf<std::uint32_t>(s.field(0, "bits"))[7], 0xFFFFFFFFu);
  // auxin0 is all zero: one byte per value on disk.
  const auto& aux = dynamic_cast<const MATArray<double>&>(*s.field(0, "auxin0"));
  EXPECT_EQ(aux.realTag.type, static_cast<std::uint32_t>(miUINT8));
  EXPECT_EQ(aux.realData, std::vector<double>(n, 0.0));
  EXPECT_EQ(mat.savedBytes(), fs::file_size(dir_.path() / "big_000" / "big_00000.mat"));
}

TEST_F(MATWriter, WorkingMemoryIsKeptBetweenSavesAndGivenBackAfterAQuietSpell) {
  // A writer kept between saves (a streaming save) keeps the room of its
  // streamed columns for the next save, but not for good: idle calls give it
  // back once no save has come for the quiet spell.
  std::chrono::steady_clock::time_point now{};
  MATInterface mat(dir(), "quiet", 0, 0, [&] { return now; });
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demodNode(kMATStreamedColumnSamples + 3, 0, 0);
  mat.save(nodes);
  const std::size_t held = mat.workingBytes();
  EXPECT_GE(held, std::size_t{2} << 20);  // the columns' room: mapped, not on the heap

  // Idle calls within the spell keep it; a save restarts the spell.
  mat.idle();
  now += MATInterface::kQuietBeforeRelease / 2;
  mat.idle();
  EXPECT_EQ(mat.workingBytes(), held);
  mat.save(nodes);
  mat.idle();
  now += MATInterface::kQuietBeforeRelease - std::chrono::milliseconds(1);
  mat.idle();
  EXPECT_EQ(mat.workingBytes(), held);

  now += std::chrono::milliseconds(1);
  mat.idle();
  EXPECT_EQ(mat.workingBytes(), 0u);
  // The next save takes the memory anew and writes the same file.
  mat.save(nodes);
  EXPECT_EQ(mat.workingBytes(), held);
  EXPECT_EQ(fileBytes(dir_.path() / "quiet_000" / "quiet_00002.mat"),
            fileBytes(dir_.path() / "quiet_000" / "quiet_00000.mat"));
}

TEST_F(MATWriter, FileGetsTheBytesOfASequentialWrite) {
  // The file writer places large columns after the rest, every column of a
  // chunk in one pass over its samples: the bytes must equal those of a
  // plain front-to-back write, for a grid (column-major reorder) and for two
  // chunks side by side.
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demodNode(3 * 30001, 3, 30001);
  nodes["/dev1/demods/1/sample"] = demodNode(kMATStreamedColumnSamples + 17, 0, 0);
  MATInterface mat(dir(), "seq", 0, 0);
  mat.save(nodes);
  const Bytes memory = sequentialWrite(nodes);
  std::ifstream in(dir_.path() / "seq_000" / "seq_00000.mat", std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(file.size(), memory.size());
  EXPECT_TRUE(file == memory);
  EXPECT_EQ(mat.savedBytes(), file.size());
  const auto contents = readMatFile((dir_.path() / "seq_000" / "seq_00000.mat").string());
  const auto& s = asStruct(asStruct(asStruct(contents.elements[0]).field(0, "demods")).field(0, "sample"));
  const auto& x = valuesOf<double>(s.field(0, "x"));
  ASSERT_EQ(dimsOf(s.field(0, "x")), std::make_pair(3, 30001));
  EXPECT_EQ(x[1], 30001.0);  // column-major: row 1 of column 0 is grid row 1
}

TEST_F(MATWriter, SavedFileKeepsItsBytes) {
  // Streamed columns of several sources (a grid and two plain chunks, one of
  // them all zeros in some columns), pinned by a digest of the whole file
  // taken before the column writer was reworked for speed.
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = demodNode(3 * 30001, 3, 30001);
  nodes["/dev1/demods/1/sample"] = demodNode(kMATStreamedColumnSamples * 2 + 17, 0, 0);
  nodes["/dev2/demods/3/sample"] = demodNode(kMATStreamedColumnSamples + 1, 0, 0);
  MATInterface mat(dir(), "pin", 0, 0);
  mat.save(nodes);
  const Bytes file = fileBytes(dir_.path() / "pin_000" / "pin_00000.mat");
  ASSERT_GT(file.size(), 3 * kMATStreamedColumnSamples * 8);
  test::ByteDigest digest;
  digest.add(file.data(), file.size());
  EXPECT_EQ(digest.hex(), "4fe6fd82eac1b8f1");
}

// n samples of a node of S, each filled by fill(sample, index), in a chunk
// whose header grid is rows x cols.
template <class S, class Fill>
void addChunk(vqData<S>& node, std::size_t n, std::uint32_t rows, std::uint32_t cols, Fill fill) {
  node.resize(node.chunks().size() + 1);
  auto& chunk = *node.chunks().back();
  for (std::size_t i = 0; i < n; ++i) {
    S s;
    fill(s, i);
    chunk.samples.push_back(s);
  }
  chunk.header->gridrows = rows;
  chunk.header->gridcols = cols;
}

TEST_F(MATWriter, EveryStreamedLayoutKeepsItsBytes) {
  // Every payload whose columns are streamed, in the shapes that split a
  // column's values differently across blocks: plain rows of odd lengths,
  // a grid one row high, a tall grid whose matrix columns span many
  // blocks, a wide grid, and a marked node whose chunks are all written.
  // Pinned by a digest of the file taken before the column writer was
  // reworked for speed.
  const std::size_t n = kMATStreamedColumnSamples;
  auto ints = std::make_shared<vqData<CoreInteger>>(true);
  addChunk(*ints, n + 5, 0, 0, [](CoreInteger& s, std::size_t i) {
    s.timestamp = 7 * i;
    s.value = static_cast<std::int64_t>(i * 2654435761u) - (1ll << 40);
  });
  auto aux = std::make_shared<vqData<CoreAuxInSample>>(true);
  addChunk(*aux, 700 * 100, 700, 100, [](CoreAuxInSample& s, std::size_t i) {
    s.timestamp = 3 * i + 1;
    s.ch0 = 0.5 * static_cast<double>(i % 1013);
    s.ch1 = 0.0;
  });
  auto dio = std::make_shared<vqData<CoreDioSample>>(true);
  addChunk(*dio, n + 464, 1, n + 464, [](CoreDioSample& s, std::size_t i) {
    s.timestamp = i;
    s.bits = static_cast<std::uint32_t>(i ^ 0x5A5A5A5Au);
  });
  auto doubles = std::make_shared<vqData<CoreDouble>>(true);
  addChunk(*doubles, n, 0, 0, [](CoreDouble& s, std::size_t i) { s = CoreDouble(i, 1.0 / (1.0 + i)); });
  addChunk(*doubles, 2 * n + 9, 0, 0, [](CoreDouble& s, std::size_t i) { s = CoreDouble(5 * i, -0.25 * i); });
  doubles->setMarked(true);
  auto tall = std::make_shared<vqData<CoreDemodSample>>(true);
  addChunk(*tall, 2 * 40001, 40001, 2, [](CoreDemodSample& s, std::size_t i) {
    s.timestamp = 11 * i;
    s.x = 0.125 * static_cast<double>(i % 4093) - 100.0;
    s.y = -0.0625 * static_cast<double>(i % 511);
    s.frequency = 1e6 + static_cast<double>(i % 17);
    s.phase = -1.5;
    s.bits = static_cast<std::uint32_t>(i * 31);
    s.auxin0 = 0.0;
    s.auxin1 = static_cast<double>(i % 2);
  });
  CoreNodeTree nodes;
  nodes["/dev3/ints/0/value"] = ints;
  nodes["/dev3/auxins/0/sample"] = aux;
  nodes["/dev3/dios/0/input"] = dio;
  nodes["/dev3/doubles/0/value"] = doubles;
  nodes["/dev3/demods/2/sample"] = tall;
  MATInterface mat(dir(), "all", 0, 0);
  mat.save(nodes);
  const Bytes file = fileBytes(dir_.path() / "all_000" / "all_00000.mat");
  ASSERT_EQ(mat.savedBytes(), file.size());
  test::ByteDigest digest;
  digest.add(file.data(), file.size());
  EXPECT_EQ(digest.hex(), "9bd298f6245c20c7");

  // The same bytes as a plain front-to-back write of the same tree.
  const Bytes memory = sequentialWrite(nodes);
  EXPECT_TRUE(file == memory);
}

TEST_F(MATWriter, DevicesInNaturalOrderAndStructureArrays) {
  CoreNodeTree nodes;
  nodes["/dev10/demods/0/sample"] = demodNode(1, 0, 0);
  nodes["/dev9/demods/3/sample"] = demodNode(1, 0, 0);
  nodes["/dev9/sigouts/1"] = demodNode(1, 0, 0);
  MATInterface mat(dir(), "x", 0, 0);
  mat.save(nodes);
  const auto contents = readMatFile((dir_.path() / "x_000" / "x_00000.mat").string());
  ASSERT_EQ(contents.elements.size(), 2u);
  EXPECT_EQ(nameOf(*contents.elements[0]), "dev9");
  EXPECT_EQ(nameOf(*contents.elements[1]), "dev10");
  const auto& dev9 = asStruct(contents.elements[0]);
  EXPECT_EQ(dev9.fieldNames, (std::vector<std::string>{"demods", "sigouts"}));
  const auto demods = dev9.field(0, "demods");
  EXPECT_EQ(dimsOf(demods), std::make_pair(1, 4));
  EXPECT_EQ(dimsOf(asStruct(demods).field(0, "sample")), std::make_pair(0, 0));
  EXPECT_EQ(asStruct(asStruct(demods).field(3, "sample")).fieldNames.size(), 10u);
  EXPECT_EQ(dimsOf(dev9.field(0, "sigouts")), std::make_pair(1, 2));
  EXPECT_EQ(asStruct(dev9.field(0, "sigouts")).fieldNames, std::vector<std::string>{"value"});
}

TEST_F(MATWriter, ScipyReadsWhatWeWrite) {
  const std::string python = testing::pythonWith("scipy.io");
  if (python.empty()) GTEST_SKIP() << "scipy is not installed";
  CoreNodeTree nodes;
  nodes["/dev10/demods/0/sample"] = demodNode(6, 2, 3);
  nodes["/dev9/demods/0/sample"] = demodNode(2, 0, 0);
  MATInterface mat(dir(), "sp", 0, 0);
  mat.save(nodes);
  const fs::path script = dir_.path() / "check.py";
  std::ofstream(script) << R"(import sys, scipy.io
# mat_dtype: values come in their array class, logical ones as bool.
m = scipy.io.loadmat(sys.argv[1], mat_dtype=True)
names = [k for k in m if not k.startswith('__')]
assert names == ['dev9', 'dev10'], names
s = m['dev10']['demods'][0, 0]['sample'][0, 0]
x = s['x'][0, 0]
assert x.shape == (2, 3) and x.tolist() == [[0, 1, 2], [3, 4, 5]], x
assert s['bits'][0, 0].dtype.name == 'uint32' and int(s['bits'][0, 0][0, 0]) == 4294967295
assert s['time'][0, 0]['dataloss'][0, 0].dtype.name == 'bool'
)";
  const std::string command = python + " " + script.string() + " " + dir() + "/sp_000/sp_00000.mat";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// A header name beyond ASCII ("hist" lambda "a", stored with a character
// reference) reads back in scipy's default settings and in our reader.
TEST_F(MATWriter, ScipyReadsNonAsciiTexts) {
  const std::string python = testing::pythonWith("scipy.io");
  if (python.empty()) GTEST_SKIP() << "scipy is not installed";
  CoreNodeTree nodes;
  auto node = demodNode(2, 0, 0);
  node->chunks().front()->header->name = "hist&#955;a";
  nodes["/dev8/demods/0/sample"] = node;
  MATInterface mat(dir(), "uni", 0, 0);
  mat.save(nodes);
  const std::string file = dir() + "/uni_000/uni_00000.mat";
  const fs::path script = dir_.path() / "check.py";
  std::ofstream(script) << R"(import sys, scipy.io
m = scipy.io.loadmat(sys.argv[1])
name = m['dev8']['demods'][0, 0]['sample'][0, 0]['header'][0, 0]['name'][0, 0]
assert name.shape == (1,) and name[0] == 'hist\u03bba', repr(name)
)";
  EXPECT_EQ(std::system((python + " " + script.string() + " " + file).c_str()), 0);
  const auto contents = readMatFile(file);
  ASSERT_EQ(contents.elements.size(), 1u);
  const auto& demods = asStruct(asStruct(contents.elements[0]).field(0, "demods"));
  const auto& header = asStruct(asStruct(demods.field(0, "sample")).field(0, "header"));
  EXPECT_EQ(dynamic_cast<const MATString&>(*header.field(0, "name")).text(),
            "hist\xce\xbb"
            "a");
}

// The other direction: a file that scipy writes with compressed variables
// (and in its own storage choices) reads back through our reader.
TEST_F(MATWriter, ScipyCompressedFilesReadBack) {
  const std::string python = testing::pythonWith("scipy.io");
  if (python.empty()) GTEST_SKIP() << "scipy is not installed";
  const fs::path script = dir_.path() / "write.py";
  const fs::path file = dir_.path() / "scipy.mat";
  std::ofstream(script) << R"(import sys, numpy as np, scipy.io
scipy.io.savemat(sys.argv[1], {
    'a': np.array([[1.5, 2.5, 3.5]]),
    's': {'x': np.arange(6, dtype=float).reshape(2, 3), 'n': np.uint32(7)},
    'big': np.arange(5000, dtype=float),
}, do_compression=True)
)";
  ASSERT_EQ(std::system((python + " " + script.string() + " " + file.string()).c_str()), 0);
  const MATFileContents contents = readMatFile(file.string());
  ASSERT_EQ(contents.elements.size(), 3u);
  EXPECT_EQ(nameOf(*contents.elements[0]), "a");
  EXPECT_EQ(dynamic_cast<const MATArray<double>&>(*contents.elements[0]).realData,
            (std::vector<double>{1.5, 2.5, 3.5}));
  EXPECT_EQ(nameOf(*contents.elements[1]), "s");
  const auto& s = asStruct(contents.elements[1]);
  EXPECT_EQ(s.fieldNames, (std::vector<std::string>{"x", "n"}));
  EXPECT_EQ(dimsOf(s.field(0, "x")), std::make_pair(2, 3));
  // Column-major, as the format stores matrices.
  EXPECT_EQ(dynamic_cast<const MATArray<double>&>(*s.field(0, "x")).realData, (std::vector<double>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(dynamic_cast<const MATArray<std::uint32_t>&>(*s.field(0, "n")).realData, std::vector<std::uint32_t>{7});
  const auto& big = dynamic_cast<const MATArray<double>&>(*contents.elements[2]);
  ASSERT_EQ(big.realData.size(), 5000u);
  EXPECT_EQ(big.realData[4999], 4999.0);
}

TEST(MATTreeBranches, PathsSplitIntoNamesAndIndices) {
  EXPECT_EQ(pathToBranch("/dev123/demods/3/sample", true, true), (Branch{{"dev123", 0}, {"demods", 0}, {"sample", 3}}));
  EXPECT_EQ(pathToBranch("/dev123//sigouts/1/", true, true), (Branch{{"dev123", 0}, {"sigouts", 0}, {"value", 1}}));
  EXPECT_EQ(pathToBranch("/a/1/2/b", true, true), (Branch{{"a", 0}, {"b", 2}}));
  EXPECT_EQ(pathToBranch("/dev1/stats.avg/x", true, true), (Branch{{"dev1", 0}, {"stats_avg", 0}, {"x", 0}}));
  EXPECT_EQ(pathToBranch("/dev1/stats.avg/2", false, false), (Branch{{"dev1", 0}, {"stats.avg", 0}, {"2", 0}}));
  EXPECT_THROW(pathToBranch("/a/99999999999999999999999/b", true, true), std::out_of_range);
  EXPECT_THROW(pathToBranch("/a/4000000000/b", true, true), VQAPIException);
}

TEST_F(MATWriter, CountersFileIndexAndNames) {
  MATInterface mat(dir(), "a&b", 0, 0);
  mat.save(CoreNodeTree{});
  mat.save(CoreNodeTree{});
  EXPECT_TRUE(fs::exists(dir_.path() / "a&amp;b_000" / "a&amp;b_00001.mat"));
  EXPECT_EQ(mat.fileCount(), 2u);
  EXPECT_EQ(mat.byteCount(), 368u);
  EXPECT_EQ(mat.savedBytes(), 368u);
  EXPECT_EQ(mat.fileName(), "a&b");
  mat.setFileIndex(0);
  EXPECT_EQ(mat.fileCount(), 2u);
  mat.setFileIndex(3);
  EXPECT_EQ(mat.savedBytes(), 368u);
  mat.save(CoreNodeTree{});
  EXPECT_TRUE(fs::exists(dir_.path() / "a&amp;b_003" / "a&amp;b_00000.mat"));
  EXPECT_EQ(mat.savedBytes(), 184u);

  MATInterface big(dir(), "n", 1234, 123456);
  big.save(CoreNodeTree{});
  EXPECT_TRUE(fs::exists(dir_.path() / "n_1234" / "n_123456.mat"));
}

TEST_F(MATWriter, FailuresLeaveNoFileAndNoCount) {
  // The file path is taken by a directory: the open fails.
  MATInterface mat(dir(), "f", 0, 0);
  fs::create_directories(mat.nextFilePath());
  const std::string message = testing::thrownMessage([&] { mat.save(CoreNodeTree{}); });
  EXPECT_EQ(message, "Failed to open file '" + mat.nextFilePath() + "': Is a directory.");
  EXPECT_EQ(mat.fileCount(), 0u);
  EXPECT_EQ(mat.savedBytes(), 0u);

  // A conversion error leaves no empty file behind.
  auto scope = std::make_shared<vqData<CoreScopeWave>>(true);
  scope->resize(1);
  CoreScopeWave shot;
  shot.sampleformat = 7;
  scope->chunks().front()->samples.push_back(shot);
  CoreNodeTree nodes;
  nodes["/dev1/scopes/0/wave"] = scope;
  MATInterface other(dir(), "g", 0, 0);
  EXPECT_EQ(testing::thrownMessage([&] { other.save(nodes); }), "Not supported scope sample format 7");
  EXPECT_FALSE(fs::exists(other.nextFilePath()));
  EXPECT_EQ(other.fileCount(), 0u);
}

TEST(MATFileOutputTest, WriteErrorsAreReported) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  MATFileOutput out(fd, "/dev/full");
  const std::vector<std::uint8_t> block(1 << 20, 1);
  EXPECT_NE(testing::thrownMessage([&] {
              out.write(block.data(), block.size());
              out.finish();
            }).find("Failed to write file '/dev/full': No space left on device."),
            std::string::npos);

  // Values whose room is reserved and filled at the end fail the same way.
  const int columnsFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(columnsFd, 0);
  MATFileOutput columns(columnsFd, "/dev/full");
  const std::vector<double> values(200000, 2.5);
  columns.writeValues(
      MATValueSource{&values, values.size(), sizeof(double), [&](std::uint64_t first, std::size_t n, void* out) {
                       std::memcpy(out, values.data() + first, n * sizeof(double));
                     }});
  EXPECT_NE(testing::thrownMessage([&] {
              columns.finish();
            }).find("Failed to write file '/dev/full': No space left on device."),
            std::string::npos);
}

TEST(MATVisitorRules, MarkedUnmarkedAndLastValue) {
  testing::LogCapture log;
  auto doubles = std::make_shared<vqData<CoreDouble>>(true);
  doubles->resize(2);
  doubles->chunks()[0]->samples.emplace_back(5, 1.5);
  doubles->setLastValue(CoreDouble(77, 2.5));
  CoreNodeTree nodes;
  nodes["/d"] = doubles;
  auto root = nodeMapToMat(nodes);
  const auto& value = asStruct(asStruct(root).field(0, "d"));
  EXPECT_EQ(valuesOf<double>(value.field(0, "value")), std::vector<double>{2.5});
  EXPECT_EQ(valuesOf<std::uint64_t>(value.field(0, "timestamp")), std::vector<std::uint64_t>{77});

  doubles->setMarked(true);
  root = nodeMapToMat(nodes);
  const auto cell = asStruct(root).field(0, "d");
  EXPECT_EQ(dimsOf(cell), std::make_pair(1, 2));
  EXPECT_NE(dynamic_cast<const MATCell*>(cell.get()), nullptr);

  // An unmarked demodulator node with an empty newest chunk keeps it empty;
  // its loss indicators are logged.
  auto demod = demodNode(3, 0, 0);
  demod->chunks().front()->time.dataloss = true;
  nodes.clear();
  nodes["/x"] = demod;
  root = nodeMapToMat(nodes);
  EXPECT_EQ(log.count("Data loss detected. Check data loss indicators."), 1u);
  demod->resize(2);
  root = nodeMapToMat(nodes);
  EXPECT_EQ(dimsOf(asStruct(asStruct(root).field(0, "x")).field(0, "x")), std::make_pair(0, 0));
}

TEST(MATWaveLayout, ValuesArePlacedByName) {
  auto sweeps = std::make_shared<vqData<CoreSweeperWave>>(true);
  sweeps->resize(1);
  CoreSweeperWave first;
  first.signals()["grid"] = {1, 2};
  first.signals()["x"] = {3, 4};
  CoreSweeperWave second;
  second.signals()["grid"] = {5, 6};
  second.signals()["r"] = {7, 8};
  second.signals()["x"] = {9, 10};
  second.headers()["flags"] = {1, 1};
  sweeps->chunks().front()->samples = {first, second};
  CoreNodeTree nodes;
  nodes["/s"] = sweeps;
  const auto root = nodeMapToMat(nodes);
  const auto& s = asStruct(asStruct(root).field(0, "s"));
  EXPECT_EQ(s.fieldNames, (std::vector<std::string>{"header", "timestamp", "samplecount", "flags", "sampleformat",
                                                    "sweepmode", "bandwidthmode", "grid", "r", "x", "header_flags"}));
  EXPECT_EQ(valuesOf<double>(s.field(0, "x")), (std::vector<double>{3, 4}));
  EXPECT_EQ(valuesOf<double>(s.field(1, "x")), (std::vector<double>{9, 10}));
  EXPECT_EQ(valuesOf<double>(s.field(1, "r")), (std::vector<double>{7, 8}));
  EXPECT_EQ(dimsOf(s.field(0, "r")), std::make_pair(0, 0));
}

}  // namespace
}  // namespace vantrel
