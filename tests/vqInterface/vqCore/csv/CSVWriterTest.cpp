// CSV data files, chunk-header files and structure.xml: exact lines, file
// naming and splits, quoting that keeps columns in place (checked by reading
// back with Python's csv module), and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns and line feeds as they are on disk, so the exact comparisons
// see what the writer put there. A file that cannot be opened yields an empty string, so a missing
// file shows up as a text mismatch.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts line feeds, so the column header is included, a last line without a line break is not,
// and a break inside a quoted field would add one.
std::size_t lineCount(const fs::path& path) {
  const std::string text = fileText(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Builds one chunk per inner vector: {{a, b}, {}} gives a chunk of two samples followed by an
// empty one. The resize has to come first, because the loop writes through the chunk pointers it
// provides. The vectors are taken by value and moved in, so callers can pass brace lists. With
// timestamped set to false, a scope node is written in a shorter column layout.
template <class T>
std::shared_ptr<vqData<T>> nodeOf(std::vector<std::vector<T>> chunks, bool timestamped = true) {
  auto node = std::make_shared<vqData<T>>(timestamped);
  node->resize(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) node->chunks()[k]->samples = std::move(chunks[k]);
  return node;
}

// Google Test constructs a new fixture for each test, so dir_ is new each time. The writers create
// their numbered folders, such as sweep_007, below it.
class CsvWriter : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().string(); }
  testing::TempDir dir_;
};

TEST_F(CsvWriter, DoubleNodeGivesTheExactLines) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample.x"] = nodeOf<CoreDouble>({{{1000, 0.5}, {1100, 0.25}}});
  // The third argument becomes the folder suffix, padded to three digits: 7 gives sweep_007.
  CSVInterface context(dir(), "sweep", 7, 0, ";", 0);
  EXPECT_EQ(context.save(nodes, "C"), 1u);
  context.finish();
  // The node path turns into the file name: the leading slash goes, the other slashes and the dot
  // become underscores, and a five-digit part number starting at 00000 follows.
  EXPECT_EQ(fileText(dir_.path() / "sweep_007" / "dev1_demods_0_sample_x_00000.csv"),
            "chunk;timestamp;value\n0;1000;0.5\n0;1100;0.25\n");
}

TEST_F(CsvWriter, DispatchedSaveLandsInTheNumberedFolder) {
  CoreNodeTree nodes;
  nodes["/dev1/demods/0/sample.x"] = nodeOf<CoreDouble>({{{1000, 0.5}}});
  SaveState state;
  SaveSettings settings;
  settings.fileFormat = 1;
  // The test never calls finish() itself, so both the data file and structure.xml have to exist
  // once this call returns. It is an ASSERT because the checks below read those files.
  ASSERT_TRUE(save(state, nodes, dir(), "daq", settings, "DAQ", DeviceType()).ok);
  const std::string text = fileText(dir_.path() / "daq_000" / "dev1_demods_0_sample_x_00000.csv");
  // Calling rfind with position 0 can only match at the start, so a result of 0 means that the
  // text begins with this header. The same idiom is used for prefixes in the tests below.
  EXPECT_EQ(text.rfind("chunk;timestamp;value\n", 0), 0u) << text;
  EXPECT_TRUE(fs::exists(dir_.path() / "daq_000" / "structure.xml"));
}

TEST_F(CsvWriter, MarkedNodesGetChunkHeaderRowsOf36Columns) {
  // The first chunk has two samples and the second none. The expected row therefore starts with
  // chunk number 0, size 2 and the timestamp 77 set below.
  auto node = nodeOf<CoreDemodSample>({{CoreDemodSample{}, CoreDemodSample{}}, {}});
  node->setMarked(true);
  // The grid settings are set as numbers but appear in the row as words, which is why the test
  // looks for nearest, replace and bidirectional.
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
  // 36 columns need 35 separators. Names and row are both counted, because one extra separator in
  // either would shift the columns against each other.
  EXPECT_EQ(std::count(names.begin(), names.end(), ';'), 35);
  EXPECT_EQ(names.rfind("chunk_number;chunk_size;last_timestamp;fill_holes", 0), 0u);
  // Column names are matched letter for letter, history_group_ndex included, so a changed spelling
  // fails here.
  EXPECT_NE(names.find(";history_group_ndex;history_color;history_active_row;sw-trigger_number;grid_columns;"),
            std::string::npos);
  EXPECT_EQ(std::count(row.begin(), row.end(), ';'), 35);
  EXPECT_EQ(row.rfind("0;2;77;", 0), 0u) << row;
  EXPECT_NE(row.find(";nearest;replace;bidirectional;"), std::string::npos) << row;
  EXPECT_FALSE(std::getline(lines, row));  // the empty chunk writes no row
}

