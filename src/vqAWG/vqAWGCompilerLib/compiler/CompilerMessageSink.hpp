// The message list of one compilation and the channels through which the
// compiler's parts report into it. The Compiler owns one sink; the callbacks
// handed out refer to it and must not outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/zarmo/CompilerMessage.hpp"

namespace vantrel {

class CompilerMessageSink {
 public:
  // Records one message: one trailing line feed is dropped, and a message
  // with the same line and text as an earlier one (of any type) is ignored.
  // Does not touch errorFlag.
  void message(CompilerMessageType type, std::int32_t line, const std::string& text);

  // A negative line stands for currentLine. reportError also sets errorFlag.
  void reportError(const std::string& text, std::int32_t line);
  void reportWarning(const std::string& text, std::int32_t line);
  void reportInfo(const std::string& text, std::int32_t line);

  std::vector<CompilerMessage> getMessages() const { return messages_; }
  // Empties the list at the start of a compilation.
  void clear() { messages_.clear(); }

  // Channels for the parts that report without a line of their own (warning
  // at currentLine) or with one (text, line).
  std::function<void(const std::string&)> warningChannel();
  std::function<void(const std::string&, std::int32_t)> lineWarningChannel();
  std::function<void(const std::string&, std::int32_t)> errorChannel();
  std::function<void(const std::string&, std::int32_t)> infoChannel();

  std::int32_t currentLine = 0;
  bool errorFlag = false;

 private:
  std::vector<CompilerMessage> messages_;
};

}  // namespace vantrel
