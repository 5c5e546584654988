/*
 * Exercises the reader and writer of binmsg messages with hand-built byte streams. The helpers
 * assemble wire bytes, a Feeder cuts them into receive buffers and passes these to one StateEngine
 * in order, and the decoded copies are compared with what went in. Records hold pointers into a
 * receive buffer or, for a block gathered from several buffers, into the engine's temporary
 * buffers, so tests that follow such pointers keep the owner of the bytes alive. Later tests drive
 * the engine directly to cover blocks completed in place, then the temporary buffer ids and the
 * fixed error texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "io/interface/ethernet/IoExceptions.hpp"
#include "io/protocol/session/binmsg/server/MessageHeader.hpp"
#include "io/protocol/session/binmsg/server/StateEngine.hpp"

namespace vantrel::session_protocol {
namespace {

// Builds a wire message; the path section is written when `withPath` is set.
std::vector<char> message(std::uint16_t type, std::uint16_t reference, const std::string& block, bool withPath = false,
                          const std::string& path = "") {
  std::vector<char> body;
  if (withPath) {
    // The path length goes out as two bytes, low byte first, so "/p" becomes 02 00 2F 70. It is
    // written for an empty path too, which makes an empty path on the wire differ from a missing
    // path section.
    body.push_back(static_cast<char>(path.size() & 0xFF));
    body.push_back(static_cast<char>(path.size() >> 8));
    body.insert(body.end(), path.begin(), path.end());
  }
  body.insert(body.end(), block.begin(), block.end());
  std::vector<char> out;
  writeMessageHeader(makeMessageHeader(type, reference, body), out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Sets the total length by hand instead of deriving it from a body, so a header can claim a length
// that no following bytes match.
std::vector<char> rawHeader(std::uint16_t type, std::uint32_t totalLength) {
  MessageHeader h;
  h.type = type;
  h.totalLength = totalLength;
  std::vector<char> out;
  writeMessageHeader(h, out);
  return out;
}

// An owning copy of one record. Tests call feed() on a temporary Feeder, whose buffers are gone by
// the time the results are compared, so path and block must be copied out.
struct Decoded {
  std::uint16_t type;
  std::uint16_t reference;
  std::string path;
  std::string block;
  std::uint64_t arrival;
  std::uint16_t bufferIndex;
};

// Feeds `stream` to one engine in pieces cut at `cuts`; each piece is one
// receive buffer with its own storage, kept alive until the end.
class Feeder {
 public:
  // Cuts must ascend and stay within the stream. The stream's end is added as the last cut: 20
  // bytes with cuts 5 and 9 give pieces of 5, 4 and 11 bytes, and no cuts give one piece.
  std::vector<Decoded> feed(const std::vector<char>& stream, const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (std::size_t end : ends) {
      buffers_.emplace_back(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(end));
      auto& bytes = buffers_.back();
      ReceiveView view{bytes.data(), bytes.size(), bytes.data()};
      // Marks where this call's records start, so that the check below looks at new records only.
      const std::size_t before = out_.size();
      engine_.process(view, out_, static_cast<std::uint16_t>(buffers_.size() - 1));
      const bool referenced = std::any_of(out_.begin() + static_cast<long>(before), out_.end(),
                                          [&](const auto& r) { return r.bufferIndex() == buffers_.size() - 1; });
      // After a call the view's size tells the buffer's owner whether the buffer is still needed:
      // it is non-zero exactly when a new record points into it. A block gathered in a temporary
      // buffer carries an id from 0x8000 up and so does not count as a reference.
      EXPECT_EQ(view.size != 0, referenced) << "buffer " << buffers_.size() - 1;
      from = end;
    }
    std::vector<Decoded> result;
    for (const auto& r : out_) {
      result.push_back({r.type(), r.reference(), r.path(),
                        r.length() ? std::string(r.data(), r.length()) : std::string(), r.arrival(), r.bufferIndex()});
      // A record without a block has a null data pointer, which is why the copy above tests the
      // length before it builds a string.
      if (r.length() == 0) {
        EXPECT_EQ(r.data(), nullptr);
      }
      EXPECT_EQ(r.flags(), 0);
    }
    return result;
  }
  StateEngine engine_;
  // Collects records over all calls of feed(), so a second call on the same Feeder would return
  // the earlier records again.
  std::deque<SessionRawSequence> out_;
  std::deque<std::vector<char>> buffers_;
};

TEST(BinmsgHeaderTest, WritesTwelveLittleEndianBytesWithZeroReserved) {
  std::vector<char> out;
  // The total length counts the 12 header bytes, hence the subtraction. 0x30405 has a different
  // value in each of its low three bytes, so a swapped or dropped byte shows up in the comparison.
  writeMessageHeader(makeMessageHeader(0x0102, 0xA0B0, std::vector<char>(0x30405 - 12)), out);
  const std::vector<unsigned char> expected{0x02, 0x01, 0, 0, 0x05, 0x04, 0x03, 0x00, 0xB0, 0xA0, 0, 0};
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(std::memcmp(out.data(), expected.data(), 12), 0);
  const MessageHeader back = readMessageHeader(out.data());
  EXPECT_EQ(back.type, 0x0102);
  EXPECT_EQ(back.totalLength, 0x30405u);
  EXPECT_EQ(back.reference, 0xA0B0);

  out.clear();
  writeMessageHeader(makeMessageHeader(7, 1, std::vector<char>()), out);
  EXPECT_EQ(readMessageHeader(out.data()).totalLength, 12u);
}

TEST(BinmsgHeaderTest, CarriesPathFollowsTypeTable) {
  // These types carry no path whatever their length; the loop expects a path for the other types
  // below 70 as soon as anything follows the header.
  const std::vector<int> noPath{1, 3, 6, 10, 12, 14, 15, 16, 22, 23, 24, 25, 32, 36, 38, 50, 51, 52, 53};
  for (int type = 0; type < 70; ++type) {
    MessageHeader h;
    h.type = static_cast<std::uint16_t>(type);
    h.totalLength = 20;
    const bool expected = std::find(noPath.begin(), noPath.end(), type) == noPath.end();
    EXPECT_EQ(carriesPath(h), expected) << "type " << type;
    // A total length of 12 is the header alone and leaves no room for a path section, even for a
    // path type.
    h.totalLength = 12;
    EXPECT_FALSE(carriesPath(h)) << "type " << type;
  }
  MessageHeader h;
  h.type = 0xFFFF;
  // One byte beyond the header is enough for the answer to be true, although a path length needs
  // two. The reader has to reject such a message itself, as the malformed cases below check.
  h.totalLength = 13;
  EXPECT_TRUE(carriesPath(h));
}

// A stream of several kinds of message: no path (NodeValue), path with block,
// path without block, empty path, header only, and a long block.
std::vector<char> mixedStream() {
  // The messages take 28, 36, 16, 14, 12, 315 and 17 bytes, 438 in all, so single cuts fall inside
  // headers, path lengths, paths and blocks as well as between messages.
  std::vector<char> s;
  auto add = [&](const std::vector<char>& m) { s.insert(s.end(), m.begin(), m.end()); };
  add(message(15, 0, "node-value-block"));
  add(message(2, 7, "abc", true, "/dev1/demods/0/rate"));
  add(message(2, 8, "", true, "/p"));
  add(message(2, 9, "", true, ""));
  add(message(4, 10, ""));
  add(message(15, 11, std::string(300, 'x') + "end"));
  add(message(2, 12, "blk", true, ""));
  return s;
}

TEST(StateEngineTest, EverySplitPointDecodesIdentically) {
  const std::vector<char> stream = mixedStream();
  // The uncut stream serves as the reference. Its content is checked first, since a fault common
  // to all the splits would otherwise compare as equal.
  const std::vector<Decoded> reference = Feeder().feed(stream, {});
  ASSERT_EQ(reference.size(), 7u);
  EXPECT_EQ(reference[0].block, "node-value-block");
  EXPECT_EQ(reference[1].path, "/dev1/demods/0/rate");
  EXPECT_EQ(reference[1].block, "abc");
  EXPECT_EQ(reference[2].path, "/p");
  EXPECT_EQ(reference[2].block, "");
  EXPECT_EQ(reference[3].path, "");
  EXPECT_EQ(reference[4].reference, 10);
  EXPECT_EQ(reference[5].block.size(), 303u);
  EXPECT_EQ(reference[6].block, "blk");

  auto check = [&](const std::vector<std::size_t>& cuts) {
    const std::vector<Decoded> got = Feeder().feed(stream, cuts);
    // The assertion leaves only this lambda, not the test, and keeps the loop below from indexing
    // past the shorter list.
    ASSERT_EQ(got.size(), reference.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, reference[i].type);
      EXPECT_EQ(got[i].reference, reference[i].reference);
      EXPECT_EQ(got[i].path, reference[i].path);
      EXPECT_EQ(got[i].block, reference[i].block);
      // Arrival numbers start at 0 in each new engine and must not depend on how many buffers a
      // message was spread over.
      EXPECT_EQ(got[i].arrival, i);
    }
  };
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    check({cut});
  }
  // Two cuts at a time, sampled, and every byte in its own buffer.
  for (std::size_t a = 1; a < stream.size(); a += 7) {
    for (std::size_t b = a + 1; b < stream.size(); b += 5) {
      SCOPED_TRACE("cuts at " + std::to_string(a) + "," + std::to_string(b));
      check({a, b});
    }
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  check(everyByte);
}

TEST(StateEngineTest, SplitBlockIsAssembledIntoTemporaryBuffer) {
  const std::vector<char> m = message(15, 3, "XYZ");
  Feeder f;
  // The message has 15 bytes, so the cut at 13 leaves "X" in the first buffer and "YZ" in the
  // second. No single buffer holds the whole block, which forces a copy under the first temporary
  // id, 0x8000.
  const auto got = f.feed(m, {13});  // header + 1 block byte, then 2 bytes
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bufferIndex, 0x8000);
  EXPECT_EQ(got[0].block, "XYZ");
  EXPECT_TRUE(f.engine_.temporaryBuffers().isLive(0x8000));
  // The temporary block stays live until the consumer of the record releases its id.
  f.engine_.temporaryBuffers().release(0x8000);
  EXPECT_FALSE(f.engine_.temporaryBuffers().isLive(0x8000));
}

TEST(StateEngineTest, BlocksInOneBufferPointIntoIt) {
  std::vector<char> s = message(15, 1, "aa");
  const auto second = message(15, 2, "bbb");
  s.insert(s.end(), second.begin(), second.end());
  Feeder f;
  const auto got = f.feed(s, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(f.out_[0].data(), f.buffers_[0].data() + 12);
  // The first message is 12 + 2 = 14 bytes long, so the second block starts at offset 26 of the
  // same buffer.
  EXPECT_EQ(f.out_[1].data(), f.buffers_[0].data() + 14 + 12);
  EXPECT_EQ(got[1].arrival, got[0].arrival + 1);
}

// A large block whose rest has not arrived is left in its buffer when the
// buffer's owner offers room behind it; the next call on the same, extended
// buffer takes it in place. Cases where the offer does not apply take the
// copying path.
TEST(StateEngineTest, LargeBlockAwaitsItsRestInItsOwnBuffer) {
  struct Case {
    const char* name;
    std::size_t blockBytes;
    bool smallMessageFirst;  // a record points into the buffer before the block
    // The first number is room already behind the bytes, the second is room to be had by growing
    // the buffer. Growth does not count once a record points into the buffer, because its pointer
    // would dangle if the bytes moved. In the last case 5 and 5 do not add up to cover the 7
    // missing bytes.
    ExtensionRoom room;
    bool inPlace;
  };
  const std::uint64_t large = StateEngine::kInPlaceBlockMin;
  const Case cases[] = {
      {"room in place", large, false, {large, 0}, true},
      {"room by growth", large, false, {0, large}, true},
      {"room in place after a record", large, true, {large, 0}, true},
      {"growth not possible after a record", large, true, {0, large}, false},
      {"small block is copied", 100, false, {large, large}, false},
      {"no room offered", large, false, {}, false},
      {"room too small", large, false, {5, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block(c.blockBytes, '\0');
    // The repeating pattern of 23 letters makes a block with shifted or missing bytes differ from
    // the original.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
    std::vector<char> stream;
    if (c.smallMessageFirst) stream = message(15, 1, "first");
    // Offset 12 when the block's message stands alone, and 12 + 5 + 12 = 29 after the message
    // "first".
    const std::size_t blockAt = stream.size() + 12;
    const auto big = message(16, 2, block);
    stream.insert(stream.end(), big.begin(), big.end());

    // The buffer has storage for the whole stream; the first read brought
    // all but the last 7 bytes.
    std::vector<char> storage(stream.begin(), stream.end());
    ReceiveView view{storage.data(), storage.size() - 7, storage.data()};
    StateEngine engine;
    std::deque<SessionRawSequence> out;
    engine.process(view, out, 3, c.room);
    const std::size_t before = c.smallMessageFirst ? 1 : 0;
    ASSERT_EQ(out.size(), before);
    if (!c.inPlace) {
      EXPECT_EQ(engine.awaitedBytes(), 0u);
      // The rest arrives as a separate buffer with index 4, and the engine has to join it to the
      // bytes it copied from buffer 3.
      ReceiveView rest{storage.data() + storage.size() - 7, 7, storage.data() + storage.size() - 7};
      engine.process(rest, out, 4, c.room);
      ASSERT_EQ(out.size(), before + 1);
      EXPECT_EQ(out.back().bufferIndex(), 0x8000);
      EXPECT_EQ(std::string(out.back().data(), out.back().length()), block);
      continue;
    }
    EXPECT_EQ(engine.awaitedBytes(), 7u);
    // An unchanged size tells the owner to keep the buffer and read the awaited bytes directly
    // behind the present ones.
    EXPECT_EQ(view.size, storage.size() - 7) << "the bytes stay in the buffer";
    EXPECT_EQ(engine.state(), StateEngine::ReadBlock);
    // Storage already holds the last 7 bytes, so raising the size is all it takes to imitate the
    // second read.
    view.size = storage.size();  // the rest was read behind them
    engine.process(view, out, 3, c.room);
    EXPECT_EQ(engine.awaitedBytes(), 0u);
    ASSERT_EQ(out.size(), before + 1);
    EXPECT_EQ(out.back().bufferIndex(), 3);
    EXPECT_EQ(out.back().data(), storage.data() + blockAt);
    EXPECT_EQ(out.back().length(), block.size());
    // The arrival number is 0 or 1 here: waiting for the rest neither uses up a number nor
    // delivers the earlier message again.
    EXPECT_EQ(out.back().arrival(), before);
    EXPECT_EQ(engine.state(), StateEngine::ReadHeader);
    EXPECT_EQ(engine.temporaryBuffers().slotCount(), 0u);
  }
}

TEST(StateEngineTest, AwaitedBlockMustContinueInTheSameBuffer) {
  const auto big = message(16, 2, std::string(StateEngine::kInPlaceBlockMin, 'x'));
  std::vector<char> storage(big.begin(), big.end());
  // Shows the engine the 12 header bytes and 988 block bytes, with ample room offered, so that it
  // waits for the rest in place.
  ReceiveView view{storage.data(), 1000, storage.data()};
  StateEngine engine;
  std::deque<SessionRawSequence> out;
  engine.process(view, out, 0, {storage.size(), 0});
  ASSERT_NE(engine.awaitedBytes(), 0u);
  // These bytes do follow the first 1000 in memory, but they come as a view with another start and
  // another index. The engine must refuse them, since the record could not point to one whole
  // block in one buffer.
  ReceiveView other{storage.data() + 1000, 10, storage.data() + 1000};
  EXPECT_THROW(engine.process(other, out, 1), VQIOInternalException);
}

TEST(StateEngineTest, HeaderOnlyMessageOfPathTypeHasNoPath) {
  // The cut splits the header itself into 5 and 7 bytes, so it has to be gathered over two buffers
  // before the length is known.
  const auto got = Feeder().feed(rawHeader(2, 12), {5});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "");
  EXPECT_EQ(got[0].block, "");
}

struct MalformedCase {
  const char* name;
  std::vector<char> bad;
};

TEST(StateEngineTest, MalformedHeadersResyncAtTheNextByte) {
  // Each malformed prefix is followed by a good message; after the error the
  // reader restarts at the byte after what it took, so the prefix is built to
  // end exactly where the good message starts.
  std::vector<MalformedCase> cases;
  // Path-carrying type with total length 13: 12 header bytes are taken.
  cases.push_back({"path type, length 13", rawHeader(2, 13)});
  // Path length 10 in a message of total length 20: header + 2 bytes taken.
  {
    // Of the 20 bytes, 12 are header and 2 are the path length, which leaves 6 for a path that
    // claims 10.
    auto bad = rawHeader(2, 20);
    bad.push_back(10);
    bad.push_back(0);
    cases.push_back({"path does not fit", bad});
  }
  // Non-path type whose total length is below 12 must not gather ~4 GiB.
  cases.push_back({"total length 0", rawHeader(15, 0)});
  // One less than the header size: an unchecked 11 - 12 in 32 unsigned bits would give a block of
  // 4294967295 bytes.
  cases.push_back({"total length 11", rawHeader(15, 11)});
  cases.push_back({"path type, length 5", rawHeader(2, 5)});

  const auto good = message(15, 42, "good");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> s = c.bad;
    s.insert(s.end(), good.begin(), good.end());
    // Cut 0 stands for the uncut stream. The other cuts fall in the malformed prefix, at its end
    // and in the good message, so recovery must not depend on both being in one buffer.
    for (std::size_t cut = 0; cut < s.size(); ++cut) {
      Feeder f;
      const auto got = cut == 0 ? f.feed(s, {}) : f.feed(s, {cut});
      ASSERT_EQ(got.size(), 1u) << "cut " << cut;
      EXPECT_EQ(got[0].reference, 42);
      EXPECT_EQ(got[0].block, "good");
      // A malformed message yields no record and uses up no arrival number.
      EXPECT_EQ(got[0].arrival, 0u);
      EXPECT_EQ(f.engine_.state(), StateEngine::ReadHeader);
    }
  }
}

TEST(StateEngineTest, IllegalStateRaises) {
  StateEngine engine;
  engine.forceStateForTest(9);
  std::vector<char> bytes(4, 0);
  ReceiveView view{bytes.data(), bytes.size(), bytes.data()};
  std::deque<SessionRawSequence> out;
  try {
    engine.process(view, out, 0);
    FAIL() << "no exception";
  } catch (const VQIOInternalException& e) {
    EXPECT_STREQ(e.what(), "Illegal state of RD engine.");
  }
}

TEST(TemporaryBuffersTest, IdsReuseFreeSlotsAndTrailingSlotsShrink) {
  TemporaryBuffers t;
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 8; ++i) {
    std::vector<char> block(3, static_cast<char>('a' + i));
    ids.push_back(t.swapIn(block));
    // The block is taken over rather than copied, so the caller's vector comes back empty.
    EXPECT_TRUE(block.empty());
  }
  EXPECT_EQ(ids.front(), 0x8000);
  EXPECT_EQ(ids.back(), 0x8007);
  EXPECT_EQ(t.data(0x8003)[0], 'd');
  t.release(0x8002);
  std::vector<char> again(2, 'z');
  // The lowest free slot is reused before the table grows, so the id is 0x8002 and not 0x8008.
  EXPECT_EQ(t.swapIn(again), 0x8002);  // first free slot
  EXPECT_EQ(t.data(0x8002)[1], 'z');
  // Released from the top down, each slot becomes a trailing free one that can be dropped. Slot
  // 0x8000 stays live throughout.
  for (int id = 0x8007; id >= 0x8001; --id) t.release(static_cast<std::uint16_t>(id));
  EXPECT_EQ(t.slotCount(), 4u);  // never below four while trimming
  EXPECT_TRUE(t.isLive(0x8000));
  // Only four slots remain, so this id lies beyond the table and has to give null.
  EXPECT_EQ(t.data(0x8005), nullptr);
}

TEST(TemporaryBuffersTest, MoreThan32768LiveBlocksRaise) {
  TemporaryBuffers t;
  // These blocks use up the ids 0x8000 to 0xFFFF. The next would be 0x10000, which 16 bits cannot
  // hold; it would wrap to 0 and look like the index of a receive buffer.
  for (int i = 0; i < 0x8000; ++i) {
    std::vector<char> block(1, 'x');
    ASSERT_EQ(t.swapIn(block), 0x8000 + i);
  }
  std::vector<char> block(1, 'x');
  try {
    t.swapIn(block);
    FAIL() << "no exception";
  } catch (const VQIOInternalException& e) {
    EXPECT_STREQ(e.what(), "Temporary buffer id is too large.");
  }
}

TEST(CorruptedDataTest, RaisesWithFixedText) {
  try {
    reportCorruptedData();
    FAIL() << "no exception";
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Corrupted data detected in the communication between an API session and the data server.");
    // This 0x8000 is an error code and has nothing to do with the first temporary buffer id of the
    // same value.
    EXPECT_EQ(e.getCode(), 0x8000);
  }
}

}  // namespace
}  // namespace vantrel::session_protocol
