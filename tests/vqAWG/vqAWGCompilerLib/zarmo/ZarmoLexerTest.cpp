/*
 * Checks the scanner by turning source text into a list of printable tokens with scanAll, while a
 * RecordingContext gathers the messages as "line: text". A table drives most cases through one
 * test body; separate tests cover embedded NULs, line counting, literal ranges and the process
 * locale. The last two work on ParserContext directly: one scans without a message hook, the other
 * steps through the comment state by hand.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "ZarmoTestSupport.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/ZarmoLiterals.hpp"

namespace vantrel::test {
namespace {

using Tokens = std::vector<std::string>;

// One row of the table. An empty messages list is a check too: the scan must then report nothing
// and leave the context unfailed.
struct ScanCase {
  const char* source;
  Tokens tokens;
  std::vector<std::string> messages;
};

class ZarmoLexerScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ZarmoLexerScan, ProducesTokensAndMessages) {
  const ScanCase& c = GetParam();
  RecordingContext rc;
  EXPECT_EQ(scanAll(rc, c.source), c.tokens) << c.source;
  EXPECT_EQ(rc.lines(), c.messages) << c.source;
  EXPECT_EQ(rc.context.failed(), !c.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZarmoLexerScan,
    ::testing::Values(
        // Numbers: leading zeros are decimal, prefixes, fractions, exponents.
        ScanCase{"08 010 0x10 0b101 .5e3 0 7",
                 {"CONSTANT=8", "CONSTANT=10", "CONSTANT=16", "CONSTANT=5", "CONSTANT=500", "CONSTANT=0", "CONSTANT=7"},
                 {}},
        ScanCase{"1.5 5. 1.e5 1.5e-3 2E2",
                 {"CONSTANT=1.5", "CONSTANT=5", "CONSTANT=100000", "CONSTANT=0.0015", "CONSTANT=200"},
                 {}},
        ScanCase{"0x", {"CONSTANT=0", "IDENTIFIER=x"}, {}}, ScanCase{"0b2", {"CONSTANT=0", "IDENTIFIER=b2"}, {}},
        ScanCase{"0b12", {"CONSTANT=1", "CONSTANT=2"}, {}}, ScanCase{"1.e", {"CONSTANT=1", "IDENTIFIER=e"}, {}},
        ScanCase{"1e+", {"CONSTANT=1", "IDENTIFIER=e", "'+'"}, {}},
        ScanCase{"0xFFFFFFFF 0x00000000001", {"CONSTANT=4.29497e+09", "CONSTANT=1"}, {}},
        // Keywords are case-sensitive; true/false are plain identifiers.
        ScanCase{"if If WHILE Var true repeat",
                 {"KW_IF", "IDENTIFIER=If", "IDENTIFIER=WHILE", "IDENTIFIER=Var", "IDENTIFIER=true", "KW_REPEAT"},
                 {}},
        ScanCase{"const cvar string var void wave case default else switch while do for continue break return",
                 {"KW_CONST", "KW_CVAR", "KW_STRING", "KW_VAR", "KW_VOID", "KW_WAVE", "KW_CASE", "KW_DEFAULT",
                  "KW_ELSE", "KW_SWITCH", "KW_WHILE", "KW_DO", "KW_FOR", "KW_CONTINUE", "KW_BREAK", "KW_RETURN"},
                 {}},
        // Operators: longest match.
        ScanCase{">>= <<= >> << ++ -- && || <= >= == != += -= *= /= %= &= ^= |=",
                 {"RSH_ASSIGN", "LSH_ASSIGN", "RSH_OP",     "LSH_OP",     "INC_OP",     "DEC_OP",     "AND_OP",
                  "OR_OP",      "LE_OP",      "GE_OP",      "EQ_OP",      "NE_OP",      "ADD_ASSIGN", "SUB_ASSIGN",
                  "MUL_ASSIGN", "DIV_ASSIGN", "MOD_ASSIGN", "AND_ASSIGN", "XOR_ASSIGN", "OR_ASSIGN"},
                 {}},
        ScanCase{"a.b", {"IDENTIFIER=a", "$undefined", "IDENTIFIER=b"}, {}},
        // Strings keep their quotes and escapes; '' is two stray quotes.
        ScanCase{R"('a\'b' "" "x\"y")",
                 {R"(STRING_LITERAL='a\'b')", R"(STRING_LITERAL="")", R"(STRING_LITERAL="x\"y")"},
                 {}},
        ScanCase{"''", {}, {"1: Unexpected character"}},
        ScanCase{"\"abc\nx", {"IDENTIFIER=abc", "IDENTIFIER=x"}, {"1: Unexpected character"}},
        // UTF-8 characters belong to identifiers; broken sequences do not.
        ScanCase{"a\xC2\xA0 \xE2\x82\xAC", {"IDENTIFIER=a\xC2\xA0", "IDENTIFIER=\xE2\x82\xAC"}, {}},
        ScanCase{"\x80 \xE2\x82", {}, {"1: Unexpected character"}},
        // Comments.
        ScanCase{"a /* b \n c */ d // e */ /* f\n g", {"IDENTIFIER=a", "IDENTIFIER=d", "IDENTIFIER=g"}, {}},
        ScanCase{"/* a */ */", {}, {"1: unexpected token '*/'"}},
        ScanCase{"a*/b", {"IDENTIFIER=a", "IDENTIFIER=b"}, {"1: unexpected token '*/'"}},
        ScanCase{"/* don't */ x = 'a'; */ y", {"IDENTIFIER=y"}, {}}, ScanCase{"/* never closed\n x = 1;", {}, {}},
        ScanCase{"// c\ra\r\nb", {"IDENTIFIER=a", "IDENTIFIER=b"}, {}},
        ScanCase{"x # \n\n $", {"IDENTIFIER=x"}, {"1: Unexpected character", "3: Unexpected character"}}));

