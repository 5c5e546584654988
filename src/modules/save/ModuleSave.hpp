// The save support of a result-producing module: the save/ parameters, the
// module's background save thread and the three roads into it (save/save set
// to 1, reads while save/saveonread is set, explicit node maps).
//
// save/save reads 1 while a save is outstanding, 0 once every request was
// written, and -1 when a request of the finished batch failed; save/error
// then holds the failure's text. A batch that had nothing to write returns
// save/save to 0 with save/error saying so; it is empty after a batch that
// wrote its files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "modules/save/ModuleSaveNames.hpp"
#include "modules/save/SaveSettings.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {

class BasicCoreModule;
class DeviceType;
class LazyDeviceType;
class ModuleParamInt;
class ModuleParamString;
namespace detail {
class SaveBackground;
}

class ModuleSave {
 public:
  // Yields the device type of the module's device; may throw (the query).
  using DeviceTypeSource = std::function<DeviceType()>;

  // Registers the save parameters on the module (before it is shared).
  // directory: the module's directory member, edited through save/directory;
  // names: the module's row of module_save_names.
  ModuleSave(threading::ExceptionCarrier& carrier, std::string subFolder, BasicCoreModule& module,
             std::string* directory, const ModuleSaveNames& names);
  // Stops the background thread (blocking); waiting requests are logged.
  ~ModuleSave();
  ModuleSave(const ModuleSave&) = delete;
  ModuleSave& operator=(const ModuleSave&) = delete;

  // From the module's setup hook (module thread): starts the background thread.
  void startBackground(BasicCoreModule& module);
  // Every module step (module thread). A failing device-type query leaves
  // before anything is queued; the request stays raised for the next step.
  void saveIfRequested(const CoreNodeTree& resultTree, const DeviceTypeSource& device);
  void saveIfRequested(const CoreNodeTree& resultTree, LazyDeviceType& device);
  // After a read of the results by the caller (module thread).
  void saveOnRead(const CoreNodeTree& resultTree, const DeviceTypeSource& device);
  void saveOnRead(const CoreNodeTree& resultTree, LazyDeviceType& device);
  // An explicit node map (any thread, under the module's operation lock).
  // Queued also while another save is outstanding: the background thread
  // writes requests one after the other.
  void saveNodes(const CoreNodeTree& nodes, const std::string& fileName, const SaveSettings& settings,
                 const DeviceType& deviceType);

  // The module's save with a file name (caller's thread, operation lock
  // held): queues save/filename := fileName, then save/save := 1, applied in
  // that order on the module thread.
  void saveWithName(const std::string& fileName);

  // A save the module cannot make any more (its thread ended): logged,
  // save/error := text, save/save := -1. Caller's thread, operation lock held.
  void reportRefused(const std::string& text);

  // Parameter callbacks (where the module applies parameter sets).
  void onFileNameChanged();
  void onSaveChanged();

  bool idle() const noexcept { return idle_.load(); }
  const std::string& fileName() const noexcept { return fileName_; }
  std::uint32_t fileFormat() const noexcept { return fileFormat_; }
  detail::SaveBackground& background() noexcept { return *background_; }

 private:
  SaveSettings currentSettings() const;
  void queueSnapshot(const CoreNodeTree& resultTree, const DeviceTypeSource& device);
  void publishIdleState();

  BasicCoreModule* module_;
  CoreNodeTree snapshot_;
  std::shared_ptr<detail::SaveBackground> background_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> csvSeparatorParam_;
  std::shared_ptr<ModuleParamString> csvLocaleParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> saveOnReadParam_;
  std::shared_ptr<ModuleParamString> errorParam_;
  bool saveRequested_ = false;
  std::atomic<bool> idle_{true};
  bool saveOnRead_ = false;
  std::uint32_t fileFormat_ = 0;
  std::string* directory_;
  std::string fileName_;
  std::string moduleName_;
  std::string csvSeparator_ = ";";
  std::string csvLocale_ = "C";
  // Failures of the background thread already reported through save/save.
  std::uint64_t reportedFailures_ = 0;
  // Requests without anything to write already reported through save/error.
  std::uint64_t reportedEmpties_ = 0;
};

}  // namespace vantrel
