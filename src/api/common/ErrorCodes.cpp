#include "api/common/ErrorCodes.hpp"

#include <new>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

#ifndef VQ_SOURCE_ROOT
#define VQ_SOURCE_ROOT ""
#endif
#ifndef VQ_BUILD_DIR
#define VQ_BUILD_DIR ""
#endif

namespace vantrel {

const std::unordered_map<std::uint32_t, std::string>& errorCodeTable() {
  static const std::unordered_map<std::uint32_t, std::string> table = [] {
    static const std::pair<std::uint32_t, const char*> kEntries[] = {
        {0x0000, "Success (no error)"},
        {0x4000, "Warning (general)"},
        {0x4001, "FIFO underrun"},
        {0x4002, "FIFO overflow"},
        {0x4003, "Value or node not found"},
        {0x4005, "Keyword could not be resolved"},
        {0x8000, "Error (general)"},
        {0x8001, "USB communication failed"},
        {0x8002, "Memory allocation failed"},
        {0x8003, "Unable to initialize mutex"},
        {0x8004, "Unable to destroy mutex"},
        {0x8005, "Unable to lock mutex"},
        {0x8006, "Unable to unlock mutex"},
        {0x8007, "Unable to start thread"},
        {0x8008, "Unable to join thread"},
        {0x8009, "Unable to initialize socket"},
        {0x800A, "Unable to connect to socket"},
        {0x800B, "Hostname not found"},
        {0x800C, "Connection invalid"},
        {0x800D, "Command timed out"},
        {0x800E, "Command failed internally"},
        {0x800F, "Command failed on the server"},
        {0x8010, "Provided buffer is too small"},
        {0x8011, "Unable to open file or read from it"},
        {0x8012, "There is already a similar item"},
        {0x8013, "Attempt to set a read-only node"},
        {0x8020, "Attempt to get a write-only node"},
        {0x8014, "Device is not visible to the server"},
        {0x8015, "Device is already connected to a different server"},
        {0x8016, "Device does not support the specified interface"},
        {0x8017, "Device connection attempt timed out"},
        {0x8018, "Device already connected over a different interface"},
        {0x8019, "Device needs a firmware upgrade"},
        {0x801A, "Data type mismatch. Trying to get data from a poll event with wrong target data type"},
        {0x801B, "Device not found"},
        {0x801C, "Command or provided arguments combination is not supported within this context"},
        {0x801D,
         "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused sessions are closed"},
        {0x801E, "This functionality is not supported on TQ2 devices"},
        {0x801F, "Invalid argument received"},
        {0x9000, "No NACK error - this may indicate a problem in FW or SW, please report"},
        {0x9001, "Requested block address does not belong to any known aperture"},
        {0x9002, "Requested block address belongs to an aperture, but the offset is above the active range"},
        {0x9003, "Requested block address belongs to an aperture, but the offset+length is above the active range"},
        {0x9004, "Write access attempted to a read-only aperture or a read-only node"},
        {0x9005,
         "Access to the requested register cannot be handled by the firmware (firmware configuration error)"},
        {0x9006, "Number of indices requested on a non-indexed vector node"},
        {0x9007, "Vector transfer header error: received less data than the header size"},
        {0x9008, "Vector transfer header error: indicated frame index is greater than the indicated frame count"},
        {0x9009,
         "Vector transfer header error: the indicated offset and payload length exceeds the indicated overall "
         "length"},
        {0x900A,
         "Vector transfer header error: the indicated number of extra words exceeds the indicated overall length"},
        {0x900B,
         "Received out-of-sequence frame (may never be reported if we keep the agreement, that the entire vector "
         "transfer has to be ACKed in case its first frame was ACKed)"},
        {0x900C, "Vector transfer error: accessing indexed element outside the current active range"},
        {0x900D, "Vector transfer error: data have different type than expected"},
        {0x900E, "Vector transfer error: data have different length than expected"},
        {0x900F, "Vector transfer error: data have different extra length than expected"},
        {0x9010, "Postponed command execution timeout (e.g. oldest sync command answered on sync queue overflow)"},
        {0x9011, "The accessed resource is not active (should not be needed)"},
        {0x9012, "The accessed resource is busy (e.g. blocked ELF upload during waveform download)"},
        {0x9013,
         "The requested action could not be executed for an unknown reason (e.g. filesystem access error on ELF "
         "upload, or device update, broken link to update server...)"},
        {0x9014,
         "The requested vector read could not be started as there was not enough space in the intermediate queue"},
        {0x9015, "The device is busy processing the current request"},
        {0x9102, "Too many pending downstream blocks - should not result in error, please report"},
        {0x9101, "NACK without payload"},
    };
    std::unordered_map<std::uint32_t, std::string> map;
    for (const auto& [code, text] : kEntries) map.emplace(code, text);
    return map;
  }();
  return table;
}

namespace {

const std::string& defaultErrorText() {
  static const std::string text = "Unknown error code";
  return text;
}

// Built while the library loads so that the first lookup finds them ready.
[[maybe_unused]] const bool tablesReady = (errorCodeTable(), defaultErrorText(), true);

// Called inside a handler: logs the head and Boost's diagnostic text of the
// exception being handled. The text is built only when the record is open.
void logCaught(const char* head) {
  LogRecord record(logging::error);
  if (record.isOpen()) record << head << boost::current_exception_diagnostic_information(true);
}

}  // namespace

const std::string& errorCodeMessage(std::uint32_t code) {
  const auto& table = errorCodeTable();
  const auto found = table.find(code);
  return found != table.end() ? found->second : defaultErrorText();
}

std::uint32_t errorCodeBase(std::uint32_t code) {
  if (code == 0) return 0;
  if (code >= 0x4000 && code <= 0x4005) return 0x4000;
  return 0x8000;
}

std::int32_t exceptionBarrier(const std::function<void()>& work, std::string* message) {
  try {
    try {
      work();  // an empty function raises std::bad_function_call here
      return 0;
    } catch (const ClientException& e) {
      if (message != nullptr) *message = e.what();
      return e.getCode();
    } catch (const VQException& e) {
      logCaught("Caught VQException:\n");
      if (message != nullptr) *message = e.what();
      return e.getCode();
    } catch (const std::bad_alloc& e) {
      logCaught("Caught std::bad_alloc exception:\n");
      if (message != nullptr) *message = e.what();
      return 0x8002;
    } catch (const std::exception& e) {
      logCaught("Caught std exception:\n");
      if (message != nullptr) *message = e.what();
      return 0x8000;
    } catch (...) {
      logCaught("Caught unknown exception:\n");
      if (message != nullptr) *message = "Unknown error";
      return 0x8000;
    }
  } catch (...) {
    return 0x8000;
  }
}

namespace detail {

std::string sourcePathBelowRoot(std::string_view file, std::string_view buildDir, std::string_view sourceRoot) {
  std::string absolute;
  if (!file.empty() && (file[0] == '/' || (file.size() > 1 && file[1] == ':'))) {
    absolute = std::string(file);
  } else {
    std::string base(buildDir);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string_view rest = file;
    // Walk the elements; every ".." climbs one directory of the build dir,
    // and what follows the last ".." is appended.
    std::size_t start = 0;
    while (start <= file.size()) {
      std::size_t end = file.find('/', start);
      if (end == std::string_view::npos) end = file.size();
      if (file.substr(start, end - start) == "..") {
        const std::size_t slash = base.rfind('/');
        base.erase(slash == std::string::npos ? 0 : slash);
        rest = end < file.size() ? file.substr(end + 1) : std::string_view();
      }
      start = end + 1;
    }
    absolute = base + "/" + std::string(rest);
  }
  std::string prefix(sourceRoot);
  if (prefix.empty()) return absolute;
  if (prefix.back() != '/') prefix += '/';
  if (absolute.compare(0, prefix.size(), prefix) == 0) return absolute.substr(prefix.size());
  return absolute;
}

}  // namespace detail

namespace {

std::string renderVQException(const VQException& e) {
  std::string text = e.what();
  const char* const* file = boost::get_error_info<boost::throw_file>(e);
  const int* line = boost::get_error_info<boost::throw_line>(e);
  if (file != nullptr && *file != nullptr && line != nullptr && *line != -1) {
    text += "\nSource: ";
    text += detail::sourcePathBelowRoot(*file, VQ_BUILD_DIR, VQ_SOURCE_ROOT);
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

}  // namespace vantrel
