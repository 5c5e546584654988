#include "vqAWG/vqAWGCompilerLib/zarmo/CompilerMessage.hpp"

#include <algorithm>
#include <utility>

namespace vantrel {

bool appendCompilerMessage(std::vector<CompilerMessage>& messages, CompilerMessageType type, std::int32_t line,
                           std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const bool duplicate = std::any_of(messages.begin(), messages.end(),
                                     [&](const CompilerMessage& m) { return m.line == line && m.text == text; });
  if (duplicate) return false;
  messages.push_back(CompilerMessage{type, line, std::move(text)});
  return true;
}

}  // namespace vantrel
