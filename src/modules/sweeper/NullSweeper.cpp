#include "modules/sweeper/NullSweeper.hpp"

#include <algorithm>
#include <variant>

#include "modules/core/ModuleNodeDocs.hpp"
#include "modules/sweeper/SweeperDevices.hpp"
#include "modules/sweeper/SweeperParams.hpp"
#include "modules/sweeper/SweeperTexts.hpp"

namespace vantrel::detail {

namespace {

constexpr const char* kStringType = "String";
constexpr const char* kDoubleType = "Double";
constexpr const char* kIntegerType = "Integer (64 bit)";
constexpr std::int32_t kReadOnlyFlags = 2;

const char* typeWordOf(const sweeper::ParameterRow& row) {
  if (std::holds_alternative<sweeper::StringRow>(row.kind)) return kStringType;
  if (std::holds_alternative<sweeper::DoubleRow>(row.kind)) return kDoubleType;
  return kIntegerType;
}

}  // namespace

NullSweeper::NullSweeper(threading::ExceptionHandler& handler) : CoreModule(sweeper::texts::kModuleName, handler) {}

NullSweeper::~NullSweeper() = default;

ModuleNodeDocs& NullSweeper::docs() {
  if (!docs_) {
    std::vector<ModuleParamEntry> entries;
    for (const sweeper::ParameterRow& row : sweeper::parameterTable()) {
      entries.push_back({"/" + row.name, typeWordOf(row), row.flags == kReadOnlyFlags});
    }
    for (const sweeper::SaveParameterRow& row : sweeper::saveParameterRows()) {
      entries.push_back({std::string("/") + row.name, row.integer ? kIntegerType : kStringType, false});
    }
    std::sort(entries.begin(), entries.end(),
              [](const ModuleParamEntry& a, const ModuleParamEntry& b) { return a.path < b.path; });
    docs_ = std::make_unique<ModuleNodeDocs>(sweeper::texts::kModuleName, std::move(entries));
  }
  return *docs_;
}

std::vector<std::string> NullSweeper::doListNodes(const std::string& path, std::uint32_t flags) {
  return docs().listModuleNodes(path, flags);
}

std::string NullSweeper::doListNodesJson(const std::string& path, std::uint32_t flags) {
  return docs().listModuleNodesJson(path, flags);
}

void NullSweeper::doExecute() { sweeper::throwEmptySweeper(); }
void NullSweeper::doTrigger() { sweeper::throwEmptySweeper(); }
void NullSweeper::doFinish() { sweeper::throwEmptySweeper(); }
bool NullSweeper::doFinished() { sweeper::throwEmptySweeper(); }
double NullSweeper::doProgress() { sweeper::throwEmptySweeper(); }
bool NullSweeper::doHasUpdates(std::uint64_t&) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSubscribe(const std::string&) { sweeper::throwEmptySweeper(); }
void NullSweeper::doUnsubscribe(const std::string&) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, const std::string&) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, std::int64_t) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, double) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, std::complex<double>) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSet(const std::string&, const CoreVectorData&) { sweeper::throwEmptySweeper(); }
CoreNodeTree NullSweeper::doGetNodes(const std::string&) { sweeper::throwEmptySweeper(); }
std::int64_t NullSweeper::doGetInt(const std::string&) { sweeper::throwEmptySweeper(); }
double NullSweeper::doGetDouble(const std::string&) { sweeper::throwEmptySweeper(); }
std::complex<double> NullSweeper::doGetComplex(const std::string&) { sweeper::throwEmptySweeper(); }
std::string NullSweeper::doGetString(const std::string&) { sweeper::throwEmptySweeper(); }
CoreVectorData NullSweeper::doGetVector(const std::string&) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSave(const std::string&) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSaveNodes(CoreNodeTree&, const std::string&, const ModuleSaveSettings&, const DeviceType&) {
  sweeper::throwEmptySweeper();
}
void NullSweeper::doReadNodes(CoreNodeTree&) { sweeper::throwEmptySweeper(); }
void NullSweeper::doRead(const std::string&) { sweeper::throwEmptySweeper(); }
void NullSweeper::doSelectNextNode(std::string&, std::uint32_t&, std::uint64_t&) { sweeper::throwEmptySweeper(); }
CoreModule::ReadEntry& NullSweeper::doCurrentNode() { sweeper::throwEmptySweeper(); }
PointerRepository& NullSweeper::doGetEventRepository() { sweeper::throwEmptySweeper(); }

}  // namespace vantrel::detail
