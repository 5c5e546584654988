// The module exports: create, parameters, commands, results and records.
// Pointer arguments are checked first (0x801F, nothing else happens); the
// work runs through the handle barrier, which stores the failure text (or an
// empty text) as the handle's last error.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
  // The bytes become the text whole: a byte array is not held to the limit
  // of the text setters, which measure a caller's zero-terminated text.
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
  std::int64_t read = 0;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.moduleGetInteger(handle, path); });
  if (result == 0) *value = read;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetDouble(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                              double* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  double read = 0.0;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.moduleGetDouble(handle, path); });
  if (result == 0) *value = read;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetString(VQConnectionProxy* conn, uint64_t handle, const char* path, char* buffer,
                                              int32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kApiInvalidArgument;
  std::string read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.moduleGetString(handle, path); });
  std::uint32_t count = 0;
  const VQResult_enum copied = vantrel::copyStringResult(result, read, buffer, bufferSize, &count);
  if (result == 0) *length = static_cast<std::int32_t>(std::min<std::uint32_t>(count, INT32_MAX));
  return copied;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetStringUnicode(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                     wchar_t* buffer, int32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kApiInvalidArgument;
  std::wstring read;
  const VQResult_enum result =
      onSession(conn, [&](ApiSession& s) { read = vantrel::decodeUtf8(s.moduleGetString(handle, path)); });
  std::uint32_t count = 0;
  const VQResult_enum copied = vantrel::copyWideStringResult(result, read, buffer, bufferSize, &count);
  if (result == 0) *length = static_cast<std::int32_t>(std::min<std::uint32_t>(count, INT32_MAX));
  return copied;
}

VQ_API_EXPORT VQResult_enum vqAPIModGetVector(VQConnectionProxy* conn, uint64_t handle, const char* path, void* buffer,
                                              uint32_t* bufferSize, int32_t* elementType, uint32_t* numElements) {
  if (path == nullptr || buffer == nullptr || bufferSize == nullptr || elementType == nullptr ||
      numElements == nullptr) {
    return kApiInvalidArgument;
  }
  return onSession(conn, [&](ApiSession& s) {
    const vantrel::CoreVectorData vector = s.getVector(handle, path);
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
  bool done = false;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { done = s.moduleFinished(handle); });
  if (result == 0) *finished = done ? 1 : 0;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIModProgress(VQConnectionProxy* conn, uint64_t handle, double* progress) {
  if (progress == nullptr) return kApiInvalidArgument;
  double value = 0.0;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { value = s.moduleProgress(handle); });
  if (result == 0) *progress = value;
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
  std::string selected;
  std::uint32_t type = 0;
  std::uint64_t count = 0;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { s.moduleNextNode(handle, selected, type, count); });
  if (result != 0) return result;
  *chunks = count;
  *valueType = type;
  if (bufferSize == 0) return vantrel::result_code::kBufferTooSmall;
  const std::size_t room = bufferSize - 1;
  const std::size_t copied = std::min(room, ::strnlen(selected.c_str(), selected.size()));
  std::memcpy(path, selected.data(), copied);
  std::memset(path + copied, 0, bufferSize - copied);
  return selected.size() + 1 > bufferSize ? vantrel::result_code::kBufferTooSmall : VQResult_enum{0};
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
  std::string text;
  const VQResult_enum result =
      onSession(conn, [&](ApiSession& s) { text = vantrel::joinLines(s.listModuleNodes(handle, path, flags)); });
  return vantrel::copyListResult(result, text, nodes, bufferSize);
}

VQ_API_EXPORT VQResult_enum vqAPIModListNodesJSON(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                  char* nodes, uint32_t bufferSize, uint32_t flags) {
  if (path == nullptr || nodes == nullptr) return kApiInvalidArgument;
  std::string text;
  const VQResult_enum result =
      onSession(conn, [&](ApiSession& s) { text = s.listModuleNodesJson(handle, path, flags); });
  return vantrel::copyListResult(result, text, nodes, bufferSize);
}

}  // extern "C"
