// The upload action of the AWG module: every core's ELF image, checked
// against the device, sent as one vector of 32-bit words, then followed on
// the device's progress node until the device has taken it.
//
// Compiled outside the unity files: the connection's cancel callback and the
// compiler's share a name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>
#include <optional>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "logging/LogFiles.hpp"
#include "logging/Logging.hpp"
#include "modules/awg/module/AwgModule.hpp"
#include "modules/awg/module/ElfChecksum.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "utils/PlaceholderMap.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "vqAWG/vqAWGCompilerLib/elf/ElfReader.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

namespace {

constexpr auto kUploadSilenceReported = std::chrono::milliseconds(500);
constexpr auto kTransferProgressInterval = std::chrono::milliseconds(100);
constexpr auto kDeviceProgressPause = std::chrono::milliseconds(50);
// Share of a core's progress the transfer itself stands for; the device's
// own progress carries the rest.
constexpr double kTransferShare = 0.2;
constexpr double kDeviceDone = 100.0;
// Equal progress readings in a row after which the device counts as stuck.
constexpr int kStalledReads = 101;

double runningProgress(double value) { return std::clamp(value, 0.0, AwgModule::kProgressRunningMax); }

// Raises when the caller wants the module thread back during the transfer.
class ElfUploadCancelCallback final : public CancelCallback {
 public:
  explicit ElfUploadCancelCallback(const std::atomic<bool>& commandPending)
      : commandPending_(commandPending), last_(std::chrono::steady_clock::now()) {}

  bool operator()() override {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ > kUploadSilenceReported) {
      LogRecord(logging::debug) << "ElfUploadCancelCallback was not called for "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count() << " ms.";
    }
    last_ = now;
    if (commandPending_.load()) VQ_THROW(VQInterruptException("File upload interrupted."));
    return false;
  }

 private:
  const std::atomic<bool>& commandPending_;
  std::chrono::steady_clock::time_point last_;
};

// Moves "progress" through the first share of core i's part while it is sent.
class ElfUploadProgressCallback final : public ProgressCallback {
 public:
  ElfUploadProgressCallback(std::shared_ptr<ModuleParamDouble> progress, std::uint64_t coreCount, std::uint64_t core)
      : progress_(std::move(progress)), last_(std::chrono::steady_clock::now()), coreCount_(coreCount), core_(core) {}

  void operator()(double fraction) override {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ <= kTransferProgressInterval) return;
    const double share = kTransferShare * fraction;
    const double value =
        (static_cast<double>(core_) + share) / static_cast<double>(std::max<std::uint64_t>(coreCount_, 1));
    progress_->setDouble(runningProgress(value), true);
    LogRecord(logging::debug) << "Progress : " << fraction << ", " << share << ", " << value;
    last_ = now;
  }

 private:
  std::shared_ptr<ModuleParamDouble> progress_;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t coreCount_;
  std::uint64_t core_;
};

// The section's contents as 32-bit little-endian words; a trailing part
// shorter than a word is dropped.
std::vector<std::uint32_t> readSectionWords(const ElfReader& reader, const std::string& name) {
  const ElfSection& section = reader.getSection(name);
  std::vector<std::uint32_t> words(section.size() / 4);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::uint8_t* b = section.data() + 4 * k;
    words[k] = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  return words;
}

constexpr const char* kNotWholeWords = "File length does not match data type border.";
constexpr const char* kTooBigForDevice = "Error: ELF file too big for device memory.";

InputFile openElfFile(const std::string& elfPath) {
  InputFile file = openFileForReading(elfPath);
  if (!file) VQ_THROW(VQAPIException("Cannot open ELF file '" + elfPath + "'."));
  return file;
}

// Whether an image of `size` bytes fits the device's memory; throws when it
// is no whole number of 32-bit words.
bool fitsDevice(std::uint64_t size, std::uint64_t maxSize) {
  if (size % 4 != 0) VQ_THROW(VQException(kNotWholeWords));
  return size <= maxSize;
}

