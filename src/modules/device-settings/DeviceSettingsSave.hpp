// The device settings module ("deviceSettings"): on execute it runs the
// command of its "command" parameter once, for every device of "device":
// "read" fetches the devices' setting nodes (the caller reads them as the
// module's results), "save" writes them into the settings file, "load"
// applies the file to the devices. Failures end in "errortext" and, by
// "throwonerror", in an exception (1), a log record (0) or nothing else (2).
//
// Threads: commands and parameter callbacks run on the module thread; a read
// on the caller's thread takes the fetched nodes only while the module is
// finished, when the module thread does not touch them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/core/BasicCoreModule.hpp"
#include "threading/SharedMaker.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {

class DeviceSettingsSave : public BasicCoreModule, public SharedMaker<DeviceSettingsSave> {
 public:
  static constexpr const char* kModuleName = "deviceSettings";

  DeviceSettingsSave(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                     const std::string& extraText);
  ~DeviceSettingsSave() override;

  // The file the commands use: "path" joined with "filename" + ".xml"
  // (module thread, or while the thread does not run).
  const std::string& settingsFilePath() const noexcept { return filePath_; }

  // The default of "path": the "WebServer/setting" folder below the user's
  // settings folder.
  static std::string defaultSettingsFolder();
  // The file path of a folder and a file name: ".xml" appended, character
  // references decoded, XML-escaped and parent-directory references removed
  // from the name, joined with one '/' unless one side already has it.
  static std::string composeSettingsFilePath(const std::string& folder, const std::string& fileName);
  // The device ids of a "device" text: lower-cased, trimmed at both ends and
  // split at ','; empty elements (",,", a trailing ',') are dropped, so that
  // no command ever runs on the whole node tree.
  static std::vector<std::string> splitDeviceList(const std::string& text);

 protected:
  void setup() override;
  void run() override;
  double doProgress() override { return 0.0; }
  bool doHasUpdates(std::uint64_t& lastSeen) override { return checkUpdates(lastSeen, completed_.load()); }
  void readSpecifics(CoreNodeTree& nodes) override;
  void resetState() override;
  // Called on the module thread before each device of "save" (ahead of the
  // interruption test) and of "load" with several devices; tests use it to
  // queue work in the middle of a command.
  virtual void beforeDevice(const std::string& device) {}

 private:
  void read(const std::vector<std::string>& devices);
  void save(const std::vector<std::string>& devices);
  void load(const std::vector<std::string>& devices);
  // "errortext" = text + "." (followed by " " and the cause when one is
  // given: a failed save says why); then errorOrException(text + ": " +
  // detail).
  void reportError(const std::string& text, const std::string& detail, const std::string& cause = std::string());
  // By "throwonerror": 1 raises VQAPIException, 0 logs at error, else nothing.
  void errorOrException(const std::string& message);
  void setErrorText(const std::string& text);
  void onChangeDevice();
  void onChangeFilePath();
  // The end of every command run, however it ended.
  void completeCommand();

  std::string deviceList_;
  CoreNodeTree readBack_;
  std::string folder_;
  std::string fileName_ = "settings";
  std::string command_;
  std::string filePath_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> finishedParam_;
  std::shared_ptr<ModuleParamString> pathParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> commandParam_;
  std::shared_ptr<ModuleParamInt> throwOnErrorParam_;
  std::shared_ptr<ModuleParamString> errorTextParam_;
  std::atomic<std::uint64_t> completed_{0};
};

}  // namespace vantrel
