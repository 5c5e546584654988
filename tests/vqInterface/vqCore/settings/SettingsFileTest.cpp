// Settings documents without a server: the tree written for a node map, the
// header and device block, the rendered file and reading it back, block
// choice, and the checks an apply makes before it writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <complex>
#include <filesystem>
#include <fstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/FailingFileReads.hpp"
#include "support/NonRegularFiles.hpp"
#include "utils/VersionRecord.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/settings/Settings.hpp"

namespace vantrel {
namespace {

namespace pt = boost::property_tree;

// Sets only the stored last value and adds no chunk samples, so the text written for such a node
// has to come from that stored value.
std::shared_ptr<VqNode> doubleNode(double value) {
  auto node = std::make_shared<vqData<CoreDouble>>(true);
  node->setLastValue(CoreDouble(1, value));
  return node;
}

// The type is the number of the element type and the bytes are the raw elements. Nothing here
// checks that the two fit, so a caller pairs them itself, for example 5 with the bytes of doubles.
std::shared_ptr<VqNode> vectorNode(std::uint32_t type, std::vector<std::uint8_t> bytes) {
  auto node = std::make_shared<vqData<CoreVectorData>>(true);
  CoreVectorData value;
  value.assignBytes(type, bytes);
  node->setLastValue(value);
  return node;
}

// Copies the elements as they lie in memory, in the byte order of the host, so three doubles give
// 24 bytes. V has to be trivially copyable.
template <class V>
std::vector<std::uint8_t> bytesOf(std::vector<V> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(V));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A key drops the device serial and puts ch before a numeric path part, because an XML element
// name cannot begin with a digit: /dev123/demods/0/rate becomes nodes.demods.ch0.rate.
TEST(SettingsFile, NodesAreWrittenUnderTheirKeysWithTheirEncodings) {
  CoreNodeTree nodes;
  nodes["/dev123/demods/0/rate"] = doubleNode(1674.1071428571429);
  nodes["/dev123/sigins/0/range"] = doubleNode(0.1);
  auto integer = std::make_shared<vqData<CoreInteger>>(true);
  integer->setLastValue(CoreInteger(1, 3));
  nodes["/dev123/demods/0/order"] = integer;
  // No value is ever set on this string node, and it is expected in the block as nan, a text that
  // planning a load leaves out of the writes.
  nodes["/dev123/system/label"] = std::make_shared<vqData<CoreString>>(true);
  // Belongs to another device. If the serial filter let it through, the block would hold a second
  // demods element or the rate 5, which the last two checks would catch.
  nodes["/dev456/demods/0/rate"] = doubleNode(5);
  nodes["/dev123/awgs/0/wave"] = vectorNode(5, bytesOf<double>({1, 2.5, 1e-7}));
  nodes["/dev123/awgs/0/bytes"] = vectorNode(0, {65, 0});
  // The text ends at the first zero byte, so abc is written and the z behind it is dropped.
  nodes["/dev123/awgs/0/text"] = vectorNode(6, {'a', 'b', 'c', 0, 'z'});
  // There is no text form for element type 12, so the node is left out entirely instead of being
  // written as an empty element.
  nodes["/dev123/awgs/0/bad"] = vectorNode(12, {1, 2, 3, 4});
  auto complex = std::make_shared<vqData<CoreComplex>>(true);
  complex->setLastValue(CoreComplex(1, 0.5, 0));
  nodes["/dev123/qas/0/rotations/0"] = complex;
  // The newest chunk's last sample wins over the stored last value.
  auto chunked = std::make_shared<vqData<CoreDouble>>(true);
  chunked->setLastValue(CoreDouble(1, 7));
  chunked->resize(1);
  chunked->chunks()[0]->samples = {CoreDouble(2, 8), CoreDouble(3, 9)};
  nodes["/dev123/oscs/10/freq"] = chunked;

  pt::ptree block;
  Settings::nodesToPtree(block, nodes, "dev123");
  EXPECT_EQ(block.get<std::string>("nodes.demods.ch0.rate"), "1674.1071428571429");
  EXPECT_EQ(block.get<std::string>("nodes.sigins.ch0.range"), "0.10000000000000001");
  EXPECT_EQ(block.get<std::string>("nodes.demods.ch0.order"), "3");
  EXPECT_EQ(block.get<std::string>("nodes.system.label"), "nan");
  EXPECT_EQ(block.get<std::string>("nodes.oscs.ch10.freq"), "9");
  // Seventeen significant digits are written, which is why 1e-7 shows its nearest double. Fewer
  // digits could read back as a different value.
  EXPECT_EQ(block.get<std::string>("nodes.awgs.ch0.wave"), "1,2.5,9.9999999999999995e-08");
  EXPECT_EQ(block.get<std::string>("nodes.awgs.ch0.wave.<xmlattr>.vectortype"), "double");
  EXPECT_EQ(block.get<std::string>("nodes.awgs.ch0.bytes"), "65,0");
  EXPECT_EQ(block.get<std::string>("nodes.awgs.ch0.bytes.<xmlattr>.vectortype"), "uint8");
  EXPECT_EQ(block.get<std::string>("nodes.awgs.ch0.text"), "abc");
  // Strings carry the type as the number 6 while the other vectors here carry a name. The
  // attribute parser takes both forms, so a reader must not rely on names alone.
  EXPECT_EQ(block.get<std::string>("nodes.awgs.ch0.text.<xmlattr>.vectortype"), "6");
  EXPECT_FALSE(block.get_child_optional("nodes.awgs.ch0.bad"));
  EXPECT_EQ(block.get<std::string>("nodes.qas.ch0.rotations.ch0.real"), "0.5");
  EXPECT_EQ(block.get<std::string>("nodes.qas.ch0.rotations.ch0.imag"), "0");
  EXPECT_EQ(block.get<std::string>("nodes.qas.ch0.rotations.ch0.<xmlattr>.complextype"), "double");
  EXPECT_EQ(block.get_child("nodes").count("demods"), 1u);
  EXPECT_EQ(block.get<double>("nodes.demods.ch0.rate"), 1674.1071428571429);
}

TEST(SettingsFile, HeaderAndDeviceInfo) {
  pt::ptree tree;
  tree.put("settings.ui.layout", "kept");
  pt::ptree& settings = Settings::addSettingsHeader(tree, VersionRecord(5, 1, 777));
  // The second call on the same tree must renew the head element, not append another. The
  // reference from the first call is still used below, so the settings element itself has to stay
  // in place.
  Settings::addSettingsHeader(tree, VersionRecord(5, 1, 777));
  EXPECT_EQ(settings.get<std::string>("<xmlattr>.format"), "6");
  EXPECT_EQ(settings.count("head"), 1u);
  EXPECT_EQ(settings.get<std::string>("head.version"), "5.1");
  EXPECT_EQ(settings.get<std::string>("head.revision"), "777");
  EXPECT_GT(settings.get<std::int64_t>("head.modified"), 1700000000);
  // Content that was in the tree before the header was added keeps its place in front of it.
  EXPECT_EQ(settings.begin()->first, "ui");
  pt::ptree& block = settings.push_back({"deviceSettings", pt::ptree()})->second;
  // This old option must be gone afterwards: the option list is replaced, not extended, and comes
  // out as MF, PID although it was passed as PID, MF.
  block.put("options.option", "stale");
  Settings::addDeviceInfo(block, DeviceType("VRXDT", std::vector<std::string>{"PID", "MF"}), "dev123");
  EXPECT_EQ(block.get<std::string>("<xmlattr>.deviceSerial"), "dev123");
  EXPECT_EQ(block.get<std::string>("<xmlattr>.deviceType"), "VRXDT");
  std::vector<std::string> options;
  for (const auto& [name, option] : block.get_child("options")) options.push_back(option.data());
  EXPECT_EQ(options, (std::vector<std::string>{"MF", "PID"}));
}

TEST(SettingsFile, FileRendersAndReadsBackOrLogsWhatItCannotRead) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "s.xml").string();
  // A file that does not exist yet gives an empty tree and no exception, so a first save can go
  // through the same read as a later one.
  EXPECT_TRUE(Settings::readOut(path).empty());
  pt::ptree tree;
  tree.put("settings.<xmlattr>.format", 6);
  tree.put("settings.head.version", "23.2");
  ptreeToFile(tree, path);
  const std::string text = testing::readFile(path);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // pins the declaration, the indent of two spaces and the attribute on the root.
  EXPECT_EQ(
      text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings format=\"6\">\n  <head>\n    <version>23.2", 0),
      0u)
      << text;
  EXPECT_EQ(Settings::readOut(path).get<std::string>("settings.head.version"), "23.2");
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the next line reads it.
  std::ofstream(path) << "<settings><unclosed></settings>";
  EXPECT_TRUE(Settings::readOut(path).empty());
  // A parser that recurses for each element could run out of stack on 100000 open elements. The
  // text has to end in an exception, not in a crash.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_THROW(readSettingsXmlText(deep), VQException);
  // Angle brackets inside an attribute value, a comment or a CDATA section open no element, so
  // text holding them must still be accepted.
  EXPECT_NO_THROW(readSettingsXmlText("<a x=\"<b>\"><!-- <c> --><b/><![CDATA[<d>]]></a>"));
  EXPECT_THROW(ptreeToFile(tree, (dir.path() / "missing" / "s.xml").string()), VQException);
}

