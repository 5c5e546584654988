// Reading MAT elements back: tags, names, numeric storage forms, containers,
// compressed elements, the writer's own elements, and malformed input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/NonRegularFiles.hpp"
#include "support/ThrownMessage.hpp"
#include "vqInterface/vqCore/mat/MATBuilders.hpp"
#include "vqInterface/vqCore/mat/MATReader.hpp"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian building of test input.
struct ByteWriter {
  Bytes bytes;
  // The bytes are copied in host order, so the built input is little-endian only on a
  // little-endian machine.
  ByteWriter& u32(std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + 4);
    return *this;
  }
  ByteWriter& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // Fills the whole buffer up to a multiple of 8, not the last element alone, so that element has
  // to start on an 8-byte boundary. An 8-byte tag with 5 bytes of data makes 13 and grows to 16.
  ByteWriter& pad() {
    while (bytes.size() % 8 != 0) bytes.push_back(0);
    return *this;
  }
};

// A matrix header: miMATRIX tag with the given byte count, flags, dims, empty name.
ByteWriter matrixStart(std::uint32_t bytes, std::uint32_t flags, std::int32_t rows, std::int32_t cols) {
  ByteWriter w;
  // The count excludes the 8-byte tag itself. Flags take 16 bytes, dimensions 16 and the empty
  // name 8, so callers pass 40 plus the size of whatever they append.
  w.u32(miMATRIX).u32(bytes).u32(miUINT32).u32(8).u32(flags).u32(0);
  w.u32(miINT32).u32(8).u32(static_cast<std::uint32_t>(rows)).u32(static_cast<std::uint32_t>(cols));
  w.u32(miINT8).u32(0);
  return w;
}

// Reads one element and expects it to use up the input. The result may be null, and when
// readElement throws, the end check is skipped and the exception reaches the caller.
MATBase::Ptr readAll(const Bytes& b) {
  MATInput in(b.data(), b.size());
  auto e = readElement(in);
  EXPECT_TRUE(in.atEnd()) << "stopped at " << in.position() << " of " << b.size();
  return e;
}

// Sizes are brought up to date before writing, so an element can be changed freely before it is
// passed in.
Bytes serialized(MATBase& e) {
  e.updateSize();
  MATMemoryOutput out;
  e.serialize(out);
  return out.bytes();
}

TEST(MATReader, TagsAndNames) {
  ByteWriter w;
  // In the small form one word holds both numbers, the byte count in the upper 16 bits and the
  // type in the lower 16. The next word, 32, is already the data.
  w.u32((4u << 16) | 5u).u32(32);
  MATInput in(w.bytes.data(), w.bytes.size());
  MATTag tag;
  readTag(tag, in);
  EXPECT_EQ(tag.type, 5u);
  EXPECT_EQ(tag.bytes, 4u);
  EXPECT_TRUE(tag.compressed);
  EXPECT_EQ(tag.smallData, 32u);

  ByteWriter small;
  // Two bytes are counted and two are fill: the name must stop at "ab", yet the fill has to be
  // consumed too.
  small.u32((2u << 16) | miINT8).raw({'a', 'b', 0, 0});
  MATInput smallIn(small.bytes.data(), small.bytes.size());
  MATName name;
  name.deserialize(smallIn);
  EXPECT_EQ(name.name, "ab");
  EXPECT_TRUE(smallIn.atEnd());

  ByteWriter normal;
  normal.u32(miINT8).u32(5).raw({'h', 'e', 'l', 'l', 'o'}).pad();
  MATInput normalIn(normal.bytes.data(), normal.bytes.size());
  // The same MATName is used again, so reading has to replace "ab" and not append to it.
  name.deserialize(normalIn);
  EXPECT_EQ(name.name, "hello");
  EXPECT_EQ(normalIn.position(), 16u);

  // A small-form element at element level reads as nothing and takes 8 bytes.
  ByteWriter bare;
  bare.u32((1u << 16) | miUINT8).u32(7);
  EXPECT_EQ(readAll(bare.bytes), nullptr);
}

TEST(MATReader, DoubleArraysFromNarrowStorage) {
  // 56 is 40 for the header parts, 8 for the data tag and 8 for three values with padding. The
  // value 255 would come back as -1 if the bytes were widened as signed.
  ByteWriter w = matrixStart(56, mxDOUBLE_CLASS, 1, 3);
  w.u32(miUINT8).u32(3).raw({1, 2, 255}).pad();
  auto e = readAll(w.bytes);
  auto& a = dynamic_cast<MATArray<double>&>(*e);
  EXPECT_EQ(a.realData, (std::vector<double>{1.0, 2.0, 255.0}));

  ByteWriter single = matrixStart(56, mxDOUBLE_CLASS, 1, 1);
  // These four bytes are 1.0 as a little-endian float, so the refusal is due to the storage type
  // and not to the value.
  single.u32(miSINGLE).u32(4).raw({0, 0, 128, 63}).pad();
  EXPECT_EQ(testing::thrownMessage([&] { readAll(single.bytes); }), "Unsupported compression method of double values.");
}

