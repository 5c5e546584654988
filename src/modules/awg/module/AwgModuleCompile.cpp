// The compile action of the AWG module: one ELF image per core of the core
// list, each through a compiler facade of its own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/common/ErrorCodes.hpp"
#include "api/common/NodePath.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/module/AwgDataPaths.hpp"
#include "modules/awg/module/AwgModule.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqAWG/compilerfacade/AwgCompiler.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

namespace {

constexpr std::uint32_t kCompilerPrefetch = 255;
constexpr std::uint64_t kCompilerUnrollLimit = 131072;
constexpr std::uint64_t kWaveCacheSize = 0x8000000;
constexpr auto kCompilerSilenceReported = std::chrono::milliseconds(500);

// Lets a running compilation notice that the caller wants the module thread
// back (a queued parameter set or a stop): it then raises.
class CompilerCancelCallback final : public CompileCancelCallback {
 public:
  explicit CompilerCancelCallback(const std::atomic<bool>& commandPending)
      : commandPending_(commandPending), last_(std::chrono::steady_clock::now()) {}

  bool cancel() override {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ > kCompilerSilenceReported) {
      LogRecord(logging::debug) << "CompilerCancelCallback was not called for "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count() << " ms.";
    }
    last_ = now;
    if (commandPending_.load()) {
      LogRecord(logging::status) << "Compiler interrupted";
      VQ_THROW(VQInterruptException("Compiler interrupted."));
    }
    return false;
  }

 private:
  const std::atomic<bool>& commandPending_;
  std::chrono::steady_clock::time_point last_;
};

// The waveform names of "compiler/waveforms" below the waves directory; the
// directory itself when there are none.
std::vector<std::string> waveformPaths(const boost::filesystem::path& wavesDir, const std::string& names) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    if (end > start) paths.push_back(pathBelow(wavesDir, names.substr(start, end - start)).string());
    start = end + 1;
  }
  if (paths.empty()) paths.push_back(wavesDir.string());
  return paths;
}

}  // namespace

std::string AwgModule::memoryFailureLine(const std::bad_alloc& e) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(result_code::kAllocationFailed));
  return errorCodeMessage(result_code::kAllocationFailed) + " (" + code + "): " + e.what();
}

// What the compilations of all cores share.
struct AwgModule::CompileRun {
  bool fileMode = false;  // a source file, else the source string
  boost::filesystem::path sourcePath;
  std::vector<std::string> waveforms;
  AWGCompilerConfig config;
  std::shared_ptr<CompileCancelCallback> cancel;
};

bool AwgModule::compile() {
  try {
    CompileRun run;
    run.fileMode = state_.compilerStart;
    run.sourcePath = prepareCompileSource(run.fileMode);
    if (!countDevices(true)) {
      compileStatus_ = kStatusFailure;
      return false;
    }
    run.waveforms = waveformPaths(dataPath() / "waves", state_.waveforms);
    run.config = compilerConfig();
    run.cancel = std::make_shared<CompilerCancelCallback>(commandPending_);
    for (std::uint64_t i = 0; i < state_.coreCount && i < state_.cores.size(); ++i) {
      if (!compileCore(run, i)) return false;
    }
    return true;
  } catch (const VQException& e) {
    const std::string text = formatExceptionMessage(e);
    LogRecord(logging::error) << "AWG module: compiler failed: " << text;
    appendStatus(text);
  } catch (const std::bad_alloc& e) {
    // Memory that ran out is this process's failure, not the program's: the
    // status line of every standard failure, with the words and the code of
    // a local failure after it.
    const std::string text = memoryFailureLine(e);
    LogRecord(logging::error) << "AWG module: compiler failed: " << text;
    appendStatus(std::string("General error: ") + text);
  } catch (const std::exception& e) {
    LogRecord(logging::warning) << "AWG module: compiler failed: " << e.what();
    appendStatus(std::string("General error: ") + e.what());
  }
  appendStatus("Compilation failed");
  compileStatus_ = kStatusFailure;
  return false;
}