TEST_F(CsvWriter, FilesSplitAtTheLineLimitAndTheByteLimit) {
  // The line limit counts the header line; a limit of 4 stands in for the
  // million lines of a real file.
  CoreNodeTree nodes;
  nodes["/dev1/x"] = nodeOf<CoreDouble>({{{0, 0.5}}});
  CSVInterface context(dir(), "big", 0, 0, ";", 0);
  context.save(nodes, "C");  // makes the file object
  // The limit can only be set after a save, since at() throws for a path that has no file object
  // yet.
  context.files().at("/dev1/x")->maxLinesPerFile = 4;
  // The file already holds the header and one row. Timestamps 1 and 2 bring it to four lines, so
  // timestamp 3 opens part 1 under a header of its own. Its chunk number is 1 because numbering
  // runs on across saves and does not restart with a new part.
  nodes["/dev1/x"] = nodeOf<CoreDouble>({{{1, 0.5}, {2, 0.5}, {3, 0.5}}});
  context.save(nodes, "C");
  EXPECT_EQ(lineCount(dir_.path() / "big_000" / "dev1_x_00000.csv"), 4u);
  EXPECT_EQ(fileText(dir_.path() / "big_000" / "dev1_x_00001.csv"), "chunk;timestamp;value\n1;3;0.5\n");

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
  // The byte count restarts with each part: 22 bytes of header and 6 of the first record make 28,
  // which is not above 30, so the record with timestamp 4 still goes in here.
  EXPECT_EQ(fileText(dir_.path() / "bytes_000" / "dev1_y_00001.csv"), "chunk;timestamp;value\n1;3;3\n1;4;4\n");
}

TEST_F(CsvWriter, StructureDescribesTheHeaderAndEveryNode) {
  CoreNodeTree nodes;
  // Chunks of different sizes, 2 and 1, show that chunk_size lists one number per chunk, in chunk
  // order and separated by blanks.
  nodes["/dev1/demods/0/sample.x"] = nodeOf<CoreDouble>({{{1000, 0.5}, {1100, 0.25}}, {{1200, 1.0}}});
  CSVInterface context(dir(), "sweep", 0, 0, ";", 0);
  context.save(nodes, "C");
  context.finish();
  const std::string xml = fileText(dir_.path() / "sweep_000" / "structure.xml");
  // Each fragment is searched for on its own, so their order in the document is not checked.
  // Column numbers start at 1 with the chunk column, which makes the timestamp col2 and the value
  // col3.
  for (const char* expected :
       {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<version>1</version>", "<sessionID>sessionID</sessionID>",
        "<author>Vantrel Vozarovidiv AG</author>", "<description>Talvex Data Structure</description>", "<sweep_000>",
        "<node key=\"/dev1/demods/0/sample.x\">", "<type description=\"vqData CoreDouble\"/>",
        "<files>dev1_demods_0_sample_x_00000.csv</files>", "<file_count>1</file_count>", "<chunk_count>2</chunk_count>",
        "<chunk_size>2 1</chunk_size>", "<col3 name=\"double\" datatype=\"double\" signal=\"-\"/>",
        "<col2 name=\"timestamp\" datatype=\"uint64\" signal=\"ts\"/>"}) {
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
  }
  // A second finish without a save keeps the complete description.
  context.finish();
  EXPECT_EQ(fileText(dir_.path() / "sweep_000" / "structure.xml"), xml);
}