// The whole file as 32-bit words, and closes it; false (nothing read) when
// it is larger than the device's memory. Throws on a file that cannot be
// measured or read or is no whole number of words.
bool readElfWords(InputFile& file, std::uint64_t maxSize, std::vector<std::uint32_t>& words) {
  const std::optional<std::uint64_t> length = file.length();
  if (!length) VQ_THROW(VQException("Failed to read ELF file."));
  const std::uint64_t size = *length;
  if (!fitsDevice(size, maxSize)) return false;
  words.assign(size / 4, 0);
  file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(file.gcount()) < size) VQ_THROW(VQException("Failed to read ELF file."));
  file.close();
  return true;
}

}  // namespace

std::uint32_t AwgModule::readDeviceInt(const std::string& nodeTemplate, const std::string& serial) {
  return static_cast<std::uint32_t>(session().getInt(NodePath(PlaceholderMap("device", serial).apply(nodeTemplate))));
}

bool AwgModule::uploadElf() {
  try {
    if (state_.device.empty() && state_.devices.empty()) VQ_THROW(VQAPIException("Device name/group missing."));
    if (state_.elfFile.empty()) VQ_THROW(VQAPIException("ELF file name missing."));
    if (!countDevices(false)) {
      elfStatusParam_->assign(kStatusFailure);
      return false;
    }
    elfStatusParam_->assign(kStatusUploading);
    progressParam_->setDouble(0.0, true);
    for (std::uint64_t i = 0; i < state_.coreCount && i < state_.cores.size(); ++i) {
      if (!uploadCoreElf(i)) return false;
    }
    elfStatusParam_->assign(kStatusSuccess);
    progressParam_->setDouble(1.0, true);
    return true;
  } catch (const VQInterruptException& e) {
    appendStatus("Elf upload interrupted.");
    elfStatusParam_->assign(kStatusFailure);
    LogRecord(logging::error) << "AWG module: elf upload interrupted. " << e.what();
  } catch (const VQException& e) {
    appendStatus(std::string("Elf upload failed. ") + e.what());
    elfStatusParam_->assign(kStatusFailure);
    LogRecord(logging::error) << "AWG module: elf upload failed. " << e.what();
  } catch (const std::bad_alloc& e) {
    // Memory that ran out is this process's failure, not the image's.
    const std::string text = memoryFailureLine(e);
    appendStatus("Elf upload failed. " + text);
    elfStatusParam_->assign(kStatusFailure);
    LogRecord(logging::error) << "AWG module: elf upload failed. " << text;
  } catch (const std::exception&) {
    appendStatus("Elf upload failed.");
    elfStatusParam_->assign(kStatusFailure);
    LogRecord(logging::warning) << "AWG module: elf upload failed.";
  }
  return false;
}

bool AwgModule::uploadCoreElf(std::uint64_t i) {
  const AwgDevice& core = *state_.cores[i];
  const AwgDeviceProps& props = core.props();
  const std::string& serial = core.deviceText();
  const PlaceholderMap placeholders = makeDeviceIndexPlaceholders(serial, state_.coreIndexes[i]);
  const NodePath dataNode(placeholders.apply(props.elfDataNode));
  const std::string elfPath = elfFilePath(i).string();

  const std::string target = serial + (state_.coreCount >= 2 ? ", core " + std::to_string(state_.coreIndexes[i]) : "");

  // The file's length decides before anything of it is read, the image
  // reader's revision check included: an image the device cannot take is
  // refused from the file system's word, however large it is. A file that
  // cannot be opened is left to the image reader, which refuses it.
  InputFile file = openFileForReading(elfPath);
  if (const std::optional<std::uint64_t> length = file.length()) {
    if (!fitsDevice(*length, props.maxElfSize)) {
      announceElfUpload(elfPath, target);
      return refuseOversizeElf();
    }
  }
  checkElfRevision(elfPath, props.revisionNode, serial);
  if (!file) file = openElfFile(elfPath);
  announceElfUpload(elfPath, target);
  std::vector<std::uint32_t> words;
  // Measured again: the file may have grown since.
  if (!readElfWords(file, props.maxElfSize, words)) return refuseOversizeElf();
  const std::uint16_t crc = elfChecksum(reinterpret_cast<const std::uint8_t*>(words.data()), 4 * words.size());
  sendElfWords(dataNode, words, i);
  followDeviceProgress(NodePath(placeholders.apply(props.elfProgressNode)), i);
  reportElfUploaded(crc);
  return true;
}

