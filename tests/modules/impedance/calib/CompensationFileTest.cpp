/*
 * Checks how a compensation travels from a JSON document into a CalibData record, and how its
 * bytes get to and from disk. The document tests build text with compensationDocument and pairs,
 * turn it into bytes and hand it to parseCalibTraceJSON together with the name of the receiving
 * device. The file tests treat the content as plain bytes and look at the reported status, at the
 * output buffer after a failure and at what remains in the folder. Parsing and file access are
 * separate steps, so a bad document and an unreadable file show up in different ways.
 */
#include "modules/impedance/calib/CompensationFile.hpp"

#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <cerrno>
#include <cmath>
#include <fstream>

#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/FailingFileWrites.hpp"
#include "support/NonRegularFiles.hpp"

namespace vantrel::impedance {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

bool isNaNPairOfFile(const std::complex<double>& v) { return std::isnan(v.real()) && std::isnan(v.imag()); }

// Builds a JSON list of n pairs with base + i as real and i as imaginary part: pairs(4) ends in
// (4, 3), and pairs(4, 10) starts with (10, 0). The value alone thus tells which element and which
// list it came from.
std::string pairs(int n, double base = 1) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ", [" : "[") + std::to_string(base + i) + ", " + std::to_string(i) + "]";
  return out + "]";
}

// A document as a device hands it over, with one complete trace.
std::string compensationDocument(const std::string& header, const std::string& traceExtras = "") {
  // header is a bare member list and may be empty. traceExtras lands directly behind the LOAD2
  // list, so it has to bring its own leading comma.
  return R"({"HEADER": {)" + header + R"(},
  "TRACES": [{"CONDITION": {"FLAGS": 3, "VOLTAGERANGES": [3, 1], "CURRENTRANGES": 0.01,
                             "SHORTRL": [1, 2], "OPENRC": [3, 4], "LOADRC": [5, 6]},
              "TRACE": {"FREQUENCY": [100, 200, 300, 400], "SHORT": )" +
         pairs(4) + R"(, "LOAD2": )" + pairs(4, 10) + traceExtras + R"(}}]})";
}

// Both lists have exactly eight entries, the count at which the parser keeps them instead of
// putting in the defaults.
const std::string kLimits8 = R"("FREQLIMIT4T": [[0.01,1e7],[0.001,1e6],[1e-5,1000],[0,0],[0,0],[0,0],[0,0],[0,0]],
                               "FREQLIMIT2T": [[0.01,2e7],[0.001,2e6],[1e-5,2000],[0,0],[0,0],[0,0],[0,0],[0,0]])";

TEST(CompensationDocument, ReadsHeaderAndTraces) {
  CalibData data;
  // Three traces are there beforehand to show that a parsed document replaces the old list and
  // does not add to it.
  data.TRACES.resize(3);
  // The document names dev3001 and the receiver is dev9999. That is accepted because the mode is
  // SOL; the device names matter for INTERNAL.
  parseCalibTraceJSON(data,
                      bytesOf(compensationDocument(R"("MODE": "SOL", "VERSION": 2, "DEVICE": "dev3001",
      "COMMENT": "a<b", "START": 100, "STOP": 400, "POINTS": 4, "COMPDELAY": [1e-9, 2e-9],
      "CURRENTINPUT": "auxin1", "VOLTAGEINPUT": "VOLTAGEINPUT1", )" +
                                                   kLimits8)),
                      "dev9999");
  EXPECT_EQ(data.MODE, 7u);
  EXPECT_EQ(data.VERSION, 2u);
  // Reading escapes the comment, so the "<" of the document is stored as "&lt;".
  EXPECT_EQ(data.COMMENT, "a&lt;b");
  EXPECT_EQ(data.POINTS, 4);
  EXPECT_EQ(data.COMPDELAY, (std::vector<double>{1e-9, 2e-9}));
  EXPECT_EQ(data.CURRENTINPUT, IMPEDANCE_INPUT_AUXIN1);
  EXPECT_EQ(data.FREQLIMIT2T[1], FreqLimit(0.001, 2e6));  // 8 entries each: kept
  ASSERT_EQ(data.TRACES.size(), 1u);
  const CalibTrace& trace = data.TRACES[0];
  EXPECT_EQ(trace.FLAGS, 3u);
  EXPECT_EQ(trace.VOLTAGERANGES, (std::vector<float>{3, 1}));
  EXPECT_EQ(trace.CURRENTRANGES, (std::vector<float>{0.01F}));  // one number
  EXPECT_EQ(trace.SHORT2TRL, std::complex<double>(1, 2));       // copied from the 4T references
  EXPECT_EQ(trace.LOAD2TRC, std::complex<double>(5, 6));
  EXPECT_EQ(trace.SHORT[3], std::complex<double>(4, 3));
  EXPECT_EQ(trace.LOAD[0], std::complex<double>(10, 0));  // LOAD2 is the LOAD slot
  ASSERT_EQ(trace.OPEN.size(), 4u);
  // OPEN is missing in the document, but still gets one entry per frequency, filled with NaN.
  EXPECT_TRUE(isNaNPairOfFile(trace.OPEN[0]));
}

