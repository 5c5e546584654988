#include "modules/device-settings/DeviceSettingsSave.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleValueRef.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"
#include "utils/Formatting.hpp"
#include "utils/VersionRecord.hpp"
#include "utils/filesystem/Folders.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"
#include "vqInterface/vqCore/settings/Settings.hpp"

namespace vantrel {

namespace {

namespace pt = boost::property_tree;

constexpr auto kDeviceSettingsIdleSleep = std::chrono::milliseconds(10);
constexpr int kDeviceSettingsThreadPriority = 1;

// Element and attribute names of the settings file.
constexpr const char* kDsmSettingsRoot = "settings";
constexpr const char* kDsmDeviceBlock = "deviceSettings";
constexpr const char* kDsmTypeAttribute = "deviceType";
constexpr const char* kDsmSerialAttribute = "deviceSerial";

// Texts of the module.
constexpr const char* kSettingsFolderPart = "WebServer";
constexpr const char* kSettingsFolderExtra = "setting";
constexpr const char* kSettingsFileSuffix = ".xml";
constexpr const char* kReadFailed = "Error during device settings read-out";
constexpr const char* kSaveFailed = "Error during saving of settings";
constexpr const char* kSaveFailedOther = "Error saving settings";
constexpr const char* kLoadFailed = "Error during loading of settings";
constexpr const char* kLoadFailedOther = "Error loading settings";
constexpr const char* kSaveInterrupted = "Saving of settings interrupted";

std::string deviceNotSetText(const std::string& paramPath) {
  return "Device has not been set. The parameter " + paramPath +
         " must be set to a device ID in order for the device settings module to work.";
}
std::string illFormedDeviceListText(const std::string& list) {
  return "One or more device serials in device list '" + list + "' is ill formed";
}
std::string oldFormatText(const std::string& path) {
  return "Settings file " + path + " is an old format file containing only ui settings.";
}
std::string missingFileText(const std::string& path) { return "Settings file " + path + " does not exist."; }
std::string noSuitableBlockText(const std::string& path, const std::string& device) {
  return "Settings file " + path + " does not contain suitable device settings for device " + device;
}
std::string noDeviceBlockText(const std::string& path, const std::string& device) {
  return "Settings file " + path + " does not contain device settings for device " + device;
}

// Runs the completion of a command however the command ends.
class CommandCompletion {
 public:
  explicit CommandCompletion(std::function<void()> action) : action_(std::move(action)) {}
  ~CommandCompletion() { action_(); }
  CommandCompletion(const CommandCompletion&) = delete;
  CommandCompletion& operator=(const CommandCompletion&) = delete;

