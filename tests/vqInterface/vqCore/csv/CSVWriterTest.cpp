// CSV data files, chunk-header files and structure.xml: exact lines, file
// naming and splits, quoting that keeps columns in place (checked by reading
// back with Python's csv module), and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "logging/LogTestSupport.hpp"
#include "modules/save/SaveDispatch.hpp"
#include "vqInterface/vqCore/csv/CSVFile.hpp"
#include "vqInterface/vqCore/csv/CSVInterface.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t lineCount(const fs::path& path) {
  const std::string text = fileText(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

template <class T>
std::shared_ptr<vqData<T>> nodeOf(std::vector<std::vector<T>> chunks) {
  auto node = std::make_shared<vqData<T>>(true);
  node->resize(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) node->chunks()[k]->samples = std::move(chunks[k]);
  return node;
}

class CsvWriter : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().string(); }
  testing::TempDir dir_;
};

TEST_F(CsvWriter, DoubleNodeGivesTheExactLines) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample.x"] = nodeOf<CoreDouble>({{{1000, 0.5}, {1100, 0.25}}});
  CSVInterface context(dir(), "sweep", 7, 0, ";", 0);
  EXPECT_EQ(context.save(nodes, "C"), 1u);
  context.finish();
  EXPECT_EQ(fileText(dir_.path() / "sweep_007" / "dev1_demods_0_sample_x_00000.csv"),
            "chunk;timestamp;value\n0;1000;0.5\n0;1100;0.25\n");
}

TEST_F(CsvWriter, DispatchedSaveLandsInTheNumberedFolder) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample.x"] = nodeOf<CoreDouble>({{{1000, 0.5}}});
  SaveState state;
  SaveSettings settings;
  settings.fileFormat = 1;
  ASSERT_TRUE(save(state, nodes, dir(), "daq", settings, "DAQ", DeviceType()).ok);
  const std::string text = fileText(dir_.path() / "daq_000" / "dev1_demods_0_sample_x_00000.csv");
  EXPECT_EQ(text.rfind("chunk;timestamp;value\n", 0), 0u) << text;
  EXPECT_TRUE(fs::exists(dir_.path() / "daq_000" / "structure.xml"));
}

TEST_F(CsvWriter, MarkedNodesGetChunkHeaderRowsOf36Columns) {
  auto node = nodeOf<CoreDemodSample>({{CoreDemodSample{}, CoreDemodSample{}}, {}});
  node->setMarked(true);
  node->chunks()[0]->header->griddirection = 2;
  node->chunks()[0]->header->gridmode = 9;
  node->chunks()[0]->time.lastTimestamp = 77;
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample"] = node;
  CSVInterface context(dir(), "s", 0, 0, ";", 0);
  context.save(nodes, "C");
  const std::string text = fileText(dir_.path() / "s_000" / "dev1_demods_0_sample_header_00000.csv");
  std::istringstream lines(text);
  std::string names;
  std::string row;
  std::getline(lines, names);
  std::getline(lines, row);
  EXPECT_EQ(std::count(names.begin(), names.end(), ';'), 35);
  EXPECT_EQ(names.rfind("chunk_number;chunk_size;last_timestamp;fill_holes", 0), 0u);
  EXPECT_NE(names.find(";history_group_ndex;history_color;history_active_row;sw-trigger_number;grid_columns;"),
            std::string::npos);
  EXPECT_EQ(std::count(row.begin(), row.end(), ';'), 35);
  EXPECT_EQ(row.rfind("0;2;77;", 0), 0u) << row;
  EXPECT_NE(row.find(";nearest;replace;bidirectional;"), std::string::npos) << row;
  EXPECT_FALSE(std::getline(lines, row));  // the empty chunk writes no row
}

TEST_F(CsvWriter, FilesSplitAtTheLineLimitAndTheByteLimit) {
  std::vector<CoreDouble> samples(csv_limits::kMaxLinesPerFile);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = CoreDouble(i, 0.5);
  CoreNodeTree nodes;
  nodes["/dev1/x"] = nodeOf<CoreDouble>({std::move(samples)});
  CSVInterface context(dir(), "big", 0, 0, ";", 0);
  context.save(nodes, "C");
  EXPECT_EQ(lineCount(dir_.path() / "big_000" / "dev1_x_00000.csv"), csv_limits::kMaxLinesPerFile);
  EXPECT_EQ(fileText(dir_.path() / "big_000" / "dev1_x_00001.csv"), "chunk;timestamp;value\n0;1048575;0.5\n");

  CoreNodeTree small;
  small["/dev1/y"] = nodeOf<CoreDouble>({{{1, 1.0}}});
  CSVInterface bytes(dir(), "bytes", 0, 0, ";", 0);
  bytes.save(small, "C");  // makes the file object
  bytes.files().at("/dev1/y")->maxBytesPerFile = 30;
  small["/dev1/y"] = nodeOf<CoreDouble>({{{2, 2.0}, {3, 3.0}, {4, 4.0}}});
  bytes.save(small, "C");
  // 28 bytes are not above 30: one more record goes in (34 bytes), the next
  // starts the next part.
  EXPECT_EQ(fileText(dir_.path() / "bytes_000" / "dev1_y_00000.csv"), "chunk;timestamp;value\n0;1;1\n1;2;2\n");
  EXPECT_EQ(fileText(dir_.path() / "bytes_000" / "dev1_y_00001.csv"), "chunk;timestamp;value\n1;3;3\n1;4;4\n");
}