TEST_F(CsvWriter, TextsWithSeparatorsQuotesAndLineBreaksReadBackUnchanged) {
  // The values cover the separator, the quote character, a bare line feed, an empty text and a
  // carriage return with line feed. Left unquoted, the separator or a line break would move the
  // following data into another column or row.
  const std::vector<std::string> values = {"plain", "a;b", "say \"hi\"", "two\nlines", "", "x\r\ny"};
  std::vector<CoreString> samples;
  for (std::size_t i = 0; i < values.size(); ++i) samples.emplace_back(100 + i, values[i]);
  CoreNodeTree nodes;
  nodes["/dev1/status"] = nodeOf<CoreString>({samples});
  nodes["/dev1/value"] = nodeOf<CoreDouble>({{{5, 1.25}, {6, -3e-20}, {7, 1234.5}}});
  CSVInterface context(dir(), "texts", 0, 0, ";", 0);
  // Another process reads the files while this context is still alive and unfinished, so save()
  // must have the rows on disk when it returns.
  context.save(nodes, "C");
  const fs::path folder = dir_.path() / "texts_000";
  // Opening with newline='' stops Python from translating line breaks inside quoted fields,
  // without which the carriage return would be lost. The slice skips the header, r[2] is the value
  // column, and repr shows a line break as an escape, so each value takes exactly one line of
  // output.
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline=''),delimiter=';'))\n"
      "for r in rows[1:]: print(repr(r[2]))\n"
      "rows=list(csv.reader(open(sys.argv[2],newline=''),delimiter=';'))\n"
      "for r in rows[1:]: print(repr(float(r[2])))\n";
  // The stream is a temporary that is destroyed at the end of this statement, so the script is
  // flushed and closed before Python opens it.
  std::ofstream(dir_.path() / "read.py") << script;
  const std::string command = "python3 " + (dir_.path() / "read.py").string() + " " +
                              (folder / "dev1_status_00000.csv").string() + " " +
                              (folder / "dev1_value_00000.csv").string();
  // popen succeeds as soon as the shell starts, even if python3 cannot be found. That case, like
  // an exception in the script, only shows in the exit status from pclose.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ASSERT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "'plain'\n'a;b'\n'say \"hi\"'\n'two\\nlines'\n''\n'x\\r\\ny'\n1.25\n-3e-20\n1234.5\n");
}

TEST_F(CsvWriter, LastValueOfEmptyChunksIsWrittenOncePerFile) {
  // Two saves of two empty chunks offer four occasions to write the last value, yet one row is
  // expected, under chunk number 0.
  auto node = nodeOf<CoreDouble>({{}, {}});
  node->setLastValue(CoreDouble(9, 4.5));
  CoreNodeTree nodes;
  nodes["/dev1/x"] = node;
  // No last value is set on this node, and with no samples either it must not leave even a file
  // with only a header.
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
  // In the C locale a dot is also the decimal point, so a value like 0.5 would fall apart into two
  // columns. The constructor accepts the separator; save() throws, and does so before the folder
  // is created.
  CSVInterface dotted(dir(), "dot", 0, 0, ".", 0);
  EXPECT_THROW(dotted.save(nodes, "C"), VQAPIException);
  EXPECT_FALSE(fs::exists(dir_.path() / "dot_000"));

  fs::create_directories(dir_.path() / "blocked_000" / "dev1_x_00000.csv");  // a folder where the file goes
  CSVInterface blocked(dir(), "blocked", 0, 0, ";", 0);
  EXPECT_THROW(blocked.save(nodes, "C"), VQAPIException);
  // The second argument of save() names the locale. An unknown name has to end in an exception and
  // not in a silent fallback to another locale.
  EXPECT_THROW(blocked.save(nodes, "no_such_locale_xx"), std::runtime_error);
}

