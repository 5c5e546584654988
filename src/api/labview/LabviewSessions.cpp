// LabVIEW sessions, result-code texts, polling with the first value decoded,
// tree changes, discovery into one cluster and the version texts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/c/ConnectionProxy.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "api/labview/LvMemory.hpp"
#include "api/labview/LvPoll.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "vqLabVIEW.h"

namespace {

using namespace vantrel::result_code;
using vantrel::VqValueType;

constexpr std::uint64_t kLvMaxSessions = 32;
constexpr std::size_t kLvTextSize = 256;
constexpr std::size_t kLvTreeChangeNameSize = 32;
constexpr std::size_t kLvDiscoveryErrorSize = 1024;
constexpr std::int32_t kLvDataOffset = offsetof(vantrel::VQEvent, data);

// The open sessions, process-wide: each of the 32 places holds the event
// record of its session (null while vqLvInit is still making it), so that
// vqLvDestroy ends only a session that is open and frees only a record that
// vqLvInit made. The mutex is held only while the places are tested and
// changed; nothing under it allocates or calls other code.
struct LvSessionPlace {
  bool taken = false;
  const VQEvent* record = nullptr;
};
// Guards every read and write of the places.
std::mutex& lvSessionMutex() {
  static std::mutex mutex;
  return mutex;
}
std::array<LvSessionPlace, kLvMaxSessions>& lvSessionPlaces() {
  static std::array<LvSessionPlace, kLvMaxSessions> places{};
  return places;
}

// A free place, now taken; none when every place is taken.
std::optional<std::size_t> lvTakeSessionPlace() {
  auto& places = lvSessionPlaces();
  std::lock_guard lock(lvSessionMutex());
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!places[i].taken) {
      places[i] = {true, nullptr};
      return i;
    }
  }
  return std::nullopt;
}

// The session of a taken place is open with its record.
void lvSettleSessionPlace(std::size_t place, const VQEvent* record) {
  auto& places = lvSessionPlaces();
  std::lock_guard lock(lvSessionMutex());
  places[place].record = record;
}

void lvGiveSessionPlace(std::size_t place) {
  auto& places = lvSessionPlaces();
  std::lock_guard lock(lvSessionMutex());
  places[place] = {};
}

// Ends the open session whose record this is: true when there was one (its
// place is free again); false for any other record, which is left alone.
bool lvEndSessionOf(const VQEvent* record) {
  auto& places = lvSessionPlaces();
  std::lock_guard lock(lvSessionMutex());
  for (LvSessionPlace& place : places) {
    if (place.taken && place.record == record) {
      place = {};
      return true;
    }
  }
  return false;
}

// Copies text into a fixed buffer of `size` bytes, zero-filling the rest; a
// text of `size` bytes or more leaves no terminator.
void lvCopyFixed(char* buffer, std::size_t size, std::string_view text) {
  const std::size_t n = std::min(size, text.size());
  std::memcpy(buffer, text.data(), n);
  std::memset(buffer + n, 0, size - n);
}

// Zero-terminated copy into a buffer of `size` bytes, cut when too long.
void lvCopyTerminated(char* buffer, std::size_t size, std::string_view text) {
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Byte offsets of the discovery cluster.
namespace lvdisc {
constexpr std::size_t kTimestamp = 0, kDeviceId = 8, kDeviceType = 16, kServerAddress = 24, kServerPort = 32,
                      kApiLevel = 36, kDiscoverable = 40, kInterfaces = 48, kConnected = 56, kAvailable = 64,
                      kOwner = 72, kStatus = 80, kOptions = 88, kServerVersion = 96;
}

VQResult_enum lvDeliverText(LvHandle handle, VQResult_enum (*get)(const char**)) {
  if (handle == nullptr) return kInvalidArgument;  // a new handle could not reach the caller
  const char* text = nullptr;
  const VQResult_enum r = get(&text);
  if (r != kSuccess) return r;
  vantrel::lv::HandleSlot slot = handle;
  return vantrel::lv::setString(&slot, text) ? kSuccess : kAllocationFailed;
}

}  // namespace

