// The sequencer compile call: no handle, no server. The result record and
// its two buffers are plain C allocations that the caller releases with
// vqAPIDeallocateCompileResult.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <boost/json.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/ResultCode.hpp"
#include "vqAPI.h"
#include "vqAWG/compilerfacade/CompileZarmo.hpp"

namespace {

// A malloc'ed copy of the bytes (with a terminating zero when `terminate`).
char* copyBytes(const std::string& bytes, bool terminate) {
  const std::size_t size = bytes.size() + (terminate ? 1 : 0);
  auto* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (buffer == nullptr) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  if (terminate) buffer[bytes.size()] = '\0';
  return buffer;
}

void releaseImage(VQCompileResult* result) {
  std::free(result->elfData);
  result->elfData = nullptr;
  result->elfSize = 0;
}

void releaseExtraInfo(VQCompileResult* result) {
  std::free(result->extraInfo);
  result->extraInfo = nullptr;
}

}  // namespace

extern "C" {

VQ_API_EXPORT VQCompileResult* vqAPIAllocateCompileResult(void) {
  return static_cast<VQCompileResult*>(std::calloc(1, sizeof(VQCompileResult)));
}

VQ_API_EXPORT void vqAPIDeallocateCompileResult(VQCompileResult* result) {
  if (result == nullptr) return;
  releaseImage(result);
  releaseExtraInfo(result);
  std::free(result);
}

VQ_API_EXPORT VQResult_enum vqAPICompileZarmo(const char* sourceCode, const char* deviceType, const char* deviceOptions,
                                              uint32_t awgIndex, const char* kwargs, VQCompileResult* result) {
  if (sourceCode == nullptr || deviceType == nullptr || result == nullptr) {
    return vantrel::result_code::kInvalidArgument;
  }
  std::string message;
  const std::int32_t code = vantrel::exceptionBarrier(
      [&] {
        const vantrel::CompileZarmoResult compiled =
            vantrel::compileZarmo(sourceCode, deviceType, deviceOptions != nullptr ? deviceOptions : "", awgIndex,
                                  kwargs != nullptr ? kwargs : "{}");
        if (compiled.elf.size() > UINT32_MAX) throw std::length_error("ELF image beyond 4 GiB");
        releaseImage(result);
        result->elfData = reinterpret_cast<std::uint8_t*>(copyBytes(compiled.elf, false));
        result->elfSize = static_cast<std::uint32_t>(compiled.elf.size());
        releaseExtraInfo(result);
        result->extraInfo = copyBytes(compiled.extraInfo, true);
      },
      &message);
  if (!message.empty()) {
    releaseImage(result);
    boost::json::object failure;
    failure["messages"] = "Error: " + message;
    const std::string text = boost::json::serialize(failure);
    releaseExtraInfo(result);
    // Out of memory here leaves the record without extra information.
    result->extraInfo = static_cast<char*>(std::malloc(text.size() + 1));
    if (result->extraInfo != nullptr) std::memcpy(result->extraInfo, text.c_str(), text.size() + 1);
  }
  return static_cast<VQResult_enum>(code);
}

}  // extern "C"