TEST_F(CsvWriter, PwaWaveWritesItsParameterLineAndFourBinLines) {
  CorePwaWave wave;
  wave.timestamp = 500;
  wave.samplecount = 42;
  wave.frequency = 1234.567890123456;
  wave.harmonic = 2;
  wave.inputselect = 3;
  wave.oscselect = 1;
  wave.mode = 1;
  wave.type = 2;
  wave.overflow = 0;
  wave.commensurable = 1;
  // The file turns the bins round: each bin is one entry here, but each line holds one quantity
  // across all bins. The first bin {0.5, 1, -1, 7} supplies the first value of the binphase, x, y
  // and countbin lines.
  wave.bins = {{0.5, 1.0, -1.0, 7}, {1.5, 2.0, -2.0, 8}};
  CoreNodeTree nodes;
  // The empty chunk in the middle uses up no number: the two waves are expected as chunks 0 and 1.
  nodes["/dev1/pwas/0/wave"] = nodeOf<CorePwaWave>({{wave}, {}, {wave}});
  CSVInterface context(dir(), "pwa", 0, 0, ";", 0);
  context.save(nodes, "C");
  // The text starts with a separator because the lambda below puts the chunk number in front of
  // it. The other lines carry the number at each {c}.
  const std::string waveLines =
      ";500;42;1234.567890123456;2;3;1;1;2;0;1\n"
      "{c};500;2;binphase;0.5;1.5\n{c};500;2;x;1;2\n{c};500;2;y;-1;-2\n{c};500;2;countbin;7;8\n";
  auto numbered = [&](const std::string& c) {
    std::string lines = c + waveLines;
    // The loop ends because the inserted digit never contains {c}, so every pass removes one
    // marker.
    for (std::size_t at; (at = lines.find("{c}")) != std::string::npos;) lines.replace(at, 3, c);
    return lines;
  };
  EXPECT_EQ(fileText(dir_.path() / "pwa_000" / "dev1_pwas_0_wave_00000.csv"),
            "chunk;timestamp;samplecount;frequency;harmonic;inputselect;oscselect;mode;type;overflow;commensurable\n" +
                numbered("0") + numbered("1"));
  // The parameter lines are not counted: header + 2 x 4 bin lines.
  EXPECT_EQ(context.files().at("/dev1/pwas/0/wave")->lineCount, 9u);
  context.finish();
  // PWA nodes get no description.
  EXPECT_EQ(fileText(dir_.path() / "pwa_000" / "structure.xml").find("<node"), std::string::npos);
}

TEST_F(CsvWriter, ScopeShotsGetOneValueColumnPerSampleAndTheirDescription) {
  CoreScopeWave shot;
  shot.timestamp = 10;
  shot.triggertimestamp = 9;
  shot.dt = 0.25;
  // Only some array entries are set. The expected row shows what the others hold by default: 0 for
  // enable and input, nan for scaling and offset.
  shot.channelenable[0] = 1;
  shot.channelinput[1] = 200;
  shot.triggerinput = 3;
  shot.channelscaling[0] = 0.5f;
  shot.channeloffset[3] = -1.5;
  shot.sequencenumber = 4;
  shot.totalsamples = 3;
  shot.sampleformat = CoreScopeWave::Int16;
  shot.int16Data = {-5, 0, 32767};
  CoreScopeWave shorter = shot;
  // The second shot has fewer samples than the first, which sets the width of the header. Its row
  // must end in ";1;1", sample count and single value, without padding. The count follows the data
  // held, as totalsamples is still 3 from the copy.
  shorter.int16Data = {1};
  CoreNodeTree nodes;
  nodes["/dev1/scopes/0/wave"] = nodeOf<CoreScopeWave>({{shot, shorter}});
  // The same shot in a node that is not timestamped gets the short layout, with seven leading
  // columns before the values where the full one has forty.
  nodes["/dev1/scopes/1/wave"] = nodeOf<CoreScopeWave>({{shot}}, false);
  CSVInterface context(dir(), "scope", 0, 0, ";", 0);
  context.save(nodes, "C");
  std::istringstream lines(fileText(dir_.path() / "scope_000" / "dev1_scopes_0_wave_00000.csv"));
  std::string header, first, second;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(header.rfind("chunk;timestamp;triggertimestamp;dt;channelenable_0;", 0), 0u) << header;
  // "wave" heads the first value; n - 1 further separators follow.
  EXPECT_EQ(header.substr(header.size() - 37), "flags;sampleformat;samplecount;wave;;") << header;
  // The 41 named columns, wave included, have 40 separators between them, and the two further
  // samples of the first shot add two more.
  EXPECT_EQ(std::count(header.begin(), header.end(), ';'), 42);
  EXPECT_EQ(
      first,
      "0;10;9;0.25;1;0;0;0;0;200;0;0;0;3;0;0;0;0;0;0;0;0;0.5;nan;nan;nan;nan;nan;nan;-1.5;4;0;1;0;3;0;0;0;0;3;-5;0;"
      "32767");
  EXPECT_EQ(second.substr(second.size() - 4), ";1;1");
  EXPECT_EQ(
      fileText(dir_.path() / "scope_000" / "dev1_scopes_1_wave_00000.csv"),
      "chunk;timestamp;dt;scopechannel;triggerchannel;bwlimit;samplecount;wave;;\n0;10;0.25;0;3;0;3;-5;0;32767\n");

  context.save(nodes, "C");
  context.finish();
  const std::string xml = fileText(dir_.path() / "scope_000" / "structure.xml");
  // A column key ending in -n covers all value columns from that number on: col41-n in the full
  // layout and col8-n in the short one.
  for (const char* expected :
       {"<type description=\"vqScopeWave\"/>",
        "<col8 name=\"channel 3 enable\" datatype=\"uint8\" signal=\"channelenable_3\"/>",
        "<col26 name=\"channel 3 scaling\" datatype=\"float\" signal=\"channelscaling_3\"/>",
        "<col40 name=\"sample count\" datatype=\"uint32\" signal=\"samplecount\"/>",
        "<col41-n name=\"scope wave data\" datatype=\"int16/int32/float\" signal=\"wave\"/>",
        "<col4 name=\"scope channel of the represented data\" datatype=\"uint32\" signal=\"scopechannel\"/>",
        "<col8-n name=\"scope wave data\" datatype=\"int16\" signal=\"wave\"/>"}) {
    EXPECT_NE(xml.find(expected), std::string::npos) << expected;
  }
  // Each of the two saves described each scope node.
  std::size_t elements = 0;
  // Moving on by one after each hit is needed, as find would otherwise return the same position
  // forever.
  for (std::size_t at = 0; (at = xml.find("<node key=\"/dev1/scopes/0/wave\"", at)) != std::string::npos; ++at) {
    ++elements;
  }
  EXPECT_EQ(elements, 2u);
}