// A settings file that is no regular file (a FIFO, /dev/zero, a folder, a
// socket, a link to one) is refused at once with the cannot-open text, and
// a save's read of the old file treats it as unreadable (empty). A read
// that fails is no end of the file: the load fails naming the file and the
// reason, the save's read-out treats it as unreadable; short reads at every
// read change nothing.
TEST(SettingsFile, ANonRegularFileOrAFailedReadIsRefusedShortReadsLoseNothing) {
  for (const auto& kind : testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    const std::string path = (dir.path() / "s.xml").string();
    kind.make(path);
    try {
      readSettingsXml(path);
      // Reached only if the read returned normally, which would otherwise let the test pass
      // without having compared the message.
      ADD_FAILURE() << "read";
    } catch (const VQException& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to open file '" + path + "' for reading.");
    }
    EXPECT_TRUE(Settings::readOut(path).empty());
  }
  testing::TempDir dir;
  const std::string path = (dir.path() / "s.xml").string();
  pt::ptree tree;
  tree.put("settings.<xmlattr>.format", 6);
  // Makes the file long enough to take several reads, since the faults below start as late as the
  // fourth one.
  for (int i = 0; i < 3000; ++i) tree.put("settings.ui.entry" + std::to_string(i), i);
  ptreeToFile(tree, path);
  for (const std::uint64_t from : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("from read " + std::to_string(from));
    {
      // The enclosing braces end this fault before the short reads are set up, so the two kinds
      // never act together.
      testing::FailingFileReads faults({testing::ReadFault::failing, "s.xml", from, EIO});
      try {
        readSettingsXml(path);
        ADD_FAILURE() << "read whole";
      } catch (const VQException& e) {
        EXPECT_EQ(std::string(e.what()), file_texts::failedToRead(path, EIO));
      }
      EXPECT_TRUE(Settings::readOut(path).empty());
      // Proves that the fault really struck. Without this check a fault that matched no read would
      // go unnoticed.
      EXPECT_GT(faults.failures(), 0u);
    }
    testing::FailingFileReads shortReads({testing::ReadFault::shortReads, "s.xml", from, 0});
    // The last entry is the one that would be missing if a short read were taken for the end of
    // the file.
    EXPECT_EQ(readSettingsXml(path).get<int>("settings.ui.entry2999"), 2999);
    EXPECT_GT(shortReads.failures(), 0u);
  }
}

