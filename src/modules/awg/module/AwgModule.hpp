// The AWG module ("awgModule"): turns a sequencer program, given as a file
// below its data directory or as text, into one ELF image per AWG core of a
// device or of a synchronised device group, writes the images below its
// data directory, optionally uploads them to the cores, and starts and stops
// the cores in order. Callers drive it through parameters only: setting
// "compiler/sourcestring" or "compiler/start" compiles, "elf/upload"
// uploads, "awg/enable" starts or stops the sequencers.
//
// Everything runs on the module thread (the parameter callbacks included);
// compilation and upload test the commands-pending flag and stop early so
// that a queued parameter set is applied promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "modules/awg/device/AwgDeviceAccessor.hpp"
#include "modules/awg/device/AwgModuleState.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

struct AWGCompilerConfig;
class NodePath;
class PlaceholderMap;
struct VQEvent;

class AwgModule : public BasicCoreModule, public SharedMaker<AwgModule> {
 public:
  // Status values of "compiler/status" and "elf/status".
  static constexpr std::int64_t kStatusIdle = -1;
  static constexpr std::int64_t kStatusSuccess = 0;
  static constexpr std::int64_t kStatusFailure = 1;
  static constexpr std::int64_t kStatusMessages = 2;   // compilation with warnings
  static constexpr std::int64_t kStatusUploading = 2;  // upload running
  // "progress" stays at or below this until an upload completed.
  static constexpr double kProgressRunningMax = 0.98;

  AwgModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
            const std::string& extraText);
  ~AwgModule() override;

  // The pauses of the module thread (idle step, upload progress polling,
  // between enabling the cores of a group) go through this wait; the steady
  // clock unless a test injects one. Call before the thread starts; the wait
  // must outlive the module.
  void usePauseWait(threading::BoundedWait& wait) noexcept { pauseWait_ = &wait; }

  // --- used by the compile and upload steps (module thread) ---------------
  // dataPath / "elf" / (serial of core i's device + "_" + its AWG index + "_" + "elf/file").
  boost::filesystem::path elfFilePath(std::uint64_t core) const;
  // The "directory" value with "awg" appended.
  boost::filesystem::path dataPath() const;

 protected:
  void run() override;
  double doProgress() override;

 private:
  enum class Action { none = 0, upload = 1, compile = 2 };

  // One step of a compilation (AwgModuleCompile.cpp); true when every core
  // compiled. Never raises.
  bool compile();
  // The steps of compile: the source (raises when missing), the settings
  // the cores share, and one core's compilation (false with the status set
  // when the compiler refused it).
  struct CompileRun;
  boost::filesystem::path prepareCompileSource(bool fileMode);
  AWGCompilerConfig compilerConfig();
  bool compileCore(CompileRun& run, std::uint64_t i);
  void announceCompilation(const CompileRun& run, std::uint64_t i);
  void reportCompiled(const std::string& messages, const std::string& elfPath);
  // The upload of every core's image (AwgModuleUpload.cpp); true when all
  // arrived. Never raises.
  bool uploadElf();
  // The status line of an action that memory running out ended: the words
  // and the code of a local failure, not of the program or the image.
  static std::string memoryFailureLine(const std::bad_alloc& e);
  std::uint32_t readDeviceInt(const std::string& nodeTemplate, const std::string& serial);
  // The steps of uploadElf for core i: false when the device cannot take
  // the image (status set); raises on every other failure.
  bool uploadCoreElf(std::uint64_t i);
  // The status line and log entry of an upload that starts for `target`.
  void announceElfUpload(const std::string& elfPath, const std::string& target);
  // Ends a core's upload of an image larger than the device takes: the
  // status line, "elf/status" failed; returns false.
  bool refuseOversizeElf();
  void checkElfRevision(const std::string& elfPath, const std::string& revisionNode, const std::string& serial);
  void sendElfWords(const NodePath& dataNode, const std::vector<std::uint32_t>& words, std::uint64_t core);
  void followDeviceProgress(const NodePath& progressNode, std::uint64_t core);
  void reportElfUploaded(std::uint16_t crc);

  void beginAction(const std::string& text);
  void appendStatus(const std::string& text);
  void finishAction();
  bool countDevices(bool log);
  void pollEnableState();
  std::string enablePath(const AwgDevice& device, const std::string& serial, std::uint64_t index) const;
  static PlaceholderMap makeDeviceIndexPlaceholders(const std::string& serial, std::uint64_t index);
  void clearWaveformCache();
  void makeDirectories();
  void pause(std::chrono::milliseconds duration);

  void onSourceString();
  void onCompilerStart();
  void onElfUpload();
  void onDevice();
  void onDirectory();
  void onAwgEnable();

  std::unique_ptr<VQEvent> event_;
  Action action_ = Action::none;
  AwgDeviceAccessor accessor_;
  std::int32_t sequencerType_ = 0;
  bool awgEnable_ = false;
  std::set<std::string> clearedCacheDirs_;
  AwgModuleState state_;
  std::int64_t compileStatus_ = kStatusIdle;
  threading::BoundedWait* pauseWait_;
  std::mutex pauseMutex_;
  std::condition_variable pauseCondition_;

  std::shared_ptr<ModuleParamString> sourceFileParam_;
  std::shared_ptr<ModuleParamString> sourceStringParam_;
  std::shared_ptr<ModuleParamString> waveformsParam_;
  std::shared_ptr<ModuleParamString> statusStringParam_;
  std::shared_ptr<ModuleParamInt> compilerStatusParam_;
  std::shared_ptr<ModuleParamInt> compilerStartParam_;
  std::shared_ptr<ModuleParamInt> compilerUploadParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> indexParam_;
  std::shared_ptr<ModuleParamInt> sequencerTypeParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> elfFileParam_;
  std::shared_ptr<ModuleParamInt> elfUploadParam_;
  std::shared_ptr<ModuleParamInt> elfStatusParam_;
  std::shared_ptr<ModuleParamInt> elfChecksumParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> groupParam_;
  std::shared_ptr<ModuleParamInt> awgEnableParam_;
};

}  // namespace vantrel
