#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/zarmo/CompilerMessage.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ParserContext.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ZarmoScanner.hpp"

namespace vantrel::test {

// A parser context wired like the compiler wires it: every report becomes an
// error message and sets the failed flag.
struct RecordingContext {
  ParserContext context;
  std::vector<CompilerMessage> messages;

  RecordingContext() {
    context.setReportHook([this](int line, const std::string& text) {
      appendCompilerMessage(messages, CompilerMessageType::error, line, text);
      context.setFailed();
    });
  }

  ExpressionPtr parse(const std::string& text) { return parseZarmoProgram(context, text); }

  // "line: text" per message, for compact comparisons.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(std::to_string(m.line) + ": " + m.text);
    return out;
  }
};

// Tokens of text as "NAME" or "NAME=value" strings.
inline std::vector<std::string> scanAll(RecordingContext& rc, const std::string& text) {
  rc.context.reset();
  ZarmoScanner scanner(rc.context);
  scanner.setInput(text);
  std::vector<std::string> tokens;
  ZarmoTokenValue value;
  for (int token = scanner.nextToken(value); token != 0; token = scanner.nextToken(value)) {
    std::string name = zarmoTokenName(token);
    if (name == "CONSTANT") {
      std::ostringstream os;
      os << value.number;
      name += "=" + os.str();
    } else if (name == "IDENTIFIER" || name == "STRING_LITERAL") {
      name += "=" + value.text;
    }
    tokens.push_back(name);
  }
  return tokens;
}

}  // namespace vantrel::test
