// libFuzzer entry point for the Zarmo scanner and parser: any input must end
// in a tree or in error messages, without crashes, leaks or undefined
// behaviour, and the tree must survive a deep copy and a dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/zarmo/CompilerMessage.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ParserContext.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ZarmoScanner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParserContext context;
  std::vector<CompilerMessage> messages;
  // Odd-sized inputs also exercise the path without a report hook.
  if (size % 2 == 0) {
    context.setReportHook([&](int line, const std::string& message) {
      appendCompilerMessage(messages, CompilerMessageType::error, line, message);
      context.setFailed();
    });
  }
  ZarmoScanner scanner(context);
  scanner.setInput(text);
  ExpressionPtr root;
  const int rc = parseZarmo(context, root, scanner);
  if (rc != 0 && !context.failed()) std::abort();  // a failed parse must be flagged
  if (rc != 0 && root) std::abort();
  for (const auto& m : messages) {
    if (m.text.empty() || m.line < 1) std::abort();
  }
  if (root) {
    ExpressionPtr copy = Expression::clone(root);
    if (astToString(copy) != astToString(root)) std::abort();
  }
  return 0;
}
