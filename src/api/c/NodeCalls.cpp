// The node value exports: typed getters, plain, synchronous and asynchronous
// setters. Each copies its inputs before the session call and writes caller
// memory only after the call succeeded (the length outputs of the buffer
// getters excepted).
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/c/OutputCopy.hpp"
#include "api/c/SessionCall.hpp"
#include "api/c/TextConversion.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

using vantrel::ApiSession;
using vantrel::kApiInvalidArgument;
using vantrel::onSession;

namespace {

using vantrel::result_code::kBufferTooSmall;

std::vector<std::uint8_t> copyBytes(const uint8_t* bytes, uint32_t length) {
  return length == 0 ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace

extern "C" {

// ---- getters ----------------------------------------------------------------

VQ_API_EXPORT VQResult_enum vqAPIGetValueD(VQConnectionProxy* conn, const char* path, double* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  double read = 0.0;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.getDouble(path); });
  if (result == 0) *value = read;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIGetValueI(VQConnectionProxy* conn, const char* path, int64_t* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  std::int64_t read = 0;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.getInteger(path); });
  if (result == 0) *value = read;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIGetComplexData(VQConnectionProxy* conn, const char* path, double* real, double* imag) {
  if (path == nullptr || real == nullptr || imag == nullptr) return kApiInvalidArgument;
  std::complex<double> read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.getComplex(path); });
  if (result == 0) {
    *real = read.real();
    *imag = read.imag();
  }
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIGetDemodSample(VQConnectionProxy* conn, const char* path, VQDemodSample* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  vantrel::CoreDemodSample read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.getDemodSample(path); });
  if (result == 0) {
    value->timeStamp = read.timestamp;
    value->x = read.x;
    value->y = read.y;
    value->frequency = read.frequency;
    value->phase = read.phase;
    value->bits = read.bits;
    value->trigger = read.trigger;
    value->auxIn0 = read.auxin0;
    value->auxIn1 = read.auxin1;
  }
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIGetDIOSample(VQConnectionProxy* conn, const char* path, VQDIOSample* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  vantrel::CoreDioSample read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.getDioSample(path); });
  if (result == 0) {
    value->timeStamp = read.timestamp;
    value->bits = read.bits;
    value->reserved = 0;
  }
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIGetAuxInSample(VQConnectionProxy* conn, const char* path, VQAuxInSample* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  vantrel::CoreAuxInSample read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.getAuxInSample(path); });
  if (result == 0) {
    value->timeStamp = read.timestamp;
    value->ch0 = read.ch0;
    value->ch1 = read.ch1;
  }
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPIGetValueB(VQConnectionProxy* conn, const char* path, uint8_t* buffer, uint32_t* length,
                                           uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kApiInvalidArgument;
  std::vector<std::uint8_t> read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) {
    read = s.getBytes(path);
    if (read.size() > UINT32_MAX) VQ_THROW(vantrel::ApiLengthException());
  });
  if (result != 0) return result;
  *length = static_cast<uint32_t>(read.size());
  if (read.size() > bufferSize) return kBufferTooSmall;
  if (!read.empty()) std::memcpy(buffer, read.data(), read.size());
  return 0;
}

VQ_API_EXPORT VQResult_enum vqAPIGetValueString(VQConnectionProxy* conn, const char* path, char* buffer,
                                                uint32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kApiInvalidArgument;
  std::string read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = s.getString(path); });
  return vantrel::copyStringResult(result, read, buffer, bufferSize, length);
}

VQ_API_EXPORT VQResult_enum vqAPIGetValueStringUnicode(VQConnectionProxy* conn, const char* path, wchar_t* buffer,
                                                       uint32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kApiInvalidArgument;
  std::wstring read;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { read = vantrel::decodeUtf8(s.getString(path)); });
  return vantrel::copyWideStringResult(result, read, buffer, bufferSize, length);
}

// ---- plain sets -------------------------------------------------------------

VQ_API_EXPORT VQResult_enum vqAPISetValueD(VQConnectionProxy* conn, const char* path, double value) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setDouble(path, value); });
}

