#include "modules/sweeper/SweeperDevices.hpp"

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::sweeper {

namespace {

// The listing flag that returns the full paths matching a wildcard path.
constexpr std::uint32_t kWildcardListFlags = 2;

}  // namespace

bool isGeneralSweeperFamily(std::uint32_t family) noexcept {
  switch (family) {
    case DEVICE_FAMILY_TQ2:
    case DEVICE_FAMILY_VRX:
    case DEVICE_FAMILY_NK:
    case DEVICE_FAMILY_KPGEN:
    case DEVICE_FAMILY_ZADUDO: return true;
    default: return false;
  }
}

bool isXlsSweeperFamily(std::uint32_t family) noexcept {
  return family == DEVICE_FAMILY_XLS || family == DEVICE_FAMILY_ZRG;
}

std::vector<std::string> splitDevices(const std::string& text) {
  std::vector<std::string> pieces;
  if (!text.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (pieces.empty() || !allPathsContainDeviceId(pieces)) VQ_THROW(VQAPIException(texts::illFormedDeviceList(text)));
  return pieces;
}

std::vector<std::string> devicesFromPath(const std::string& path, ClientSession& session) {
  if (isWildcardPath(path)) {
    std::set<std::string> ids;
    for (const std::string& listed : session.listNodes(NodePaths(path), kWildcardListFlags)) {
      std::string id = extractDeviceId(listed);
      if (!id.empty()) ids.insert(std::move(id));
    }
    if (ids.empty()) throwIllFormedPath(path);
    return {ids.begin(), ids.end()};
  }
  std::string id = extractDeviceId(path);
  if (id.empty()) throwIllFormedPath(path);
  return {std::move(id)};
}

std::string formatFamilySet(const FamilySet& families) {
  std::string out = "{";
  bool first = true;
  for (std::uint32_t family : families) {
    if (!first) out += ",";
    out += deviceFamilyName(family);
    first = false;
  }
  return out + "}";
}

std::string unsupportedFamiliesMessage(const FamilySet& families) {
  std::string text = std::string("The ") + texts::kModuleName;
  if (families.size() == 1) return text + " cannot sweep " + deviceFamilyName(*families.begin()) + " devices.";
  return text + " cannot sweep simultaneously a set of " + formatFamilySet(families) + " devices.";
}

void throwIllFormedPath(const std::string& path) { VQ_THROW(VQAPIException(texts::illFormedPath(path))); }

void throwEmptySweeper() { VQ_THROW(VQAPIException(texts::kDeviceNotSet)); }

void throwUnsupportedFamiliesChange(const FamilySet& oldFamilies, const FamilySet& newFamilies) {
  std::string text = oldFamilies.empty()
                         ? unsupportedFamiliesMessage(newFamilies)
                         : std::string("The ") + texts::kModuleName +
                               " does not support changing the set of device families from " +
                               formatFamilySet(oldFamilies) + " to " + formatFamilySet(newFamilies) + ".";
  text += std::string(" A new ") + texts::kModuleName + " must be instantiated.";
  VQ_THROW(VQAPIException(text));
}

}  // namespace vantrel::sweeper
