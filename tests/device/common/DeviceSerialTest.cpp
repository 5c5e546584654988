/*
 * Checks how device serials are parsed from plain texts and from node paths, how they are printed
 * and how they compare. Malformed texts must fail with an exact VQException message, which a
 * helper captures for the table of cases. Numbers too large for 32 bits fail with a different
 * exception type, so callers have two kinds of failure to expect.
 */
#include "device/common/DeviceSerial.hpp"

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

// Returns the message of a VQException, or a fixed text when parsing succeeds. Exceptions of other
// types pass through and fail the calling test.
std::string failureOf(std::string_view text) {
  try {
    DeviceSerial serial(text);
    return "no failure";
  } catch (const VQException& e) {
    return e.what();
  }
}

// The prefix is optional and its case is free. Leading zeros vanish in the number, so dEv01234
// prints as DEV1234. 4294967295 is the largest value that 32 bits hold.
TEST(DeviceSerialTest, ParsesAllAcceptedForms) {
  for (const char* text : {"dev1234", "DEV1234", "Dev1234", "1234", "dEv01234"}) {
    const DeviceSerial serial(text);
    EXPECT_EQ(serial.number(), 1234u) << text;
    EXPECT_EQ(serial.toString(), "DEV1234") << text;
    EXPECT_EQ(serial.toLowerString(), "dev1234") << text;
  }
  EXPECT_EQ(DeviceSerial("0012").number(), 12u);
  EXPECT_EQ(DeviceSerial("dev4294967295").number(), 4294967295u);
}

// The message quotes the input unchanged, even a byte outside ASCII. Signs and inner blanks are
// refused, with or without the prefix.
TEST(DeviceSerialTest, RejectsMalformedTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"dev12a", "Invalid device serial supplied ('dev12a')."},
      {"dev", "Invalid device serial supplied ('dev')."},
      {"de", "Invalid device serial supplied ('de')."},
      {"", "Empty device serial supplied."},
      {"dev 12", "Invalid device serial supplied ('dev 12')."},
      {"+12", "Invalid device serial supplied ('+12')."},
      {"dev+12", "Invalid device serial supplied ('dev+12')."},
      {"device", "Invalid device serial supplied ('device')."},
      {"12\xB2", "Invalid device serial supplied ('12\xB2')."},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(failureOf(text), message) << text;
}

// The form is valid here, so the failure comes from the number conversion: 4294967296 is one more
// than 32 bits can hold.
TEST(DeviceSerialTest, NumberBeyond32BitsIsAConversionError) {
  EXPECT_THROW(DeviceSerial("dev4294967296"), boost::bad_lexical_cast);
  EXPECT_THROW(DeviceSerial("4294967296"), boost::bad_lexical_cast);
}

// The first non-empty element counts, with slashes and backslashes both taken as separators. A
// path without any element has its own message, while an element that is no serial, such as zi,
// fails with the parser's message.
TEST(DeviceSerialTest, FromPath) {
  EXPECT_EQ(DeviceSerial::fromPath("/dev1234/demods/0").number(), 1234u);
  EXPECT_EQ(DeviceSerial::fromPath("dev1234").number(), 1234u);
  EXPECT_EQ(DeviceSerial::fromPath("//DEV7//x").number(), 7u);
  EXPECT_EQ(DeviceSerial::fromPath("/88/x").number(), 88u);
  EXPECT_EQ(DeviceSerial::fromPath("\\dev5\\demods\\0").number(), 5u);
  for (const char* path : {"/", "", "///", "\\"}) {
    try {
      DeviceSerial::fromPath(path);
      ADD_FAILURE() << path;
    } catch (const VQException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Can't extract device serial from path ") + path);
    }
  }
  try {
    DeviceSerial::fromPath("/zi/x");
    ADD_FAILURE();
  } catch (const VQException& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid device serial supplied ('zi').");
  }
}

// Numeric order puts 9 before 10, where text order would do the reverse. A serial is not less than
// itself.
TEST(DeviceSerialTest, ComparesByNumber) {
  EXPECT_EQ(DeviceSerial("dev12"), DeviceSerial("12"));
  EXPECT_TRUE(DeviceSerial("dev9") < DeviceSerial("dev10"));
  EXPECT_FALSE(DeviceSerial("dev10") < DeviceSerial("dev10"));
}

}  // namespace
}  // namespace vantrel
