// The module exports: create, parameters, commands, results and records.
// Pointer arguments are checked first (0x801F, nothing else happens); the
// work runs through the handle barrier, which stores the failure text (or an
// empty text) as the handle's last error.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/c/ModuleManager.hpp"
#include "api/c/OutputCopy.hpp"
#include "api/c/SessionCall.hpp"
#include "api/c/TextConversion.hpp"
#include "api/c/VectorElementData.hpp"
#include "api/common/VQException.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

using vantrel::ApiSession;
using vantrel::kApiInvalidArgument;
using vantrel::moduleTextFromCaller;
using vantrel::onSession;

namespace {

// A module query's answer reaches the caller also when the call reports a
// failure queued before it (ApiSession::moduleCommand): `deliver` runs on the
// answer, then that report is raised; what `deliver` raises then (a buffer
// too small, memory for a conversion) gives way to it and is logged, as a
// command's own failure is. Without an answer the call's failure passes
// unchanged. query(std::optional<T>&) is the query of the module `handle`.
template <class T, class Query, class Deliver>
void handOver(std::uint64_t handle, Query&& query, Deliver&& deliver) {
  std::optional<T> answer;
  try {
    query(answer);
  } catch (...) {
    if (!answer) throw;
    const std::exception_ptr report = std::current_exception();
    try {
      deliver(*answer);
    } catch (...) {
      vantrel::logModuleCallFailedToo(handle, std::current_exception());
    }
    std::rethrow_exception(report);
  }
  deliver(*answer);
}

}  // namespace

extern "C" {

VQ_API_EXPORT VQResult_enum vqAPIModCreate(VQConnectionProxy* conn, uint64_t* handle, const char* moduleName) {
  if (handle == nullptr || moduleName == nullptr) return kApiInvalidArgument;
  std::uint64_t created = 0;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { created = s.createModule(moduleName); });
  if (result == 0) *handle = created;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIModSetDoubleData(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                  double value) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setModuleParameter(handle, path, value); });
}

VQ_API_EXPORT VQResult_enum vqAPIModSetIntegerData(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                   int64_t value) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setModuleParameter(handle, path, std::int64_t{value}); });
}

VQ_API_EXPORT VQResult_enum vqAPIModSetByteArray(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                 const uint8_t* bytes, uint32_t length) {
  if (path == nullptr || bytes == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) {
    s.setModuleParameter(handle, path, std::string(reinterpret_cast<const char*>(bytes), length));
  });
}

VQ_API_EXPORT VQResult_enum vqAPIModSetString(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                              const char* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setModuleParameter(handle, path, moduleTextFromCaller(value)); });
}

VQ_API_EXPORT VQResult_enum vqAPIModSetStringUnicode(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                     const wchar_t* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setModuleParameter(handle, path, moduleTextFromCaller(value)); });
}

VQ_API_EXPORT VQResult_enum vqAPIModSetVector(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                              const void* vectorPtr, int32_t elementType, uint32_t numElements) {
  if (path == nullptr || vectorPtr == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) {
    vantrel::CoreVectorData value;
    // A negative type is no element type at all; it is named as given.
    if (elementType < 0) {
      VQ_THROW(vantrel::VQTypeMismatchException("Unknown vector element type " + std::to_string(elementType)));
    }
    vantrel::makeVectorByElementType(static_cast<std::uint32_t>(elementType), vectorPtr, numElements, value);
    s.setModuleParameter(handle, path, value);
  });
}

VQ_API_EXPORT VQResult_enum vqAPIModGetInteger(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                               int64_t* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  std::optional<std::int64_t> read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { s.moduleGetInteger(handle, path, read); });
  if (read) *value = *read;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetDouble(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                              double* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  std::optional<double> read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { s.moduleGetDouble(handle, path, read); });
  if (read) *value = *read;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetString(VQConnectionProxy* conn, uint64_t handle, const char* path, char* buffer,
                                              int32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kApiInvalidArgument;
  std::optional<std::string> read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { s.moduleGetString(handle, path, read); });
  if (!read) return result;
  // The module's text is handed over also when the call reports a failure
  // queued before it; that report is the result then.
  std::uint32_t count = 0;
  const VQResult_enum copied = vantrel::copyStringResult(VQResult_enum{0}, *read, buffer, bufferSize, &count);
  *length = static_cast<std::int32_t>(std::min<std::uint32_t>(count, INT32_MAX));
  return result != 0 ? result : copied;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetStringUnicode(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                     wchar_t* buffer, int32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kApiInvalidArgument;
  std::optional<std::wstring> read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) {
    handOver<std::string>(
        handle, [&](auto& text) { s.moduleGetString(handle, path, text); },
        [&](const std::string& text) { read = vantrel::decodeUtf8(text); });
  });
  if (!read) return result;
  // As vqAPIModGetString.
  std::uint32_t count = 0;
  const VQResult_enum copied = vantrel::copyWideStringResult(VQResult_enum{0}, *read, buffer, bufferSize, &count);
  *length = static_cast<std::int32_t>(std::min<std::uint32_t>(count, INT32_MAX));
  return result != 0 ? result : copied;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetVector(VQConnectionProxy* conn, uint64_t handle, const char* path, void* buffer,
                                              uint32_t* bufferSize, int32_t* elementType, uint32_t* numElements) {
  if (path == nullptr || buffer == nullptr || bufferSize == nullptr || elementType == nullptr ||
      numElements == nullptr) {
    return kApiInvalidArgument;
  }
  return onSession(conn, [&](ApiSession& s) {
    handOver<vantrel::CoreVectorData>(
        handle, [&](auto& vector) { s.getVector(handle, path, vector); },
        [&](const vantrel::CoreVectorData& vector) {
          *elementType = static_cast<std::int32_t>(vector.elementType());
          const std::size_t bytes = vector.data() ? vector.data()->size() : 0;
          if (bytes > *bufferSize) {
            *bufferSize = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
            *numElements = 0;
            VQ_THROW(vantrel::ApiLengthException());
          }
          const std::size_t width = vantrel::vectorElementSize(vector.elementType());
          *numElements = static_cast<std::uint32_t>(width == 0 ? 0 : bytes / width);
          if (bytes != 0) std::memcpy(buffer, vector.data()->data(), bytes);
        });
  });
}

