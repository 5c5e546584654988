// libFuzzer entry point for what a settings file brings in: any bytes, read
// as a whole file, as a vector text of every element type, as a number and as
// a vectortype attribute, must end in values or in the readers' exceptions,
// without crashes, hangs, leaks or undefined behaviour. Every leaf of a
// parsed file is planned as a write, as an apply would.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/settings/Settings.hpp"

namespace {

namespace pt = boost::property_tree;

// Listed paths of every element below nodes, as a server would list them.
void collectPaths(const pt::ptree& tree, const std::string& prefix, std::vector<std::string>& out, int depth) {
  if (depth > 64 || out.size() > 4096) return;
  for (const auto& [name, child] : tree) {
    if (name == "<xmlattr>") continue;
    const std::string path = prefix + "/" + (name.rfind("ch", 0) == 0 ? name.substr(2) : name);
    out.push_back(path);
    collectPaths(child, path, out, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (std::uint32_t type = 0; type <= 9; ++type) {
    try {
      const SettingsVector vector = parseVectorText(type, text);
      if (type < 9) (void)vectorElementText(type, vector.bytes.data(), vector.bytes.size());
    } catch (const VQException&) {}
  }
  (void)parseSettingsDouble(text);
  (void)settingsKeyOfListed(text, "dev1");
  (void)settingsKeyOfNode(text, "dev1");
  try {
    (void)parseVectorTypeAttribute(text);
  } catch (const VQException&) {}
  try {
    const pt::ptree tree = readSettingsXmlText(text);
    const pt::ptree& root = tree.get_child_optional("settings") ? tree.get_child("settings") : tree;
    for (const auto& [name, block] : root) {
      const auto nodes = block.get_child_optional("nodes");
      if (!nodes) continue;
      std::vector<std::string> listed;
      collectPaths(*nodes, "/DEV1", listed, 0);
      orderExternalReferences(listed);
      try {
        (void)planSettingsWrites(*nodes, listed, "dev1");
      } catch (const std::exception&) {}
    }
  } catch (const std::exception&) {}
  return 0;
}
