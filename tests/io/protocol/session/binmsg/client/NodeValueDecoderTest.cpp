#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "io/protocol/session/binmsg/client/NodeValueDecoder.hpp"
#include "io/protocol/session/binmsg/client/PayloadReader.hpp"
#include "support/WirePayload.hpp"

namespace vantrel {
namespace {

// Payload bytes and a record pointing at them, as the frame reader makes it.
struct Message {
  std::vector<char> bytes;
  std::unique_ptr<SessionRawSequence> record;

  Message(std::uint16_t type, std::vector<char> payload) : bytes(std::move(payload)) {
    record = std::make_unique<SessionRawSequence>(type, static_cast<std::uint32_t>(bytes.size()), 0,
                                                  bytes.empty() ? nullptr : bytes.data(), std::string(), 0, 0);
  }
};

using Payload = ::vantrel::testing::WirePayload;

// Node-data payload with a vector block header.
Payload vectorPayload(std::uint16_t blockLength, std::uint32_t blockCount, std::uint32_t blockNumber,
                      std::uint32_t elementType, std::uint32_t totalSize, std::uint32_t wordOffset,
                      const std::vector<char>& data, std::uint32_t errorFlag = 0) {
  Payload p;
  p.put<std::uint16_t>(67).put<std::uint32_t>(1).text("/dev1/vec");
  p.put<std::uint64_t>(777).put<std::uint16_t>(blockLength).put<std::uint32_t>(blockCount);
  p.put<std::uint32_t>(blockNumber).put<std::uint32_t>(elementType).put<std::uint32_t>(totalSize);
  p.put<std::uint32_t>(errorFlag).put<std::uint32_t>(wordOffset).put<std::uint32_t>(0).put<std::uint32_t>(0xABCD);
  p.bytes.insert(p.bytes.end(), data.begin(), data.end());
  return p;
}

template <class T>
T field(const VQEvent& e, std::size_t offset) {
  T v;
  std::memcpy(&v, e.data + offset, sizeof v);
  return v;
}

class Decoder : public ::testing::Test {
 protected:
  std::unique_ptr<VQEvent> event = std::make_unique<VQEvent>();
};

TEST_F(Decoder, ScalarPayloadIsCopiedWithPathAsReceived) {
  Payload p;
  p.put<std::uint16_t>(1).put<std::uint32_t>(3).text("/Dev1/Demods/0/Rate");
  for (double d : {1.5, 2.5, 3.5}) p.put(d);
  Message m(15, p.bytes);
  fillEvent(*m.record, *event);
  EXPECT_EQ(event->valueType, 1u);
  EXPECT_EQ(event->count, 3u);
  EXPECT_STREQ(event->path, "/Dev1/Demods/0/Rate");
  EXPECT_EQ(event->value, static_cast<void*>(event->data));
  EXPECT_EQ(field<double>(*event, 16), 3.5);
}

TEST_F(Decoder, CountBeyondReceivedBytesIsCorruptedData) {
  // Four doubles claimed, three received: the fourth would be stale memory.
  Payload p;
  p.put<std::uint16_t>(1).put<std::uint32_t>(4).text("/dev1/x");
  for (double d : {1.0, 2.0, 3.0}) p.put(d);
  Message m(15, p.bytes);
  EXPECT_THROW(fillEvent(*m.record, *event), VQException);
  // Same for a 64-byte demodulator sample record with half its bytes.
  Payload q;
  q.put<std::uint16_t>(3).put<std::uint32_t>(1).text("/dev1/demods/0/sample").zeros(32);
  Message n(15, q.bytes);
  EXPECT_THROW(fillEvent(*n.record, *event), VQException);
}

// Every fixed-size value type refuses a count that claims more records than
// were received, one record short and one record exact.
TEST_F(Decoder, EveryFixedSizeTypeChecksItsCount) {
  for (const FixedValueRecord& row : kFixedValueRecords) {
    Payload shortOne;
    const auto type = static_cast<std::uint16_t>(row.valueType);
    shortOne.put<std::uint16_t>(type).put<std::uint32_t>(2).text("/dev1/x");
    shortOne.zeros(row.size);
    Message m(15, shortOne.bytes);
    EXPECT_THROW(fillEvent(*m.record, *event), VQException) << "value type " << type;

    Payload exact;
    exact.put<std::uint16_t>(type).put<std::uint32_t>(2).text("/dev1/x");
    exact.zeros(2 * row.size);
    Message n(15, exact.bytes);
    EXPECT_NO_THROW(fillEvent(*n.record, *event)) << "value type " << type;
    EXPECT_EQ(event->count, 2u);
  }
  EXPECT_EQ(fixedValueRecordSize(47), 40u);
  EXPECT_EQ(fixedValueRecordSize(67), 0u);  // vector blocks have their own layout
}

TEST_F(Decoder, RefusesNonValueMessagesAndLongPaths) {
  Message wrong(6, Payload().put<std::uint32_t>(1).bytes);
  try {
    fillEvent(*wrong.record, *event);
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "The message sequence contents do not represent a node value.");
  }
  for (std::size_t length : {255u, 256u}) {
    Payload p;
    p.put<std::uint16_t>(2).put<std::uint32_t>(1).text("/" + std::string(length - 1, 'a')).put<std::int64_t>(5);
    Message m(15, p.bytes);
    if (length == 255) {
      fillEvent(*m.record, *event);
      EXPECT_EQ(std::strlen(event->path), 255u);
    } else {
      EXPECT_THROW(fillEvent(*m.record, *event), VQException);
    }
  }
  // A path length beyond the payload.
  Payload p;
  p.put<std::uint16_t>(2).put<std::uint32_t>(1).put<std::uint16_t>(40).bytes.push_back('/');
  Message m(15, p.bytes);
  EXPECT_THROW(fillEvent(*m.record, *event), VQException);
}

TEST_F(Decoder, VectorBlockHeaderFields) {
  // Element type 2 (4 bytes), T = 100, W = 20, D = 40: only 20 bytes remain in the vector.
  Message m(15, vectorPayload(32 + 40, 2, 1, 2, 100, 20, std::vector<char>(40, 'x')).bytes);
  fillEvent(*m.record, *event);
  EXPECT_EQ(field<std::uint64_t>(*event, 0), 777u);
  EXPECT_EQ(field<std::uint32_t>(*event, 12), 1u);   // block number
  EXPECT_EQ(field<std::uint64_t>(*event, 16), 25u);  // total elements
  EXPECT_EQ(field<std::uint64_t>(*event, 24), 20u);  // block offset
  EXPECT_EQ(field<std::uint32_t>(*event, 32), 5u);   // block elements
  EXPECT_EQ(field<std::uint8_t>(*event, 36), 0x01);  // last block
  EXPECT_EQ(field<std::uint8_t>(*event, 37), 2);
  EXPECT_EQ(field<std::uint32_t>(*event, 40), 0xABCDu);
  EXPECT_EQ(event->data[296], 'x');
}

TEST_F(Decoder, VectorArithmeticNeverClaimsMoreThanCopied) {
  struct Case {
    std::uint32_t totalSize, wordOffset, dataBytes;
    std::uint32_t expectedElements;
  };
  const Case cases[] = {
      {16, 8, 8, 0},            // offset past the vector end: T - 4W would wrap
      {64, 0x40000001u, 8, 0},  // 4W wraps in 32 bits
      {0xFFFFFFFFu, 0, 16, 4},  // data shorter than the rest of the vector
      {100, 10, 40, 10},        // exactly the rest
  };
  for (const auto& c : cases) {
    Message m(15, vectorPayload(static_cast<std::uint16_t>(32 + c.dataBytes), 1, 0, 2, c.totalSize, c.wordOffset,
                                std::vector<char>(c.dataBytes, 'y'))
                      .bytes);
    fillEvent(*m.record, *event);
    const auto elements = field<std::uint32_t>(*event, 32);
    EXPECT_EQ(elements, c.expectedElements) << c.totalSize << " " << c.wordOffset;
    EXPECT_LE(elements * 4ull, c.dataBytes);
  }
}

TEST_F(Decoder, FailedVectorTransfersAreFlaggedNotRaised) {
  Payload zero;
  zero.put<std::uint16_t>(67).put<std::uint32_t>(1).text("/dev1/vec").put<std::uint64_t>(99).put<std::uint16_t>(0);
  Message a(15, zero.bytes);
  fillEvent(*a.record, *event);
  EXPECT_EQ(field<std::uint8_t>(*event, 36), 0x02);
  EXPECT_EQ(field<std::uint32_t>(*event, 32), 0u);
  EXPECT_EQ(field<std::uint64_t>(*event, 0), 99u);
  Payload four;
  four.put<std::uint16_t>(67).put<std::uint32_t>(1).text("/dev1/vec").put<std::uint64_t>(1).put<std::uint16_t>(4);
  Message shortFour(15, four.bytes);
  EXPECT_THROW(fillEvent(*shortFour.record, *event), VQException);  // status word missing
  four.put<std::uint16_t>(0xFFFF);
  Message b(15, four.bytes);
  fillEvent(*b.record, *event);
  EXPECT_EQ(field<std::uint8_t>(*event, 36), 0x02);
}

TEST_F(Decoder, VectorRefusals) {
  // Unknown element type.
  Message unknown(15, vectorPayload(36, 1, 0, 9, 4, 0, std::vector<char>(4)).bytes);
  EXPECT_THROW(fillEvent(*unknown.record, *event), ApiLengthException);
  // Block length below 32 (data length wraps) and data beyond the payload.
  Message tiny(15, vectorPayload(20, 1, 0, 0, 4, 0, std::vector<char>(4)).bytes);
  EXPECT_THROW(fillEvent(*tiny.record, *event), VQException);
  Message cut(15, vectorPayload(32 + 64, 1, 0, 0, 64, 0, std::vector<char>(10)).bytes);
  EXPECT_THROW(fillEvent(*cut.record, *event), VQException);
}

TEST_F(Decoder, AsciizBlockKeepsCountAndIsTerminated) {
  Message m(15, vectorPayload(36, 1, 0, 6, 4, 0, {'a', 'b', '\0', 'c'}).bytes);
  std::memset(event->data + 296, 'z', 8);
  fillEvent(*m.record, *event);
  EXPECT_EQ(field<std::uint32_t>(*event, 32), 4u);
  EXPECT_EQ(event->data[300], 0);
}

TEST(ErrorReplyDecoding, Cases) {
  Message bare(16, Payload().put<std::uint16_t>(0x801F).bytes);
  const auto a = decodeErrorReply(*bare.record);
  EXPECT_EQ(a.code, 0x801Fu);
  EXPECT_FALSE(a.text);
  Message withText(16, Payload().put<std::uint16_t>(7).put<std::uint32_t>(3).put('a').put('b').put('c').bytes);
  EXPECT_EQ(decodeErrorReply(*withText.record).text.value_or(""), "abc");
  Message emptyText(16, Payload().put<std::uint16_t>(7).put<std::uint32_t>(0).bytes);
  EXPECT_FALSE(decodeErrorReply(*emptyText.record).text);
  for (std::size_t n : {0u, 1u, 3u, 5u}) {
    Message m(16, std::vector<char>(n, '\0'));
    EXPECT_THROW(decodeErrorReply(*m.record), VQException) << n;
  }
  Message overlong(16, Payload().put<std::uint16_t>(7).put<std::uint32_t>(100).put('a').bytes);
  EXPECT_THROW(decodeErrorReply(*overlong.record), VQException);
}

}  // namespace
}  // namespace vantrel
