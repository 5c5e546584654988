// Glue between the generated scanner and parser; not for other users.
#pragma once

#include <stdexcept>

#include "vqAWG/vqAWGCompilerLib/zarmo/ParserContext.hpp"

union ZARMOSTYPE;

namespace vantrel::zarmo {

// Raised by the scanner when it cannot go on for a reason other than memory
// (which raises std::bad_alloc); caught by the parser, which reports it as
// an error.
class ScannerFatalError : public std::runtime_error {
 public:
  explicit ScannerFatalError(const char* message) : std::runtime_error(message) {}
};

int scanToken(ZARMOSTYPE* lval, void* scanner);
void* createScanner(ParserContext* context);  // std::bad_alloc when out of memory
void destroyScanner(void* scanner);
// The scanner's buffer for a copy of text; std::bad_alloc when out of memory,
// with nothing left allocated but what the scanner releases itself.
void* scanString(void* scanner, const char* text);
void deleteBuffer(void* scanner, void* buffer);

}  // namespace vantrel::zarmo
