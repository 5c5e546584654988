// The hardware revision text an NK device reports ("1.4"): whether it names
// a board older than revision 1.4, which synchronises with less precision.
#pragma once

#include <string>

namespace vantrel {

// The text split at every '.'; the first two parts read as decimal 32-bit
// numbers (leading blanks and a sign allowed, reading stops at the first
// other character). Fewer than two parts, a part that does not start with a
// number or does not fit, major below 1, or major 1 with minor below 4 count
// as old. Any text is accepted; nothing is raised.
bool isOldBoardRevision(const std::string& text);

}  // namespace vantrel
