/*
 * Drives the node documentation engine: XML rules are matched level by level against a path, and
 * the resulting items are cached and queried for properties, options, keywords and preprocessors.
 * Most tests feed a small document through a RecordingContext, whose takeMissing() hands over and
 * clears the paths reported as undocumented, so that answers and reports can be checked together.
 * The DeviceDoc and NodeDocuments tests use the compiled-in documents, which a file in the working
 * directory can replace. Some tests start logging or change the working directory, both of which
 * are state of the whole process.
 */
#include "nodes/common/NodeProps.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <complex>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"
#include "nodes/common/NodeDocuments.hpp"
#include "nodes/common/NodePropsTestSupport.hpp"

namespace vantrel {
namespace {

using testing::documentWith;
using testing::RecordingContext;

// A module-parameter style document (matches without a leading "/").
const std::string kModuleRules = R"(
  <branchRule match="common">
    <branchRule match="common/save">
      <leafRule match="common/save/fileformat">
        <desc lang="en">The format of the file for saving data.</desc>
        <unit lang="en" unit="false"></unit>
        <option value="0"><desc lang="en" keyword="mat">MATLAB</desc></option>
        <option value="1"><desc lang="en" keyword="csv">CSV</desc></option>
      </leafRule>
    </branchRule>
  </branchRule>
  <branchRule match="sweep">
    <leafRule match="sweep/start">
      <desc lang="en">First</desc>
      <desc lang="en">Start frequency</desc>
      <unit lang="en" unit="true">Hz</unit>
    </leafRule>
    <leafRule match="sweep/scan">
      <desc lang="en">Scan order</desc>
      <unit lang="en" unit="false"></unit>
      <option value="0"><desc lang="en" keyword="sequential">Sequential</desc></option>
      <option value="1"><desc lang="en" keyword="binary">Binary</desc></option>
      <option value="2"><desc lang="en" keyword="bidirectional">Bidirectional</desc></option>
      <option value="3"><desc lang="en" keyword="reverse">Reverse</desc></option>
    </leafRule>
    <leafRule match="sweep/twice">
      <desc lang="en">A keyword given to two options</desc>
      <option value="1"><desc lang="en" keyword="same|one">One</desc></option>
      <option value="2"><desc lang="en" keyword="same">Two</desc></option>
      <option value="07"><desc lang="en" keyword="seven">Seven</desc></option>
      <option value="-1"><desc lang="en">No keyword</desc></option>
    </leafRule>
    <leafRule match="sweep/unitless">
      <unit lang="en" unit="input">V / [unit of signal source]</unit>
    </leafRule>
  </branchRule>
)";

class NodePropsModuleDoc : public ::testing::Test {
 protected:
  // Must stay declared before props, because members are initialised in declaration order and
  // props is built from it. Both are new for each test, which the exact cache sizes below rely on.
  std::shared_ptr<RecordingContext> context = std::make_shared<RecordingContext>(documentWith(kModuleRules));
  NodeProps props{context};
};

TEST_F(NodePropsModuleDoc, PathsWithAndWithoutLeadingSlashResolveToOneRule) {
  const auto a = props.findItem("sweep/start");
  const auto b = props.findItem("/sweep/start");
  EXPECT_NE(a, b);  // two cache keys
  EXPECT_EQ(a->properties(), b->properties());
  // The later of two descriptions without device wins.
  EXPECT_EQ(a->properties().at("desc"), "Start frequency");
  EXPECT_EQ(a->properties().at("unit"), "Hz");
  // The unit element's attribute is kept as text under "unitattr". It is no boolean: besides
  // "true" and "false" it can be "input".
  EXPECT_EQ(a->properties().at("unitattr"), "true");
  EXPECT_EQ(props.getPropValue("sweep/unitless", "unitattr"), "input");
  // The three keys are "sweep/start", "/sweep/start" and "sweep/unitless"; asking again for a
  // known path adds nothing.
  EXPECT_EQ(props.cacheSize(), 3u);
  EXPECT_TRUE(context->takeMissing().empty());
}

TEST_F(NodePropsModuleDoc, DocPathFallsBackToModuleThenCommon) {
  EXPECT_EQ(props.resolveDocPath("/scan", "sweep"), "sweep/scan");
  EXPECT_EQ(props.resolveDocPath("scan", "sweep"), "sweep/scan");
  // There is no "sweep/save/fileformat", so the lookup goes on to "common".
  EXPECT_EQ(props.resolveDocPath("/save/fileformat", "sweep"), "common/save/fileformat");
  // When neither prefix helps, the input comes back unchanged. The result alone therefore does not
  // prove that a node exists; existingNode answers that.
  EXPECT_EQ(props.resolveDocPath("nothing", "sweep"), "nothing");
  EXPECT_TRUE(props.existingNode("sweep/unitless"));  // a rule without desc exists
  EXPECT_FALSE(props.existingNode("/sweep/nothing"));
  // The probes log nothing.
  EXPECT_TRUE(context->takeMissing().empty());
}

TEST_F(NodePropsModuleDoc, KeywordsResolveExactlyAndPerOption) {
  // The result is the option's number. Keywords are compared with their case, so "Binary", which
  // is the description, does not resolve.
  EXPECT_EQ(props.resolveKeywordValue("/scan", "", "binary", "sweep"), 1);
  EXPECT_EQ(props.resolveKeywordValue("/scan", "", "Binary", "sweep"), std::nullopt);
  EXPECT_EQ(props.resolveKeywordValue("/save/fileformat", "", "csv", "sweep"), 1);
  // A keyword on two options belongs to the later one only.
  EXPECT_EQ(props.resolveKeywordValue("sweep/twice", "", "same"), 2);
  // Written "07": its keyword is stored with that text and never offered.
  EXPECT_EQ(props.getPropValue("sweep/twice", "seven"), "07");
  EXPECT_EQ(props.resolveKeywordValue("sweep/twice", "", "seven"), std::nullopt);

  std::vector<std::string> seen;
  props.visitOptions(
      "sweep/twice", "",
      [&](const std::string& value, const std::vector<std::string>& keywords, const std::string& description) {
        std::string line = value + ":";
        for (const auto& k : keywords) line += k + ",";
        seen.push_back(line + description);
        return true;
      });
  // The order is numeric, so -1 comes first, and the value written "07" is shown as 7. Option 1
  // was declared with "same|one" but keeps just "one", since "same" went to option 2.
  EXPECT_EQ(seen, (std::vector<std::string>{"-1:No keyword", "1:one,One", "2:same,Two", "7:Seven"}));
}

TEST_F(NodePropsModuleDoc, OptionsTreeInValueOrder) {
  const auto tree = props.getOptionsPTree("sweep/scan", "");
  std::vector<std::pair<std::string, std::string>> children;
  // Iterating a property tree follows its stored order, so comparing vectors checks the order of
  // the options as well as their texts.
  for (const auto& [key, child] : tree) children.emplace_back(key, child.data());
  EXPECT_EQ(children, (std::vector<std::pair<std::string, std::string>>{{"0", "\"sequential\": Sequential"},
                                                                        {"1", "\"binary\": Binary"},
                                                                        {"2", "\"bidirectional\": Bidirectional"},
                                                                        {"3", "\"reverse\": Reverse"}}));
  EXPECT_TRUE(props.getOptionsPTree("sweep/start", "").empty());
  // A visitor that stops after the first option.
  int calls = 0;
  // The visitor's result says whether to go on. At the first option ++calls < 1 is 1 < 1, which is
  // false, so the count stays at 1 although the rule has four options.
  props.visitOptions("sweep/scan", "", [&](auto&&...) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

TEST_F(NodePropsModuleDoc, UndocumentedPathsLogOncePerKey) {
  // findItem takes a path as written: upper case, a trailing slash, an unknown child, empty text
  // and a bare slash all miss the rules and get the default item.
  const std::string paths[] = {"/SWEEP/START", "sweep/start/", "sweep/x", "", "/"};
  for (const auto& path : paths) {
    const auto item = props.findItem(path);
    EXPECT_TRUE(item->isDefault()) << path;
    EXPECT_EQ(item->properties().at("desc"), "[empty]") << path;
    // This call also empties the record, so the check after the second lookup sees new reports
    // alone. That lookup finds the cached default item and reports nothing.
    EXPECT_EQ(context->takeMissing(), std::vector<std::string>{path});
    props.findItem(path);
    EXPECT_TRUE(context->takeMissing().empty()) << path;
  }
  // The default rule supplies "[empty]" as description, so an undocumented path does not give an
  // empty string here.
  EXPECT_EQ(props.getProp("/nothing", "desc", ""), "[empty]");
  EXPECT_EQ(props.resolveKeywordValue("/nothing", "", "mat"), std::nullopt);
}

TEST_F(NodePropsModuleDoc, CopiesShareCachedItems) {
  const auto item = props.findItem("sweep/scan");
  const NodeProps copy(props);
  EXPECT_EQ(copy.findItem("sweep/scan"), item);
  copy.findItem("sweep/start");
  // The copy starts with the items cached so far and then grows by itself: its new entry makes 2,
  // while the original stays at 1.
  EXPECT_EQ(copy.cacheSize(), 2u);
  EXPECT_EQ(props.cacheSize(), 1u);
}

// Device-qualified properties and options through the compiled-in document.
class DeviceDoc : public ::testing::Test {
 protected:
  // The context prefers a node_props.xml in the working directory, so these tests need to run
  // where no such file lies.
  NodeProps props{makeDeviceNodePropsContext()};
};

TEST_F(DeviceDoc, ArithmeticUnitModeHasItsOptions) {
  const auto item = props.findItem("/dev1/aucarts/0/mode");
  EXPECT_FALSE(item->isDefault());
  const auto& p = item->properties();
  EXPECT_EQ(p.at("desc"), "Selects the operation mode of the arithmetic unit");
  EXPECT_EQ(p.at("unit"), "");
  EXPECT_EQ(p.at("unitattr"), "false");
  // Keywords share one property map with "desc" and "unit": the keyword is the key and the
  // option's value, as text, is the content.
  EXPECT_EQ(p.at("add"), "0");
  EXPECT_EQ(p.at("divide"), "1");
  EXPECT_EQ(p.at("multiply"), "2");
  const NodeOptionTable options = item->extras()->options();
  ASSERT_EQ(options.size(), 3u);
  // Texts that are not tied to a device are filed under "all".
  for (const auto& [value, texts] : options) EXPECT_EQ(texts.count("all"), 1u) << value;
  EXPECT_EQ(props.resolveKeywordValue("/dev1/aucarts/0/mode", "", "multiply"), 2);
  // Capture 0 is the whole match and capture 1 the unit's index. The device number is not
  // captured, hence two entries and not three.
  ASSERT_EQ(item->captures().size(), 2u);
  EXPECT_EQ(item->captures()[1], "0");
}

TEST_F(DeviceDoc, DeviceSpecificDescriptions) {
  const std::string offset = "/dev1/auxouts/0/offset";
  // Checked first, because the comparison that follows would also hold for two empty strings.
  EXPECT_NE(props.getProp(offset, "desc", "NKMZ"), "");
  // A device-specific text is stored under the property name followed by the family name. The type
  // "NKMZ" belongs to family NK and so reads "descNK".
  EXPECT_EQ(props.getProp(offset, "desc", "NKMZ"), props.getPropValue(offset, "descNK"));
  EXPECT_EQ(props.getProp(offset, "desc", "TQ2DT"), props.getPropValue(offset, "descTQ2"));
  EXPECT_NE(props.getProp(offset, "desc", "NKMZ"), props.getProp(offset, "desc", "TQ2DT"));
  // The node is documented, but only per device, so without a type the answer is empty and not the
  // default rule's "[empty]".
  EXPECT_EQ(props.getProp(offset, "desc", ""), "");
  EXPECT_EQ(props.getProp(offset, "unit", "VRXDT"), "V");
  EXPECT_TRUE(props.existingNode(offset));
  EXPECT_FALSE(props.existingNode("/dev1/nosuchnode"));
}

TEST_F(DeviceDoc, OptionsFollowTheDeviceType) {
  struct Case {
    const char* type;
    std::vector<std::string> keywords;
    const char* description;  // nullptr: option skipped
  };
  const Case cases[] = {{"VRXDT", {"sigin1", "signal_input1"}, "Sig In 2"},
                        {"XLSRM4", {"sigin1", "signal_input1"}, "Sig In 2"},
                        {"NKDT", {"currin0", "current_input0"}, "Curr In 1"},
                        {"", {}, nullptr}};
  for (const auto& c : cases) {
    bool seen = false;
    props.visitOptions(
        "/dev1/demods/0/adcselect", c.type,
        [&](const std::string& value, const std::vector<std::string>& keywords, const std::string& description) {
          // Only option 1 is compared. Returning true for the others keeps the visit going until
          // it is reached.
          if (value != "1") return true;
          seen = true;
          EXPECT_EQ(keywords, c.keywords) << c.type;
          EXPECT_EQ(description, c.description) << c.type;
          return true;
        });
    // Needed after the visit, because the checks inside the visitor do not run if option 1 is not
    // offered. With an empty type the option has no text that applies and is skipped.
    EXPECT_EQ(seen, c.description != nullptr) << c.type;
  }
  // The same option answers to different keywords per family, so "currin0" gives 1 for an NK
  // device and nothing for a VRX device.
  EXPECT_EQ(props.resolveKeywordValue("/dev1/demods/0/adcselect", "NKDT", "currin0"), 1);
  EXPECT_EQ(props.resolveKeywordValue("/dev1/demods/0/adcselect", "VRXDT", "currin0"), std::nullopt);
}

TEST_F(DeviceDoc, PropertyPrefixAndPreprocessors) {
  EXPECT_TRUE(props.hasPropertyPrefix("/DEV1/QACHANNELS/0/GENERATOR/WAVEFORMS/0/WAVE", "preprocessor"));
  EXPECT_FALSE(props.hasPropertyPrefix("/dev1/aucarts/0/mode", "preprocessor"));
  // An empty prefix fits any property name, so this asks whether the path has properties at all.
  EXPECT_TRUE(props.hasPropertyPrefix("/dev1/aucarts/0/mode", ""));

  // Despite its name it doubles nothing: process() returns a value with just the element type set,
  // and it is not called here. What matters is the name given to the base class, by which the
  // document's rules refer to a preprocessor, and the object's address.
  class Doubler final : public ValuePreprocessor {
   public:
    Doubler() : ValuePreprocessor("XlsWaveformPreprocessor") {}
    PreprocessedValue process(const void*, std::uint32_t type, std::uint64_t) const override {
      return PreprocessedValue(type);
    }
  };
  // Static so that it outlives the fixture's props, which hands out a reference to this very
  // object and is destroyed after the test body has ended.
  static const Doubler registered;
  const std::string wave = "/dev1/qachannels/0/generator/waveforms/0/wave";
  // Named but not registered: refused rather than written untransformed.
  EXPECT_THROW(props.getValuePreprocessor(wave, "XLS"), VQException);
  props.addValuePreprocessor(registered);
  EXPECT_EQ(&props.getValuePreprocessor(wave, "XLS"), &registered);
  EXPECT_EQ(&props.getValuePreprocessor("/DEV1/QACHANNELS/0/GENERATOR/WAVEFORMS/0/WAVE", "XLS"), &registered);
  EXPECT_EQ(&props.getValuePreprocessor("/dev1/qachannels/2/spectroscopy/envelope/wave", "XLS"), &registered);
  // The preprocessor is chosen by path and device type together: another family, no type or an
  // undocumented path each lead to the default one.
  EXPECT_EQ(&props.getValuePreprocessor(wave, "VRX"), &defaultValuePreprocessor());
  EXPECT_EQ(&props.getValuePreprocessor(wave, ""), &defaultValuePreprocessor());
  EXPECT_EQ(&props.getValuePreprocessor("/dev1/nosuchnode", "XLS"), &defaultValuePreprocessor());
}

TEST(ValuePreprocessors, DefaultIsAViewAndOwningValuesReserve) {
  const double values[5] = {1, 2, 3, 4, 5};
  const PreprocessedValue view = defaultValuePreprocessor().process(values, 5, 5);
  // The default preprocessor passes the caller's pointer through without copying, so the source
  // array must outlive the view.
  EXPECT_EQ(view.data(), values);
  EXPECT_EQ(view.elementType(), 5u);
  EXPECT_EQ(view.count(), 5u);
  EXPECT_EQ(defaultValuePreprocessor().name(), "DefaultValuePreprocessor");

  PreprocessedValue owning(8);
  owning.reserve(3);
  // Three elements of 16 bytes, the size of a complex<double>, need 48 bytes. Reserving raises the
  // capacity, while the count stays 0 until something is appended.
  EXPECT_GE(owning.buffer().capacity(), 48u);
  EXPECT_EQ(owning.count(), 0u);
  owning.append(std::complex<double>(1, 2));
  EXPECT_EQ(owning.count(), 1u);
  EXPECT_EQ(owning.buffer().size(), 16u);
  EXPECT_THROW(PreprocessedValue(9).reserve(1), VQException);
  // 2^62 elements of 16 bytes make 2^66 bytes, which would wrap to 0 in 64 bits. The size must be
  // refused before such a product is used.
  EXPECT_THROW(PreprocessedValue(8).reserve(std::uint64_t{1} << 62), VQException);
}

TEST(NodePropsText, SplitDeviceQualifiedText) {
  struct Case {
    std::string text;
    std::vector<std::string> keywords;
    std::string description;
  };
  // Keywords are split off only when the text begins with a complete list of quoted, non-empty
  // words followed by a colon. In the other cases the whole text stays the description, quotes
  // included.
  const Case cases[] = {
      {"\"a\", \"b\": Desc", {"a", "b"}, "Desc"}, {"\"a\": ", {"a"}, ""},           {"Plain text", {}, "Plain text"},
      {"\"a\" Desc", {}, "\"a\" Desc"},           {"\"\": Desc", {}, "\"\": Desc"}, {"\"a\", Desc", {}, "\"a\", Desc"},
  };
  for (const auto& c : cases) {
    const auto split = splitDeviceQualifiedText(c.text);
    EXPECT_EQ(split.keywords, c.keywords) << c.text;
    EXPECT_EQ(split.description, c.description) << c.text;
  }
  EXPECT_EQ(joinKeywordList("Desc", {"a", "b"}), "\"a\", \"b\": Desc");
  EXPECT_EQ(joinKeywordList("Desc", {}), "Desc");
}

// Documents with faults: what is built before the fault stays.
TEST(NodePropsBuild, FaultyRulesKeepWhatWasBuilt) {
  testing::LoggingGuard guard;
  testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  // Logging has to run before the engine is created, or the message counted below would not reach
  // the log. Standard output is captured meanwhile to keep the test output quiet.
  ASSERT_TRUE(logging::startLogging("vqNP", dir.path().string(), true));
  ::testing::internal::GetCapturedStdout();
  auto context = std::make_shared<RecordingContext>(documentWith(R"(
    <leafRule match="first"><desc lang="en">First</desc></leafRule>
    <leafRule match="bad(("><desc lang="en">Bad</desc></leafRule>
    <leafRule match="third"><desc lang="en">Third</desc></leafRule>
  )"));
  const NodeProps props(context);
  // Rules are built in document order, and building stops at "bad((", whose parentheses do not
  // balance. The rule before it still answers; the one after it was not built and gets the default
  // text.
  EXPECT_EQ(props.getPropValue("first", "desc"), "First");
  EXPECT_EQ(props.getPropValue("third", "desc"), "[empty]");
  const auto lines = testing::readLogLines(dir.path(), "vqNP");
  const auto count = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Can't parse node properties data - node properties will not be available.") != std::string::npos;
  });
  // One message covers the engine, however many lookups follow.
  EXPECT_EQ(count, 1);

  // An option value must be a whole number in range: empty text, "x1" and 99999999999, which
  // exceeds 32 bits, each end the build. Rule "a" comes earlier and stays, while "b" is lost as a
  // whole.
  const std::string badOptions[] = {"", "x1", "99999999999"};
  for (const auto& value : badOptions) {
    auto optionContext = std::make_shared<RecordingContext>(documentWith(
        R"(<leafRule match="a"><desc lang="en">A</desc></leafRule>
           <leafRule match="b"><option value=")" +
        value + R"("><desc keyword="k">K</desc></option></leafRule>)"));
    const NodeProps optionProps(optionContext);
    EXPECT_EQ(optionProps.getPropValue("a", "desc"), "A") << value;
    EXPECT_TRUE(optionProps.findItem("b")->isDefault()) << value;
  }
  // A wrong root builds nothing, not even the default rule.
  const NodeProps rootless(std::make_shared<RecordingContext>("<other><leafRule match=\"a\"/></other>"));
  EXPECT_TRUE(rootless.findItem("a")->properties().empty());
  // Without even a default rule there are no properties, so the empty prefix finds nothing to fit.
  EXPECT_FALSE(rootless.hasPropertyPrefix("a", ""));
}

TEST(NodePropsBuild, RulesWithoutExpressionsDocumentNothing) {
  // The nested rule's match has no piece for level 1; a lookup that reaches it
  // passes over it instead of failing.
  const NodeProps props(std::make_shared<RecordingContext>(documentWith(R"(
    <branchRule match="a"><leafRule match="b"><desc lang="en">B</desc></leafRule></branchRule>
    <leafRule match="a/c"><desc lang="en">C</desc></leafRule>
  )")));
  EXPECT_TRUE(props.findItem("a/b")->isDefault());
  EXPECT_TRUE(props.findItem("a/c")->isDefault());  // "a/c" is a depth-0 rule: its piece 0 is "a"
  // At depth 0 only the first piece is tested, so the leaf written "a/c" answers for "a" and not
  // for the path it spells.
  EXPECT_FALSE(props.findItem("a")->isDefault());
}

TEST(NodePropsBuild, MalformedXmlRaises) {
  // Unlike a bad rule, which is logged and leaves a usable engine, text that is not well-formed
  // XML makes the constructor throw.
  EXPECT_THROW(NodeProps(std::make_shared<RecordingContext>("<nodeProps><leafRule match=\"a\"></nodeProps>")),
               boost::property_tree::xml_parser_error);
}

TEST(NodePropsBuild, NestedRulesTestOnlyTheirOwnLevel) {
  // The raw string needs the delimiter xml because the patterns contain a closing parenthesis
  // followed by a quote, which would end a plain one.
  const NodeProps props(std::make_shared<RecordingContext>(documentWith(R"xml(
    <branchRule match="/dev[0-9]+">
      <branchRule match="/dev[0-9]+/demods">
        <branchRule match="/dev[0-9]+/demods/([0-9]+)">
          <leafRule match="/dev[0-9]+/sigins/([0-9]+)/burstlen"><desc lang="en">Burst</desc></leafRule>
        </branchRule>
      </branchRule>
    </branchRule>
  )xml")));
  // The leaf's match says "sigins" though it sits below "demods". At level 3 only its piece
  // "burstlen" is compared, and levels 0 to 2 were already settled by the enclosing branches.
  EXPECT_EQ(props.getPropValue("/dev1/demods/0/burstlen", "desc"), "Burst");
}

TEST(NodePropsPlaceholders, PlainPropertiesAreEvaluatedWithCaptures) {
  // The function passed as second argument picks the plain properties, here "label" and "desc".
  // Placeholders are evaluated in those, whereas "unit" keeps its usual handling.
  const NodeProps props(
      std::make_shared<RecordingContext>(documentWith(R"xml(
    <branchRule match="/dev([0-9]+)"><branchRule match="/dev[0-9]+/demods"><branchRule match="/dev[0-9]+/demods/[0-9]+">
      <leafRule match="/dev([0-9]+)/demods/([0-9]+)/rate">
        <desc lang="en">Rate of demodulator ${p2 + 1} on ${p0}</desc>
        <unit lang="en" unit="true">1/s</unit>
        <label>${p2 * 2 + 0.5}|${p2 > 1}|${nosuch(}</label>
      </leafRule>
    </branchRule></branchRule></branchRule>
    <branchRule match="/x"><leafRule match="/x/(0x1f|abc)"><label>${p1}</label></leafRule></branchRule>
  )xml"),
                                         [](const std::string& name) { return name == "label" || name == "desc"; }));
  const auto item = props.findItem("/dev4/demods/3/rate");
  // For this path p0 is the whole path, p1 is 4 and p2 is 3, so ${p2 + 1} gives 4.
  EXPECT_EQ(item->properties().at("desc"), "Rate of demodulator 4 on /dev4/demods/3/rate");
  // With p2 = 3 the parts are 3 * 2 + 0.5 = 6.5 and 3 > 1 = true. The malformed third expression
  // turns into [ERROR] in its own place and leaves its neighbours intact.
  EXPECT_EQ(item->properties().at("label"), "6.5|true|[ERROR]");
  EXPECT_EQ(item->properties().at("unit"), "1/s");  // not plain: qualified
  // A capture that reads as a number is bound as an integer, hexadecimal included: 0x1f is 16 + 15
  // = 31.
  EXPECT_EQ(props.getPropValue("/x/0x1f", "label"), "31");
  EXPECT_EQ(props.getPropValue("/x/abc", "label"), "abc");  // p1 rebound from integer to string
}

// Concurrent first and repeated queries of one engine from many threads:
// every thread sees the same answers and the cache ends with one item per
// path. The ThreadSanitizer build runs this test too.
TEST(NodePropsConcurrency, EightThreadsQueryOneEngine) {
  auto context = std::make_shared<RecordingContext>(documentWith(kModuleRules));
  const NodeProps props(context);
  // A second engine whose items evaluate expressions: all engines share the
  // one expression parser.
  const NodeProps evaluating(
      std::make_shared<RecordingContext>(documentWith(R"xml(
        <branchRule match="/n"><leafRule match="/n/([0-9]+)"><label>${p1 * 3}</label></leafRule></branchRule>
      )xml"),
                                         [](const std::string& name) { return name == "label"; }));
  // Threads only count mismatches here, and the total is checked once all have joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&props, &evaluating, &failures, t] {
      for (int i = 0; i < 200; ++i) {
        // With i below 200 the numbers of different threads do not overlap, so each expression
        // lookup is a first one with its own p1. A binding leaking between threads would give a
        // wrong product.
        const int n = t * 1000 + i;
        if (evaluating.getPropValue("/n/" + std::to_string(n), "label") != std::to_string(3 * n)) ++failures;
        // These repeat every 50 rounds and are the same in all threads, so the threads compete to
        // create the same cache entries.
        const std::string missing = "/nothing/" + std::to_string(i % 50);
        if (props.resolveKeywordValue("/scan", "", "binary", "sweep") != 1) ++failures;
        // The description has no device qualifier, so the odd threads' device type must not change
        // the answer.
        if (props.getProp("sweep/start", "desc", t % 2 ? "XLSRM4" : "") != "Start frequency") ++failures;
        if (props.existingNode(missing)) ++failures;
        // The default rule has a "desc" too.
        if (!props.hasPropertyPrefix("/other/" + std::to_string(i % 50), "desc")) ++failures;
        if (props.getOptionsPTree("/save/fileformat", "").size() != 2) ++failures;  // from "common"
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // "/scan", "sweep/scan", "/sweep/scan", "/sweep/start", 50 + 50 probe
  // paths, "/save/fileformat", "common/save/fileformat" and
  // "/common/save/fileformat".
  EXPECT_EQ(props.cacheSize(), 4u + 100u + 3u);
  // Each undocumented path reported once, however many threads raced for it.
  const auto missing = context->takeMissing();
  std::set<std::string> unique(missing.begin(), missing.end());
  EXPECT_EQ(unique.size(), missing.size());
}

TEST(NodeDocuments, CompiledInDocumentsAreWellFormed) {
  EXPECT_TRUE(deviceNodeDocument().starts_with("<?xml"));
  EXPECT_TRUE(moduleNodeDocument().starts_with("<?xml"));
  // The view carries its own length, so a '\0' within it would mean that the length takes in more
  // than the XML text.
  EXPECT_EQ(deviceNodeDocument().find('\0'), std::string_view::npos);
  const NodeProps& modules = moduleNodeProps();
  EXPECT_EQ(modules.resolveDocPath("/save/fileformat", "sweep"), "common/save/fileformat");
  EXPECT_EQ(modules.getPropValue("common/save/fileformat", "desc"), "The format of the file for saving data.");
  EXPECT_EQ(modules.resolveKeywordValue("/save/fileformat", "", "hdf5", "scopeModule"), 4);
  const auto tree = modules.getOptionsPTree("common/save/fileformat", "");
  ASSERT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree.front().second.data(), "\"mat\": MATLAB");
  // Repeated calls return the same engine, so its cache is shared by all callers.
  EXPECT_EQ(&moduleNodeProps(), &modules);
}

// A document of the same name in the working directory replaces the
// compiled-in one, and says so at warning severity with the file's path.
TEST(NodeDocuments, OverrideFileInWorkingDirectoryIsUsedAndLogged) {
  testing::LoggingGuard guard;
  testing::TempDir logs;
  testing::TempDir work;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::startLogging("vqNO", logs.path().string(), true));
  ::testing::internal::GetCapturedStdout();
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  // Puts the working directory back even when a failing ASSERT leaves the test early. It is
  // declared after work and thus destroyed first, so the process has left that directory before
  // work goes away.
  struct Restore {
    std::filesystem::path path;
    ~Restore() { std::filesystem::current_path(path); }
  } restore{previous};

  // No file: the compiled-in text, and no warning about an override.
  const NodeProps embedded(makeDeviceNodePropsContext());
  EXPECT_FALSE(embedded.findItem("/dev1/aucarts/0/mode")->isDefault());

  // The stream is a temporary that ends with this statement, so the file is flushed and closed
  // before the next engine reads it.
  std::ofstream(work.path() / "node_props.xml")
      << documentWith(R"(<leafRule match="/only"><desc lang="en">From the file</desc></leafRule>)");
  const NodeProps overridden(makeDeviceNodePropsContext());
  EXPECT_EQ(overridden.getPropValue("/only", "desc"), "From the file");
  // The file replaces the compiled-in document as a whole and is not merged with it, so a path
  // documented there is now unknown.
  EXPECT_TRUE(overridden.findItem("/dev1/aucarts/0/mode")->isDefault());

  const auto lines = testing::readLogLines(logs.path(), "vqNO");
  // The path is made canonical because a temporary directory may be reached through a symbolic
  // link, while the log gives the resolved path.
  const std::string expected = "[warning] Using node properties from file \"" +
                               (std::filesystem::canonical(work.path()) / "node_props.xml").string() + "\"";
  std::vector<std::string> overrides;
  for (const auto& line : lines) {
    if (line.find("Using node properties from file") != std::string::npos) overrides.push_back(line);
  }
  // Exactly one line also shows that the first engine, built before the file existed, reported no
  // override.
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_NE(overrides[0].find(expected), std::string::npos) << overrides[0];

  // A directory of that name is no document.
  std::filesystem::remove(work.path() / "node_props.xml");
  // The file has to be removed first, since a directory cannot be created while a regular file
  // holds its name.
  std::filesystem::create_directory(work.path() / "node_props.xml");
  const NodeProps withDirectory(makeDeviceNodePropsContext());
  EXPECT_FALSE(withDirectory.findItem("/dev1/aucarts/0/mode")->isDefault());
}

}  // namespace
}  // namespace vantrel
