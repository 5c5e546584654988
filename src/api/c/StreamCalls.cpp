// Event records, subscriptions, polling, the tagged asynchronous requests and
// the timestamp conversion.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>

#include "api/c/SessionCall.hpp"
#include "event/VQEvent.hpp"

using vantrel::ApiSession;
using vantrel::kApiInvalidArgument;
using vantrel::onSession;

// The public record is the library's own record seen from C: the poll writes
// into the caller's record through the library type.
static_assert(sizeof(::VQEvent) == sizeof(vantrel::VQEvent));
static_assert(offsetof(::VQEvent, valueType) == offsetof(vantrel::VQEvent, valueType));
static_assert(offsetof(::VQEvent, count) == offsetof(vantrel::VQEvent, count));
static_assert(offsetof(::VQEvent, path) == offsetof(vantrel::VQEvent, path));
static_assert(offsetof(::VQEvent, value) == offsetof(vantrel::VQEvent, value));
static_assert(offsetof(::VQEvent, data) == offsetof(vantrel::VQEvent, data));

namespace {

// Seconds per tick of the device clock (210 MHz).
constexpr double kSecondsPerTick = 4.761904761904762e-9;

}  // namespace

extern "C" {

VQ_API_EXPORT VQEvent* vqAPIAllocateEventEx(void) {
  // Not cleared: a poll writes what it delivers and callers test count.
  return static_cast<VQEvent*>(::operator new(sizeof(VQEvent), std::nothrow));
}

VQ_API_EXPORT void vqAPIDeallocateEventEx(VQEvent* event) {
  if (event != nullptr) ::operator delete(event);
}

VQ_API_EXPORT VQResult_enum vqAPISubscribe(VQConnectionProxy* conn, const char* path) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.subscribe(path); });
}

VQ_API_EXPORT VQResult_enum vqAPIUnSubscribe(VQConnectionProxy* conn, const char* path) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.unsubscribe(path); });
}

VQ_API_EXPORT VQResult_enum vqAPIPollDataEx(VQConnectionProxy* conn, VQEvent* event, uint32_t timeOutMilliseconds) {
  if (event == nullptr) return kApiInvalidArgument;
  auto& record = *reinterpret_cast<vantrel::VQEvent*>(event);
  return onSession(conn, [&](ApiSession& s) { s.poll(record, std::chrono::milliseconds(timeOutMilliseconds)); });
}

VQ_API_EXPORT VQResult_enum vqAPIGetValueAsPollData(VQConnectionProxy* conn, const char* path) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.getAsEvent(path); });
}

VQ_API_EXPORT VQResult_enum vqAPIAsyncSubscribe(VQConnectionProxy* conn, const char* path, uint32_t tag) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.asyncSubscribe(path, tag); });
}

VQ_API_EXPORT VQResult_enum vqAPIAsyncUnSubscribe(VQConnectionProxy* conn, const char* path, uint32_t tag) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.asyncUnsubscribe(path, tag); });
}

VQ_API_EXPORT VQResult_enum vqAPIAsyncGetValueAsPollData(VQConnectionProxy* conn, const char* path, uint32_t tag) {
  if (path == nullptr) return kApiInvalidArgument;
  return onSession(conn, [&](ApiSession& s) { s.asyncGetAsEvent(path, tag); });
}

VQ_API_EXPORT double vqAPISecondsTimeStamp(uint64_t timeStamp) {
  // A conversion of a number cannot fail; no barrier is needed around it.
  return static_cast<double>(timeStamp) * kSecondsPerTick;
}

}  // extern "C"