extern "C" {

VQ_API_EXPORT VQResult_enum vqLvInit(VQConnectionProxy** conn, VQEvent** event) {
  const std::optional<std::size_t> place = lvTakeSessionPlace();
  if (!place) return kTooManySessions;
  const VQResult_enum r = vqAPIInit(conn);
  if (r != kSuccess) {
    lvGiveSessionPlace(*place);
    return r;
  }
  VQEvent* record = vqAPIAllocateEventEx();
  if (record == nullptr || event == nullptr) {
    // Without a slot to hand the record to, the session could never be ended.
    if (event != nullptr) *event = nullptr;
    if (record != nullptr) vqAPIDeallocateEventEx(record);
    vqAPIDestroy(*conn);
    *conn = nullptr;
    lvGiveSessionPlace(*place);
    return record == nullptr ? kAllocationFailed : kInvalidArgument;
  }
  lvSettleSessionPlace(*place, record);
  *event = record;
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqLvDestroy(VQEvent** event) {
  // The place belongs to the event record: an empty slot ends no session, so
  // a repeated destroy cannot free a place another session holds.
  if (event == nullptr || *event == nullptr) return kSuccess;
  // A record of no open session (one the poll calls made, or one whose
  // session ended through another copy of its pointer) is not freed.
  if (!lvEndSessionOf(*event)) return kInvalidArgument;
  vqAPIDeallocateEventEx(*event);
  *event = nullptr;
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqAPILVGetError(VQResult_enum code, char* text, int32_t* base) {
  if (text == nullptr || base == nullptr) return kInvalidArgument;
  const char* message = nullptr;
  std::uint32_t cls = 0;
  const VQResult_enum r = vqAPIGetError(code, &message, &cls);
  *base = cls == kError ? 2 : cls == kWarning ? 1 : 0;
  if (message != nullptr) {
    lvCopyFixed(text, kLvTextSize, message);
  } else {
    std::snprintf(text, kLvTextSize, "Get Error: no error msg found for error code %i.", static_cast<int>(code));
  }
  return r;
}

VQ_API_EXPORT VQResult_enum vqAPILVPollData(VQConnectionProxy* conn, VQEvent* event, uint32_t timeOutMilliseconds,
                                            char* path, uint32_t* valueType, int32_t* count, int32_t* dataOffset,
                                            int32_t* intValue, double* doubleValue, uint64_t* firstTimestamp) {
  if (path == nullptr || valueType == nullptr || count == nullptr || dataOffset == nullptr || intValue == nullptr ||
      doubleValue == nullptr || firstTimestamp == nullptr) {
    if (count != nullptr) *count = 0;
    return kInvalidArgument;
  }
  const VQResult_enum r = vqAPIPollDataEx(conn, event, timeOutMilliseconds);
  if (r != kSuccess) {
    *count = 0;
    return r;
  }
  const auto& record = *reinterpret_cast<const vantrel::VQEvent*>(event);
  *valueType = record.valueType;
  *count = static_cast<std::int32_t>(record.count);
  *dataOffset = kLvDataOffset;
  const vantrel::lv::FirstValue first = vantrel::lv::decodeFirstValue(record);
  *firstTimestamp = first.timestamp;
  if (first.hasInt) {
    *intValue = first.intValue;
    *doubleValue = first.doubleValue;
  }
  lvCopyFixed(path, vantrel::kVQEventPathSize, vantrel::eventPathView(record));
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqTreeChangeToLV(const VQEvent* event, void* out, char* name) {
  if (event == nullptr) return kError;
  if (out == nullptr || name == nullptr) return kInvalidArgument;
  const auto& record = *reinterpret_cast<const vantrel::VQEvent*>(event);
  const auto type = static_cast<VqValueType>(record.valueType);
  if (type != VqValueType::TreeChange && type != VqValueType::TreeChangeTs) return kEventTypeMismatch;
  return vantrel::runBarrier([&] {
    std::uint64_t timestamp = 0;
    std::uint32_t action = 0;
    const std::uint8_t* nameBytes = nullptr;
    if (type == VqValueType::TreeChange) {
      const std::uint8_t* entry = vantrel::lv::eventRecords(record, 4 + kLvTreeChangeNameSize);
      if (entry == nullptr) VQ_THROW(vantrel::VQException("The tree-change event holds no entry."));
      std::memcpy(&action, entry, 4);
      nameBytes = entry + 4;
    } else {
      const std::uint8_t* entry = vantrel::lv::eventRecords(record, 16 + kLvTreeChangeNameSize);
      if (entry == nullptr) VQ_THROW(vantrel::VQException("The tree-change event holds no entry."));
      std::memcpy(&timestamp, entry, 8);
      std::memcpy(&action, entry + 8, 4);
      nameBytes = entry + 12;
    }
    const auto* chars = reinterpret_cast<const char*>(nameBytes);
    lvCopyFixed(name, kLvTreeChangeNameSize, std::string_view(chars, strnlen(chars, kLvTreeChangeNameSize)));
    vantrel::lv::putAt(out, 0, timestamp);
    vantrel::lv::putAt(out, 8, action);
  });
}

VQ_API_EXPORT VQResult_enum DiscoveryforLV(VQConnectionProxy* conn, const char* deviceAddress, char* errorText,
                                           void* out) {
  if (errorText == nullptr || out == nullptr) return kInvalidArgument;
  // The find, the property requests and the copy of their texts (which live
  // in the handle's cache until its next find or find-all) hold the handle
  // as one call does, so another thread's find or find-all cannot clear them
  // in between; the failing request's text is still the last error when it
  // is copied.
  const vantrel::HandleLease lease = vantrel::leaseConnectionProxy(conn);
  const char* foundId = nullptr;
  const char* deviceId = nullptr;
  std::int64_t ints[6] = {};  // timestamp, serverport, apilevel, discoverable, available
  const char* texts[10] = {};
  // deviceid, devicetype, serveraddress, interfaces, connected, owner, status, options, serverversion
  VQResult_enum r = vqAPIDiscoveryFind(conn, deviceAddress, &foundId);
  const auto getI = [&](const char* name, std::int64_t& v) {
    if (r == kSuccess) r = vqAPIDiscoveryGetValueI(conn, deviceId, name, &v);
  };
  const auto getS = [&](const char* name, const char*& v) {
    if (r == kSuccess) r = vqAPIDiscoveryGetValueS(conn, deviceId, name, &v);
  };
  deviceId = foundId;
  getI("timestamp", ints[0]);
  getS("deviceid", texts[0]);
  if (r == kSuccess) deviceId = texts[0];
  getS("devicetype", texts[1]);
  getS("serveraddress", texts[2]);
  getI("serverport", ints[1]);
  getI("apilevel", ints[2]);
  getI("discoverable", ints[3]);
  getS("interfaces", texts[3]);
  getS("connected", texts[4]);
  getI("available", ints[4]);
  getS("owner", texts[5]);
  getS("status", texts[6]);
  getS("options", texts[7]);
  getS("serverversion", texts[8]);
  if (r != kSuccess) {
    // The failure is returned, with its text for the diagram: the handle's
    // last error when the failing call stored one, else the code's own text.
    // Memory may have run out: the text goes through a buffer on the stack.
    char last[kLvDiscoveryErrorSize * 4] = {};
    const bool haveLast = deviceAddress != nullptr &&
                          vqAPIGetLastError(conn, last, static_cast<std::uint32_t>(sizeof last)) == kSuccess &&
                          last[0] != '\0';
    const char* text = nullptr;
    if (!haveLast) vqAPIGetError(r, &text, nullptr);
    lvCopyTerminated(errorText, kLvDiscoveryErrorSize, haveLast ? last : (text ? text : ""));
    return r;
  }
  using namespace lvdisc;
  namespace lv = vantrel::lv;
  const auto str = [&](std::size_t offset, const char* text) {
    return lv::setString(lv::slotAt(out, offset), text != nullptr ? text : "");
  };
  lv::putAt(out, kTimestamp, ints[0]);
  if (!str(kDeviceId, texts[0]) || !str(kDeviceType, texts[1]) || !str(kServerAddress, texts[2])) {
    return kAllocationFailed;
  }
  lv::putAt(out, kServerPort, static_cast<std::int32_t>(ints[1]));
  lv::putAt(out, kApiLevel, static_cast<std::int32_t>(ints[2]));
  lv::putAt(out, kDiscoverable, static_cast<std::uint8_t>(ints[3] != 0 ? 1 : 0));
  if (!str(kInterfaces, texts[3]) || !str(kConnected, texts[4])) return kAllocationFailed;
  lv::putAt(out, kAvailable, static_cast<std::uint8_t>(ints[4] != 0 ? 1 : 0));
  if (!str(kOwner, texts[5]) || !str(kStatus, texts[6]) || !str(kOptions, texts[7]) || !str(kServerVersion, texts[8])) {
    return kAllocationFailed;
  }
  return kSuccess;
}

VQ_API_EXPORT VQResult_enum vqAPILVGetRevision(LvHandle text) { return lvDeliverText(text, vqAPIGetVersion); }

VQ_API_EXPORT VQResult_enum vqAPILVGetCommitHash(LvHandle text) { return lvDeliverText(text, vqAPIGetCommitHash); }

}  // extern "C"
