#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "ZarmoTestSupport.hpp"

namespace vantrel::test {
namespace {

struct ErrorCase {
  const char* source;
  std::string message;  // "line: text"
};

class ZarmoParserErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ZarmoParserErrors, ReportsOneMessageAndFails) {
  const ErrorCase& c = GetParam();
  RecordingContext rc;
  EXPECT_EQ(rc.parse(c.source), nullptr);
  EXPECT_EQ(rc.lines(), std::vector<std::string>{c.message}) << c.source;
  EXPECT_TRUE(rc.context.failed());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ZarmoParserErrors,
    ::testing::Values(ErrorCase{"var x", "1: syntax error, unexpected $end, expecting ',' or ';'"},
                      ErrorCase{"a ? b : c = d;", "1: syntax error, unexpected '=', expecting ';'"},
                      ErrorCase{"if x", "1: syntax error, unexpected IDENTIFIER, expecting '('"},
                      ErrorCase{"switch (a) x;", "1: syntax error, unexpected IDENTIFIER, expecting '{'"},
                      ErrorCase{"x = ;", "1: syntax error, unexpected ';'"},
                      ErrorCase{"x;\n}", "2: syntax error, unexpected '}', expecting $end"},
                      ErrorCase{"a.b;", "1: syntax error, unexpected $undefined, expecting ';'"},
                      ErrorCase{"x = 1", "1: syntax error, unexpected $end, expecting ';'"},
                      ErrorCase{"do x; while (c)", "1: syntax error, unexpected $end, expecting ';'"},
                      ErrorCase{"{ var f(var a) { } }", "1: syntax error, unexpected '(', expecting ',' or ';'"},
                      // An error at a line end is reported with the line of the next token.
                      ErrorCase{"x = 1\n\ny = 2;", "3: syntax error, unexpected IDENTIFIER, expecting ';'"}));

TEST(ZarmoParserRecovery, LexicalErrorsDoNotStopTheParse) {
  RecordingContext rc;
  ExpressionPtr root = rc.parse("var x = 1; #");
  EXPECT_EQ(rc.lines(), (std::vector<std::string>{"1: Unexpected character"}));
  EXPECT_TRUE(rc.context.failed());
  ASSERT_NE(root, nullptr);  // the tree exists; the failed flag fails the compile
  EXPECT_EQ(root->kind, eOPERATOR);

  RecordingContext closer;
  closer.parse("/* a */ */");
  EXPECT_EQ(closer.lines(), (std::vector<std::string>{"1: unexpected token '*/'"}));
}

TEST(ZarmoParserRecovery, ContextIsResetForEveryParse) {
  RecordingContext rc;
  rc.parse("/* open\n\n");
  EXPECT_FALSE(rc.context.failed());
  rc.parse("x;");
  EXPECT_EQ(rc.context.line(), 1);
  rc.parse("#");
  EXPECT_TRUE(rc.context.failed());
  ExpressionPtr root = rc.parse("y;");
  EXPECT_FALSE(rc.context.failed());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "y");
}

TEST(ZarmoParserStack, DeepNestingEndsWithMemoryExhausted) {
  RecordingContext rc;
  const std::string deep = "x = " + std::string(12000, '(') + "1" + std::string(12000, ')') + ";";
  EXPECT_EQ(rc.parse(deep), nullptr);
  EXPECT_EQ(rc.lines(), (std::vector<std::string>{"1: memory exhausted"}));

  RecordingContext ok;
  const std::string fine = "x = " + std::string(9000, '(') + "1" + std::string(9000, ')') + ";";
  EXPECT_NE(ok.parse(fine), nullptr);
  EXPECT_TRUE(ok.messages.empty());

  ParserContext context;
  ZarmoScanner scanner(context);
  scanner.setInput(deep);
  ExpressionPtr root;
  EXPECT_EQ(parseZarmo(context, root, scanner), 2);
}

TEST(ZarmoParserResult, ReturnCodes) {
  ParserContext context;
  // "x; }" stores the program before the stray brace fails: no result then.
  for (const auto& [source, code] :
       std::vector<std::pair<std::string, int>>{{"", 0}, {"x;", 0}, {"x", 1}, {"x; }", 1}}) {
    context.reset();
    ZarmoScanner scanner(context);
    scanner.setInput(source);
    ExpressionPtr root;
    EXPECT_EQ(parseZarmo(context, root, scanner), code) << source;
    EXPECT_EQ(root != nullptr, source == "x;") << source;
  }
}

TEST(ZarmoParserResult, EmptyProgramsGiveNoTree) {
  for (const char* source : {"", "  \n", "// only a comment", "/* block */", ";", "{ }"}) {
    RecordingContext rc;
    EXPECT_EQ(rc.parse(source), nullptr) << source;
    EXPECT_FALSE(rc.context.failed()) << source;
  }
}

// Runs body to its end on a thread with a stack of the given size.
void runOnStackOf(std::size_t bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
      },
      &body);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(ZarmoParserResult, VeryLongOperatorChainsAreReleasedWithoutRecursion) {
  // 20000 operators on a 1 MiB stack: a recursive parse, copy or teardown
  // would need more than 50 bytes of stack per level and overflow it (the
  // same margin as 200000 operators on the usual 8 MiB, at a tenth of the
  // time).
  std::string source = "x = 1";
  for (int i = 0; i < 20000; ++i) source += "+1";
  source += ";";
  bool parsed = false;
  runOnStackOf(std::size_t{1} << 20, [&] {
    RecordingContext rc;
    ExpressionPtr root = rc.parse(source);
    parsed = root != nullptr;
    ExpressionPtr copy = Expression::clone(root);
    root.reset();
    copy.reset();  // a recursive teardown would overflow the stack here
  });
  EXPECT_TRUE(parsed);
}

}  // namespace
}  // namespace vantrel::test
