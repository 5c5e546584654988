// Calls that need no handle and no server: version, revision and build
// identifier, the implementation list, the library's log, and the loading of
// memory-image files. None of them touches a handle or its last error.
#include <cstring>
#include <string>

#include "api/c/BuildInfo.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/Implementations.hpp"
#include "api/common/ResultCode.hpp"
#include "logging/Logging.hpp"
#include "utils/MemoryImage.hpp"
#include "vqAPI.h"

namespace {
using vantrel::result_code::kBufferTooSmall;
using vantrel::result_code::kInvalidArgument;
using vantrel::result_code::kSuccess;
constexpr const char* kVersionText = "23.02";
constexpr const char* kDefaultLogPrefix = "vqAPI";
}  // namespace

namespace vantrel {

const std::string& implementationName() {
  static const auto& name = *new const std::string("vqAPI_Core");
  return name;
}

}  // namespace vantrel

extern "C" {

VQ_API_EXPORT VQResult_enum vqAPIGetVersion(const char** version) {
  if (version == nullptr) return kInvalidArgument;
  *version = kVersionText;
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqAPIGetCommitHash(const char** commitHash) {
  if (commitHash == nullptr) return kInvalidArgument;
  *commitHash = vantrel::api::kBuildCommitHash;
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqAPIGetRevision(uint32_t* revision) {
  if (revision == nullptr) return kInvalidArgument;
  *revision = vantrel::api::kPackedRevision;
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqAPIListImplementations(char* implementations, uint32_t bufferSize) {
  if (implementations == nullptr) return kInvalidArgument;
  const std::string& name = vantrel::implementationName();
  // The name and its terminating zero must fit; a buffer of exactly that
  // size is enough.
  if (name.size() + 1 > bufferSize) return kBufferTooSmall;
  return vantrel::runBarrier([&] {
    std::memset(implementations, 0, bufferSize - 1);
    std::memcpy(implementations, name.data(), name.size());
    implementations[bufferSize - 1] = '\0';
  });
}

VQ_API_EXPORT void vqAPISetDebugLevel(int32_t severity) {
  (void)vantrel::runBarrier([&] {
    vantrel::logging::startDefaultLogging(kDefaultLogPrefix);
    vantrel::logging::setSeverityThreshold(static_cast<vantrel::logging::Severity>(severity));
  });
}

VQ_API_EXPORT void vqAPIWriteDebugLog(int32_t severity, const char* message) {
  if (message == nullptr) return;
  (void)vantrel::runBarrier([&] {
    vantrel::LogRecord record(static_cast<vantrel::logging::Severity>(severity));
    if (record.isOpen()) record << message;
  });
}

VQ_API_EXPORT VQResult_enum ReadMEMFile(const char* filename, uint8_t* buffer, uint32_t bufferSize,
                                        int32_t* bytesUsed) {
  if (buffer == nullptr) return kInvalidArgument;
  VQResult_enum readResult = kSuccess;
  const VQResult_enum barrierResult =
      vantrel::runBarrier([&] { readResult = vantrel::readMemoryImage(filename, buffer, bufferSize, bytesUsed); });
  return barrierResult != kSuccess ? barrierResult : readResult;
}

}  // extern "C"
