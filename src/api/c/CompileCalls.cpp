// The sequencer compile call: no handle, no server. The result record and
// its two buffers are plain C allocations that the caller releases with
// vqAPIDeallocateCompileResult.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

// How a byte of a text stands in a JSON string as compact JSON writes it:
// the escape letter of a two-character escape, 'u' for a \u00XX one, 0 for
// the byte itself.
char jsonEscapeOf(unsigned char byte) noexcept {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return byte < 0x20 ? 'u' : '\0';
  }
}

// The failure's text, {"messages":"Error: <message>"} as compact JSON,
// written straight into the record's new buffer: the failure path takes no
// memory but that buffer, and leaves the record without a text when even
// that cannot be had.
void storeFailureText(VQCompileResult* result, const std::string& message) noexcept {
  static constexpr char kHead[] = "{\"messages\":\"Error: ";
  static constexpr char kTail[] = "\"}";
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t size = (sizeof kHead - 1) + (sizeof kTail - 1) + 1;
  for (const char c : message) {
    const char escape = jsonEscapeOf(static_cast<unsigned char>(c));
    size += escape == '\0' ? 1 : escape == 'u' ? 6 : 2;
  }
  releaseExtraInfo(result);
  auto* text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return;
  char* at = text;
  std::memcpy(at, kHead, sizeof kHead - 1);
  at += sizeof kHead - 1;
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    const char escape = jsonEscapeOf(byte);
    if (escape == '\0') {
      *at++ = c;
    } else if (escape != 'u') {
      *at++ = '\\';
      *at++ = escape;
    } else {
      std::memcpy(at, "\\u00", 4);
      at[4] = kHex[byte >> 4];
      at[5] = kHex[byte & 15];
      at += 6;
    }
  }
  std::memcpy(at, kTail, sizeof kTail);  // with its terminating zero
  result->extraInfo = text;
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
    storeFailureText(result, message);
  }
  return static_cast<VQResult_enum>(code);
}

}  // extern "C"
