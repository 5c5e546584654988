#include "api/common/ErrorCodes.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

const std::unordered_map<std::uint32_t, std::string>& errorCodeTable() {
  static const auto& table = *new const std::unordered_map<std::uint32_t, std::string>([] {
    using namespace result_code;
    static const std::pair<std::uint32_t, const char*> kEntries[] = {
        {kSuccess, "Success (no error)"},
        {kWarning, "Warning (general)"},
        {kFifoUnderrun, "FIFO underrun"},
        {kFifoOverflow, "FIFO overflow"},
        {kNotFound, "Value or node not found"},
        {kKeywordUnresolved, "Keyword could not be resolved"},
        {kError, "Error (general)"},
        {kUsbFailed, "USB communication failed"},
        {kAllocationFailed, "Memory allocation failed"},
        {kMutexInit, "Unable to initialize mutex"},
        {kMutexDestroy, "Unable to destroy mutex"},
        {kMutexLock, "Unable to lock mutex"},
        {kMutexUnlock, "Unable to unlock mutex"},
        {kThreadStart, "Unable to start thread"},
        {kThreadJoin, "Unable to join thread"},
        {kSocketInit, "Unable to initialize socket"},
        {kSocketConnect, "Unable to connect to socket"},
        {kHostNotFound, "Hostname not found"},
        {kConnectionInvalid, "Connection invalid"},
        {kTimeout, "Command timed out"},
        {kCommandFailed, "Command failed internally"},
        {kServerCommandFailed, "Command failed on the server"},
        {kBufferTooSmall, "Provided buffer is too small"},
        {kFileError, "Unable to open file or read from it"},
        {kDuplicate, "There is already a similar item"},
        {kReadOnly, "Attempt to set a read-only node"},
        {kWriteOnly, "Attempt to get a write-only node"},
        {kDeviceNotVisible, "Device is not visible to the server"},
        {kDeviceOnOtherServer, "Device is already connected to a different server"},
        {kInterfaceUnsupported, "Device does not support the specified interface"},
        {kDeviceConnectTimeout, "Device connection attempt timed out"},
        {kDeviceOnOtherInterface, "Device already connected over a different interface"},
        {kFirmwareUpgradeNeeded, "Device needs a firmware upgrade"},
        {kEventTypeMismatch, "Data type mismatch. Trying to get data from a poll event with wrong target data type"},
        {kDeviceNotFound, "Device not found"},
        {kNotSupported, "Command or provided arguments combination is not supported within this context"},
        {kTooManySessions,
         "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused sessions are closed"},
        {kNotOnTq2, "This functionality is not supported on TQ2 devices"},
        {kInvalidArgument, "Invalid argument received"},
        {kDeviceNoNack, "No NACK error - this may indicate a problem in FW or SW, please report"},
        {kApertureUnknown, "Requested block address does not belong to any known aperture"},
        {kApertureOffset, "Requested block address belongs to an aperture, but the offset is above the active range"},
        {kApertureLength,
         "Requested block address belongs to an aperture, but the offset+length is above the active range"},
        {kApertureReadOnly, "Write access attempted to a read-only aperture or a read-only node"},
        {kRegisterUnhandled,
         "Access to the requested register cannot be handled by the firmware (firmware configuration error)"},
        {kIndicesOnPlainVector, "Number of indices requested on a non-indexed vector node"},
        {kVectorHeaderShort, "Vector transfer header error: received less data than the header size"},
        {kVectorFrameIndex,
         "Vector transfer header error: indicated frame index is greater than the indicated frame count"},
        {kVectorPayloadLength,
         "Vector transfer header error: the indicated offset and payload length exceeds the indicated overall "
         "length"},
        {kVectorExtraWords,
         "Vector transfer header error: the indicated number of extra words exceeds the indicated overall length"},
        {kVectorOutOfSequence,
         "Received out-of-sequence frame (may never be reported if we keep the agreement, that the entire vector "
         "transfer has to be ACKed in case its first frame was ACKed)"},
        {kVectorIndexRange, "Vector transfer error: accessing indexed element outside the current active range"},
        {kVectorDataType, "Vector transfer error: data have different type than expected"},
        {kVectorDataLength, "Vector transfer error: data have different length than expected"},
        {kVectorExtraLength, "Vector transfer error: data have different extra length than expected"},
        {kPostponedTimeout,
         "Postponed command execution timeout (e.g. oldest sync command answered on sync queue overflow)"},
        {kResourceInactive, "The accessed resource is not active (should not be needed)"},
        {kResourceBusy, "The accessed resource is busy (e.g. blocked ELF upload during waveform download)"},
        {kActionFailed,
         "The requested action could not be executed for an unknown reason (e.g. filesystem access error on ELF "
         "upload, or device update, broken link to update server...)"},
        {kVectorQueueFull,
         "The requested vector read could not be started as there was not enough space in the intermediate queue"},
        {kDeviceBusy, "The device is busy processing the current request"},
        {kTooManyDownstreamBlocks, "Too many pending downstream blocks - should not result in error, please report"},
        {kNackWithoutPayload, "NACK without payload"},
    };
    std::unordered_map<std::uint32_t, std::string> map;
    for (const auto& [code, text] : kEntries) map.emplace(code, text);
    return map;
  }());
  return table;
}