void AwgModule::announceElfUpload(const std::string& elfPath, const std::string& target) {
  appendStatus("Uploading ELF file to device " + target);
  LogRecord(logging::info) << "Uploading ELF file " << elfPath << " to device " << target;
}

bool AwgModule::refuseOversizeElf() {
  appendStatus(kTooBigForDevice);
  elfStatusParam_->assign(kStatusFailure);
  return false;
}

// Refuses an image compiled for a later bitstream than the device's; an
// image or a device without a revision is only logged.
void AwgModule::checkElfRevision(const std::string& elfPath, const std::string& revisionNode,
                                 const std::string& serial) {
  const ElfReader reader(elfPath);
  const std::vector<std::uint32_t> version = readSectionWords(reader, ".version_bin");
  if (version.size() == 4 && version[2] != 0 && version[3] == 0) {
    const std::uint32_t minRevision = version[2];
    const std::uint32_t deviceRevision = readDeviceInt(revisionNode, serial);
    LogRecord(logging::info) << "ELF minimum bitstream revision: " << minRevision;
    LogRecord(logging::info) << "Device bitstream revision: " << deviceRevision;
    if (deviceRevision == 0) {
      LogRecord(logging::warning) << "Skipping ELF file revision check due to missing device bitstream revision";
    } else if (minRevision > deviceRevision) {
      const std::string text = "Cannot upload ELF file " + elfPath + " compiled for min. bitstream revision " +
                               std::to_string(minRevision) + " to device with bitstream revision " +
                               std::to_string(deviceRevision);
      appendStatus(text);
      VQ_THROW(VQAPIException(text));
    }
  } else {
    LogRecord(logging::warning) << "No bitstream revision found in ELF file " << logging::quotedPath(elfPath);
  }
}

void AwgModule::sendElfWords(const NodePath& dataNode, const std::vector<std::uint32_t>& words, std::uint64_t core) {
  // The session holds both only weakly: they act during this write only.
  const auto cancel = std::make_shared<ElfUploadCancelCallback>(commandPending_);
  const auto progress = std::make_shared<ElfUploadProgressCallback>(progressParam_, state_.coreCount, core);
  session().setCancelCallback(cancel);
  session().setProgressCallback(progress);
  session().setVector(dataNode, words.data(), VQ_VECTOR_ELEMENT_TYPE_UINT32, words.size());
}

// Follows the device's own progress until it reaches 100; raises when it
// stalls or a command is waiting.
void AwgModule::followDeviceProgress(const NodePath& progressNode, std::uint64_t core) {
  const double coreDivisor = static_cast<double>(std::max<std::uint64_t>(state_.coreCount, 1));
  double previous = session().getDouble(progressNode);
  if (previous >= kDeviceDone) return;
  int unchanged = 0;
  double reading = previous;
  do {
    reading = session().getDouble(progressNode);
    if (reading == previous) {
      if (++unchanged >= kStalledReads) VQ_THROW(VQException("Timeout during ELF file download to device."));
    } else {
      previous = reading;
      unchanged = 0;
    }
    const double value = (reading / kDeviceDone + static_cast<double>(core)) / coreDivisor;
    progressParam_->setDouble(runningProgress(std::max(progressParam_->get(), value)), true);
    if (commandPending_.load()) VQ_THROW(VQInterruptException("File upload interrupted."));
    pause(kDeviceProgressPause);
  } while (reading < kDeviceDone);
}

void AwgModule::reportElfUploaded(std::uint16_t crc) {
  elfChecksumParam_->assign(crc);
  appendStatus("File successfully uploaded");
  char crcText[8];
  std::snprintf(crcText, sizeof crcText, "0x%04x", static_cast<unsigned>(crc));
  LogRecord(logging::info) << "Pattern upload successful with CRC " << crcText;
}

}  // namespace vantrel