TEST(MATReader, UnsupportedClassesAndTypes) {
  ByteWriter sparse = matrixStart(40, mxSPARSE_CLASS, 1, 1);
  EXPECT_EQ(testing::thrownMessage([&] { readAll(sparse.bytes); }), "Not yet implemented.");
  ByteWriter odd;
  odd.u32(11).u32(0);
  EXPECT_EQ(testing::thrownMessage([&] { readAll(odd.bytes); }), "Not yet implemented.");
}

TEST(MATReader, NumericElements) {
  ByteWriter w;
  w.u32(miINT16).u32(6).raw({1, 0, 2, 0, 0xFF, 0xFF}).pad();
  auto e = readAll(w.bytes);
  EXPECT_EQ(dynamic_cast<MATNumeric<std::int16_t>&>(*e).values, (std::vector<std::int16_t>{1, 2, -1}));
}

TEST(MATReader, StructOfTwoElements) {
  auto s = std::make_shared<MATStruct>("s", 1, 2, std::vector<std::string>{"a", "b", "c"});
  for (std::uint64_t col = 0; col < 2; ++col) {
    // Each value is col * 3 + f, so the six fields hold 0 to 5 and a mixed-up position shows.
    // Field "b" of the second element is 1 * 3 + 1 = 4.
    for (std::uint64_t f = 0; f < 3; ++f) s->setField(0, col, f, makeDoubleScalar(static_cast<double>(col * 3 + f)));
  }
  const Bytes b = serialized(*s);
  auto e = readAll(b);
  auto& r = dynamic_cast<MATStruct&>(*e);
  EXPECT_EQ(r.fieldNames, (std::vector<std::string>{"a", "b", "c"}));
  // Five parts come before the field values, which number 2 elements times 3 fields.
  ASSERT_EQ(r.subelements.size(), 5u + 6u);
  EXPECT_EQ(dynamic_cast<MATArray<double>&>(*r.field(1, "b")).realData, std::vector<double>{4.0});
  // The zero value was written in the one-byte form and reads back as 0.0.
  EXPECT_EQ(dynamic_cast<MATArray<double>&>(*r.field(0, "a")).realData, std::vector<double>{0.0});
}

// Other writers put field names of at most 4 bytes in all in the small form.
TEST(MATReader, FieldNamesInTheSmallForm) {
  MATArray<double> value("", 1, 1, mxDOUBLE_CLASS, {7.0});
  const Bytes field = serialized(value);
  ByteWriter body;
  // The body is built apart from its tag, because the tag needs the finished size.
  body.u32(miUINT32).u32(8).u32(mxSTRUCT_CLASS).u32(0);
  body.u32(miINT32).u32(8).u32(1).u32(1);
  body.u32(miINT8).u32(0);
  // The length counts the terminating zero, so each name has a slot of 2 bytes and 4 bytes of
  // names make 2 fields.
  body.u32((4u << 16) | miINT32).u32(2);                // field-name length 2
  body.u32((4u << 16) | miINT8).raw({'a', 0, 'b', 0});  // "a", "b"
  body.raw(field).raw(field);
  ByteWriter whole;
  whole.u32(miMATRIX).u32(static_cast<std::uint32_t>(body.bytes.size())).raw(body.bytes);
  auto e = readAll(whole.bytes);
  auto& r = dynamic_cast<MATStruct&>(*e);
  EXPECT_EQ(r.fieldNames, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dynamic_cast<MATArray<double>&>(*r.field(0, "b")).realData, std::vector<double>{7.0});
}

TEST(MATReader, WritersOwnSmallFormsAndTextsReadBack) {
  auto s = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"u8", "u32", "flag", "text", "after"});
  s->setField(0, 0, 0, makeUInt8Scalar(200));
  s->setField(0, 0, 1, makeUInt32Scalar(0xFFFFFFFFu));
  s->setField(0, 0, 2, makeLogicalScalar(true));
  s->setField(0, 0, 3, makeStringElement("hi there"));
  s->setField(0, 0, 4, makeUInt64Scalar(42));
  const Bytes b = serialized(*s);
  auto e = readAll(b);
  auto& r = dynamic_cast<MATStruct&>(*e);
  EXPECT_EQ(dynamic_cast<MATArray<std::uint8_t>&>(*r.field(0, "u8")).realData, std::vector<std::uint8_t>{200});
  EXPECT_EQ(dynamic_cast<MATArray<std::uint32_t>&>(*r.field(0, "u32")).realData,
            std::vector<std::uint32_t>{0xFFFFFFFFu});
  auto& flag = dynamic_cast<MATArray<std::uint8_t>&>(*r.field(0, "flag"));
  EXPECT_EQ(flag.realData, std::vector<std::uint8_t>{1});
  // Logical and uint8 scalars both come back as MATArray<std::uint8_t>; only the flags element
  // tells them apart.
  EXPECT_TRUE(dynamic_cast<MATFlags&>(*flag.subelements[0]).logical);
  EXPECT_EQ(dynamic_cast<MATString&>(*r.field(0, "text")).text(), "hi there");
  // Everything after the character array is still in step.
  EXPECT_EQ(dynamic_cast<MATArray<std::uint64_t>&>(*r.field(0, "after")).realData, std::vector<std::uint64_t>{42});
}

