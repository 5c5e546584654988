// One entry of the compiler's message list and the rule by which entries are
// added to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

enum class CompilerMessageType : std::int32_t {
  error = 0,
  warning = 1,
  info = 2,
};

struct CompilerMessage {
  CompilerMessageType type = CompilerMessageType::error;
  std::int32_t line = 0;  // 1-based source line; 0 when the message has none
  std::string text;       // never ends in a line feed

  friend bool operator==(const CompilerMessage&, const CompilerMessage&) = default;
};

// Adds a message the way the compiler records it: one trailing line feed is
// removed, and a message whose line and text equal an earlier one (whatever
// its type) is dropped. Returns true when the message was appended.
bool appendCompilerMessage(std::vector<CompilerMessage>& messages, CompilerMessageType type, std::int32_t line,
                           std::string text);

}  // namespace vantrel
