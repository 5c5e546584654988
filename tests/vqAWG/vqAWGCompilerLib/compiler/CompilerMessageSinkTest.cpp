/*
 * Feeds messages to a CompilerMessageSink, directly and through its channel callbacks, and reads
 * them back in order of arrival. The tests settle which messages are kept, how text and line are
 * adjusted on the way in, and when the error flag rises.
 */
#include "vqAWG/vqAWGCompilerLib/compiler/CompilerMessageSink.hpp"

#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"

namespace vantrel {
namespace {

using T = CompilerMessageType;

TEST(CompilerMessageSinkTest, TrailingLineFeedAndDuplicates) {
  CompilerMessageSink sink;
  // The final line feed is removed before the comparison, so the next call counts as a repeat.
  // Only one is removed: "two\n\n" keeps its first.
  sink.message(T::warning, 3, "text\n");
  sink.message(T::warning, 3, "text");
  sink.message(T::error, 3, "text");  // same line and text: dropped whatever the type
  sink.message(T::warning, 4, "text");
  sink.message(T::info, 5, "two\n\n");
  sink.message(T::info, 6, "");
  const auto m = sink.getMessages();
  ASSERT_EQ(m.size(), 4U);
  EXPECT_EQ(m[0], (CompilerMessage{T::warning, 3, "text"}));
  EXPECT_EQ(m[1].line, 4);
  EXPECT_EQ(m[2].text, "two\n");
  EXPECT_EQ(m[3].text, "");
  // The only error sent was dropped as a repeat, and the flag is still down.
  EXPECT_FALSE(sink.errorFlag);
}

TEST(CompilerMessageSinkTest, NegativeLineMeansCurrentLine) {
  CompilerMessageSink sink;
  sink.currentLine = 17;
  // Any negative line, -1 here and -5 below, is replaced by currentLine, 17, while lines such as 2
  // and 9 are kept.
  sink.reportError(formatErrorMessage(173, "x"), -1);
  EXPECT_TRUE(sink.errorFlag);
  sink.warningChannel()("careful");
  sink.lineWarningChannel()("at two", 2);
  sink.infoChannel()("note", -5);
  sink.errorChannel()("bad", 9);
  const auto m = sink.getMessages();
  ASSERT_EQ(m.size(), 5U);
  EXPECT_EQ(m[0], (CompilerMessage{T::error, 17, "tried to access unknown variable 'x'"}));
  EXPECT_EQ(m[1], (CompilerMessage{T::warning, 17, "careful"}));
  EXPECT_EQ(m[2], (CompilerMessage{T::warning, 2, "at two"}));
  EXPECT_EQ(m[3], (CompilerMessage{T::info, 17, "note"}));
  EXPECT_EQ(m[4], (CompilerMessage{T::error, 9, "bad"}));
  sink.clear();
  EXPECT_TRUE(sink.getMessages().empty());
}

}  // namespace
}  // namespace vantrel