TEST_F(CsvWriter, UnknownScopeFormatIsLoggedAndTheLineEndsAfterTheFormat) {
  CoreScopeWave shot;
  shot.sampleformat = 3;
  shot.channelscaling[0] = shot.channelscaling[1] = shot.channelscaling[2] = shot.channelscaling[3] = 1.0f;
  shot.channeloffset[0] = shot.channeloffset[1] = shot.channeloffset[2] = shot.channeloffset[3] = 0.0;
  shot.dt = 1.0;
  CoreNodeTree nodes;
  nodes["/dev1/scopes/0/wave"] = nodeOf<CoreScopeWave>({{shot}});
  testing::LoggingGuard guard;
  testing::TempDir logs;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::startLogging("vqCSV", logs.path().string(), true));
  ::testing::internal::GetCapturedStdout();
  CSVInterface context(dir(), "bad", 0, 0, ";", 0);
  context.save(nodes, "C");
  logging::stopLogging();
  const auto logLines = testing::readLogLines(logs.path(), "vqCSV");
  const std::string text = fileText(dir_.path() / "bad_000" / "dev1_scopes_0_wave_00000.csv");
  // The header ends in a bare "wave" because there are no samples to add separators for. The row
  // starts with chunk 0, both timestamps at 0 and the dt of 1 set above.
  EXPECT_NE(text.find("samplecount;wave\n0;0;0;1;"), std::string::npos) << text;
  // After the format 3 comes one separator and then the line break, so neither a sample count nor
  // values are written.
  EXPECT_EQ(text.substr(text.size() - 4), ";3;\n") << text;
  // The count is exact: one save of this single shot logs the message twice.
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& line) {
                            return line.find("Unknown scope sample format 3 in CSVFile.") != std::string::npos;
                          }),
            2);
}

TEST_F(CsvWriter, SignalWavesWriteOneLinePerSignalInNameOrder) {
  CoreSweeperWave sweep(0, 2, 0, 0, 0);
  sweep.setTimestamp(77);
  // A new wave already comes with entries, so both maps are emptied to leave only the lines set up
  // here.
  sweep.signals().clear();
  sweep.headers().clear();
  // x is inserted before frequency but written after it, since signals come out in name order.
  // Headers follow all signals, which is why count stands last. x is rounded to six significant
  // digits while the frequency grid keeps all of its digits.
  sweep.signals()["x"] = {0.1234567891, 2.0};
  sweep.signals()["frequency"] = {1000.123456789012, 2000.5};
  // The second number is the largest 64-bit unsigned value. It has to be printed as an integer, as
  // a double could not hold it exactly.
  sweep.headers()["count"] = {3, 18446744073709551615ull};
  CoreSpectrumWave spectrum(1, 2);
  spectrum.setTimestamp(5);
  spectrum.signals().clear();
  spectrum.signals()["grid"] = {1000.123456789012, 1.0};
  CoreNodeTree nodes;
  nodes["/dev1/sweep"] = nodeOf<CoreSweeperWave>({{sweep}});
  nodes["/dev1/spectrum"] = nodeOf<CoreSpectrumWave>({{spectrum}});
  CSVInterface context(dir(), "sig", 0, 0, ";", 0);
  context.save(nodes, "C");
  EXPECT_EQ(fileText(dir_.path() / "sig_000" / "dev1_sweep_00000.csv"),
            "chunk;timestamp;size;fieldname;;\n"
            "0;77;2;frequency;1000.123456789012;2000.5\n"
            "0;77;2;x;0.123457;2\n"
            "0;77;2;count;3;18446744073709551615\n");
  // Only sweeps print their grid with all digits.
  EXPECT_EQ(fileText(dir_.path() / "sig_000" / "dev1_spectrum_00000.csv"),
            "chunk;timestamp;size;fieldname;;\n0;5;2;grid;1000.12;1\n");
}

