#include <gtest/gtest.h>

#include <string>

#include "io/protocol/session/client/JsonListing.hpp"

namespace vantrel {
namespace {

TEST(JsonListing, EmptyListingText) { EXPECT_EQ(emptyJsonListing(), "{\n}\n"); }

TEST(JsonListing, MergeCases) {
  struct Case {
    std::string accumulated, further, expected;
  };
  const std::string a = "{\n \"/A\": {\n  \"Node\": \"/A\"\n }\n}\n";
  const std::string b = "{\n \"/B\": {\n  \"Node\": \"/B\"\n }\n}\n";
  const Case cases[] = {
      {"{\n}\n", b, b},  // empty accumulated: take further
      {a, "{\n}\n", a},  // empty further: unchanged
      {a, b, "{\n \"/A\": {\n  \"Node\": \"/A\"\n },\n \"/B\": {\n  \"Node\": \"/B\"\n }\n}\n"},
      {a, "\"/C\": 1}}", "{\n \"/A\": {\n  \"Node\": \"/A\"\n },\"/C\": 1}}"},  // no opening brace: appended whole
      {"", b, b},
  };
  for (const auto& c : cases) {
    std::string accumulated = c.accumulated;
    EXPECT_EQ(&mergeJsonObjectText(accumulated, c.further), &accumulated);
    EXPECT_EQ(accumulated, c.expected) << c.accumulated << " + " << c.further;
  }
}

}  // namespace
}  // namespace vantrel
