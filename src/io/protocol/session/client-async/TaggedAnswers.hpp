// The answers to tagged requests (the tagged subscribe, unsubscribe and get
// as poll data) as a poll hands them out: value type 50, 24 bytes per
// entry, two timestamps, the command at byte 16, the result (0 accepted)
// at 18 and the tag at 20. One table for every connection that reads or
// makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "event/VQEvent.hpp"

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
Entry read(const std::uint8_t* bytes) noexcept;
// Fills the event with one answer of the path; no device clock stands
// behind it, so both timestamps are 0. The path is stored as setEventPath
// stores it.
void fill(VQEvent& event, std::string_view path, const Entry& entry) noexcept;
// The result an answer carries for a request that failed: a server that
// went before it answered (its connection lost) as kConnectionInvalid,
// another failure's result code (as the 16 bits a server's result has),
// our own failures (memory) as local ones, anything else as the general
// error.
std::uint16_t resultOf(const std::exception_ptr& failure) noexcept;

}  // namespace vantrel::tagged_answers