VQ_API_EXPORT VQResult_enum vqAPISetValueI(VQConnectionProxy* conn, const char* path, int64_t value) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setInteger(path, value); });
}

VQ_API_EXPORT VQResult_enum vqAPISetComplexData(VQConnectionProxy* conn, const char* path, double real, double imag) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setComplex(path, std::complex<double>(real, imag)); });
}

VQ_API_EXPORT VQResult_enum vqAPISetValueB(VQConnectionProxy* conn, const char* path, const uint8_t* bytes,
                                           uint32_t length) {
  if (path == nullptr || bytes == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setBytes(path, copyBytes(bytes, length)); });
}

VQ_API_EXPORT VQResult_enum vqAPISetValueString(VQConnectionProxy* conn, const char* path, const char* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setString(path, vantrel::nodeTextFromCaller(value)); });
}

VQ_API_EXPORT VQResult_enum vqAPISetValueStringUnicode(VQConnectionProxy* conn, const char* path,
                                                       const wchar_t* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setString(path, vantrel::nodeTextFromCaller(value)); });
}

// ---- synchronous sets -------------------------------------------------------

VQ_API_EXPORT VQResult_enum vqAPISyncSetValueD(VQConnectionProxy* conn, const char* path, double* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  const double sent = *value;
  double taken = sent;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { taken = s.syncSetDouble(path, sent); });
  if (result == 0) *value = taken;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPISyncSetValueI(VQConnectionProxy* conn, const char* path, int64_t* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  const std::int64_t sent = *value;
  std::int64_t taken = sent;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) { taken = s.syncSetInteger(path, sent); });
  if (result == 0) *value = taken;
  return result;
}

VQ_API_EXPORT VQResult_enum vqAPISyncSetValueB(VQConnectionProxy* conn, const char* path, uint8_t* buffer,
                                               uint32_t* length, uint32_t bufferSize) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return kApiInvalidArgument;
  std::vector<std::uint8_t> bytes;
  const VQResult_enum result = onSession(conn, [&](ApiSession& s) {
    bytes = copyBytes(buffer, *length);
    s.syncSetBytes(path, bytes);
  });
  if (result != 0) return result;
  // The write leaves the vector as it was: the caller gets back what it sent.
  *length = static_cast<uint32_t>(bytes.size());
  if (bytes.size() > bufferSize) return kBufferTooSmall;
  if (!bytes.empty()) std::memmove(buffer, bytes.data(), bytes.size());
  return 0;
}

VQ_API_EXPORT VQResult_enum vqAPISyncSetValueString(VQConnectionProxy* conn, const char* path, const char* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.syncSetString(path, vantrel::nodeTextFromCaller(value)); });
}

VQ_API_EXPORT VQResult_enum vqAPISyncSetValueStringUnicode(VQConnectionProxy* conn, const char* path,
                                                           const wchar_t* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.syncSetString(path, vantrel::nodeTextFromCaller(value)); });
}

// ---- asynchronous sets ------------------------------------------------------

VQ_API_EXPORT VQResult_enum vqAPIAsyncSetDoubleData(VQConnectionProxy* conn, const char* path, double value) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.asyncSetDouble(path, value); });
}

VQ_API_EXPORT VQResult_enum vqAPIAsyncSetIntegerData(VQConnectionProxy* conn, const char* path, int64_t value) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.asyncSetInteger(path, value); });
}

VQ_API_EXPORT VQResult_enum vqAPIAsyncSetByteArray(VQConnectionProxy* conn, const char* path, const uint8_t* bytes,
                                                   uint32_t length) {
  if (path == nullptr || bytes == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.asyncSetBytes(path, copyBytes(bytes, length)); });
}

VQ_API_EXPORT VQResult_enum vqAPIAsyncSetString(VQConnectionProxy* conn, const char* path, const char* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.asyncSetString(path, vantrel::nodeTextFromCaller(value)); });
}

VQ_API_EXPORT VQResult_enum vqAPIAsyncSetStringUnicode(VQConnectionProxy* conn, const char* path,
                                                       const wchar_t* value) {
  if (path == nullptr || value == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.asyncSetString(path, vantrel::nodeTextFromCaller(value)); });
}

}  // extern "C"
