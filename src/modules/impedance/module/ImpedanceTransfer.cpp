// Completing a compensation and writing it to the device, and the user
// compensation files. Compiled outside the unity files: the connection's
// cancel callback interface is needed here.
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "api/common/VQException.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/impedance/calib/CompensationFile.hpp"
#include "modules/impedance/calib/FrequencyLimits.hpp"
#include "modules/impedance/module/CalibrationRules.hpp"
#include "modules/impedance/module/ImpedanceModule.hpp"
#include "modules/impedance/module/ImpedanceNodes.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

namespace transfer_nodes = impedance_nodes;
constexpr std::int32_t kTransferLoadBit = 4;
constexpr std::uint32_t kVqEventVectorType = 67;
// This is the longest wait for one poll while a compensation is read back. It applies per block,
// so a long document may take longer in total.
constexpr auto kUserDataPollTimeout = std::chrono::milliseconds(500);
constexpr const char* kNoUserCompensation = "No valid user compensation found.";

// Aborts an image write when the module has new commands (or must stop).
class FileDownloadCancelCallback final : public CancelCallback {
 public:
  // Keeps only a reference, so the flag must outlive the callback. Here it is the module's own
  // commandPending_, and the callback is a local of the write.
  explicit FileDownloadCancelCallback(const std::atomic<bool>& commandPending) : commandPending_(commandPending) {}
  // Cancels by throwing and never by returning true. While no command is pending it returns false
  // and the write goes on.
  bool operator()() override {
    if (commandPending_.load()) VQ_THROW(VQException("File download interrupted."));
    return false;
  }

 private:
  const std::atomic<bool>& commandPending_;
};

// Uses localtime_r with its own tm, so no static buffer is shared with other threads. With a
// four-digit year the text has 19 characters and fits the 32-byte buffer.
std::string localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) throw std::runtime_error("could not convert calendar time to local time");
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace

// Picks the target by the mode of the compensation the module holds. Loading from a file calls
// writeCalibrationImage directly, because the file brings its own mode.
bool ImpedanceModule::sendCalibrationImage(const std::vector<std::uint8_t>& image) {
  return writeCalibrationImage(image, calibrationData_.MODE);
}

// Only the internal mode goes to the internal image node; every other mode goes to the user node.
// A false result means the image was empty and nothing was sent.
bool ImpedanceModule::writeCalibrationImage(const std::vector<std::uint8_t>& image, std::uint32_t mode) {
  const PlaceholderMap map = devicePlaceholders();
  const std::string node = map.apply(mode == impedance::IMPEDANCE_CALIBRATION_INTERNAL ? transfer_nodes::kInternalImage
                                                                                       : transfer_nodes::kUserImage);
  if (image.empty()) {
    LogRecord(logging::warning)
        << "Impedance module: Calibration data is empty and won't be transfered to data server.";
    return false;
  }
  // The session holds the callback weakly: it acts during this write only.
  const auto cancel = std::make_shared<FileDownloadCancelCallback>(commandPending_);
  session().setCancelCallback(cancel);
  session().setVector(node, image.data(), VQ_VECTOR_ELEMENT_TYPE_UINT8, image.size());
  return true;
}

