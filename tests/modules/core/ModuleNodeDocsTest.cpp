#include "modules/core/ModuleNodeDocs.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/core/TestModule.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {
namespace {

using Paths = std::vector<std::string>;

TEST(ModulePaths, NormalisationRemovesTheModuleNameOnceAndLowerCases) {
  struct Case {
    const char* path;
    const char* expected;
  };
  for (const Case& c : {Case{"sweep/start", "/start"}, Case{"/sweep/start", "/start"}, Case{"START", "/start"},
                        Case{"*", "/*"}, Case{"", "/"}, Case{"/SWEEP/start", "/sweep/start"},
                        Case{"sweep/sweep/start", "/sweep/start"}, Case{"/x/sweep/y", "/x/y"}}) {
    EXPECT_EQ(normalizeModulePath("sweep", c.path), c.expected) << c.path;
  }
}

class SweepListing : public ::testing::Test {
 protected:
  SweepListing()
      : docs("sweep", {{"/stop", "Double", false},
                       {"/start", "Double", false},
                       {"/save/filename", "String", false},
                       {"/save/directory", "String", false}}) {}
  ModuleNodeDocs docs;
};

TEST_F(SweepListing, ExpressionsAndFlags) {
  struct Case {
    const char* expression;
    std::uint32_t flags;
    Paths expected;
  };
  const std::vector<Case> cases = {
      {"*", 0, {"/start", "/stop"}},
      {"*", 1, {"/save/directory", "/save/filename", "/start", "/stop"}},
      {"sweep/*", 0, {"sweep/start", "sweep/stop"}},
      {"sweep", 1, {"sweep/save/directory", "sweep/save/filename", "sweep/start", "sweep/stop"}},
      {"/sweep/*", 0, {"/start", "/stop"}},
      {"sweep/START", 0, {"sweep/START"}},
      {"/save", 0, {}},
      {"/save", 1, {"/save/directory", "/save/filename"}},
      {"/SAVE/*", 0, {"/save/directory", "/save/filename"}},
      {"/", 1, {}},
      {"", 1, {}},
      {"/save/dir.ectory", 0, {}},
      {"/nothing", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(docs.listModuleNodes(c.expression, c.flags), c.expected) << c.expression;
}

TEST_F(SweepListing, AnInvalidPatternGivesNothingAndAWarning) {
  testing::LogCapture log;
  EXPECT_TRUE(docs.listModuleNodes("/save/dir.ectory", 1).empty());
  EXPECT_TRUE(docs.listModuleNodes("/(s+)+*", 0).empty());
  EXPECT_EQ(log.count("Invalid path expression in listNodes(). Returning empty node list."), 2u);
}

boost::property_tree::ptree parseJson(const std::string& text) {
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

TEST(ModuleJsonListing, AnEnumeratedParameterWithItsOptions) {
  ModuleNodeDocs docs("sweep", {{"/save/fileformat", "Integer (64 bit)", false}, {"/start", "Double", true}});
  const std::string json = docs.listModuleNodesJson("/save/fileformat", 0);
  // Keys and the node path are written with escaped slashes.
  EXPECT_NE(json.find("\"\\/save\\/fileformat\": {"), std::string::npos) << json;
  EXPECT_NE(json.find("    \"\\/save\\/fileformat\": {\n        \"Node\": \"\\/save\\/fileformat\",\n"),
            std::string::npos)
      << json;
  const auto tree = parseJson(json);
  ASSERT_EQ(tree.size(), 1u);
  const auto& object = tree.front().second;
  EXPECT_EQ(tree.front().first, "/save/fileformat");
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  EXPECT_EQ(keys, (Paths{"Node", "Description", "Properties", "Unit", "Type", "Options"}));
  EXPECT_EQ(object.get<std::string>("Description"), "The format of the file for saving data.");
  EXPECT_EQ(object.get<std::string>("Properties"), "Read, Write");
  EXPECT_EQ(object.get<std::string>("Unit"), "None");
  EXPECT_EQ(object.get<std::string>("Type"), "Integer (enumerated)");
  const auto& options = object.get_child("Options");
  ASSERT_EQ(options.size(), 5u);
  EXPECT_EQ(options.get<std::string>("0"), "\"mat\": MATLAB");
  EXPECT_EQ(options.get<std::string>("4"), "\"hdf5\": HDF5");
}

TEST(ModuleJsonListing, UndocumentedParametersAndTheRecursiveListing) {
  ModuleNodeDocs docs("sweep", {{"/save/fileformat", "Integer (64 bit)", false}, {"/undocumented", "Double", true}});
  const auto tree = parseJson(docs.listModuleNodesJson("sweep/undocumented", 0));
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.front().first, "sweep/undocumented");
  const auto& undocumented = tree.front().second;
  EXPECT_EQ(undocumented.get<std::string>("Node"), "sweep/undocumented");
  EXPECT_EQ(undocumented.get<std::string>("Description"), "[empty]");
  EXPECT_EQ(undocumented.get<std::string>("Unit"), "None");
  EXPECT_EQ(undocumented.get<std::string>("Properties"), "Read");
  EXPECT_EQ(undocumented.get<std::string>("Type"), "Double");
  EXPECT_EQ(undocumented.count("Options"), 0u);
  // The JSON listing is always recursive.
  EXPECT_EQ(parseJson(docs.listModuleNodesJson("/save", 0)).size(), 1u);
  EXPECT_EQ(parseJson(docs.listModuleNodesJson("*", 0)).size(), 2u);
}

TEST(ModuleKeywords, KeywordsResolveExactly) {
  ModuleNodeDocs docs("sweep", {{"/save/fileformat", "Integer (64 bit)", false}});
  EXPECT_EQ(docs.resolveKeyword("/save/fileformat", "zview"), 2);
  EXPECT_EQ(docs.resolveKeyword("/save/fileformat", "ZVIEW"), std::nullopt);
  EXPECT_EQ(docs.resolveKeyword("/start", "mat"), std::nullopt);
}

// Rows of the stored document, one per kind of rule: plain leaves, leaves
// with an indexed level, units, keywords and options without keywords.
TEST(ModuleDocument, DocumentsTheParametersOfEveryModule) {
  struct Case {
    const char* module;
    const char* path;
    const char* description;
    const char* unit;
  };
  for (const Case& c : {
           Case{"sweep", "/bandwidth",
                "Defines the measurement bandwidth when using Fixed bandwidth mode (sweep/bandwidthcontrol=1), and "
                "corresponds to the noise equivalent power bandwidth (NEP).",
                "Hz"},
           Case{"trigger", "/3/bandwidth",
                "Only for Tracking Triggers. The bandwidth used in the calculation of the exponential running "
                "average of the source signal.",
                "Hz"},
           Case{"scopeModule", "/save/directory", "The base directory where files are saved.", "None"},
           Case{"pllAdvisor", "/save/fileformat", "The format of the file for saving data.", "None"},
           Case{"zoomFFT", "/nothing", "[empty]", "None"},
       }) {
    ModuleNodeDocs docs(c.module, {{c.path, "Double", false}});
    const auto tree = parseJson(docs.listModuleNodesJson(c.path, 0));
    ASSERT_EQ(tree.size(), 1u) << c.module << c.path;
    EXPECT_EQ(tree.front().second.get<std::string>("Description"), c.description) << c.module << c.path;
    EXPECT_EQ(tree.front().second.get<std::string>("Unit"), c.unit) << c.module << c.path;
  }

  struct Keyword {
    const char* module;
    const char* path;
    const char* keyword;
    std::int32_t value;
  };
  for (const Keyword& k :
       {Keyword{"sweep", "/bandwidthcontrol", "auto", 2}, Keyword{"sweep", "/xmapping", "log", 1},
        Keyword{"trigger", "/0/eventcount/mode", "incrementing_counter", 2},
        Keyword{"dataAcquisitionModule", "/type", "event_count_trigger", 8},
        Keyword{"dataAcquisitionModule", "/fft/window", "cos_squared", 18},
        Keyword{"awgModule", "/sequencertype", "auto-detect", 0},
        Keyword{"impedanceModule", "/mode", "load_load_load", 8}, Keyword{"zoomFFT", "/mode", "phase_derivative", 4}}) {
    ModuleNodeDocs docs(k.module, {});
    EXPECT_EQ(docs.resolveKeyword(k.path, k.keyword), k.value) << k.module << k.path;
  }

  ModuleNodeDocs sync("multiDeviceSyncModule", {{"/status", "Integer (64 bit)", true}});
  const auto status = parseJson(sync.listModuleNodesJson("/status", 0)).front().second;
  EXPECT_EQ(status.get<std::string>("Type"), "Integer (enumerated)");
  EXPECT_EQ(status.get_child("Options").get<std::string>("-1"), "error");
  EXPECT_EQ(status.get_child("Options").get<std::string>("2"), "successful synchronization");
}

TEST(ModuleListing, TheModuleListsItsOwnParameters) {
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(0);
  auto module = testing::TestModule::create(carrier, *session);
  EXPECT_EQ(module->listNodes("/save", 1), (Paths{"/save/directory", "/save/fileformat", "/save/filename"}));
  EXPECT_EQ(module->listNodes("sweep/st*", 0), (Paths{"sweep/start", "sweep/stop"}));
  const auto tree = parseJson(module->listNodesJson("/result", 0));
  EXPECT_EQ(tree.get_child("/result").get<std::string>("Properties"), "Read");
  EXPECT_EQ(tree.get_child("/result").get<std::string>("Type"), "Integer (64 bit)");
}

}  // namespace
}  // namespace vantrel
