// Vector writes and transactions. The caller's array is read during the call
// only.
#include <complex>
#include <cstdint>
#include <vector>

#include "api/c/SessionCall.hpp"

using vantrel::ApiSession;
using vantrel::kApiInvalidArgument;
using vantrel::onSession;

extern "C" {

VQ_API_EXPORT VQResult_enum vqAPISetVector(VQConnectionProxy* conn, const char* path, const void* vectorPtr,
                                           uint8_t elementType, uint64_t numElements) {
  if (path == nullptr || vectorPtr == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.setVector(path, vectorPtr, elementType, numElements); });
}

VQ_API_EXPORT VQResult_enum vqAPIBeginTransaction(VQConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& s) { s.beginTransaction(); });
}

VQ_API_EXPORT VQResult_enum vqAPIEndTransaction(VQConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& s) { s.endTransaction(); });
}

VQ_API_EXPORT VQResult_enum vqAPITransactionalSetInt(VQConnectionProxy* conn, const char* path, int64_t value) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.transactionalSetInteger(path, value); });
}

VQ_API_EXPORT VQResult_enum vqAPITransactionalSetDouble(VQConnectionProxy* conn, const char* path, double value) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.transactionalSetDouble(path, value); });
}

VQ_API_EXPORT VQResult_enum vqAPITransactionalSetComplex(VQConnectionProxy* conn, const char* path, double real,
                                                         double imag) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.transactionalSetComplex(path, std::complex<double>(real, imag)); });
}

VQ_API_EXPORT VQResult_enum vqAPITransactionalSetBytes(VQConnectionProxy* conn, const char* path, const uint8_t* bytes,
                                                       uint32_t length) {
  if (path == nullptr || bytes == nullptr) return kApiInvalidArgument;
  return onSession(
      conn, [&](ApiSession& s) { s.transactionalSetBytes(path, std::vector<std::uint8_t>(bytes, bytes + length)); });
}

VQ_API_EXPORT VQResult_enum vqAPITransactionalSetVector(VQConnectionProxy* conn, const char* path,
                                                        const void* vectorPtr, uint8_t elementType,
                                                        uint64_t numElements) {
  if (path == nullptr || vectorPtr == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.transactionalSetVector(path, vectorPtr, elementType, numElements); });
}

}  // extern "C"