// Character arrays hold UTF-16 code units, counted in their dimensions; the
// reader gives the UTF-8 text back.
TEST(MATReader, NonAsciiTextsRoundTripAsUtf16) {
  struct Case {
    std::string text;
    std::int32_t units;
    MATDataType type;
  };
  // Units differ from UTF-8 bytes: an accented letter is 2 bytes but 1 unit, while the last text
  // has a 4-byte character that takes 2 units, giving 4 with its two letters. Literals are split
  // where the next letter is a hex digit, which would otherwise be read as part of the escape.
  const Case cases[] = {{"plain", 5, miUINT16},
                        {"hist\xce\xbb"
                         "a",
                         6, miUTF16},
                        {"\xc3\xa9t\xc3\xa9", 3, miUTF16},
                        {"a\xf0\x9f\x98\x80"
                         "b",
                         4, miUTF16}};
  for (const Case& c : cases) {
    // The next three checks look at the object before updateSize, so the constructor alone must
    // have set the dimensions and the data tag.
    MATString written("s", c.text);
    EXPECT_EQ(dynamic_cast<MATDimension&>(*written.subelements.at(1)).columns, c.units) << c.text;
    EXPECT_EQ(written.dataTag.type, static_cast<std::uint32_t>(c.type)) << c.text;
    EXPECT_EQ(written.dataTag.bytes, 2u * static_cast<std::uint32_t>(c.units)) << c.text;
    written.updateSize();
    auto e = readAll(serialized(written));
    auto& r = dynamic_cast<MATString&>(*e);
    EXPECT_EQ(r.text(), c.text);
    EXPECT_EQ(dynamic_cast<MATDimension&>(*r.subelements.at(1)).columns, c.units) << c.text;
  }
}

Bytes compressedElement(const Bytes& inner) {
  // compressBound gives the worst-case size for the buffer; compress then stores the real size in
  // the same variable, and the buffer is cut to it.
  uLongf size = compressBound(inner.size());
  Bytes packed(size);
  EXPECT_EQ(compress(packed.data(), &size, inner.data(), inner.size()), Z_OK);
  packed.resize(size);
  ByteWriter w;
  w.u32(miCOMPRESSED).u32(static_cast<std::uint32_t>(packed.size())).raw(packed);
  return w.bytes;
}

TEST(MATReader, CompressedElements) {
  MATArray<double> values("x", 1, 2, mxDOUBLE_CLASS, {3.0, 4.0});
  const Bytes inner = serialized(values);
  // Two compressed variables back to back without padding, as other writers store them.
  Bytes two = compressedElement(inner);
  const Bytes second = compressedElement(inner);
  two.insert(two.end(), second.begin(), second.end());
  MATInput in(two.data(), two.size());
  // The second element is found only if the reader moves on by exactly the packed byte count,
  // without rounding up to 8.
  for (int i = 0; i < 2; ++i) {
    auto e = readElement(in);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dynamic_cast<MATArray<double>&>(*e).realData, (std::vector<double>{3.0, 4.0}));
  }
  EXPECT_TRUE(in.atEnd());

  ByteWriter corrupt;
  // The first two bytes form a valid zlib header, so the error arises in the compressed data after
  // it.
  corrupt.u32(miCOMPRESSED).u32(8).raw({0x78, 0x9c, 1, 2, 3, 4, 5, 6});
  // Finding the text at position 0 makes this a prefix test. It stops after the minus sign,
  // leaving the exact zlib error code open.
  EXPECT_EQ(testing::thrownMessage([&] { readAll(corrupt.bytes); }).rfind("Error during zlib decompression: (-", 0),
            0u);
}