TEST(CompensationDocument, KeysAndTextsIgnoreCase) {
  CalibData data;
  std::string lower = compensationDocument(R"("mode": "sol")");
  // Lowers the structural keys and leaves others, such as FLAGS and SHORTRL, in capitals, so one
  // document mixes both spellings. The quotes belong to the search text: without them TRACE would
  // also match inside TRACES.
  for (const char* key : {"HEADER", "TRACES", "CONDITION", "TRACE", "FREQUENCY", "VOLTAGERANGES", "CURRENTRANGES"}) {
    const std::string k = std::string("\"") + key + "\"";
    std::string l = k;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The search restarts from the beginning after each replacement and still ends, because the
    // lower-case text no longer matches k.
    for (std::size_t at = lower.find(k); at != std::string::npos; at = lower.find(k)) lower.replace(at, k.size(), l);
  }
  parseCalibTraceJSON(data, bytesOf(lower), "");
  EXPECT_EQ(data.MODE, 7u);
  EXPECT_EQ(data.TRACES.size(), 1u);
  // An unknown mode text falls back to 0 without an exception. A document without TRACES also
  // empties the trace list left by the previous one.
  parseCalibTraceJSON(data, bytesOf(R"({"HEADER": {"MODE": "nothing"}})"), "");
  EXPECT_EQ(data.MODE, 0u);
  EXPECT_TRUE(data.TRACES.empty());
}

TEST(CompensationDocument, IncompleteLimitListsGiveTheDefaults) {
  CalibData data;
  // The 4T list is complete and the 2T list is one entry short. Both get the defaults, so the two
  // lists are accepted or replaced together.
  parseCalibTraceJSON(data, bytesOf(R"({"HEADER": {"FREQLIMIT4T": [[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1]],
                                                     "FREQLIMIT2T": [[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1]]}})"),
                      "");
  CalibData defaults;
  defaults.writeDefaultFreqLimits();
  EXPECT_EQ(data.FREQLIMIT4T, defaults.FREQLIMIT4T);
  EXPECT_EQ(data.FREQLIMIT2T, defaults.FREQLIMIT2T);
  // Here both lists have eight entries, and the malformed [1] counts as one of them. The lists are
  // therefore kept, and that entry alone becomes NaN.
  parseCalibTraceJSON(data, bytesOf(R"({"HEADER": {"FREQLIMIT4T": [[1,1],[1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1]],
                                                     "FREQLIMIT2T": [[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1],[1,1]]}})"),
                      "");
  EXPECT_TRUE(isNaNPairOfFile(data.FREQLIMIT4T[1]));  // not a pair
}

TEST(CompensationDocument, InternalCompensationBelongsToItsDevice) {
  // MODE and DEVICE come in both orders, since the check must not depend on which member is read
  // first. The first header also shows that the case of the device name is ignored.
  for (const char* header :
       {R"("MODE": "INTERNAL", "DEVICE": "DEV3001")", R"("DEVICE": "dev3001", "MODE": "internal")"}) {
    CalibData data;
    EXPECT_NO_THROW(parseCalibTraceJSON(data, bytesOf(compensationDocument(header)), "dev3001")) << header;
    EXPECT_EQ(data.MODE, 16u);
  }
  for (const char* header :
       {R"("MODE": "INTERNAL", "DEVICE": "dev3002")", R"("DEVICE": "dev3002", "MODE": "INTERNAL")"}) {
    CalibData data;
    try {
      parseCalibTraceJSON(data, bytesOf(compensationDocument(header)), "dev3001");
      ADD_FAILURE() << header;
    } catch (const VQException& e) {
      EXPECT_STREQ(e.what(), "Internal calibration cannot be transferred between devices.");
    }
    // The refused document has not set its mode: the record still has the default 0.
    EXPECT_EQ(data.MODE, 0u);
  }
  // With no DEVICE in the document there is nothing to compare, so an internal compensation is
  // accepted for any receiver.
  CalibData noDevice;
  EXPECT_NO_THROW(parseCalibTraceJSON(noDevice, bytesOf(compensationDocument(R"("MODE": "INTERNAL")")), "dev1"));
  // Unlike an unknown mode, an unknown input name throws.
  CalibData badInput;
  EXPECT_THROW(parseCalibTraceJSON(badInput, bytesOf(compensationDocument(R"("CURRENTINPUT": "AUXIN3")")), ""),
               VQException);
}

