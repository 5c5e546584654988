/*
 * Gathers the messages of a compilation in one list. The report functions settle the line and pass
 * through message(), and the channel functions wrap them as callbacks for other parts.
 */
#include "vqAWG/vqAWGCompilerLib/compiler/CompilerMessageSink.hpp"

namespace vantrel {

void CompilerMessageSink::message(CompilerMessageType type, std::int32_t line, const std::string& text) {
  appendCompilerMessage(messages_, type, line, text);
}

void CompilerMessageSink::reportError(const std::string& text, std::int32_t line) {
  message(CompilerMessageType::error, line < 0 ? currentLine : line, text);
  // Set even if message() dropped the text as a duplicate, and clear() does not reset it.
  errorFlag = true;
}

void CompilerMessageSink::reportWarning(const std::string& text, std::int32_t line) {
  message(CompilerMessageType::warning, line < 0 ? currentLine : line, text);
}

void CompilerMessageSink::reportInfo(const std::string& text, std::int32_t line) {
  message(CompilerMessageType::info, line < 0 ? currentLine : line, text);
}

std::function<void(const std::string&)> CompilerMessageSink::warningChannel() {
  // The -1 is resolved when the callback runs, so the warning gets the currentLine of that moment,
  // not of the channel's creation.
  return [this](const std::string& text) { reportWarning(text, -1); };
}

std::function<void(const std::string&, std::int32_t)> CompilerMessageSink::lineWarningChannel() {
  return [this](const std::string& text, std::int32_t line) { reportWarning(text, line); };
}

std::function<void(const std::string&, std::int32_t)> CompilerMessageSink::errorChannel() {
  return [this](const std::string& text, std::int32_t line) { reportError(text, line); };
}

std::function<void(const std::string&, std::int32_t)> CompilerMessageSink::infoChannel() {
  return [this](const std::string& text, std::int32_t line) { reportInfo(text, line); };
}

}  // namespace vantrel
