// The reentrant Zarmo scanner and the parser entry points. Each parse makes
// its own scanner; nothing is global.
#pragma once

#include <string>

#include "vqAWG/vqAWGCompilerLib/zarmo/Expression.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ParserContext.hpp"

namespace vantrel {

// Token numbers: single characters are their own code, the named tokens
// start at 258 ("CONSTANT", "IDENTIFIER", ...), the end of input is 0.
// zarmoTokenName gives the name that syntax-error messages print.
std::string zarmoTokenName(int token);

// The semantic value of the last token read by ZarmoScanner::nextToken.
struct ZarmoTokenValue {
  double number = 0.0;  // "CONSTANT"
  std::string text;     // lexeme of every other token
};

class ZarmoScanner {
 public:
  // Throws std::bad_alloc when the scanner state cannot be allocated.
  explicit ZarmoScanner(ParserContext& context);
  ~ZarmoScanner();
  ZarmoScanner(const ZarmoScanner&) = delete;
  ZarmoScanner& operator=(const ZarmoScanner&) = delete;

  // Scans text up to its first NUL character (the scanner keeps a copy).
  // Throws std::bad_alloc when the copy cannot be made.
  void setInput(const std::string& text);
  // Next token number (0 at the end); its value goes to value.
  int nextToken(ZarmoTokenValue& value);

  void* handle() const { return scanner_; }
  ParserContext& context() const { return context_; }

 private:
  ParserContext& context_;
  void* scanner_ = nullptr;
  void* buffer_ = nullptr;
};

// Runs the parser over the scanner's input. Returns 0 when accepted (result
// holds the root, or stays empty for a program without items), 1 after a
// syntax error, 2 when memory is exhausted: "memory exhausted" reported for
// a stack at its depth limit, or the context's out-of-memory flag set when
// an allocation failed. Errors go through the context.
int parseZarmo(ParserContext& context, ExpressionPtr& result, ZarmoScanner& scanner);

// The whole parse step: resets the context, scans and parses text, and
// returns the root (empty for an empty program or after a failure; check
// context.failed()). Throws std::bad_alloc when memory runs out anywhere in
// it (the scanner, its buffers, the parser's stack, a tree node, a message),
// with nothing left allocated.
ExpressionPtr parseZarmoProgram(ParserContext& context, const std::string& text);

}  // namespace vantrel