TEST(CompensationDocument, TraceEdgeCases) {
  CalibData data;
  // Three-of-three two-terminal references stay; the element of three
  // numbers becomes NaN; a single FREQUENCY number gives no frequencies.
  const std::string doc = R"({"TRACES": [
    {"CONDITION": {"VOLTAGERANGES": 3, "CURRENTRANGES": [1], "SHORTRL": [1, 2], "SHORT2TRL": [3, 4]},
     "TRACE": {"FREQUENCY": [1, 2], "OPEN": [[1, 2], [1, 2, 3]]}},
    {"CONDITION": {"VOLTAGERANGES": 3, "CURRENTRANGES": [1], "SHORT2TRL": [3, 4], "OPEN2TRC": [5, 6],
                   "LOAD2TRC": [7, 8], "OPENRC": [1]},
     "TRACE": {"FREQUENCY": [1, 2, 3, 4], "SHORT": [[1, 1], [2, 2], [3, 3]]}},
    {"CONDITION": {"VOLTAGERANGES": 3, "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": 5}},
    {"CONDITION": {"VOLTAGERANGES": [], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": [1]}}
  ]})";
  parseCalibTraceJSON(data, bytesOf(doc), "");
  // The third trace has no usable frequencies and the fourth an empty voltage range list; both are
  // dropped and the others keep their order.
  ASSERT_EQ(data.TRACES.size(), 2u);
  const CalibTrace& first = data.TRACES[0];
  EXPECT_EQ(first.VOLTAGERANGES, (std::vector<float>{3}));
  // The two-terminal references are taken all or none: SHORT2TRL is given alone, so its (3, 4)
  // gives way to the (1, 2) of SHORTRL. The second trace gives all three, and they stay.
  EXPECT_EQ(first.SHORT2TRL, std::complex<double>(1, 2));  // not all three given
  EXPECT_EQ(first.OPEN[0], std::complex<double>(1, 2));
  EXPECT_TRUE(isNaNPairOfFile(first.OPEN[1]));
  const CalibTrace& second = data.TRACES[1];
  EXPECT_EQ(second.SHORT2TRL, std::complex<double>(3, 4));
  EXPECT_EQ(second.LOAD2TRC, std::complex<double>(7, 8));
  EXPECT_TRUE(isNaNPairOfFile(second.OPENRC));
  // A slot of the wrong length is thrown away as a whole and not padded. Padding would leave (1,
  // 1) at index 0, where NaN is expected.
  ASSERT_EQ(second.SHORT.size(), 4u);  // 3 pairs for 4 frequencies
  EXPECT_TRUE(isNaNPairOfFile(second.SHORT[0]));
}

TEST(CompensationDocument, RepeatedMembersAndBadDocuments) {
  CalibData data;
  // Repeated members behave differently within one document: a later COMMENT overwrites the
  // earlier one, while a second TRACES list is appended. Emptying the old traces must therefore
  // happen once per document, not once per member.
  const std::string twice = R"({"HEADER": {"COMMENT": "one"}, "TRACES": [{"CONDITION": {"VOLTAGERANGES": 1,
      "CURRENTRANGES": 1}, "TRACE": {"FREQUENCY": [1]}}], "HEADER": {"COMMENT": "two"},
      "TRACES": [{"CONDITION": {"VOLTAGERANGES": 2, "CURRENTRANGES": 1}, "TRACE": {"FREQUENCY": [1]}}]})";
  parseCalibTraceJSON(data, bytesOf(twice), "");
  EXPECT_EQ(data.COMMENT, "two");
  ASSERT_EQ(data.TRACES.size(), 2u);
  EXPECT_EQ(data.TRACES[1].VOLTAGERANGES[0], 2.0F);

  // Not JSON, empty, or nested beyond any compensation: nothing changes.
  for (const std::string& bad : {std::string("{\"HEADER\": "), std::string(), std::string(100000, '[')}) {
    parseCalibTraceJSON(data, bytesOf(bad), "");
    EXPECT_EQ(data.TRACES.size(), 2u);
    EXPECT_EQ(data.COMMENT, "two");
  }
  // This text is valid JSON, but START is no number. Such a value throws, in contrast to the
  // unreadable documents above, which are passed over silently.
  EXPECT_THROW(parseCalibTraceJSON(data, bytesOf(R"({"HEADER": {"START": "fast"}})"), ""),
               boost::property_tree::ptree_bad_data);
}