 private:
  std::function<void()> action_;
};

ModuleParamLimits<std::int64_t> dsmRange(std::int64_t min, std::int64_t max) {
  ModuleParamLimits<std::int64_t> limits;
  limits.min = min;
  limits.max = max;
  return limits;
}

}  // namespace

std::string DeviceSettingsSave::defaultSettingsFolder() {
  return composeFolderPath(vqFolder(static_cast<std::uint32_t>(FolderType::settings)), kSettingsFolderPart,
                           kSettingsFolderExtra);
}

std::string DeviceSettingsSave::composeSettingsFilePath(const std::string& folder, const std::string& fileName) {
  std::string name = fileName + kSettingsFileSuffix;
  decodeNumericEntities(name);
  escapeXml(name);
  removeParentDirectoryReferences(name);
  const bool separated = (!name.empty() && name.front() == '/') || (!folder.empty() && folder.back() == '/');
  return separated ? folder + name : folder + "/" + name;
}

std::vector<std::string> DeviceSettingsSave::splitDeviceList(const std::string& text) {
  const std::string list = toAsciiLower(std::string(trimAsciiSpace(text)));
  std::vector<std::string> devices;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    // An empty id would name the root of the whole node tree.
    if (end > start) devices.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return devices;
}

DeviceSettingsSave::DeviceSettingsSave(threading::ExceptionCarrier& carrier, ClientSession& session,
                                       const std::string& directory, const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText), folder_(defaultSettingsFolder()) {
  ModuleParamFactory factory = paramFactory();
  const auto settable = module_param_flags::kSettable;
  const auto readOnly = module_param_flags::kReadOnly;
  const auto call = [this](void (DeviceSettingsSave::*function)()) {
    return ModuleParamFactory::memberCallback(this, function);
  };
  deviceParam_ = factory.makeParam<ModuleParamString>("device", std::string(), bindTo(deviceList_),
                                                      call(&DeviceSettingsSave::onChangeDevice), settable);
  finishedParam_ = factory.makeParam<ModuleParamInt>("finished", std::int64_t{0}, nullptr, ModuleParam::Callback{},
                                                     dsmRange(0, 1), readOnly);
  pathParam_ = factory.makeParam<ModuleParamString>("path", folder_, bindTo(folder_),
                                                    call(&DeviceSettingsSave::onChangeFilePath), settable);
  fileNameParam_ = factory.makeParam<ModuleParamString>("filename", fileName_, bindTo(fileName_),
                                                        call(&DeviceSettingsSave::onChangeFilePath), settable);
  commandParam_ = factory.makeParam<ModuleParamString>("command", std::string(), bindTo(command_),
                                                       ModuleParam::Callback{}, settable);
  throwOnErrorParam_ = factory.makeParam<ModuleParamInt>("throwonerror", std::int64_t{1}, nullptr,
                                                         ModuleParam::Callback{}, dsmRange(0, 2), settable);
  errorTextParam_ =
      factory.makeParam<ModuleParamString>("errortext", std::string(), nullptr, ModuleParam::Callback{}, readOnly);
  // The defaults of "path" and "filename" name a file from the start: a
  // command before either was set uses that file, not an empty path.
  filePath_ = composeSettingsFilePath(folder_, fileName_);
}

DeviceSettingsSave::~DeviceSettingsSave() = default;

void DeviceSettingsSave::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(kDeviceSettingsThreadPriority);
}

// --- parameter callbacks (module thread) -------------------------------------

void DeviceSettingsSave::onChangeFilePath() { filePath_ = composeSettingsFilePath(folder_, fileName_); }

void DeviceSettingsSave::onChangeDevice() {
  if (!pathListContainsDeviceIds(deviceList_)) VQ_THROW(VQAPIException(illFormedDeviceListText(deviceList_)));
}

void DeviceSettingsSave::resetState() {
  if (deviceParam_->get().empty()) VQ_THROW(VQAPIException(deviceNotSetText(deviceParam_->path())));
  finishedParam_->set(std::int64_t{0});
}

// --- module thread step -------------------------------------------------------

void DeviceSettingsSave::completeCommand() {
  {
    std::lock_guard<std::mutex> lock(paramValueMutex_);
    finished_.store(true);
    completed_.fetch_add(1);
  }
  // The parameter takes the same mutex itself.
  finishedParam_->set(std::int64_t{1});
}

void DeviceSettingsSave::run() {
  processCommands();
  if (!finished_.load()) {
    CommandCompletion completion([this] { completeCommand(); });
    const std::vector<std::string> devices = splitDeviceList(deviceList_);
    if (command_ == "read") {
      read(devices);
    } else if (command_ == "save") {
      save(devices);
    } else if (command_ == "load") {
      load(devices);
    }
  }
  std::this_thread::sleep_for(kDeviceSettingsIdleSleep);
}

// --- results ------------------------------------------------------------------

void DeviceSettingsSave::readSpecifics(CoreNodeTree& nodes) {
  if (!finished_.load()) return;
  nodes.clear();
  nodes.swap(readBack_);
}

// --- errors -------------------------------------------------------------------

void DeviceSettingsSave::setErrorText(const std::string& text) { errorTextParam_->set(text); }

void DeviceSettingsSave::errorOrException(const std::string& message) {
  const std::int64_t mode = throwOnErrorParam_->get();
  if (mode == 1) VQ_THROW(VQAPIException(message));
  if (mode == 0) LogRecord(logging::error) << message;
}

void DeviceSettingsSave::reportError(const std::string& text, const std::string& detail, const std::string& cause) {
  setErrorText(cause.empty() ? text + "." : text + ". " + cause);
  errorOrException(text + ": " + detail);
}