// Completes calibrationData_ in place, serialises it, sends the image and only then switches the
// compensation on. It returns false, with a message added, when there is no calibration or the
// image comes out empty.
bool ImpedanceModule::transferToDevice() {
  impedance::CalibData& data = calibrationData_;
  if (data.MODE == impedance::IMPEDANCE_CALIBRATION_NONE) {
    const char* text = "No calibration data available. Perform calibration first.";
    LogRecord(logging::warning) << text;
    addMessage(IMPEDANCE_MESSAGE_WARNING, text);
    return false;
  }
  LogRecord(logging::status) << "Transfer to device ...";
  addMessage(IMPEDANCE_MESSAGE_INFO, "Transfer to device ...");
  // The header fields are taken when the transfer starts, from the parameters as they stand then,
  // and must be set before writeDeviceImage below.
  data.TIME = localTimeText();
  data.COMMENT = commentParam_->get();
  data.START = freqStartParam_->get();
  data.STOP = freqStopParam_->get();
  data.POINTS = sampleCountParam_->get();
  // The step through uint32 keeps a negative selection within 32 bits: -1 would be stored as
  // 4294967295 and not be sign-extended to 64 bits.
  data.CURRENTINPUT = static_cast<std::uint64_t>(static_cast<std::uint32_t>(currentInputSelect_));
  data.VOLTAGEINPUT = static_cast<std::uint64_t>(static_cast<std::uint32_t>(voltageInputSelect_));

  const std::vector<impedance::InputRangeSetting>& list = transferRangeList();
  std::size_t rows = list.size();
  // These cases use the first row only. The min keeps an empty list at 0 rows, so the loop below
  // doesn't run.
  if (mode_ == impedance::IMPEDANCE_CALIBRATION_LLL || mode_ == impedance::IMPEDANCE_CALIBRATION_SO ||
      currentOnAuxInput_) {
    rows = std::min<std::size_t>(1, list.size());
  }
  // Only rows that have a trace: a compensation loaded before the device
  // changed must not reach beyond its traces.
  rows = std::min(rows, data.TRACES.size());
  // Row i of the range list describes trace i. With 5 rows and 3 traces, rows is 3 and the last
  // two settings are left out.
  for (std::size_t i = 0; i < rows; ++i) {
    const impedance::InputRangeSetting& setting = list[i];
    using impedance::STEP_LIST_LOAD;
    using impedance::STEP_LIST_OPEN;
    using impedance::STEP_LIST_SHORT;
    // The steps of setA feed the 4T rules and those of setB the 2T rules. Only short and load are
    // applied from setB.
    applyCalculationRule(data, i, setting.setA.steps[STEP_LIST_SHORT], CalculationRuleKind::short4T);
    applyCalculationRule(data, i, setting.setA.steps[STEP_LIST_OPEN], CalculationRuleKind::open4T);
    applyCalculationRule(data, i, setting.setA.steps[STEP_LIST_LOAD], CalculationRuleKind::load4T);
    applyCalculationRule(data, i, setting.setB.steps[STEP_LIST_SHORT], CalculationRuleKind::short2T);
    applyCalculationRule(data, i, setting.setB.steps[STEP_LIST_LOAD], CalculationRuleKind::load2T);
    impedance::CalibTrace& trace = data.TRACES[i];
    // One range entry per row: a second transfer of the same compensation
    // describes the same ranges, not twice as many.
    trace.CURRENTRANGES.assign(1, setting.currentRange);
    trace.VOLTAGERANGES.assign(1, setting.voltageRange);
    trace.VOLTAGECHANNEL = static_cast<std::uint32_t>(voltageInputSelect_);
    trace.CURRENTCHANNEL = static_cast<std::uint32_t>(currentInputSelect_);
    trace.OUTPUTCHANNEL = 0;
    trace.EXTVOLTAGEGAIN = 1.0F;
    // Both gains are folded into the current side, while the voltage gain stays 1. A voltage gain
    // of 10 and a current gain of 100 give 1000, multiplied before the conversion to float.
    trace.EXTCURRENTGAIN = static_cast<float>(setting.voltageGain * setting.currentGain);
    trace.VOLTAGEOFFSET = 0;
    trace.CURRENTOFFSET = setting.amplifierOffset;
    // For an internal calibration, OPEN is computed from LOAD and the board correction, replacing
    // what the trace held after the rules above. The two vectors are combined point by point, so
    // their sizes must match; otherwise OPEN stays as it is.
    if (mode_ == impedance::IMPEDANCE_CALIBRATION_INTERNAL && trace.LOAD.size() == boardCorrection_.size() &&
        !boardCorrection_.empty()) {
      const double r = trace.LOADRC.real();
      trace.OPEN.resize(trace.LOAD.size());
      for (std::size_t j = 0; j < trace.LOAD.size(); ++j) {
        const std::complex<double> product = boardCorrection_[j] * trace.LOAD[j];
        // Divides both parts by the real part of LOADRC. With a correction of 2, LOAD 50+10i and r
        // 100, the product 100+20i gives OPEN 1+0.2i.
        trace.OPEN[j] = std::complex<double>(product.real() / r, product.imag() / r);
      }
    }
  }
  // Tests one bit of the mode, so several modes can match: 5 and 6 contain bit 4, 3 does not. The
  // limits have to be found before the image is written, as they work on the same data.
  if ((mode_ & kTransferLoadBit) != 0) {
    const bool twoTerminal = session().getInt(devicePlaceholders().apply(transfer_nodes::kMode)) == 1;
    impedance::findFreqLimitsMinRange(data, twoTerminal, freqStopParam_->get());
  }
  std::vector<std::uint8_t> image;
  data.writeDeviceImage(image);
  if (!sendCalibrationImage(image)) {
    // Nothing reached the device: switching the compensation on now would
    // enable whatever the device held before.
    addMessage(IMPEDANCE_MESSAGE_ERROR, "Transfer to device failed: the compensation holds no data.");
    return false;
  }
  ClientSession& s = session();
  const PlaceholderMap map = devicePlaceholders();
  // The switches follow the image, so the device is not told to use a compensation before it has
  // been sent.
  s.setInt(map.apply(transfer_nodes::kEnable), 1);
  // The internal compensation is enabled only when neither voltage nor current comes in through an
  // auxiliary input.
  if (!voltageOnAuxInput_ && !currentOnAuxInput_) s.setInt(map.apply(transfer_nodes::kInternalEnable), 1);
  // An internal calibration went to the internal image node, so it gives no reason to enable the
  // user compensation.
  if (data.MODE != impedance::IMPEDANCE_CALIBRATION_INTERNAL) s.setInt(map.apply(transfer_nodes::kUserEnable), 1);
  s.setInt(map.apply(transfer_nodes::kAutoInputRange), 1);
  s.setInt(map.apply(transfer_nodes::kAutoBandwidth), 1);
  addMessage(IMPEDANCE_MESSAGE_INFO, "Transfer to device succeeded.");
  return true;
}