TEST_F(CsvWriter, StructureDescribesTheHeaderAndEveryNode) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample.x"] = nodeOf<CoreDouble>({{{1000, 0.5}, {1100, 0.25}}, {{1200, 1.0}}});
  CSVInterface context(dir(), "sweep", 0, 0, ";", 0);
  context.save(nodes, "C");
  context.finish();
  const std::string xml = fileText(dir_.path() / "sweep_000" / "structure.xml");
  for (const char* expected :
       {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<version>1</version>", "<sessionID>sessionID</sessionID>",
        "<author>Vantrel Vozarovidiv AG</author>", "<description>Talvex Data Structure</description>",
        "<sweep_000>", "<node key=\"/dev1/demods/0/sample.x\">", "<type description=\"vqData CoreDouble\"/>",
        "<files>dev1_demods_0_sample_x_00000.csv</files>", "<file_count>1</file_count>",
        "<chunk_count>2</chunk_count>", "<chunk_size>2 1</chunk_size>",
        "<col3 name=\"double\" datatype=\"double\" signal=\"-\"/>",
        "<col2 name=\"timestamp\" datatype=\"uint64\" signal=\"ts\"/>"}) {
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
  }
  // A second finish without a save keeps the complete description.
  context.finish();
  EXPECT_EQ(fileText(dir_.path() / "sweep_000" / "structure.xml"), xml);
}

TEST_F(CsvWriter, TextsWithSeparatorsQuotesAndLineBreaksReadBackUnchanged) {
  const std::vector<std::string> values = {"plain", "a;b", "say \"hi\"", "two\nlines", "", "x\r\ny"};
  std::vector<CoreString> samples;
  for (std::size_t i = 0; i < values.size(); ++i) samples.emplace_back(100 + i, values[i]);
  CoreNodeTree nodes;
  nodes["/dev1/status"] = nodeOf<CoreString>({samples});
  nodes["/dev1/value"] = nodeOf<CoreDouble>({{{5, 1.25}, {6, -3e-20}, {7, 1234.5}}});
  CSVInterface context(dir(), "texts", 0, 0, ";", 0);
  context.save(nodes, "C");
  const fs::path folder = dir_.path() / "texts_000";
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline=''),delimiter=';'))\n"
      "for r in rows[1:]: print(repr(r[2]))\n"
      "rows=list(csv.reader(open(sys.argv[2],newline=''),delimiter=';'))\n"
      "for r in rows[1:]: print(repr(float(r[2])))\n";
  std::ofstream(dir_.path() / "read.py") << script;
  const std::string command = "python3 " + (dir_.path() / "read.py").string() + " " +
                              (folder / "dev1_status_00000.csv").string() + " " +
                              (folder / "dev1_value_00000.csv").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ASSERT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output,
            "'plain'\n'a;b'\n'say \"hi\"'\n'two\\nlines'\n''\n'x\\r\\ny'\n1.25\n-3e-20\n1234.5\n");
}

TEST_F(CsvWriter, LastValueOfEmptyChunksIsWrittenOncePerFile) {
  auto node = nodeOf<CoreDouble>({{}, {}});
  node->setLastValue(CoreDouble(9, 4.5));
  CoreNodeTree nodes;
  nodes["/dev1/x"] = node;
  nodes["/dev1/demods/0/sample"] = nodeOf<CoreDemodSample>({{}, {}});
  CSVInterface context(dir(), "last", 0, 0, ";", 0);
  context.save(nodes, "C");
  context.save(nodes, "C");
  EXPECT_EQ(fileText(dir_.path() / "last_000" / "dev1_x_00000.csv"), "chunk;timestamp;value\n0;9;4.5\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "last_000" / "dev1_demods_0_sample_00000.csv"));
}

TEST_F(CsvWriter, RefusalsAreErrorsNotLostOutput) {
  CoreNodeTree nodes;
  nodes["/dev1/x"] = nodeOf<CoreDouble>({{{1, 1.0}}});
  CSVInterface dotted(dir(), "dot", 0, 0, ".", 0);
  EXPECT_THROW(dotted.save(nodes, "C"), VQAPIException);
  EXPECT_FALSE(fs::exists(dir_.path() / "dot_000"));

  fs::create_directories(dir_.path() / "blocked_000" / "dev1_x_00000.csv");  // a folder where the file goes
  CSVInterface blocked(dir(), "blocked", 0, 0, ";", 0);
  EXPECT_THROW(blocked.save(nodes, "C"), VQAPIException);
  EXPECT_THROW(blocked.save(nodes, "no_such_locale_xx"), std::runtime_error);
}

}  // namespace
}  // namespace vantrel