TEST(SettingsFile, BlockChoiceBySerialOrType) {
  pt::ptree withRoot = readSettingsXmlText(
      "<settings><deviceSettings deviceType=\"A\" deviceSerial=\"dev1\"><n>1</n></deviceSettings>"
      "<deviceSettings deviceType=\"A\" deviceSerial=\"dev2\"><n>2</n></deviceSettings></settings>");
  EXPECT_EQ(Settings::fileToNodes(withRoot, "deviceSettings", "deviceSerial", "dev2")->get<int>("n"), 2);
  // Both blocks have type A, and the first in document order is taken.
  EXPECT_EQ(Settings::fileToNodes(withRoot, "deviceSettings", "deviceType", "A")->get<int>("n"), 1);
  EXPECT_EQ(Settings::fileToNodes(withRoot, "deviceSettings", "deviceType", "B"), nullptr);
  // Here deviceSettings is itself the root, with no settings element around it. Such a block is
  // returned even though its type X is not the A that was asked for.
  pt::ptree old = readSettingsXmlText("<deviceSettings deviceType=\"X\"><n>3</n></deviceSettings>");
  EXPECT_EQ(Settings::fileToNodes(old, "deviceSettings", "deviceType", "A")->get<int>("n"), 3);
}

TEST(SettingsFile, PlanChecksEverySavedValueBeforeWriting) {
  const pt::ptree nodes =
      readSettingsXmlText(
          "<nodes><a>1e3</a><b>nan</b><c>text</c><d vectortype=\"asciiz\">abc</d><e vectortype=\"12\">1</e>"
          "<f complextype=\"double\"><real>0.5</real><imag>nan</imag></f><g>2</g></nodes>")
          .get_child("nodes");
  const auto writes = planSettingsWrites(
      nodes, {"/DEV1/A", "/DEV1/B", "/DEV1/C", "/DEV1/D", "/DEV1/E", "/DEV1/F", "/DEV1/MISSING", "/DEV1/G"}, "dev1");
  // Eight listed paths give five writes: B holds nan, C is no number and MISSING is not in the
  // file, so these three are skipped without an error.
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[0].real, 1000.0);
  EXPECT_FALSE(writes[0].last);
  EXPECT_EQ(writes[1].kind, SettingsWrite::Kind::vector);
  // The three letters of abc plus the closing zero byte.
  EXPECT_EQ(writes[1].vector.count, 4u);
  EXPECT_EQ(writes[2].kind, SettingsWrite::Kind::unsupportedVector);
  // A complex value stays in the plan although its imaginary part is nan, unlike the plain number
  // B.
  EXPECT_EQ(writes[3].kind, SettingsWrite::Kind::complex);
  // The flag sits on the last write that was kept, so it has to be set after the skipped paths are
  // known.
  EXPECT_TRUE(writes[4].last);
  const pt::ptree bad = readSettingsXmlText(
                            "<nodes><a>1</a><v vectortype=\"uint16\">1,abc</v><t vectortype=\"bogus\">1</t>"
                            "<c complextype=\"double\"><real>x</real><imag>0</imag></c></nodes>")
                            .get_child("nodes");
  // A alone would be fine, but the bad token in V makes the whole plan throw, so no partial list
  // of writes reaches the caller.
  EXPECT_THROW(planSettingsWrites(bad, {"/DEV1/A", "/DEV1/V"}, "dev1"), VQException);
  EXPECT_THROW(planSettingsWrites(bad, {"/DEV1/T"}, "dev1"), VQException);
  // A bad number inside a complex value surfaces as the property tree's own exception, so catching
  // only VQException would miss it.
  EXPECT_THROW(planSettingsWrites(bad, {"/DEV1/C"}, "dev1"), pt::ptree_bad_data);
}

// The result is compared as one string, so the order of the alternatives counts as well. A default
// device type gets just the base pair, and family and options append to it.
TEST(SettingsFile, DisablePatternFollowsFamilyAndOptions) {
  const std::string base = ".*/SIGOUTS/.*/AUTORANGE|.*/EXTREFS/.*/ENABLE";
  EXPECT_EQ(settingsDisablePattern(DeviceType()), base);
  EXPECT_EQ(settingsDisablePattern(DeviceType("VRXDT", std::vector<std::string>{"PID", "IA", "BOX"})),
            base +
                "|.*/PIDS/.*/ENABLE|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|.*/PLLS/.*/AUTOBW|.*/IMPS/.*/ENABLE"
                "|.*/INPUTPWAS/.*/INPUTINTERLOCK");
}

}  // namespace
}  // namespace vantrel
