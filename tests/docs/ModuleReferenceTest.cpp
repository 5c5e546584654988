// The module reference against the modules: every module kind has a page
// that names each name vqAPIModCreate takes for it, and each page's
// parameter table lists exactly the parameters the module has (the same
// paths, each with its type and read-only flag) with what the module tells
// of them in every column. Modules are created through the C API over an
// in-process simulated data server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "docs/ModuleReference.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace docs;

// The device of the simulated server's default configuration.
constexpr char kDevice[] = "dev1234";
const fs::path kPages = fs::path(VQ_DOCS_DIR) / "modules";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every page of the folder by the names it states.
std::map<std::string, std::vector<fs::path>> pagesByName() {
  std::map<std::string, std::vector<fs::path>> pages;
  for (const auto& entry : fs::directory_iterator(kPages)) {
    if (entry.path().extension() != ".md") continue;
    for (const std::string& name : pageModuleNames(readFile(entry.path()))) pages[name].push_back(entry.path());
  }
  return pages;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

TEST(ModuleReferencePages, EveryModuleNameHasOnePageAndEveryPageNamesKnownModules) {
  const auto pages = pagesByName();
  std::set<std::string> known;
  for (const ModuleKind& kind : moduleKinds()) {
    fs::path pageOfKind;
    for (const std::string& name : kind.names) {
      known.insert(name);
      const auto it = pages.find(name);
      ASSERT_TRUE(it != pages.end()) << "no page in " << kPages << " names the module '" << name << "'";
      ASSERT_EQ(it->second.size(), 1u) << "several pages name '" << name << "'";
      // The names of one kind share its page.
      if (pageOfKind.empty()) pageOfKind = it->second.front();
      EXPECT_EQ(it->second.front(), pageOfKind) << "'" << name << "' is documented apart from its kind";
    }
  }
  for (const auto& [name, files] : pages) {
    EXPECT_EQ(known.count(name), 1u) << files.front() << " names '" << name << "', which vqAPIModCreate does not take";
  }
}

class ModuleReference : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
  }
};

TEST_F(ModuleReference, EachPageListsExactlyTheParametersOfItsModule) {
  const auto pages = pagesByName();
  for (const ModuleKind& kind : moduleKinds()) {
    for (const std::string& name : kind.names) {
      SCOPED_TRACE(name);
      const auto page = pages.find(name);
      ASSERT_TRUE(page != pages.end()) << "no page names '" << name << "'";
      std::uint64_t module = 0;
      ASSERT_EQ(vqAPIModCreate(handle_, &module, name.c_str()), 0u) << lastError();
      const ModuleListing listing = listModule(handle_, module, kDevice);
      EXPECT_FALSE(listing.withDevice.empty());
      const auto rows = parseParamTable(readFile(page->second.front()));
      const std::vector<std::string> drift = describeDrift(listing.withDevice, rows);
      EXPECT_TRUE(drift.empty()) << page->second.front() << " differs from the module '" << name
                                 << "' (run vq_module_reference_tables docs/modules):" << joined(drift);
      // What the module lists before it has a device is on the page too.
      for (const std::string& line : describeDrift(listing.created, rows)) {
        EXPECT_TRUE(line.starts_with("on the page but not")) << name << " before its device: " << line;
      }
      EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
    }
  }
}

// Every column of a page's table is what the module lists now (defaults,
// units, descriptions and keywords too): the page holds the table the
// generator would write.
TEST_F(ModuleReference, EachPageTableIsTheTableOfItsModule) {
  const auto pages = pagesByName();
  for (const ModuleKind& kind : moduleKinds()) {
    const std::string& name = kind.names.front();
    SCOPED_TRACE(name);
    const auto page = pages.find(name);
    ASSERT_TRUE(page != pages.end()) << "no page names '" << name << "'";
    std::uint64_t module = 0;
    ASSERT_EQ(vqAPIModCreate(handle_, &module, name.c_str()), 0u) << lastError();
    const std::string table = renderParamTable(pageRows(listModule(handle_, module, kDevice)));
    const std::string text = readFile(page->second.front());
    EXPECT_EQ(replaceParamTable(text, table), text) << page->second.front() << " has another table than the module '"
                                                    << name << "' lists (run vq_module_reference_tables docs/modules)";
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  }
}

// The checker itself, on a table rendered from parameters and then altered
// the ways a page drifts.
TEST(ModuleReferenceTable, TheCheckSeesEveryKindOfDrift) {
  const std::vector<ReferenceParam> params = {
      {"/a", "Double", false, "1.5", "s", "A | with a bar", ""},
      {"/b/c", "Integer (enumerated)", true, "0", "None", "", "0 = \"off\": Off; 1 = \"on\": On"},
      {"/d", "String", false, "\"x\"", "None", "Text.", ""},
  };
  const std::string page = "# m\n\nCreate names: `m`\n\nProse.\n\n" + renderParamTable(params) + "\nMore prose.\n";
  const auto rows = parseParamTable(page);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at("/b/c").type, "Integer (enumerated)");
  EXPECT_TRUE(rows.at("/b/c").readOnly);
  EXPECT_TRUE(describeDrift(params, rows).empty());

  // A parameter the module gained, one it lost, a type and a flag changed.
  std::vector<ReferenceParam> changed = params;
  changed.push_back({"/e", "Double", false, "0", "None", "", ""});
  EXPECT_EQ(describeDrift(changed, rows), std::vector<std::string>{"missing from the page: /e"});
  changed = {params[0], params[2]};
  EXPECT_EQ(describeDrift(changed, rows),
            std::vector<std::string>{"on the page but not a parameter of the module: /b/c"});
  changed = params;
  changed[0].type = "Integer (64 bit)";
  changed[2].readOnly = true;
  EXPECT_EQ(describeDrift(changed, rows).size(), 2u);

  // Regenerating keeps the prose around the table.
  const std::string regenerated = replaceParamTable(page, renderParamTable(changed));
  EXPECT_NE(regenerated.find("Prose.\n\n<!--"), std::string::npos);
  EXPECT_NE(regenerated.find("\nMore prose.\n"), std::string::npos);
  EXPECT_TRUE(describeDrift(changed, parseParamTable(regenerated)).empty());
  EXPECT_EQ(pageModuleNames(page), std::vector<std::string>{"m"});
}

TEST(ModuleReferenceTable, MalformedTablesAreRefused) {
  EXPECT_THROW(parseParamTable("no table"), std::runtime_error);
  const std::string table = renderParamTable({{"/a", "Double", false, "1", "s", "", ""}});
  EXPECT_THROW(parseParamTable(table + table), std::runtime_error);
  std::string twice = table;
  const std::size_t row = twice.find("| `/a`");
  twice.insert(row, twice.substr(row, twice.find('\n', row) - row + 1));
  EXPECT_THROW(parseParamTable(twice), std::runtime_error);
  std::string badAccess = table;
  badAccess.replace(badAccess.find("settable"), 8, "writable");
  EXPECT_THROW(parseParamTable(badAccess), std::runtime_error);
  std::string shortRow = table;
  shortRow.replace(shortRow.find("| s |"), 5, "|");
  EXPECT_THROW(parseParamTable(shortRow), std::runtime_error);
}

}  // namespace
}  // namespace vantrel
