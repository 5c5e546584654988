/*
 * Owns the generated scanner's state and runs whole parses with it. A parse resets the context,
 * loads the text into a fresh scanner, hands the raw handle to the parser, and ends in a root, an
 * empty pointer or std::bad_alloc.
 */
#include "vqAWG/vqAWGCompilerLib/zarmo/ZarmoScanner.hpp"

#include <new>

#include "ZarmoParser.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ZarmoLexerSupport.hpp"

namespace vantrel {

ZarmoScanner::ZarmoScanner(ParserContext& context) : context_(context) {
  scanner_ = zarmo::createScanner(&context_);
  if (scanner_ == nullptr) throw std::bad_alloc();
}

ZarmoScanner::~ZarmoScanner() {
  // The buffer goes first because deleting it needs the live scanner.
  zarmo::deleteBuffer(scanner_, buffer_);
  zarmo::destroyScanner(scanner_);
}

void ZarmoScanner::setInput(const std::string& text) {
  zarmo::deleteBuffer(scanner_, buffer_);
  // Cleared before scanString, which may throw; a stale pointer would be deleted again by the
  // destructor.
  buffer_ = nullptr;
  // c_str: the scanner reads up to the first NUL, as a C string would end.
  buffer_ = zarmo::scanString(scanner_, text.c_str());
}

int ZarmoScanner::nextToken(ZarmoTokenValue& value) {
  ZARMOSTYPE lval{};
  lval.text = nullptr;
  const int token = zarmo::scanToken(&lval, scanner_);
  value = ZarmoTokenValue{};
  if (token == TOK_CONSTANT) {
    // The members of lval share storage, so the token number decides which one may be read.
    value.number = lval.number;
  } else if (token != 0 && lval.text != nullptr) {
    value.text = lval.text;
  }
  return token;
}

std::string zarmoTokenName(int token) { return zarmo::tokenName(token); }

int parseZarmo(ParserContext& context, ExpressionPtr& result, ZarmoScanner& scanner) {
  return zarmo::runParser(&context, &result, scanner.handle());
}

ExpressionPtr parseZarmoProgram(ParserContext& context, const std::string& text) {
  context.reset();
  ZarmoScanner scanner(context);
  try {
    scanner.setInput(text);
  } catch (const zarmo::ScannerFatalError& e) {
    context.syntaxError(e.what());
    return nullptr;
  }
  ExpressionPtr root;
  const int rc = parseZarmo(context, root, scanner);
  // Memory that ran out is the process's failure, not a fault of the program.
  if (context.outOfMemory()) throw std::bad_alloc();
  // A tree left in root by a failed parse is dropped here, not returned.
  if (rc != 0) return nullptr;
  return root;
}

}  // namespace vantrel