TEST(MATReader, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // A mebibyte of zeros packs into very little input, yet inflates to 16 times the budget set
  // below.
  const Bytes zeros(1 << 20, 0);
  Bytes deep;
  for (int i = 0; i < 200; ++i) {
    // Each level adds an 8-byte tag and 40 bytes of header parts, so the byte counts agree at
    // every depth and 200 levels take just 9600 bytes.
    ByteWriter outer = matrixStart(static_cast<std::uint32_t>(40 + deep.size()), mxCELL_CLASS, 1, 1);
    deep = outer.raw(deep).bytes;
  }
  // Several sizes are chosen to overflow careless arithmetic. 0x7FFFFFFF squared is nearly 2^62,
  // and times 8 bytes it no longer fits 64 bits; 0xFFFFFFF0 plus 16 wraps to 0 in 32 bits; 100000
  // times 100000 cells exceeds 32 bits.
  std::vector<Case> cases{
      {"truncated tag", {14, 0, 0}},
      {"matrix longer than the data", matrixStart(4096, mxDOUBLE_CLASS, 1, 1).bytes},
      {"dimensions beyond the data",
       matrixStart(48, mxDOUBLE_CLASS, 0x7FFFFFFF, 0x7FFFFFFF).u32(miDOUBLE).u32(0).bytes},
      {"negative dimensions", matrixStart(48, mxDOUBLE_CLASS, -1, 1).u32(miDOUBLE).u32(0).bytes},
      {"numeric element longer than the data", ByteWriter().u32(miUINT32).u32(0xFFFFFFF0u).bytes},
      {"array part longer than the data", matrixStart(48, mxUINT32_CLASS, 1, 1).u32(miUINT32).u32(0xFFFFFFF0u).bytes},
      {"small form of more than 4 bytes", ByteWriter().u32((8u << 16) | miUINT8).u32(0).bytes},
      {"cell count beyond the data", matrixStart(40, mxCELL_CLASS, 100000, 100000).bytes},
      {"nesting too deep", deep},
      {"inflating beyond the budget", compressedElement(zeros)},
  };
  for (const auto& c : cases) {
    MATReadLimits limits;
    limits.maxInflatedBytes = 1 << 16;
    MATInput in(c.bytes.data(), c.bytes.size(), limits);
    // Only a VQException counts as a refusal; a failed allocation or another standard exception
    // would fail the case.
    EXPECT_THROW(readElement(in), VQException) << c.what;
  }
}

TEST(MATReader, FieldNameLengthStoredInAnotherType) {
  // Field-name length 3 stored as four uint8 values in the small form.
  ByteWriter w = matrixStart(0, mxSTRUCT_CLASS, 1, 1);
  w.u32((4u << 16) | miUINT8).raw({3, 0, 0, 0});
  // With a length of 3 the six bytes split into "a" with two zeros and "bc" with one, hence two
  // fields and the two values appended next.
  w.u32(miINT8).u32(6).raw({'a', 0, 0, 'b', 'c', 0}).pad();
  for (int i = 0; i < 2; ++i) w.raw(serialized(*makeDoubleScalar(i + 1.0)));
  // matrixStart was given 0 as the count, since the total is known only now. The real one, without
  // the 8-byte tag, overwrites the second word at offset 4.
  const std::uint32_t bytes = static_cast<std::uint32_t>(w.bytes.size() - 8);
  std::memcpy(w.bytes.data() + 4, &bytes, 4);
  auto e = readAll(w.bytes);
  auto& s = dynamic_cast<MATStruct&>(*e);
  EXPECT_EQ(s.fieldNames, (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(dynamic_cast<MATArray<double>&>(*s.field(0, "bc")).realData, std::vector<double>{2.0});
}

TEST(MATReader, FileHeaderIsChecked) {
  // This is the smallest accepted file: a 128-byte header with version and byte-order mark in its
  // last four bytes. Nothing follows it, which gives an empty list and no error.
  Bytes file(128, ' ');
  file[124] = 0;
  file[125] = 1;
  file[126] = 'I';
  file[127] = 'M';
  EXPECT_TRUE(readMatBytes(file).elements.empty());
  // Swapping the two letters marks a big-endian file, which is refused.
  file[126] = 'M';
  file[127] = 'I';
  EXPECT_THROW(readMatBytes(file), VQException);
  // 100 bytes are too few to hold the header.
  EXPECT_THROW(readMatBytes(Bytes(100, 0)), VQException);
}

// A MAT file that is no regular file (a FIFO, /dev/zero, a folder, a
// socket, a link to one) is refused at once, saying so.
TEST(MATReader, ANonRegularFileIsRefusedAtOnce) {
  for (const auto& kind : testing::nonRegularKinds()) {
    SCOPED_TRACE(kind.name);
    // A new folder for each kind keeps the path free, as the same file name is used every time.
    const testing::TempDir dir;
    const std::string path = (dir.path() / "results.mat").string();
    kind.make(path);
    // The kind must be checked before any content is read: a FIFO without a writer would block and
    // /dev/zero never ends, so the test would hang instead of failing.
    EXPECT_EQ(testing::thrownMessage([&] { readMatFile(path); }),
              "Failed to open file '" + path + "': Not a regular file.");
  }
}

}  // namespace
}  // namespace vantrel