// --- user compensation files ----------------------------------------------------

bool ImpedanceModule::saveUserCompensation() {
  // Saves the document read back from the device's user data node, not calibrationData_. What
  // reaches the file is therefore what the device holds.
  clearMessages();
  // Always returns false, so an error exit can report and leave in one statement. The user sees an
  // error message whatever severity goes to the log.
  auto fail = [this](logging::Severity severity, const std::string& text) {
    addMessage(IMPEDANCE_MESSAGE_ERROR, text);
    LogRecord(severity) << text;
    return false;
  };
  ClientSession& s = session();
  const PlaceholderMap map = devicePlaceholders();
  if (s.getInt(map.apply(transfer_nodes::kUserValid)) == 0) {
    return fail(logging::status, kNoUserCompensation);
  }
  std::string directory;
  std::string filename;
  {
    // Directory and name are read under one lock so that they belong together. The lock is
    // released before the device and file access below, which can take long.
    std::lock_guard lock(stateMutex_);
    directory = pathParam_->get();
    filename = filenameParam_->get();
  }
  if (filename.empty()) return fail(logging::status, "Filename cannot be empty. Will not save user compensation.");
  const std::optional<std::filesystem::path> file = impedance::compensationFilePath(directory, filename);
  const std::string name = file ? file->filename().string() : filename + ".cal";
  if (!file) return fail(logging::error, "Cannot open file " + name + ". Failed to save compensation data.");

  const std::string dataNode = map.apply(transfer_nodes::kUserData);
  std::vector<std::uint8_t> bytes;
  // The subscription comes before the request, as the reply is picked up by poll. From here each
  // way out has to unsubscribe.
  s.subscribe(dataNode);
  bool complete = false;
  try {
    s.getAsEvent(dataNode);
    VQEvent& event = s.eventBuffer();
    // Clears the session's event buffer so that content from an earlier poll can't pass for the
    // first block.
    event.valueType = 0;
    event.count = 0;
    for (;;) {
      s.poll(event, kUserDataPollTimeout);
      // An event without vector data, such as an empty one after the timeout, ends the read with
      // complete still false.
      if (event.valueType != kVqEventVectorType || event.count == 0) break;
      VQVectorData block;
      // Copies the header out, since the event data is a byte array and need not be aligned for
      // the struct.
      std::memcpy(&block, event.data, sizeof block);
      if (block.elementType != VQ_VECTOR_ELEMENT_TYPE_UINT8) break;
      // Blocks arrive in order; one that does not continue the bytes, claims
      // more than the event holds, or grows the document beyond what a
      // compensation file may hold ends the read as incomplete.
      const std::uint64_t blockCount = block.blockElements;
      // The event size is checked before the sum, so blockCount is already small when it is added
      // and the addition can't wrap.
      if (block.blockOffset != bytes.size() || blockCount > sizeof event.data - sizeof block ||
          bytes.size() + blockCount > impedance::kMaxCompensationDocumentBytes) {
        break;
      }
      const std::uint8_t* first = event.data + sizeof block;
      bytes.insert(bytes.end(), first, first + blockCount);
      // With 1000 elements in blocks of 400, the offsets are 0, 400 and 800; the last block brings
      // 200 and 800 + 200 reaches the total. A document of 0 elements is complete at once with no
      // bytes.
      if (block.blockOffset + blockCount >= block.totalElements) {
        complete = true;
        break;
      }
    }
  } catch (...) {
    // An exception from the session or the insert must not leave the node subscribed.
    s.unsubscribe(dataNode);
    throw;
  }
  s.unsubscribe(dataNode);
  if (!complete) return fail(logging::error, "Cannot read compensation data. Failed to save compensation data.");
  // A device may flag a document as valid that holds nothing; an empty file
  // could not be loaded again, so it is not written.
  if (bytes.empty()) return fail(logging::status, kNoUserCompensation);
  const impedance::CompensationFileStatus written = impedance::writeCompensationFile(*file, bytes);
  if (written == impedance::CompensationFileStatus::cannotOpen) {
    return fail(logging::error, "Cannot open file " + name + ". Failed to save compensation data.");
  }
  if (written != impedance::CompensationFileStatus::ok) {
    return fail(logging::error, "Cannot write file " + name + ". Failed to save compensation data.");
  }
  const std::string text = "Successfully saved user compensation as '" + name + "'.";
  addMessage(IMPEDANCE_MESSAGE_INFO, text);
  LogRecord(logging::status) << text;
  return true;
}