TEST(ZarmoLexerInput, TextAfterNulIsNeverScanned) {
  RecordingContext rc;
  // The explicit length 4 keeps the NUL, '#' and 'b' in the string. Built from the bare literal it
  // would end at the NUL, and the test would pass without trying anything.
  EXPECT_EQ(scanAll(rc, std::string("a\0#b", 4)), (Tokens{"IDENTIFIER=a"}));
  EXPECT_TRUE(rc.messages.empty());
}

TEST(ZarmoLexerLines, CrLfCountsOneLineAndLoneCrNone) {
  RecordingContext rc;
  scanAll(rc, "a\r\nb\rc#\n#");
  EXPECT_EQ(rc.lines(), (std::vector<std::string>{"2: Unexpected character", "3: Unexpected character"}));
}

TEST(ZarmoLexerRange, OutOfRangeLiteralsAreErrorsNotExceptions) {
  struct Case {
    const char* source;
    const char* message;
  };
  // The limit depends on the notation. Binary literals may fill 64 bits, hexadecimal ones 32 bits
  // unsigned, and decimal integers must fit a signed 32-bit value: 0x100000000 is one above the
  // accepted 0xFFFFFFFF, and 2147483648 one above the accepted 2147483647. The message quotes the
  // literal as written, leading zero included.
  const Case cases[] = {
      {"0b11111111111111111111111111111111111111111111111111111111111111111",
       "value 0b11111111111111111111111111111111111111111111111111111111111111111 is out of range for 64 bits"},
      {"0x100000000", "value 0x100000000 is out of range for 32 bits"},
      {"2147483648", "value 2147483648 is out of range for 32 bits"},
      {"099999999999999999999", "value 099999999999999999999 is out of range for 32 bits"},
      {"1e999", "value 1e999 is out of the range of a double"},
  };
  for (const auto& c : cases) {
    RecordingContext rc;
    Tokens tokens;
    ASSERT_NO_THROW(tokens = scanAll(rc, std::string("x = ") + c.source + ";")) << c.source;
    // A literal out of range still yields a constant, with value 0, and the ';' after it is
    // scanned, so the parser sees a complete statement. Only the message and the failed flag tell
    // that the value is not real.
    EXPECT_EQ(tokens, (Tokens{"IDENTIFIER=x", "'='", "CONSTANT=0", "';'"})) << c.source;
    EXPECT_EQ(rc.lines(), (std::vector<std::string>{std::string("1: ") + c.message}));
    EXPECT_TRUE(rc.context.failed());
  }
}

TEST(ZarmoLexerRange, LimitsThemselvesAndCommentedLiteralsAreAccepted) {
  // The range is judged by value and not by digit count: 64 ones are 2^64 - 1 and fit, and so do
  // 70 zeros followed by a 1, which is just 1. A double too small to represent, 1e-400, becomes 0
  // without a message, unlike the overflow of 1e999. Literals inside a comment are not
  // range-checked.
  RecordingContext rc;
  EXPECT_EQ(scanAll(rc, "2147483647 0b" + std::string(64, '1') + " 0b" + std::string(70, '0') +
                            "1 1e-400 "
                            "/* 0x1FFFFFFFFF 99999999999 */"),
            (Tokens{"CONSTANT=2.14748e+09", "CONSTANT=1.84467e+19", "CONSTANT=1", "CONSTANT=0"}));
  EXPECT_TRUE(rc.messages.empty());
}

TEST(ZarmoLexerLiterals, FloatsIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the buffer that the returned
  // pointer refers to.
  const std::string saved = previous ? previous : "C";
  // A decimal comma locale may be missing here; the check holds in any case.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(zarmo::floatLiteralValue("1.5"), 1.5);
  // The locale belongs to the whole process, so it is put back for the tests that run afterwards.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ZarmoLexerReport, WithoutHookTheErrorIsLoggedAndNotTracked) {
  ParserContext context;
  ZarmoScanner scanner(context);
  scanner.setInput("#");
  ZarmoTokenValue value;
  // The '#' gives no token, so the first call already returns 0, the end of input. The same
  // character fails a RecordingContext; on this bare context the flag stays clear.
  EXPECT_EQ(scanner.nextToken(value), 0);
  EXPECT_FALSE(context.failed());
}

TEST(ZarmoLexerComments, StateMachineIgnoresTheOtherKind) {
  ParserContext c;
  c.beginLineComment();
  c.beginBlockComment();  // ignored inside a line comment
  EXPECT_TRUE(c.inLineComment());
  EXPECT_FALSE(c.inBlockComment());
  c.endBlockComment();  // ignored as well
  EXPECT_TRUE(c.isSkipping());
  c.endLineComment();
  EXPECT_FALSE(c.isSkipping());
  c.beginBlockComment();
  c.endLineComment();  // a newline does not end a block comment
  EXPECT_TRUE(c.isSkipping());
  c.endBlockComment();
  EXPECT_FALSE(c.isSkipping());
}

}  // namespace
}  // namespace vantrel::test