// Refuses a missing source; names the image after the source file (or the
// default) when no name is set. Returns the source file below the data
// directory, empty for a source string.
boost::filesystem::path AwgModule::prepareCompileSource(bool fileMode) {
  if (fileMode && state_.sourceFile.empty()) VQ_THROW(VQAPIException("Sequencer file to compile missing."));
  if (!fileMode && state_.sourceString.empty()) VQ_THROW(VQAPIException("Sequencer string to compile empty."));
  boost::filesystem::path sourcePath =
      fileMode ? pathBelow(dataPath() / "src", state_.sourceFile) : boost::filesystem::path();
  if (state_.elfFile.empty()) {
    elfFileParam_->set(fileMode ? boost::filesystem::path(state_.sourceFile).stem().string() + ".elf"
                                : std::string("awg_default.elf"));
  }
  return sourcePath;
}

// The compiler settings of the device; the per-core ones are set by compileCore.
AWGCompilerConfig AwgModule::compilerConfig() {
  AwgDevice& device = accessor_.get();
  const AwgDeviceProps& props = device.props();
  AWGCompilerConfig config;
  config.deviceType = static_cast<std::int32_t>(props.kind);
  config.sampleFormat = props.sampleFormat;
  config.waveMemoryBase = props.waveMemoryBase;
  config.playChannels = 2;
  config.auxPlayChannels = 4;
  config.fifoAllocation = props.cacheMode;
  config.fifoMode = device.fifoPlay();
  config.deviceCount = state_.coreCount;
  config.optimizationFlags = kCompilerPrefetch;
  config.debugFlags = 0;
  config.loopUnrollLimit = kCompilerUnrollLimit;
  config.sourceComments = false;
  config.timingAnalysis = false;
  config.compressSections = false;
  config.waveCacheSize = kWaveCacheSize;
  config.waveCacheDirectory = (dataPath() / "waves" / ".cache").string();
  return config;
}

bool AwgModule::compileCore(CompileRun& run, std::uint64_t i) {
  const AwgDevice& core = *state_.cores[i];
  AWGCompilerConfig& config = run.config;
  config.deviceIndex = i;
  config.options = splitNodeText(
      session().getString(NodePath(PlaceholderMap("device", core.deviceText()).apply("/$device$/features/options"))),
      '\n');
  config.awgIndex = state_.coreIndexes[i] / state_.coreCount;
  config.sampleRate = core.sampleClock();

  AwgCompiler facade(config);
  facade.setCancelCallback(run.cancel);
  try {
    facade.loadWaveforms(run.waveforms);
  } catch (const VQAWGCompilerException& e) {
    const std::string messages = facade.messages();
    appendStatus(messages.empty() ? std::string(e.what()) : messages);
    compileStatus_ = kStatusFailure;
    return false;
  }
  compileStatus_ = kStatusIdle;
  compilerStatusParam_->assign(kStatusIdle);
  elfStatusParam_->assign(kStatusIdle);

  const std::string elfPath = elfFilePath(i).string();
  announceCompilation(run, i);
  try {
    if (run.fileMode) {
      facade.compileFile(run.sourcePath.string());
    } else {
      facade.compileString(state_.sourceString);
    }
    facade.writeElfFile(elfPath);
    reportCompiled(facade.messages(), elfPath);
  } catch (const VQAWGCompilerException& e) {
    const std::string messages = facade.messages();
    appendStatus(messages.empty() ? std::string(e.what()) : messages);
    appendStatus("Compilation failed");
    compileStatus_ = kStatusFailure;
    return false;
  }
  return true;
}

void AwgModule::announceCompilation(const CompileRun& run, std::uint64_t i) {
  const std::string coreText = state_.coreCount >= 2
                                   ? " for core " + std::to_string(i + 1) + " of " + std::to_string(state_.coreCount)
                                   : std::string();
  const std::string line =
      run.fileMode ? "Compiling file " + run.sourcePath.string() + coreText : "Compiling source string" + coreText;
  appendStatus(line);
  LogRecord(logging::info) << line;
}

// Compiler messages, when there are any, take the place of the success line.
void AwgModule::reportCompiled(const std::string& messages, const std::string& elfPath) {
  if (messages.empty()) {
    appendStatus("Compilation successful");
    compileStatus_ = kStatusSuccess;
  } else {
    appendStatus(messages);
    compileStatus_ = kStatusMessages;
  }
  LogRecord(logging::info) << "Sequence successfully compiled and written to " << elfPath;
}

}  // namespace vantrel
