/*
 * Drives CoreVectorData with hand-built blocks and checks when a transfer ends, what the record
 * then holds and which messages a refusal logs. The record tests use feed, whose true result means
 * that the transfer has ended, either complete or failed by the device. Block 0 opens an assembly
 * and later blocks must continue it in order, so the feeding order within a test matters. The node
 * tests wrap the same blocks in events for a vqData node, which stores a record when a transfer
 * ends and keeps a separate pending one. Several tests compare data pointers to tell shared
 * buffers from new ones.
 */
#include <gtest/gtest.h>

#include "PayloadTestSupport.hpp"
#include "VectorTestSupport.hpp"

namespace vantrel::test {
namespace {

// Expected bytes of a transfer built by makeBlock, where a byte's value is its position in the
// transfer modulo 256. ramp(48, 12) is therefore 48 to 59, the bytes of uint32 elements 12 to 14,
// and positions past 255 wrap to 0.
std::vector<std::uint8_t> ramp(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

TEST(VectorBlocks, SingleAndEmptyTransfersCompleteAtOnce) {
  CoreVectorData record;
  BlockParams s;
  s.total = 4;
  s.elements = 4;
  // Block 0 already carries all 4 of the 4 announced elements, so it both opens and ends the
  // transfer. Four uint32 elements give the 16 bytes checked below.
  EXPECT_TRUE(feed(record, makeBlock(s)));
  EXPECT_EQ(record.flags(), 0u);
  EXPECT_EQ(record.timestamp(), 1000u);
  EXPECT_EQ(record.elementType(), VQ_VECTOR_ELEMENT_TYPE_UINT32);
  EXPECT_EQ(*record.data(), ramp(0, 16));
  EXPECT_EQ(record.elementCount(), 4u);
  EXPECT_TRUE(record.hasValidData());

  BlockParams empty;
  empty.timestamp = 2000;
  // Zero elements of zero are complete too. The record must drop the 16 bytes of the transfer
  // before it instead of keeping them.
  EXPECT_TRUE(feed(record, makeBlock(empty)));
  EXPECT_TRUE(record.data()->empty());
  EXPECT_EQ(record.timestamp(), 2000u);
}

TEST(VectorBlocks, ExtraHeaderSpreadOverBlocksIsSplitOff) {
  CoreVectorData record;
  // The low 16 bits of the info word give the header length in 4-byte words, the minor version
  // starts at bit 16 and the top byte is returned as extraHeaderInfoHigh. 12 words are 48 bytes,
  // while a block holds 5 * 4 = 20, so the header takes blocks 0 and 1 and 8 bytes of block 2. The
  // 12 bytes left of the 60 are the data.
  const auto blocks = transfer(1000, 5, 15, 5, /*info: 12 words, version 0.1*/ 12u | (1u << 16) | (0xABu << 24));
  EXPECT_FALSE(feed(record, blocks[0]));
  EXPECT_FALSE(feed(record, blocks[1]));
  EXPECT_TRUE(feed(record, blocks[2]));
  EXPECT_EQ(*record.rawExtraHeader(), ramp(0, 48));
  EXPECT_EQ(*record.data(), ramp(48, 12));
  EXPECT_EQ(record.extraHeaderVersion(), (ExtraHeaderVersion{0, 1, 0}));
  EXPECT_EQ(record.extraHeaderInfoHigh(), 0xABu);
}

// The block checks, each with its log text and the result of the block.
TEST(VectorBlocks, InconsistentBlocksAreRefusedWithTheirMessages) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  {
    CoreVectorData record;  // block 1 without a block 0
    EXPECT_FALSE(feed(record, transfer(1000, 5, 6, 3)[1]));
  }
  {
    CoreVectorData record;  // blocks 0, 1, 3, then 4
    const auto blocks = transfer(1000, 5, 15, 3);
    EXPECT_FALSE(feed(record, blocks[0]));
    EXPECT_FALSE(feed(record, blocks[1]));
    // Block 2 was due, so the gap is logged as "2 - 2", from the expected number to the one before
    // the received number. The assembly is then invalid, which is why block 4 is skipped rather
    // than reported as another gap.
    EXPECT_FALSE(feed(record, blocks[3]));
    EXPECT_FALSE(feed(record, blocks[4]));
    EXPECT_TRUE(record.data()->empty());
  }
  {
    CoreVectorData record;  // block 1 twice
    const auto blocks = transfer(1000, 5, 9, 3);
    feed(record, blocks[0]);
    feed(record, blocks[1]);
    // Block 2 is expected when block 1 comes again. The same formula, expected number to received
    // number minus one, gives the odd-looking range "2 - 0".
    EXPECT_FALSE(feed(record, blocks[1]));
  }
  {
    CoreVectorData record;  // sequence, element type, offset and total changes
    auto blocks = transfer(1000, 5, 9, 3);
    // Block 0 is fed again before each altered block because a refusal invalidates the assembly.
    // Without a fresh start the next altered block would be logged as skipped, and its own check
    // would not be reached.
    feed(record, blocks[0]);
    Block b = blocks[1];
    b.header.sequenceNumber = 6;
    EXPECT_FALSE(feed(record, b));
    feed(record, blocks[0]);
    b = blocks[1];
    b.header.elementType = VQ_VECTOR_ELEMENT_TYPE_FLOAT;
    EXPECT_FALSE(feed(record, b));
    feed(record, blocks[0]);
    b = blocks[1];
    // Offsets count elements, not bytes: block 0 brought elements 0 to 2, so block 1 has to start
    // at 3.
    b.header.blockOffset = 4;
    EXPECT_FALSE(feed(record, b));
    feed(record, blocks[0]);
    b = blocks[1];
    b.header.totalElements = 10;
    EXPECT_FALSE(feed(record, b));
  }
  {
    CoreVectorData record;  // block 0 errors
    BlockParams s;
    s.offset = 2;
    EXPECT_FALSE(feed(record, makeBlock(s)));
    s.offset = 0;
    s.type = 9;
    // Type 9 has element size 0, so makeBlock would generate no bytes for it; three are passed by
    // hand.
    EXPECT_FALSE(feed(record, makeBlock(s, {1, 2, 3})));
    s.type = VQ_VECTOR_ELEMENT_TYPE_UINT32;
    s.total = 2;
    s.elements = 3;
    EXPECT_FALSE(feed(record, makeBlock(s)));
    // An intact block 1 after a refused block 0 has no assembly to join. This is the second of the
    // two "skipped block 1" messages counted at the end.
    Block next = transfer(1000, 5, 6, 3)[1];
    EXPECT_FALSE(feed(record, next));
  }
  for (const char* text :
       {"Vector transfer: skipped block 1 due to previous errors", "Vector transfer: lost block(s) 2 - 2",
        "Vector transfer: skipped block 4 due to previous errors", "Vector transfer: lost block(s) 2 - 0",
        "Vector transfer: sequence number has changed during transfer: 5->6",
        "Vector transfer: element type has changed during transfer: 2->4",
        "Vector transfer: block offset inconsistency 3 != 4", "Vector transfer: total elements inconsistency 9 != 10",
        "Vector transfer: invalid block offset 2 for the first block", "Vector transfer: invalid vector element type 9",
        "Vector transfer: received 3 elements, > 2 expected total elements"}) {
    EXPECT_GE(log.count(std::string("[error] ") + text), 1u) << text << "\n" << log.all();
  }
  // An exact count shows that the altered blocks were refused by their own checks: just the first
  // case and the last one may log this text.
  EXPECT_EQ(log.count("skipped block 1 due to previous errors"), 2u) << log.all();
}

TEST(VectorBlocks, DeviceFailureEndsTheTransferAsFailed) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  CoreVectorData record;
  ASSERT_TRUE(feed(record, transfer(500, 1, 2, 2)[0]));
  // Holding the pointer, not a copy of the bytes, lets the later check see whether the failed
  // transfer replaced the buffer or left it alone.
  const auto before = record.data();
  BlockParams s;
  s.timestamp = 700;
  s.flags = 2;
  s.total = 6;
  s.elements = 3;
  // The block brings 3 of 6 elements, yet the result is true: a failure flag ends the transfer
  // without waiting for the rest. Flags and timestamp come from the failed block while the data
  // stays that of the transfer before, so hasValidData has to be asked before the data is used.
  EXPECT_TRUE(feed(record, makeBlock(s)));
  EXPECT_EQ(record.flags(), 2u);
  EXPECT_EQ(record.timestamp(), 700u);
  EXPECT_EQ(record.data(), before);
  EXPECT_FALSE(record.hasValidData());
  EXPECT_EQ(log.count("[error] Vector transfer: transfer from device failed with flags 2"), 1u) << log.all();
  // The next transfer is assembled in full and reported once.
  const auto blocks = transfer(900, 2, 6, 2);
  EXPECT_FALSE(feed(record, blocks[0]));
  EXPECT_FALSE(feed(record, blocks[1]));
  EXPECT_TRUE(feed(record, blocks[2]));
  EXPECT_EQ(record.flags(), 0u);
  EXPECT_EQ(*record.data(), ramp(0, 24));
}

// Sizes from the wire never read past the event nor size an allocation the
// transfer cannot hold.
TEST(VectorBlocks, WireSizesAreBounded) {
  LogCapture log;
  ASSERT_TRUE(log.started());
  CoreVectorData record;
  BlockParams huge;
  huge.type = VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
  // 2^62 elements of 16 bytes are 2^66 bytes, which wraps to 0 in 64 bits. A size check made after
  // a plain multiplication would let this total pass.
  huge.total = std::uint64_t{1} << 62;
  EXPECT_FALSE(feed(record, makeBlock(huge)));

  BlockParams longHeader;
  longHeader.total = 2;
  longHeader.elements = 2;
  longHeader.info = 3;  // 12 bytes of header in an 8-byte transfer
  EXPECT_FALSE(feed(record, makeBlock(longHeader)));

  BlockParams beyond;
  beyond.total = 1000;
  beyond.elements = 1000;
  Block b = makeBlock(beyond);
  // The header claims 1000 * 4 = 4000 bytes but the span passed covers 100, so the span's length
  // has to limit the copy, not the header.
  EXPECT_FALSE(record.appendBlock(b.header, {b.data.data(), 100}));  // the event holds 100 bytes of it

  // A large but consistent transfer reserves a bounded amount up front.
  BlockParams large;
  large.type = VQ_VECTOR_ELEMENT_TYPE_UINT8;
  large.total = std::uint64_t{1} << 40;
  large.elements = 4;
  // 2^40 one-byte elements are consistent, so the block is accepted, and false here means "not
  // finished yet". Just the reservation is capped; the buffer can grow as further blocks arrive.
  EXPECT_FALSE(feed(record, makeBlock(large)));
  EXPECT_LE(record.transferState().dataBuffer.capacity(), CoreVectorData::kMaxReservedBytes);
  EXPECT_TRUE(record.transferState().valid);

  // Exactly one such message: the 2^62 total is refused, and the 2^40 total must not be.
  EXPECT_EQ(log.count("is too large"), 1u) << log.all();
  EXPECT_EQ(log.count("Vector transfer: extra header of 12 bytes is longer than the transfer of 8 bytes"), 1u);
  EXPECT_EQ(log.count("Vector transfer: block 0 carries 4000 bytes, more than the 100 bytes its event holds"), 1u);
}

TEST(VectorRecord, CopiesShareAndCompletedTransfersNeverAliasThem) {
  CoreVectorData pending;
  ASSERT_TRUE(feed(pending, transfer(100, 1, 2, 2)[0]));
  const auto blocks = transfer(200, 2, 4, 2);
  feed(pending, blocks[0]);
  // A copy takes the finished state, here the transfer of timestamp 100, and shares its data
  // buffer. It does not take the half-built transfer of timestamp 200, so the copy cannot continue
  // that assembly.
  const CoreVectorData copy = pending;  // during an assembly
  EXPECT_FALSE(copy.transferState().valid);
  EXPECT_EQ(copy.data(), pending.data());
  EXPECT_EQ(copy.timestamp(), 100u);

  // A stored record assigned back to the pending one (as clearLastBuffer
  // does) must survive the next completion unchanged.
  CoreVectorData stored = copy;
  pending = stored;
  EXPECT_TRUE(pending.transferState().valid);  // assignment keeps the assembly
  // Three records share the 8-byte buffer at this point. Completion has to give the pending record
  // another buffer; writing into the shared one would change stored and copy as well.
  EXPECT_TRUE(feed(pending, blocks[1]));
  EXPECT_EQ(*stored.data(), ramp(0, 8));
  EXPECT_EQ(*pending.data(), ramp(0, 16));
  EXPECT_NE(stored.data(), pending.data());
}

TEST(VectorRecord, ElementConversions) {
  CoreVectorData record;
  record.assignComplexDoubles(std::vector<std::complex<double>>{{1, 2}, {3, 4}, {5, 6}});
  EXPECT_EQ(record.elementType(), VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  EXPECT_EQ(record.elementCount(), 3u);
  const auto shared = record.data();
  // The assign functions put a new vector in place instead of overwriting the old one, so the
  // earlier holder still sees 3 * 16 = 48 bytes.
  record.assignDoubles(std::vector<double>{1.9, 2.5, 4294967295.0});
  EXPECT_EQ(shared->size(), 48u);  // holders of the old vector keep it
  EXPECT_EQ(record.elementCount(), 3u);
  // Read as doubles, the elements are truncated towards zero: 1.9 becomes 1 and 2.5 becomes 2. The
  // last value is the largest that a uint32 can hold.
  EXPECT_EQ(CoreVectorData::convertElements(VQ_VECTOR_ELEMENT_TYPE_DOUBLE, record),
            (std::vector<std::uint32_t>{1, 2, 4294967295u}));
  // The type argument decides how the raw bytes are read, whatever element type the record has: 3
  // doubles are 24 bytes, hence 12 uint16 values. Complex and unknown types yield an empty result
  // instead of an exception.
  EXPECT_EQ(CoreVectorData::convertElements(VQ_VECTOR_ELEMENT_TYPE_UINT16, record).size(), 12u);
  EXPECT_TRUE(CoreVectorData::convertElements(VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, record).empty());
  EXPECT_TRUE(CoreVectorData::convertElements(12, record).empty());

  CoreVectorData bytes;
  BlockParams s;
  s.type = VQ_VECTOR_ELEMENT_TYPE_ASCIIZ;
  s.total = 2;
  s.elements = 2;
  ASSERT_TRUE(feed(bytes, makeBlock(s, {0x41, 0x80})));
  // Characters are widened as signed values, so 0x80 becomes 0xFFFFFF80 while 0x41 is unchanged.
  EXPECT_EQ(CoreVectorData::convertElements(VQ_VECTOR_ELEMENT_TYPE_ASCIIZ, bytes),
            (std::vector<std::uint32_t>{0x41, 0xFFFFFF80u}));
  s.type = VQ_VECTOR_ELEMENT_TYPE_UINT8;
  s.total = 5;
  s.elements = 5;
  ASSERT_TRUE(feed(bytes, makeBlock(s, {1, 2, 3, 4, 5})));
  // Five bytes hold two whole uint16 values, low byte first, and the odd fifth byte is dropped
  // rather than read past the end.
  EXPECT_EQ(CoreVectorData::convertElements(VQ_VECTOR_ELEMENT_TYPE_UINT16, bytes),
            (std::vector<std::uint32_t>{0x0201, 0x0403}));
  EXPECT_EQ(CoreVectorData::convertElements(VQ_VECTOR_ELEMENT_TYPE_FLOAT, CoreVectorData{}).size(), 0u);
  // Indexed by the element type number. The 0 for type 9 marks an unknown type, so code dividing
  // by this size has to exclude it first.
  const std::size_t sizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16, 0};
  for (std::uint32_t t = 0; t < 10; ++t) EXPECT_EQ(vectorElementSize(t), sizes[t]) << t;
}

// ---------------------------------------------------------------------------
// The node

using VectorNode = vqData<CoreVectorData>;

// A node with one empty chunk, so that lastChunk can be called before anything is appended.
std::shared_ptr<VectorNode> vectorNode() {
  auto node = std::make_shared<VectorNode>(true);
  node->resize(1);
  return node;
}

TEST(VectorNode, StoresOneRecordPerEndedTransfer) {
  auto node = vectorNode();
  const auto blocks = transfer(4000, 9, 9, 3);
  node->appendData(*blockEvent(blocks[0]));
  // The pending record is not visible in the chunk while blocks are missing; it is stored when the
  // third block ends the transfer.
  EXPECT_TRUE(node->lastChunk().samples.empty());
  node->appendData(*blockEvent(blocks[1]));
  node->appendData(*blockEvent(blocks[2]));
  ASSERT_EQ(node->lastChunk().samples.size(), 1u);
  const CoreVectorData& stored = node->lastChunk().samples[0];
  EXPECT_EQ(stored.timestamp(), 4000u);
  EXPECT_EQ(*stored.data(), ramp(0, 36));
  EXPECT_EQ(node->lastChunkTimestamp(), 4000u);
  // A vector has no single number to stand for it, so the node answers NaN.
  EXPECT_TRUE(std::isnan(node->lastValueAsDouble()));
  // The pending record starts over with buffers of its own.
  EXPECT_NE(node->lastValue().data(), stored.data());
  EXPECT_TRUE(node->lastValue().data()->empty());

  // The device's failure flag yields a stored record with flags 2.
  BlockParams failed;
  failed.timestamp = 5000;
  failed.flags = 2;
  node->appendData(*blockEvent(makeBlock(failed)));
  ASSERT_EQ(node->lastChunk().samples.size(), 2u);
  EXPECT_EQ(node->lastChunk().samples[1].flags(), 2u);
  EXPECT_TRUE(node->lastChunk().samples[1].data()->empty());
}

TEST(VectorNode, SeveralTransfersInOneEventAndNoChunk) {
  // Entries lie 296 bytes apart; each block's data is the bytes behind its
  // header (here the start of the next entry).
  BlockParams s;
  s.type = VQ_VECTOR_ELEMENT_TYPE_UINT8;
  s.total = 2;
  s.elements = 1;
  EventBuilder builder(67, "/dev1/vec");
  // Entries 0 and 1 form the transfer of timestamp 10, entries 2 and 3 that of timestamp 11: entry
  // / 2 picks the transfer, entry % 2 the block and its offset. One appendData call must therefore
  // store two records.
  for (std::uint32_t entry = 0; entry < 4; ++entry) {
    s.timestamp = 10 + entry / 2;
    s.sequence = entry / 2;
    s.number = entry % 2;
    s.offset = entry % 2;
    const Block b = makeBlock(s);
    builder.addBytes(&b.header, sizeof b.header);
  }
  builder.count(4);
  auto node = std::make_shared<VectorNode>(true);  // no chunk yet: one is added
  node->appendData(*builder.build());
  ASSERT_EQ(node->chunkCount(), 1u);
  ASSERT_EQ(node->lastChunk().samples.size(), 2u);
  EXPECT_EQ(node->lastChunk().samples[0].timestamp(), 10u);
  EXPECT_EQ(node->lastChunk().samples[1].timestamp(), 11u);
  // Just the size is checked, because the payload bytes are taken from whatever follows the header
  // and not from makeBlock's pattern.
  EXPECT_EQ(node->lastChunk().samples[1].data()->size(), 2u);
}

TEST(VectorNode, ClearLastBufferThenCompletionKeepsStoredRecords) {
  auto node = vectorNode();
  for (const Block& b : transfer(100, 1, 2, 2)) node->appendData(*blockEvent(b));
  const auto storedData = node->lastChunk().samples.back().data();
  // The clone is taken before the clear, so it has to keep the 8-byte record whatever the node
  // does afterwards.
  const auto copy = node->cloneLastChunk();
  node->clearLastBuffer();  // the pending record now shares the stored buffers
  for (const Block& b : transfer(200, 2, 4, 2)) node->appendData(*blockEvent(b));
  EXPECT_EQ(*storedData, ramp(0, 8));
  auto* cloned = dynamic_cast<VectorNode*>(copy.get());
  ASSERT_NE(cloned, nullptr);
  EXPECT_EQ(*cloned->lastChunk().samples.at(0).data(), ramp(0, 8));
  // Index 0 now holds the transfer of timestamp 200: clearing emptied the chunk, and the new
  // 16-byte record did not overwrite the 8 bytes that storedData and the clone still hold.
  EXPECT_EQ(*node->lastChunk().samples.at(0).data(), ramp(0, 16));
}

}  // namespace
}  // namespace vantrel::test