TEST_F(CsvWriter, VectorValuesFollowTheirElementType) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    std::string line;
  };
  // Sixteen bytes are two doubles, the real and imaginary part of one complex value, so the
  // expected size is 1.
  std::vector<std::uint8_t> complexBytes(16);
  const double parts[2] = {1.5, -2.0};
  std::memcpy(complexBytes.data(), parts, 16);
  std::vector<std::uint8_t> uint16Bytes = {1, 0, 0, 1, 9};  // the odd byte is dropped
  // The third field is the number of elements, not bytes: four usable bytes of 16-bit data give 2,
  // with the bytes 0, 1 read as 256. A text counts as one element whatever its length. An empty
  // text still leaves its separator, while an empty numeric vector does not. Type 9 gives size 0
  // and an empty field.
  const std::vector<Case> cases = {
      {VQ_VECTOR_ELEMENT_TYPE_UINT8, {0, 255, 7}, "0;3;3;0;255;7"},
      {VQ_VECTOR_ELEMENT_TYPE_UINT16, uint16Bytes, "0;3;2;1;256"},
      {VQ_VECTOR_ELEMENT_TYPE_UINT16, {}, "0;3;0"},
      {VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, complexBytes, "0;3;1;(1.5,-2)"},
      {VQ_VECTOR_ELEMENT_TYPE_ASCIIZ, {}, "0;3;0;"},
      {VQ_VECTOR_ELEMENT_TYPE_ASCIIZ, {'h', 'i'}, "0;3;1;hi"},
      {VQ_VECTOR_ELEMENT_TYPE_ASCIIZ, {'a', ';', 'b'}, "0;3;1;\"a;b\""},
      {9, {1, 2, 3, 4}, "0;3;0;"},
  };
  for (const Case& c : cases) {
    CoreVectorData vector;
    vector.assignBytes(c.type, c.bytes);
    vector.setTimestamp(3);
    CoreNodeTree nodes;
    nodes["/dev1/vector"] = nodeOf<CoreVectorData>({{vector}});
    // Every case uses the same name and number, so a folder of its own keeps one case from meeting
    // the file of the one before.
    testing::TempDir folder;
    CSVInterface context(folder.path().string(), "vec", 0, 0, ";", 0);
    context.save(nodes, "C");
    EXPECT_EQ(fileText(folder.path() / "vec_000" / "dev1_vector_00000.csv"),
              "chunk;timestamp;size;vector\n" + c.line + "\n")
        << "type " << c.type;
  }
}

TEST_F(CsvWriter, WavesOfOneValueStayInOneFileAcrossASplit) {
  // The signals are left as constructed, and these supply the five lines per wave counted below.
  CoreSpectrumWave spectrum(1, 1);
  CoreNodeTree nodes;
  nodes["/dev1/spectrum"] = nodeOf<CoreSpectrumWave>({{spectrum}});
  CSVInterface context(dir(), "split", 0, 0, ";", 0);
  context.save(nodes, "C");  // header + five signal lines
  context.files().at("/dev1/spectrum")->maxLinesPerFile = 4;
  context.save(nodes, "C");  // full: the whole second spectrum starts part 1
  // Six lines exceed the limit of 4. The limit decides only where the next wave starts and never
  // cuts one apart, so part 1 also holds a header and five lines.
  EXPECT_EQ(lineCount(dir_.path() / "split_000" / "dev1_spectrum_00000.csv"), 6u);
  EXPECT_EQ(lineCount(dir_.path() / "split_000" / "dev1_spectrum_00001.csv"), 6u);
}

}  // namespace
}  // namespace vantrel
