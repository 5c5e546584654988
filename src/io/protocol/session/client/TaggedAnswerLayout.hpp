// The answers to tagged requests (the tagged subscribe, unsubscribe and get
// as poll data) as a poll hands them out: value type 50, 24 bytes per
// entry, two timestamps, the command at byte 16, the result (0 accepted)
// at 18 and the tag at 20. One table for every connection that reads or
// makes them and for the session that reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"

namespace vantrel::tagged_answers {

inline constexpr std::size_t kEntrySize = 24;
inline constexpr std::size_t kCommandOffset = 16;
inline constexpr std::size_t kResultOffset = 18;
inline constexpr std::size_t kTagOffset = 20;

// The commands an answer names.
inline constexpr std::uint16_t kSubscribe = 1;
inline constexpr std::uint16_t kUnsubscribe = 2;
inline constexpr std::uint16_t kGetAsPollData = 6;

struct Entry {
  std::uint16_t command = 0;
  std::uint16_t result = 0;
  std::uint32_t tag = 0;
};

// The entry that starts at `bytes` (kEntrySize of them).
inline Entry read(const std::uint8_t* bytes) noexcept {
  Entry entry;
  std::memcpy(&entry.command, bytes + kCommandOffset, sizeof entry.command);
  std::memcpy(&entry.result, bytes + kResultOffset, sizeof entry.result);
  std::memcpy(&entry.tag, bytes + kTagOffset, sizeof entry.tag);
  return entry;
}

// Fills the event with one answer of the path; no device clock stands
// behind it, so both timestamps are 0. The path is stored as setEventPath
// stores it.
inline void fill(VQEvent& event, std::string_view path, const Entry& entry) noexcept {
  std::memset(event.data, 0, kEntrySize);
  std::memcpy(event.data + kCommandOffset, &entry.command, sizeof entry.command);
  std::memcpy(event.data + kResultOffset, &entry.result, sizeof entry.result);
  std::memcpy(event.data + kTagOffset, &entry.tag, sizeof entry.tag);
  setEventPath(event, path);
  event.valueType = valueTypeCode(VqValueType::AsyncReply);
  event.count = 1;
  event.value = event.data;
}

}  // namespace vantrel::tagged_answers
