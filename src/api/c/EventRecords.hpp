// Small routines on event records shared by the exports and by the code that
// fills records, so that every caller sees the same edge behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vqAPI.h"
#include "event/VQEvent.hpp"

namespace vantrel::api {

// The event's path (never read past the 256-byte field), lower-cased.
std::string lowerCaseEventPath(const VQEvent& event);
// Stores the path upper-cased. A path of up to 255 characters keeps its
// terminating zero; a longer one fills all 256 bytes without it.
void setEventPath(VQEvent& event, std::string_view path);
// True when the event holds data: a value type and a count.
bool isEventFilled(const VQEvent& event) noexcept;
// Empties the event; the value area is left as it is.
void clearEvent(VQEvent& event) noexcept;
// Result code of a device status word of a vector transfer.
VQResult_enum deviceStatusToResult(std::uint16_t status) noexcept;

}  // namespace vantrel::api
