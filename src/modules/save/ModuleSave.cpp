#include "modules/save/ModuleSave.hpp"

#include <array>
#include <utility>

#include "device/types/DeviceType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "modules/save/SaveBackground.hpp"
#include "modules/save/SaveTexts.hpp"
#include "utils/AsciiText.hpp"
#include "utils/Formatting.hpp"
#include "vqInterface/vqCore/session/LazyDeviceType.hpp"

namespace vantrel {

namespace {

// The save parameters, built once: name, limits and default of each.
struct SaveParamDescriptor {
  const char* name;
  std::int64_t min;
  std::int64_t max;
  std::int64_t defaultValue;
  std::int32_t flags;
};

enum SaveParamIndex { kFileFormat, kDirectory, kFileName, kCsvSeparator, kCsvLocale, kSave, kSaveOnRead, kError };

const std::array<SaveParamDescriptor, 8>& saveParamDescriptors() {
  static const std::array<SaveParamDescriptor, 8> table = {{
      {"save/fileformat", 0, save_format::kLast, 0, module_param_flags::kSettable},
      {"save/directory", 0, 0, 0, module_param_flags::kSettable},
      {"save/filename", 0, 0, 0, module_param_flags::kSettable},
      {"save/csvseparator", 0, 0, 0, module_param_flags::kSettable},
      {"save/csvlocale", 0, 0, 0, module_param_flags::kSettable},
      {"save/save", save_texts::kSaveIdle, save_texts::kSavePending, save_texts::kSaveIdle,
       module_param_flags::kSettable},
      {"save/saveonread", 0, 1, 0, module_param_flags::kSettable},
      {"save/error", 0, 0, 0, module_param_flags::kReadOnly},
  }};
  return table;
}

ModuleParamLimits<std::int64_t> limitsOf(const SaveParamDescriptor& d) {
  ModuleParamLimits<std::int64_t> limits;
  limits.min = d.min;
  limits.max = d.max;
  return limits;
}

std::string backgroundName(const std::string& moduleName) {
  std::string name = save_texts::kBackgroundPrefix;
  if (!moduleName.empty()) {
    name += asciiUpper(moduleName.front());
    name += moduleName.substr(1);
  }
  return name;
}

}  // namespace

ModuleSave::ModuleSave(threading::ExceptionCarrier& carrier, std::string subFolder, BasicCoreModule& module,
                       std::string* directory, const ModuleSaveNames& names)
    : module_(&module),
      background_(
          std::make_shared<detail::SaveBackground>(backgroundName(module.name()), carrier, std::move(subFolder))),
      directory_(directory),
      fileName_(names.fileName),
      moduleName_(names.label) {
  const auto& d = saveParamDescriptors();
  saveRequested_ = d[kSave].defaultValue != 0;
  ModuleParamFactory factory = module.paramFactory();
  fileFormatParam_ =
      factory.makeParam<ModuleParamInt>(d[kFileFormat].name, d[kFileFormat].defaultValue, bindTo(fileFormat_),
                                        ModuleParam::Callback{}, limitsOf(d[kFileFormat]), d[kFileFormat].flags);
  // Where results go is no part of the measurement: changing it (as every
  // save with a name does) keeps the results and the running acquisition.
  directoryParam_ = factory.makeParam<ModuleParamString>(d[kDirectory].name, *directory_, bindTo(*directory_),
                                                         ModuleParam::Callback{}, d[kDirectory].flags);
  fileNameParam_ = factory.makeParam<ModuleParamString>(
      d[kFileName].name, fileName_, bindTo(fileName_), [this] { onFileNameChanged(); }, d[kFileName].flags);
  csvSeparatorParam_ = factory.makeParam<ModuleParamString>(d[kCsvSeparator].name, csvSeparator_, bindTo(csvSeparator_),
                                                            ModuleParam::Callback{}, d[kCsvSeparator].flags);
  csvLocaleParam_ = factory.makeParam<ModuleParamString>(d[kCsvLocale].name, csvLocale_, bindTo(csvLocale_),
                                                         ModuleParam::Callback{}, d[kCsvLocale].flags);
  saveParam_ = factory.makeParam<ModuleParamInt>(
      d[kSave].name, d[kSave].defaultValue, nullptr, [this] { onSaveChanged(); }, limitsOf(d[kSave]), d[kSave].flags);
  saveOnReadParam_ =
      factory.makeParam<ModuleParamInt>(d[kSaveOnRead].name, d[kSaveOnRead].defaultValue, bindTo(saveOnRead_),
                                        ModuleParam::Callback{}, limitsOf(d[kSaveOnRead]), d[kSaveOnRead].flags);
  errorParam_ = factory.makeParam<ModuleParamString>(d[kError].name, std::string(), nullptr, ModuleParam::Callback{},
                                                     d[kError].flags);
  module.saveRefused_ = [this](const std::string& text) { reportRefused(text); };
}

ModuleSave::~ModuleSave() {
  module_->saveRefused_ = nullptr;
  try {
    background_->stop();
  } catch (...) {
    // A thread that did not end in time is reported by the runnable's carrier.
  }
}

void ModuleSave::startBackground(BasicCoreModule& module) { module.startChild(background_); }

void ModuleSave::onFileNameChanged() {
  escapeXml(fileName_);
  removeParentDirectoryReferences(fileName_);
  if (fileNameParam_ && fileNameParam_->get() != fileName_) fileNameParam_->set(fileName_);
}

void ModuleSave::onSaveChanged() {
  const std::int64_t value = saveParam_->get();
  saveRequested_ = value != save_texts::kSaveIdle;
  idle_.exchange(value == save_texts::kSaveIdle);
}

SaveSettings ModuleSave::currentSettings() const {
  SaveSettings settings;
  settings.fileFormat = fileFormat_;
  settings.csvSeparator = csvSeparator_;
  settings.csvLocale = csvLocale_;
  settings.directory = *directory_;
  settings.mode = save_mode::kOrdinary;
  settings.writeMode = 0;
  return settings;
}

void ModuleSave::queueSnapshot(const CoreNodeTree& resultTree, const DeviceTypeSource& device) {
  // The device type is asked first: a failing query queues nothing.
  const DeviceType deviceType = device();
  snapshot_.clear();
  // Chunk copies share their samples with the results until the module
  // changes them (copy-on-write): the snapshot costs the module thread no
  // sample copy, however large the results, and stays as it is now while
  // the module goes on appending.
  resultTree.copyAllTo(snapshot_);
  background_->push(snapshot_, fileName_, currentSettings(), moduleName_, deviceType);
}

void ModuleSave::publishIdleState() {
  if (background_->pendingCount() != 0 || idle_.load()) return;
  idle_.store(true);
  const std::uint64_t failures = background_->failureCount();
  const std::uint64_t empties = background_->emptyCount();
  const bool emptyInBatch = empties != reportedEmpties_;
  reportedEmpties_ = empties;
  if (failures != reportedFailures_) {
    reportedFailures_ = failures;
    errorParam_->setValue(background_->lastError(), true);
    saveParam_->assign(save_texts::kSaveFailed);
  } else {
    // A batch that found nothing to write ends like a written one (save/save
    // back to 0), but save/error says that nothing was written.
    errorParam_->setValue(emptyInBatch ? background_->lastEmptyNote() : std::string(), true);
    saveParam_->assign(save_texts::kSaveIdle);
  }
}

void ModuleSave::reportRefused(const std::string& text) {
  LogRecord(logging::error) << text;
  saveRequested_ = false;
  idle_.store(true);
  errorParam_->setValue(text, true);
  saveParam_->assign(save_texts::kSaveFailed);
}

void ModuleSave::saveIfRequested(const CoreNodeTree& resultTree, const DeviceTypeSource& device) {
  if (saveRequested_) {
    queueSnapshot(resultTree, device);
    saveRequested_ = false;
  }
  publishIdleState();
}

void ModuleSave::saveIfRequested(const CoreNodeTree& resultTree, LazyDeviceType& device) {
  saveIfRequested(resultTree, [&device] { return device.get(); });
}

void ModuleSave::saveOnRead(const CoreNodeTree& resultTree, const DeviceTypeSource& device) {
  if (!saveOnRead_) return;
  saveParam_->assign(save_texts::kSavePending);
  idle_.store(false);
  queueSnapshot(resultTree, device);
}

void ModuleSave::saveOnRead(const CoreNodeTree& resultTree, LazyDeviceType& device) {
  saveOnRead(resultTree, [&device] { return device.get(); });
}

void ModuleSave::saveWithName(const std::string& fileName) {
  module_->doSet("/" + std::string(saveParamDescriptors()[kFileName].name), fileName);
  module_->doSet("/" + std::string(saveParamDescriptors()[kSave].name), save_texts::kSavePending);
}

void ModuleSave::saveNodes(const CoreNodeTree& nodes, const std::string& fileName, const SaveSettings& settings,
                           const DeviceType& deviceType) {
  SaveSettings copied = settings;
  copied.directory = *directory_;
  background_->pushWithDrop(nodes, fileName, copied, moduleName_, deviceType);
  idle_.exchange(false);
}

}  // namespace vantrel