// --- commands (module thread) -------------------------------------------------

void DeviceSettingsSave::read(const std::vector<std::string>& devices) {
  try {
    for (const std::string& device : devices) {
      LogRecord(logging::status) << "Getting device settings of /" << device;
      getDeviceSettingsNodes(session(), readBack_, device);
      setErrorText(std::string());
      if (commandPending_.load()) break;
    }
  } catch (const VQException& e) {
    reportError(kReadFailed, formatExceptionMessage(e));
  }
}

void DeviceSettingsSave::save(const std::vector<std::string>& devices) {
  try {
    pt::ptree tree = Settings::readOut(filePath_);
    const auto settings = tree.get_child_optional(kDsmSettingsRoot);
    if (!tree.empty() && !settings && !tree.get_child_optional(kDsmDeviceBlock)) {
      const std::string message = oldFormatText(filePath_);
      setErrorText(message);
      errorOrException(message);
      return;
    }
    pt::ptree& owner = settings ? *settings : tree;
    for (auto it = owner.begin(); it != owner.end();) {
      it = it->first == kDsmDeviceBlock ? owner.erase(it) : std::next(it);
    }
    for (const std::string& device : devices) {
      beforeDevice(device);
      if (commandPending_.load()) {
        // Writing now would drop the file's entries of the devices not yet
        // saved: the file keeps its content, the caller learns why.
        LogRecord(logging::warning) << kSaveInterrupted;
        setErrorText(std::string(kSaveInterrupted) + ".");
        return;
      }
      getDeviceSettingsNodes(session(), readBack_, device);
      pt::ptree& root = Settings::addSettingsHeader(tree, clientVersion());
      pt::ptree& entry = root.push_back({kDsmDeviceBlock, pt::ptree()})->second;
      const DeviceType type = queryDeviceType(session(), device);
      Settings::addDeviceInfo(entry, type, device);
      Settings::nodesToPtree(entry, readBack_, device);
    }
    ptreeToFile(tree, filePath_);
    setErrorText(std::string());
  } catch (const VQException& e) {
    reportError(kSaveFailed, formatExceptionMessage(e), e.what());
  } catch (const std::exception& e) {
    reportError(kSaveFailedOther, e.what(), e.what());
  }
}

void DeviceSettingsSave::load(const std::vector<std::string>& devices) {
  try {
    std::error_code status;
    const bool exists = std::filesystem::exists(filePath_, status);
    if (!exists || status) {
      const std::string message = missingFileText(filePath_);
      setErrorText(message);
      errorOrException(message);
      return;
    }
    const pt::ptree tree = readSettingsXml(filePath_);
    if (devices.size() == 1) {
      const std::string& device = devices.front();
      // One device takes the first entry of its type, whatever its serial.
      const std::string typeName = queryDeviceType(session(), device).typeNameString();
      const pt::ptree* entry = Settings::fileToNodes(tree, kDsmDeviceBlock, kDsmTypeAttribute, typeName);
      if (entry == nullptr) {
        const std::string message = noSuitableBlockText(filePath_, device);
        setErrorText(message);
        errorOrException(message);
        return;
      }
      Settings::applyToDevice(session(), *entry, device);
      setErrorText(std::string());
      return;
    }
    // A device without an entry must not have its failure wiped from
    // "errortext" by a later device that loads.
    bool failed = false;
    for (const std::string& device : devices) {
      beforeDevice(device);
      if (commandPending_.load()) break;
      const pt::ptree* entry = Settings::fileToNodes(tree, kDsmDeviceBlock, kDsmSerialAttribute, device);
      if (entry == nullptr) {
        const std::string message = noDeviceBlockText(filePath_, device);
        setErrorText(message);
        failed = true;
        errorOrException(message);
        continue;
      }
      Settings::applyToDevice(session(), *entry, device);
      if (!failed) setErrorText(std::string());
    }
  } catch (const VQException& e) {
    reportError(kLoadFailed, formatExceptionMessage(e));
  } catch (const std::exception& e) {
    reportError(kLoadFailedOther, e.what());
  }
}

}  // namespace vantrel
