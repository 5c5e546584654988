#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/c/TextConversion.hpp"
#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::wstring expected;
};

TEST(TextConversion, DecodesValidAndSkipsInvalidUtf8) {
  const DecodeCase cases[] = {
      {"ascii", "abc", L"abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", L"\u00E9\u20AC\U0001F600"},
      // The failed continuation byte goes with its lead byte.
      {"bad continuation", std::string("\x61\xC3\x28\x62"), L"ab"},
      {"lone continuation",
       "a\x80"
       "b",
       L"ab"},
      {"lead bytes C0 C1 F5 FF",
       "\xC0\xAF"
       "a\xC1\x81\xF5\x80\x80\x80\xFF",
       L"a"},
      {"overlong three-byte",
       "\xE0\x80\xAF"
       "x",
       L"x"},
      {"surrogate",
       "\xED\xA0\x80"
       "y",
       L"y"},
      {"above U+10FFFF",
       "\xF4\x90\x80\x80"
       "z",
       L"z"},
      {"cut off at the end", "ok\xE2\x82", L"ok"},
      {"largest code point", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
      {"embedded zero kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeUtf8(c.bytes), c.expected) << c.name;
  }
}

TEST(TextConversion, EncodesWideTextAndSkipsUnencodableUnits) {
  EXPECT_EQ(encodeUtf8(L"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const wchar_t withSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0x110000), 0};
  EXPECT_EQ(encodeUtf8(withSurrogate), "ab");
  EXPECT_EQ(encodeUtf8(L""), "");
  EXPECT_EQ(encodeUtf8(nullptr), "");
  // Round trip through both directions.
  const std::wstring text = L"x\u07FF\u0800\uFFFF\U00010000";
  EXPECT_EQ(decodeUtf8(encodeUtf8(text.c_str())), text);
}

TEST(TextConversion, NodeTextsUpToTheLimitPassLongerOnesAreRefused) {
  const std::string exact(kMaxCallerTextLength, 'q');
  EXPECT_EQ(nodeTextFromCaller(exact.c_str()), exact);
  const std::string longer(kMaxCallerTextLength + 1, 'q');
  EXPECT_THROW(nodeTextFromCaller(longer.c_str()), ApiLengthException);

  // Wide: measured in UTF-8 bytes. 21845 three-byte characters are 65535
  // bytes; one more ASCII unit reaches the limit exactly, a further
  // three-byte character passes it.
  std::wstring wide(21845, L'\u20AC');
  wide.push_back(L'a');
  EXPECT_EQ(nodeTextFromCaller(wide.c_str()).size(), kMaxCallerTextLength);
  wide.push_back(L'\u20AC');
  try {
    nodeTextFromCaller(wide.c_str());
    FAIL() << "an over-long wide text was accepted";
  } catch (const ApiLengthException& e) {
    EXPECT_EQ(e.getCode(), 0x8010);
  }
}

// Module texts are held to the same limit: refused, never cut, with a text
// that names the limit; texts up to it pass whole, in every form.
TEST(TextConversion, ModuleTextsUpToTheLimitPassLongerOnesAreRefused) {
  const std::string exact(kMaxCallerTextLength, 'a');
  EXPECT_EQ(moduleTextFromCaller(exact.c_str()), exact);
  EXPECT_EQ(moduleTextFromCaller("abc"), "abc");

  // A lone surrogate is dropped.
  const wchar_t withSurrogate[] = {L'x', static_cast<wchar_t>(0xDC00), L'y', 0};
  EXPECT_EQ(moduleTextFromCaller(withSurrogate), "xy");
  // One-byte characters up to the limit exactly are kept whole.
  const std::wstring wideExact(kMaxCallerTextLength, L'b');
  EXPECT_EQ(moduleTextFromCaller(wideExact.c_str()).size(), kMaxCallerTextLength);

  const std::string longer(kMaxCallerTextLength + 1, 'a');
  const std::wstring euros(21846, L'\u20AC');  // 65538 bytes
  const std::vector<std::function<std::string()>> tooLong = {
      [&] { return moduleTextFromCaller(longer.c_str()); },
      [&] { return moduleTextFromCaller(euros.c_str()); },
  };
  for (const auto& convert : tooLong) {
    try {
      convert();
      ADD_FAILURE() << "an over-long module text was accepted";
    } catch (const ApiLengthException& e) {
      EXPECT_EQ(e.getCode(), 0x8010);
      EXPECT_NE(std::string(e.what()).find("module parameter are limited to 65536 bytes"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace vantrel