namespace {

const std::string& defaultErrorText() {
  static const auto& text = *new const std::string("Unknown error code");
  return text;
}

// Built while the library loads so that the first lookup finds them ready.
[[maybe_unused]] const bool tablesReady = (errorCodeTable(), defaultErrorText(), true);

// Called inside a handler: logs the head and Boost's diagnostic text of the
// exception being handled. The text is built only when the record is open.
// A log line that memory running out may lose: the failure is the call's
// result either way.
void logCaught(const char* head) noexcept {
  try {
    LogRecord record(logging::error);
    if (record.isOpen()) record << head << boost::current_exception_diagnostic_information(true);
  } catch (...) {}
}

// Writes the failure's text, cut to the storage the message holds already
// when memory for all of it runs out (an assignment within the capacity
// takes none).
void keepText(std::string* message, const char* text) noexcept {
  if (message == nullptr) return;
  try {
    *message = text;
  } catch (...) {
    message->assign(text, std::min(std::strlen(text), message->capacity()));
  }
}

}  // namespace

const std::string& errorCodeMessage(std::uint32_t code) {
  const auto& table = errorCodeTable();
  const auto found = table.find(code);
  return found != table.end() ? found->second : defaultErrorText();
}

std::uint32_t errorCodeBase(std::uint32_t code) {
  using namespace result_code;
  if (code == kSuccess) return kSuccess;
  if (code >= kWarning && code <= kKeywordUnresolved) return kWarning;
  return kError;
}

std::uint32_t deviceStatusToResult(std::uint16_t status) noexcept {
  using namespace result_code;
  if (status <= kLastDeviceStatus) return kDeviceStatusBase + status;
  if (status == 0xFFFE) return kTooManyDownstreamBlocks;
  if (status == 0xFFFF) return kNackWithoutPayload;
  return kServerCommandFailed;
}

std::int32_t exceptionBarrier(const std::function<void()>& work, std::string* message) {
  using namespace result_code;
  try {
    try {
      work();  // an empty function raises std::bad_function_call here
      return kSuccess;
    } catch (const ClientException& e) {
      keepText(message, e.what());
      return e.getCode();
    } catch (const VQException& e) {
      keepText(message, e.what());
      logCaught("Caught VQException:\n");
      return e.getCode();
    } catch (const std::bad_alloc& e) {
      keepText(message, e.what());
      logCaught("Caught std::bad_alloc exception:\n");
      return kAllocationFailed;
    } catch (const std::exception& e) {
      keepText(message, e.what());
      logCaught("Caught std exception:\n");
      return kError;
    } catch (...) {
      keepText(message, "Unknown error");
      logCaught("Caught unknown exception:\n");
      return kError;
    }
  } catch (const std::bad_alloc&) {
    // The failure's text (or its log line) could not be kept: memory ran
    // out, and that is what the call reports.
    return kAllocationFailed;
  } catch (...) {
    return kError;
  }
}

namespace detail {

std::string sourcePathForDisplay(std::string_view file) {
  // Resolve the elements in order: "." stays, ".." climbs one directory of
  // what has been built up so far (unity files name their sources as
  // "<dir>/../../<source>"), anything else descends. The build maps the
  // source and build folders to "." in every file name it embeds, and a
  // compiler cache may name them relative to the build folder, so the ".."
  // of a relative name that climb above its start are dropped: what stays is
  // the file below the source (or build) folder. An absolute name (a file
  // outside both folders) keeps its root or drive.
  std::string base;
  std::size_t start = 0;
  std::size_t floor = 0;  // base never shrinks below its root or drive
  if (!file.empty() && file[0] == '/') {
    start = 1;
  } else if (file.size() > 1 && file[1] == ':') {
    const std::size_t slash = file.find('/');
    base = std::string(file.substr(0, slash));
    start = slash == std::string_view::npos ? file.size() : slash + 1;
    floor = base.size();
  }
  const bool absolute = start > 0;
  while (start < file.size()) {
    std::size_t end = file.find('/', start);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view element = file.substr(start, end - start);
    if (element == "..") {
      const std::size_t slash = base.rfind('/');
      base.erase(slash == std::string::npos || slash < floor ? floor : slash);
    } else if (!element.empty() && element != ".") {
      if (absolute || !base.empty()) base += '/';
      base += element;
    }
    start = end + 1;
  }
  if (absolute && base.empty()) base = "/";
  return base;
}

}  // namespace detail

namespace {

std::string renderVQException(const VQException& e) {
  std::string text = e.what();
  const char* const* file = boost::get_error_info<boost::throw_file>(e);
  const int* line = boost::get_error_info<boost::throw_line>(e);
  if (file != nullptr && *file != nullptr && line != nullptr && *line != -1) {
    text += "\nSource: ";
    text += detail::sourcePathForDisplay(*file);
    text += ":";
    text += std::to_string(*line);
  }
  return "Exception: " + text;
}

std::string renderCurrent() {
  try {
    throw;
  } catch (const VQException& e) {
    return renderVQException(e);
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: <unknown exception type>";
  }
}

}  // namespace

std::string formatExceptionMessage(const VQException& exception) {
  constexpr int kMaxDescents = 512;
  const boost::exception_ptr* nested = boost::get_error_info<boost::errinfo_nested_exception>(exception);
  if (nested == nullptr || !*nested) return renderVQException(exception);

  boost::exception_ptr current = *nested;
  for (int descents = 1;; ++descents) {
    try {
      boost::rethrow_exception(current);
    } catch (const boost::exception& e) {
      const boost::exception_ptr* inner = boost::get_error_info<boost::errinfo_nested_exception>(e);
      if (inner != nullptr && *inner && descents < kMaxDescents) {
        current = *inner;
        continue;
      }
      return renderCurrent();
    } catch (...) {
      return renderCurrent();
    }
  }
}

std::string formatExceptionMessage(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const VQException& e) {
    return formatExceptionMessage(e);
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: unknown";
  }
}

}  // namespace vantrel