VQ_API_EXPORT VQResult_enum vqAPIModSubscribe(VQConnectionProxy* conn, uint64_t handle, const char* path) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.moduleSubscribe(handle, path); });
}

VQ_API_EXPORT VQResult_enum vqAPIModUnSubscribe(VQConnectionProxy* conn, uint64_t handle, const char* path) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.moduleUnsubscribe(handle, path); });
}

VQ_API_EXPORT VQResult_enum vqAPIModSave(VQConnectionProxy* conn, uint64_t handle, const char* fileName) {
  if (fileName == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.moduleSave(handle, fileName); });
}

VQ_API_EXPORT VQResult_enum vqAPIModExecute(VQConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [&](ApiSession& s) { s.moduleExecute(handle); });
}

VQ_API_EXPORT VQResult_enum vqAPIModTrigger(VQConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [&](ApiSession& s) { s.moduleTrigger(handle); });
}

VQ_API_EXPORT VQResult_enum vqAPIModFinish(VQConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [&](ApiSession& s) { s.moduleFinish(handle); });
}

VQ_API_EXPORT VQResult_enum vqAPIModFinished(VQConnectionProxy* conn, uint64_t handle, int64_t* finished) {
  if (finished == nullptr) return kApiInvalidArgument;
  std::optional<bool> done;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { s.moduleFinished(handle, done); });
  if (done) *finished = *done ? 1 : 0;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIModProgress(VQConnectionProxy* conn, uint64_t handle, double* progress) {
  if (progress == nullptr) return kApiInvalidArgument;
  std::optional<double> value;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { s.moduleProgress(handle, value); });
  if (value) *progress = *value;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIModClear(VQConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [&](ApiSession& s) { s.moduleClear(handle); });
}

VQ_API_EXPORT VQResult_enum vqAPIModRead(VQConnectionProxy* conn, uint64_t handle, const char* path) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.moduleRead(handle, path); });
}

VQ_API_EXPORT VQResult_enum vqAPIModNextNode(VQConnectionProxy* conn, uint64_t handle, char* path, uint32_t bufferSize,
                                             uint32_t* valueType, uint64_t* chunks) {
  if (path == nullptr || valueType == nullptr || chunks == nullptr) return kApiInvalidArgument;
  std::optional<vantrel::SelectedModuleNode> next;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { s.moduleNextNode(handle, next); });
  // The entry is handed over also when the call reports a failure queued
  // before it; that report is the result then.
  if (!next) return result;
  const std::string& selected = next->path;
  *chunks = next->chunks;
  *valueType = next->valueType;
  VQResult_enum copied = vantrel::result_code::kBufferTooSmall;
  if (bufferSize != 0) {
    const std::size_t room = bufferSize - 1;
    const std::size_t length = std::min(room, ::strnlen(selected.c_str(), selected.size()));
    std::memcpy(path, selected.data(), length);
    std::memset(path + length, 0, bufferSize - length);
    if (selected.size() + 1 <= bufferSize) copied = VQResult_enum{0};
  }
  return result != 0 ? result : copied;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetChunk(VQConnectionProxy* conn, uint64_t handle, uint64_t chunkIndex,
                                             VQModuleEvent** event) {
  if (event == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.getChunk(handle, chunkIndex, event); });
}

VQ_API_EXPORT VQResult_enum vqAPIModEventDeallocate(VQConnectionProxy* conn, uint64_t handle, VQModuleEvent* event) {
  return onSession(conn, [&](ApiSession& s) { s.deallocateModuleEvent(handle, event); });
}

VQ_API_EXPORT VQResult_enum vqAPIModListNodes(VQConnectionProxy* conn, uint64_t handle, const char* path, char* nodes,
                                              uint32_t bufferSize, uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return kApiInvalidArgument;
  std::optional<std::string> text;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) {
    handOver<std::vector<std::string>>(
        handle, [&](auto& listed) { s.listModuleNodes(handle, path, flags, listed); },
        [&](const std::vector<std::string>& listed) { text = vantrel::joinLines(listed); });
  });
  if (!text) return result;
  // As vqAPIModGetString.
  const VQResult_enum copied = vantrel::copyListResult(VQResult_enum{0}, *text, nodes, bufferSize);
  return result != 0 ? result : copied;
}

VQ_API_EXPORT VQResult_enum vqAPIModListNodesJSON(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                  char* nodes, uint32_t bufferSize, uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return kApiInvalidArgument;
  std::optional<std::string> text;
  const VQResult_enum result =
      onSession(conn, [&](ApiSession& s) { s.listModuleNodesJson(handle, path, flags, text); });
  if (!text) return result;
  // As vqAPIModListNodes.
  const VQResult_enum copied = vantrel::copyListResult(VQResult_enum{0}, *text, nodes, bufferSize);
  return result != 0 ? result : copied;
}

}  // extern "C"