TEST(CompensationFiles, SaveAndLoadShareOneSafeName) {
  const std::filesystem::path dir = "/data/cal";
  // The name may contain a folder and gets the extension appended. An "&" is escaped, so saving
  // and loading must both go through this function to reach the same file.
  EXPECT_EQ(compensationFilePath(dir, "fixture"), dir / "fixture.cal");
  EXPECT_EQ(compensationFilePath(dir, "a&b"), dir / "a&amp;b.cal");
  EXPECT_EQ(compensationFilePath(dir, "sub/x"), dir / "sub/x.cal");
  // Two dots are refused as a path step of their own, not as the beginning of a longer name.
  EXPECT_EQ(compensationFilePath(dir, "..x"), dir / "..x.cal");
  // Refused are the empty name, a step to the parent at any place, and a leading separator. The
  // backslash counts as a separator too, whatever the platform.
  for (const char* bad : {"", "../x", "a/../../x", "..\\x", "/etc/x", "\\x", "../../../etc/passwd"}) {
    EXPECT_FALSE(compensationFilePath(dir, bad)) << bad;
  }
}

TEST(CompensationFiles, WriteAndReadReportFailures) {
  testing::TempDir dir;
  const auto path = dir.path() / "c.cal";
  const std::vector<std::uint8_t> bytes = bytesOf(compensationDocument(""));
  EXPECT_EQ(writeCompensationFile(path, bytes), CompensationFileStatus::ok);
  std::vector<std::uint8_t> back;
  EXPECT_EQ(readCompensationFile(path, back), CompensationFileStatus::ok);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(readCompensationFile(dir.path() / "missing.cal", back), CompensationFileStatus::notFound);
  // A failed read empties the buffer, so the bytes of the earlier successful read cannot be taken
  // for the missing file.
  EXPECT_TRUE(back.empty());
  // The missing parent folder is not created; the save is refused.
  EXPECT_EQ(writeCompensationFile(dir.path() / "no" / "dir.cal", bytes), CompensationFileStatus::cannotOpen);
  // A folder where the file should be cannot be replaced.
  std::filesystem::create_directory(dir.path() / "folder.cal");
  EXPECT_EQ(writeCompensationFile(dir.path() / "folder.cal", bytes), CompensationFileStatus::cannotOpen);
  EXPECT_EQ(readCompensationFile(dir.path(), back), CompensationFileStatus::cannotOpen);
}

// A save that fails part-way (full disk, broken disk) is reported and keeps
// the user's old file whole: the new one is written beside and renamed.
TEST(CompensationFiles, AFailedWriteKeepsTheOldFileWhole) {
  // One place where the write breaks down, with the status the caller has to get for it.
  struct Point {
    const char* name;
    vantrel::testing::FileFault fault;
    CompensationFileStatus status;
  };
  using vantrel::testing::FileFault;
  // A failure to open is told apart from one after opening, even when no byte got through. In the
  // last row only the close fails: data can be lost there as well, so that result has to count as
  // a failed write.
  const Point points[] = {
      {"before the first byte", {FileFault::atOpen, "c.cal", 0, ENOSPC}, CompensationFileStatus::cannotOpen},
      {"at the first byte", {FileFault::afterBytes, "c.cal", 0, ENOSPC}, CompensationFileStatus::writeFailed},
      {"in the data", {FileFault::afterBytes, "c.cal", 100, EIO}, CompensationFileStatus::writeFailed},
      {"at the close", {FileFault::atClose, "c.cal", 0, EIO}, CompensationFileStatus::writeFailed},
  };
  const std::vector<std::uint8_t> old = bytesOf(compensationDocument(R"("COMMENT": "old")"));
  const std::vector<std::uint8_t> replacement = bytesOf(compensationDocument(R"("COMMENT": "new")", R"(, "X": 1)"));
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    testing::TempDir dir;
    const auto path = dir.path() / "c.cal";
    ASSERT_EQ(writeCompensationFile(path, old), CompensationFileStatus::ok);
    {
      // The faults are in force for this block only; the first save before it and the check of the
      // old file after it run undisturbed.
      vantrel::testing::FailingFileWrites faults(point.fault);
      EXPECT_EQ(writeCompensationFile(path, replacement), point.status);
      // Shows that an injected fault was really hit, so the status does not stem from some other
      // cause.
      EXPECT_GT(faults.failures(), 0u);
    }
    std::vector<std::uint8_t> back;
    ASSERT_EQ(readCompensationFile(path, back), CompensationFileStatus::ok);
    EXPECT_EQ(back, old);
    // Nothing else is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// A compensation file that is no regular file (a FIFO, /dev/zero, a folder,
// a socket, a link to one) cannot be opened, told at once.
TEST(CompensationFile, ANonRegularFileCannotBeOpened) {
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a reader
  // that does not look at the kind of file first would hang here instead of failing.
  for (const auto& kind : testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "user.cal";
    kind.make(path);
    // Filled beforehand, so that the empty buffer below shows it was cleared.
    std::vector<std::uint8_t> bytes{1, 2};
    EXPECT_EQ(readCompensationFile(path, bytes), CompensationFileStatus::cannotOpen);
    EXPECT_TRUE(bytes.empty());
  }
}

}  // namespace
}  // namespace vantrel::impedance
