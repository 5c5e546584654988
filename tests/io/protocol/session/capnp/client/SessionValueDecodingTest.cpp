/*
 * Exercises the client's decoding layer on Cap'n Proto messages built in memory, with no
 * connection or event loop. A typical case fills a message, hands its reader to a getter, a result
 * check or a stream value, and compares what comes out. For poll events the path is longer: a
 * value is wrapped as a view or an owned copy, written into an event, and the event's raw bytes
 * are read back at fixed offsets. Those offsets are the layout that readers of an event depend on,
 * so a failure here can mean a changed binary format. Size limits are tested on both sides of the
 * boundary.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <capnp/message.h>

#include "api/common/VQException.hpp"
#include "io/protocol/capnp/common/SessionProtocol.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"

namespace vantrel::capnp_session {
namespace {

using vantrel_capnp::AnnotatedValue;

// Copies the bytes out instead of casting the pointer, because a field may start at an offset that
// does not suit the alignment of T, such as a double behind a 12-byte header. There is no bounds
// check: offset plus the size of T must stay within the event's data.
template <class T>
T readAt(const VQEvent& event, std::size_t offset) {
  T value;
  std::memcpy(&value, event.data + offset, sizeof(T));
  return value;
}

// Owns a message together with its root. The order of the members matters: root points into
// message, so message must be constructed first. A reader taken from here is valid only while this
// object lives. The value pointer stays null until a test calls initValue, which some cases use on
// purpose.
struct Built {
  capnp::MallocMessageBuilder message;
  AnnotatedValue::Builder root = message.initRoot<AnnotatedValue>();
  explicit Built(const char* path, std::uint64_t timestamp = 77) {
    root.initMetadata().setPath(path);
    // Uses getMetadata to go on with the struct just made; a second initMetadata would start a
    // fresh one and lose the path.
    root.getMetadata().setTimestamp(timestamp);
  }
  AnnotatedValue::Reader reader() { return root.asReader(); }
};

// Allocated on the heap because an event holds about 4 MiB of data, too much for a stack frame.
// The empty braces matter too: the tests compare bytes that a short value does not write.
std::unique_ptr<VQEvent> newEvent() { return std::unique_ptr<VQEvent>(new VQEvent{}); }

TEST(GreetingTest, BlockIsTheJsonLinePaddedTo256) {
  const auto& greeting = kernelGreeting();
  ASSERT_EQ(greeting.size(), 256u);
  EXPECT_EQ(greeting.substr(0, 36), "{\"kind\": \"vkx\", \"protocol\": \"capnp\"}");
  EXPECT_EQ(greeting[36], '\n');
  // The JSON text fills indexes 0 to 35 and the newline is at 36, so the remaining 219 bytes must
  // all be spaces.
  EXPECT_EQ(greeting.find_first_not_of(' ', 37), std::string::npos);
}

TEST(UuidTest, RoundTripAndWrongLengths) {
  auto id = newClientId();
  EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<vantrel_capnp::Subscription>();
  toCapnp(id, root.initClientId(16));
  EXPECT_EQ(fromCapnp(root.asReader().getClientId()), id);
  // One byte either side of 16, so neither a short id nor an overlong one may be padded or cut to
  // fit.
  for (std::size_t size : {15u, 17u}) {
    auto bad = root.initClientId(size);
    try {
      fromCapnp(bad.asReader());
      FAIL();
    } catch (const VQException& e) {
      EXPECT_EQ(e.getCode(), 0x801F);
      EXPECT_EQ(std::string(e.what()), "Cannot deserialize UUID from capnp. The capnp data is " + std::to_string(size) +
                                           " bytes instead of 16");
    }
  }
}

TEST(TypedGetterTest, OnlyTheMatchingKindIsAccepted) {
  Built number("/dev1/demods/0/rate");
  number.root.initValue().setFloat64(2.5);
  EXPECT_EQ(getDouble(number.reader()).second, 2.5);
  // The getters return a pair of timestamp and value; 77 is the default timestamp of Built.
  EXPECT_EQ(getDouble(number.reader()).first, 77u);
  try {
    getInt64(number.reader());
    FAIL();
  } catch (const ApiInternalException& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot get the value at path '/dev1/demods/0/rate' as a int64_t because "
                                         "it is of type double and the two types are incompatible"),
              std::string::npos)
        << e.what();
  }
  Built text("/dev1/x");
  text.root.initValue().setString("abc");
  // A string is accepted as bytes, and its terminating NUL is not part of the result.
  EXPECT_EQ(getBytes(text.reader()), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  Built vector("/dev1/v");
  vector.root.initValue().initVectorData();
  EXPECT_THROW(getBytes(vector.reader()), ApiInternalException);
  Built empty("/dev1/e");  // no value pointer: non-conformant
  EXPECT_THROW(getDouble(empty.reader()), ApiInternalException);
}

TEST(ResultTest, SingleValueErrorsAndUnknownTags) {
  capnp::MallocMessageBuilder message;
  auto results = message.initRoot<vantrel_capnp::Session::GetValuesResults>();
  EXPECT_THROW(getSingleValue(results.asReader()), ApiInternalException);  // null list
  auto list = results.initResults(2);
  auto error = list[0].initError();
  // Only the first entry is filled in; it decides the outcome although the list has two.
  error.setCode(0x8000);
  error.setMessage("server says no");
  try {
    getSingleValue(results.asReader());
    FAIL();
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8000);
    EXPECT_NE(std::string(e.what()).find("server says no"), std::string::npos);
  }
  // A tag beyond the schema: written through the raw data section.
  auto raw = capnp::toAny(list[0]).getDataSection();
  // The union tag is 16 bits, low byte first, so these two writes make it 7. The generated setters
  // cannot produce a tag the schema lacks.
  raw[0] = 7;
  raw[1] = 0;
  try {
    getSingleValue(results.asReader());
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Result::Reader contains an unknown union alternative");
  }
  // Set answers: an error tag without error struct is success.
  capnp::MallocMessageBuilder setMessage;
  auto set = setMessage.initRoot<vantrel_capnp::Session::SetValueResults>();
  EXPECT_THROW(checkResult(set.asReader().hasResult(), set.asReader().getResult()), ApiInternalException);
  auto setResult = set.initResult();
  // initError would set the tag but also allocate the error struct, so the tag is written
  // directly. One byte is enough, since a new struct starts zeroed.
  capnp::toAny(setResult).getDataSection()[0] = 1;
  EXPECT_NO_THROW(checkResult(set.asReader().hasResult(), set.asReader().getResult()));
}

TEST(ResultTest, OversizedListsAreRefused) {
  // Empty structures cost the sender nothing per element: the count alone is refused.
  capnp::MallocMessageBuilder message;
  auto listing = message.initRoot<vantrel_capnp::Session::ListNodesResults>();
  listing.initPaths(kMaxAnswerElements + 1);
  EXPECT_THROW(getNodePaths(listing.asReader()), ApiInternalException);
  // The limit is inclusive: exactly this many elements pass, one more is refused.
  EXPECT_NO_THROW(checkAnswerSize(kMaxAnswerElements));
}

TEST(EventPathTest, UpperCasedAndBounded) {
  auto event = newEvent();
  writeEventPath("/dev1234/demods/0/rate", *event);
  EXPECT_STREQ(event->path, "/DEV1234/DEMODS/0/RATE");
  std::string longest(255, 'a');
  EXPECT_NO_THROW(writeEventPath(longest, *event));
  try {
    // The message quotes the path after upper-casing and cuts it to 50 characters, but reports the
    // full length of 256.
    writeEventPath(std::string(256, 'b'), *event);
    FAIL();
  } catch (const ApiLengthException& e) {
    EXPECT_NE(std::string(e.what()).find("The node path '" + std::string(50, 'B') +
                                         "...' is too long (256 bytes, max allowed is 255 bytes)"),
              std::string::npos)
        << e.what();
  }
}

TEST(PollEventTest, ScalarsStringsAndLimits) {
  auto event = newEvent();
  Built number("/dev1234/demods/0/rate", 5);
  number.root.initValue().setFloat64(1.25);
  StreamValueView view(number.reader());
  toPollEvent(view, *event);
  EXPECT_EQ(event->valueType, 32u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_STREQ(event->path, "/DEV1234/DEMODS/0/RATE");
  EXPECT_EQ(readAt<std::uint64_t>(*event, 0), 5u);
  EXPECT_EQ(readAt<double>(*event, 8), 1.25);
  EXPECT_TRUE(view.isFullyConsumed());

  // The longest string accepted; one byte more is refused below. The length sits at offset 8, the
  // text starts at 12, and a NUL follows the text, here at index 4194299.
  std::string fits(4194287, 'x');
  Built text("/dev1/s");
  text.root.initValue().setString(fits);
  StreamValueView textView(text.reader());
  toPollEvent(textView, *event);
  EXPECT_EQ(event->valueType, 38u);
  EXPECT_EQ(readAt<std::uint32_t>(*event, 8), 4194287u);
  EXPECT_EQ(event->data[12 + fits.size()], 0);

  Built tooLong("/dev1/s");
  tooLong.root.initValue().setString(std::string(4194288, 'y'));
  StreamValueView tooLongView(tooLong.reader());
  try {
    toPollEvent(tooLongView, *event);
    FAIL();
  } catch (const ApiLengthException& e) {
    EXPECT_NE(std::string(e.what()).find("4194288 bytes of data. Currently reception of messages longer than 4194304 "
                                         "bytes is not supported."),
              std::string::npos);
  }
}

TEST(PollEventTest, LargeVectorGoesOutInBlocks) {
  const std::size_t bytes = 10000000;
  Built vector("/dev1/wave", 9);
  auto data = vector.root.initValue().initVectorData();
  data.setValueType(0x43);
  data.setVectorElementType(5);
  data.setExtraHeaderInfo(0xABCD);
  auto payload = data.initData(bytes);
  for (std::size_t i = 0; i < bytes; ++i) payload[i] = static_cast<kj::byte>(i * 7);
  OwnedStreamValue value(vector.reader());
  StreamValue* run[] = {&value};
  auto event = newEvent();
  // A block has a 296-byte header, which leaves 4194304 - 296 = 4194008 bytes, or 524251 doubles.
  // Two full blocks cover 8388016 bytes, and the remaining 1611984 bytes are 201498 doubles.
  const std::uint64_t offsets[] = {0, 4194008, 8388016};
  const std::uint32_t counts[] = {524251, 524251, 201498};
  for (std::uint32_t block = 0; block < 3; ++block) {
    // Returns how many values of the run were finished, not how many were touched. The same run is
    // passed each time because the value remembers how far it has been sent; it counts as done
    // with the third block.
    std::size_t done = fillPollEvent("/dev1/wave", run, *event);
    EXPECT_EQ(done, block == 2 ? 1u : 0u);
    EXPECT_EQ(event->valueType, 0x43u);
    EXPECT_EQ(event->count, 1u);
    EXPECT_EQ(readAt<std::uint64_t>(*event, 0), 9u);
    EXPECT_EQ(readAt<std::uint32_t>(*event, 12), block);
    EXPECT_EQ(readAt<std::uint32_t>(*event, 16), 1250000u);
    EXPECT_EQ(readAt<std::uint64_t>(*event, 24), offsets[block]);
    EXPECT_EQ(readAt<std::uint32_t>(*event, 32), counts[block]);
    EXPECT_EQ(event->data[37], 5);
    EXPECT_EQ(readAt<std::uint32_t>(*event, 40), 0xABCDu);
    // The payload repeats i * 7 modulo 256, so the blocks must begin with 0, 232 and 208. A block
    // that restarted at the beginning would show 0 again.
    EXPECT_EQ(event->data[296], static_cast<std::uint8_t>(offsets[block] * 7));
  }
  EXPECT_TRUE(value.isFullyConsumed());

  Built bad("/dev1/wave");
  bad.root.initValue().initVectorData().setVectorElementType(9);
  StreamValueView badView(bad.reader());
  try {
    toPollEvent(badView, *event);
    FAIL();
  } catch (const ApiInternalException& e) {
    EXPECT_NE(std::string(e.what()).find("type indentifier '9'"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("range 0-8"), std::string::npos);
  }
}

TEST(PollEventTest, QueueRunsAreBoundedByCapacityAndKind) {
  std::vector<std::unique_ptr<OwnedStreamValue>> values;
  std::vector<StreamValue*> run;
  Built b("/dev1/x");
  auto source = b.root.initValue();
  for (std::size_t i = 0; i < 300000; ++i) {
    source.setInt64(static_cast<std::int64_t>(i));
    // Each owned value copies the message, so the one source can be overwritten on the next turn.
    // The run holds bare pointers, and the values vector must outlive it.
    values.push_back(std::make_unique<OwnedStreamValue>(b.reader()));
    run.push_back(values.back().get());
  }
  auto event = newEvent();
  // An integer entry takes 16 bytes, timestamp and value, so 4194304 / 16 = 262144 fit. The caller
  // moves on by the returned count, which leaves 300000 - 262144 = 37856 for the next event.
  EXPECT_EQ(fillPollEvent("/dev1/x", run, *event), 262144u);
  EXPECT_EQ(event->count, 262144u);
  EXPECT_EQ(event->valueType, 33u);
  EXPECT_EQ(fillPollEvent("/dev1/x", std::span(run).subspan(262144), *event), 37856u);
  EXPECT_EQ(readAt<std::int64_t>(*event, 8), 262144);

  // A complex value after integers would overrun the 16-byte entries sized by
  // the first value: it must start the next event instead.
  Built a("/dev1/x"), c("/dev1/x");
  a.root.initValue().setInt64(1);
  auto complex = c.root.initValue().initComplex();
  complex.setReal(1);
  complex.setImag(2);
  OwnedStreamValue first(a.reader()), second(c.reader());
  StreamValue* mixed[] = {&first, &second};
  EXPECT_EQ(fillPollEvent("/dev1/x", mixed, *event), 1u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_EQ(fillPollEvent("/dev1/x", std::span<StreamValue* const>(mixed).subspan(1), *event), 1u);
  EXPECT_EQ(event->valueType, 34u);
  // A complex entry is 24 bytes: timestamp at 0, real part at 8, imaginary part at 16.
  EXPECT_EQ(readAt<double>(*event, 16), 2.0);
}

TEST(StreamValueTest, PayloadSizesAndOwnedCopies) {
  Built empty("/dev1/s");
  empty.root.initValue().setString("");
  StreamValueView emptyView(empty.reader());
  EXPECT_TRUE(emptyView.isFullyConsumed());
  Built none("/dev1/n");
  EXPECT_TRUE(StreamValueView(none.reader()).isFullyConsumed());

  auto owned = [] {
    Built source("/dev1/c", 42);
    source.root.initValue().setString("kept");
    return std::make_unique<OwnedStreamValue>(source.reader());
  }();  // the source message is gone here
  EXPECT_STREQ(owned->reader().getMetadata().getPath().cStr(), "/dev1/c");
  EXPECT_EQ(owned->reader().getMetadata().getTimestamp(), 42u);
  EXPECT_STREQ(owned->reader().getValue().getString().cStr(), "kept");

  Built unknown("/dev1/u");
  auto value = unknown.root.initValue();
  // In a value the tag follows the 8-byte number, hence byte 8 here, not byte 0 as in a result.
  capnp::toAny(value).getDataSection()[8] = 7;
  StreamValueView unknownView(unknown.reader());
  EXPECT_THROW(unknownView.isFullyConsumed(), VQException);
}

// Numbers are copied field by field into the words Cap'n Proto's own copy
// takes, and read back as the value they came from once its message is
// gone; a value's data section shorter than declared reads the same too.
TEST(StreamValueTest, NumbersAreCopiedFieldByField) {
  struct Case {
    const char* name;
    std::function<void(vantrel_capnp::Value::Builder)> set;
  };
  const std::vector<Case> cases = {
      {"int64", [](auto v) { v.setInt64(-1234567890123); }},
      {"double", [](auto v) { v.setFloat64(-0.0); }},
      {"complex",
       [](auto v) {
         // The second call must be getComplex, since another initComplex would reset the real
         // part.
         v.initComplex().setReal(1.5);
         v.getComplex().setImag(-2.5);
       }},
  };
  for (const char* path : {"/dev1/demods/0/sample", "/dev1/1234567", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at '" + path + "'");
      auto expected = newEvent();
      std::unique_ptr<OwnedStreamValue> owned;
      {
        Built source(path, 0xFEDCBA9876543210u);
        c.set(source.root.initValue());
        const ValueCopy plan(source.reader());
        // totalSize leaves out the root pointer, which takes one more word in the copy's message.
        EXPECT_EQ(plan.words(), source.reader().totalSize().wordCount + 1);
        EXPECT_EQ(plan.timestamp(), 0xFEDCBA9876543210u);
        StreamValueView view(source.reader());
        toPollEvent(view, *expected);
        owned = std::make_unique<OwnedStreamValue>(source.reader());
      }
      auto event = newEvent();
      toPollEvent(*owned, *event);
      EXPECT_EQ(event->valueType, expected->valueType);
      EXPECT_EQ(event->count, 1u);
      EXPECT_STREQ(event->path, expected->path);
      // Compares bytes, because -0.0 equals 0.0 as a number and a lost sign would go unnoticed.
      // The 24 bytes cover a whole complex entry; for the shorter kinds the tail is zero in both
      // events.
      EXPECT_EQ(std::memcmp(event->data, expected->data, 24), 0);
      EXPECT_TRUE(owned->isFullyConsumed());
    }
  }
  // An int64 sent with a one-word data section (no union tag): int64.
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<AnnotatedValue>();
  root.initMetadata().setPath("/dev1/short");
  // Pointer 1 of the root is the value. Making it by hand gives it one data word; a field beyond
  // the data section reads as its default, so the absent tag reads as 0, which is int64.
  capnp::toAny(root).getPointerSection()[1].initAsAnyStruct(1, 0).getDataSection()[0] = 42;
  OwnedStreamValue copy(root.asReader());
  EXPECT_EQ(getInt64(copy.reader()).second, 42);
}

}  // namespace
}  // namespace vantrel::capnp_session