bool ImpedanceModule::loadUserCompensation() {
  // Parses the file into a local record, so the compensation held in calibrationData_ stays
  // unchanged.
  clearMessages();
  auto fail = [this](logging::Severity severity, const std::string& text) {
    addMessage(IMPEDANCE_MESSAGE_ERROR, text);
    LogRecord(severity) << text;
    return false;
  };
  std::string directory;
  std::string filename;
  {
    std::lock_guard lock(stateMutex_);
    directory = pathParam_->get();
    filename = filenameParam_->get();
  }
  if (filename.empty()) return fail(logging::status, "Please choose a file to load a user compensation.");
  const std::string name = filename + ".cal";
  const std::optional<std::filesystem::path> file = impedance::compensationFilePath(directory, filename);
  if (!file) return fail(logging::status, "File '" + name + "' does not exist.");
  std::vector<std::uint8_t> bytes;
  switch (impedance::readCompensationFile(*file, bytes)) {
    case impedance::CompensationFileStatus::ok: break;
    case impedance::CompensationFileStatus::notFound:
      return fail(logging::status, "File '" + name + "' does not exist.");
    // Any status other than ok or notFound is reported as a file that can't be opened.
    default: return fail(logging::error, "Cannot open file '" + name + "'.");
  }
  impedance::CalibData record;
  impedance::parseCalibTraceJSON(record, bytes, device_);
  std::vector<std::uint8_t> image;
  record.writeDeviceImage(image);
  // An empty image is how a document without usable compensation data shows up here. Stopping now
  // also means the write below always has data to send.
  if (image.empty()) {
    return fail(logging::error, "Failed to load user compensation '" + name +
                                    "'. \nPlease make sure you are using an original compensation file.");
  }
  // The image goes to the node of the file's own mode, not to that of the
  // compensation the module happens to hold.
  writeCalibrationImage(image, record.MODE);
  const std::string text = "Successfully loaded user compensation '" + name + "'.";
  addMessage(IMPEDANCE_MESSAGE_INFO, text);
  LogRecord(logging::status) << text;
  // Store is set last, after the image has been written to the device.
  session().setInt(devicePlaceholders().apply(transfer_nodes::kStore), 1);
  return true;
}

}  // namespace vantrel
