// MAT elements: byte layouts of tags, subelements, arrays, strings, cells and
// structures, sizing, name clearing and the 4 GiB element limit.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "support/ThrownMessage.hpp"
#include "vqInterface/vqCore/mat/MATMatrix.hpp"
#include "vqInterface/vqCore/mat/MATStreams.hpp"

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds MAT elements in memory, writes them out and compares single words and bytes with layouts
// worked out by hand. The tests go from the small subelements to arrays, strings, cells and
// structures, then to the naming rules of nested elements and the size limit. The sizes have to be
// brought up to date before an element is written, so updateSize precedes each write. Offsets
// within a matrix build on each other: tag at 0, flags at 8, dimensions at 24 and name at 40, with
// the data after the padded name.
Bytes written(MATBase& e) {
  e.updateSize();
  MATMemoryOutput out;
  e.serialize(out);
  // Checks the computed size against the bytes really written, for each element that passes
  // through here.
  EXPECT_EQ(out.bytes().size(), e.totalSize());
  return out.bytes();
}

// Reads in the host's byte order, so the expected numbers hold on little-endian machines. The copy
// allows any alignment, but offset + 4 must lie within b.
std::uint32_t wordAt(const Bytes& b, std::size_t offset) {
  std::uint32_t w = 0;
  std::memcpy(&w, b.data() + offset, 4);
  return w;
}

// The length is explicit, so zero bytes are kept and padding can be compared as well.
std::string textAt(const Bytes& b, std::size_t offset, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data() + offset), n);
}

TEST(MATElements, SubelementLayouts) {
  MATName dotted("a.b");
  const Bytes name = written(dotted);
  EXPECT_EQ(dotted.name, "a_b");
  // An 8-byte tag and 3 characters padded to 8. The length word counts 3, without the padding.
  ASSERT_EQ(name.size(), 16u);
  EXPECT_EQ(wordAt(name, 0), 1u);
  EXPECT_EQ(wordAt(name, 4), 3u);
  EXPECT_EQ(textAt(name, 8, 3), "a_b");
  EXPECT_EQ(textAt(name, 11, 5), std::string(5, '\0'));

  MATName empty("");
  // An empty name is its tag alone: type 1, length 0.
  EXPECT_EQ(written(empty), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  // Eight characters need no padding (8 + 8 = 16); nine are padded to sixteen (8 + 16 = 24).
  MATName eight("abcdefgh");
  EXPECT_EQ(written(eight).size(), 16u);
  MATName nine("abcdefghi");
  EXPECT_EQ(written(nine).size(), 24u);

  MATDimension dims(3, 1);
  const Bytes d = written(dims);
  ASSERT_EQ(d.size(), 16u);
  EXPECT_EQ(wordAt(d, 0), 5u);
  EXPECT_EQ(wordAt(d, 4), 8u);
  EXPECT_EQ(wordAt(d, 8), 3u);
  EXPECT_EQ(wordAt(d, 12), 1u);

  MATFlags flags(mxDOUBLE_CLASS, true);
  const Bytes f = written(flags);
  EXPECT_EQ(wordAt(f, 0), 6u);
  EXPECT_EQ(wordAt(f, 4), 8u);
  // The low byte is the class, 6 for double, and 0x800 is the complex bit.
  EXPECT_EQ(wordAt(f, 8), 0x806u);
  EXPECT_EQ(wordAt(f, 12), 0u);
}

TEST(MATElements, CodeTexts) {
  // Code 8 lies inside the range of types but is unassigned; 0 and 19 lie outside it.
  EXPECT_STREQ(matDataTypeName(8), "Illegal type");
  EXPECT_STREQ(matDataTypeName(0), "Illegal type");
  EXPECT_STREQ(matDataTypeName(19), "Illegal type");
  EXPECT_STREQ(matDataTypeName(15), "miCOMPRESSED");
  EXPECT_STREQ(matClassName(16), "Illegal type");
  EXPECT_STREQ(matClassName(2), "mxSTRUCT_CLASS");
}

TEST(MATElements, ScalarInSmallForm) {
  MATArray<std::uint32_t> scalar("abc", 7u);
  const Bytes b = written(scalar);
  // Tag 8, flags 16, dimensions 16, name 16 and data 8 make 64; the tag's own length word leaves
  // out its 8 bytes and says 56.
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(wordAt(b, 0), 14u);
  EXPECT_EQ(wordAt(b, 4), 56u);
  EXPECT_EQ(wordAt(b, 16), 13u);  // flag word
  EXPECT_EQ(wordAt(b, 32), 1u);
  EXPECT_EQ(wordAt(b, 36), 1u);
  EXPECT_EQ(wordAt(b, 44), 3u);
  EXPECT_EQ(textAt(b, 48, 3), "abc");
  // Data of at most four bytes can share the tag's 8 bytes: the upper half of the word is the
  // length 4, the lower half the type 6, and the value follows directly.
  EXPECT_EQ(wordAt(b, 56), 0x00040006u);
  EXPECT_EQ(wordAt(b, 60), 7u);
}

TEST(MATElements, DoubleArrayAndZeroRule) {
  MATArray<double> values("v", 1, 3, mxDOUBLE_CLASS, {1.5, 2.5, -3.0});
  const Bytes b = written(values);
  // 56 bytes up to the data, a tag of 8 and three doubles of 8 each.
  ASSERT_EQ(b.size(), 88u);
  EXPECT_EQ(wordAt(b, 4), 80u);
  EXPECT_EQ(wordAt(b, 56), static_cast<std::uint32_t>(miDOUBLE));
  EXPECT_EQ(wordAt(b, 60), 24u);
  double first = 0;
  std::memcpy(&first, b.data() + 64, 8);
  EXPECT_EQ(first, 1.5);

  // All zeros (negative zero included) travel as one zero byte each.
  MATArray<double> zeros("v", 1, 3, mxDOUBLE_CLASS, {0.0, -0.0, 0.0});
  const Bytes z = written(zeros);
  // The three zero bytes are padded to 8: 56 + 8 + 8 = 72.
  ASSERT_EQ(z.size(), 72u);
  EXPECT_EQ(wordAt(z, 4), 64u);
  EXPECT_EQ(wordAt(z, 56), static_cast<std::uint32_t>(miUINT8));
  EXPECT_EQ(wordAt(z, 60), 3u);
  EXPECT_EQ(Bytes(z.begin() + 64, z.end()), Bytes(8, 0));

  // NaN is not equal to zero, so a single one keeps the whole array in doubles.
  MATArray<double> withNan("v", 1, 2, mxDOUBLE_CLASS, {0.0, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(withNan.realTag.type, static_cast<std::uint32_t>(miDOUBLE));

  MATArray<double> empty("v", 0, 0, mxDOUBLE_CLASS, {});
  EXPECT_EQ(empty.realTag.type, static_cast<std::uint32_t>(miUINT8));
  EXPECT_EQ(empty.realBytes, 0u);

  // The zero rule applies to each part by itself: the real part stays double while the imaginary
  // zero shrinks to bytes. Passing an imaginary part makes the array complex even if it is zero.
  MATArray<double> complex("z", 1, 1, mxDOUBLE_CLASS, {2.0}, {0.0});
  EXPECT_TRUE(complex.complex);
  EXPECT_EQ(dynamic_cast<MATFlags&>(*complex.subelements[0]).classAndFlags, 0x806u);
  EXPECT_EQ(complex.imagTag.type, static_cast<std::uint32_t>(miUINT8));
}

TEST(MATElements, EmptyMatrixAndUnsupportedClasses) {
  MATArray<std::uint8_t> empty;
  const Bytes b = written(empty);
  // Tag 8, flags 16, dimensions 16, then the bare tags of name and data, 8 each.
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(wordAt(b, 4), 48u);
  EXPECT_EQ(wordAt(b, 16), 9u);
  EXPECT_EQ(wordAt(b, 40), 1u);  // name tag, no bytes
  EXPECT_EQ(wordAt(b, 44), 0u);
  EXPECT_EQ(wordAt(b, 48), 2u);  // real part miUINT8, 0 bytes
  EXPECT_EQ(wordAt(b, 52), 0u);

  // Class 4, characters, is missing from the list because numeric arrays accept it, as the case
  // after the loop shows.
  for (const std::uint32_t cls : {0u, 1u, 2u, 3u, 5u, 16u}) {
    EXPECT_EQ(testing::thrownMessage([&] { MATArray<std::uint8_t>("x", 1, 1, static_cast<MATClass>(cls), {1}); }),
              "Not supported data type for matrix.")
        << cls;
  }
  MATArray<std::int8_t> chars("c", 1, 2, mxCHAR_CLASS, {65, 66});
  EXPECT_EQ(chars.realTag.type, static_cast<std::uint32_t>(miINT8));
}

TEST(MATElements, StringCellAndStructLayouts) {
  MATString text("s", "abc");
  const Bytes t = written(text);
  // tag 8, flags 16, dims 16 (1 x 3), name 16, data tag 8, 6 bytes + 2 padding
  ASSERT_EQ(t.size(), 72u);
  EXPECT_EQ(wordAt(t, 16), 4u);
  EXPECT_EQ(wordAt(t, 36), 3u);
  EXPECT_EQ(wordAt(t, 56), static_cast<std::uint32_t>(miUINT16));
  EXPECT_EQ(wordAt(t, 60), 6u);
  EXPECT_EQ(Bytes(t.begin() + 64, t.end()), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0}));

  // The field name length is that of the longest name plus a terminating zero: "bc" gives 3. Each
  // name takes that many bytes, so two names make 6, padded to 8. Fields not yet set are written
  // as empty matrices of 56 bytes.
  MATStruct s("", 1, 1, std::vector<std::string>{"a", "bc"});
  const Bytes b = written(s);
  // tag, flags, dims, empty name (8), name length (8), field names (8 + 8), two empty matrices
  EXPECT_EQ(wordAt(b, 48), 0x00040006u);
  EXPECT_EQ(wordAt(b, 52), 3u);
  EXPECT_EQ(wordAt(b, 56), 1u);
  EXPECT_EQ(wordAt(b, 60), 6u);
  EXPECT_EQ(Bytes(b.begin() + 64, b.begin() + 72), (Bytes{'a', 0, 0, 'b', 'c', 0, 0, 0}));
  EXPECT_EQ(b.size(), 72u + 2 * 56u);

  MATStruct none("", 1, 1, std::vector<std::string>{});
  none.updateSize();
  MATMemoryOutput out;
  // A structure without fields writes nothing at all, not even a tag.
  none.write(out);
  EXPECT_TRUE(out.bytes().empty());

  MATCell cell("", 1, 2);
  // Indices count from zero: a cell of 1 x 2 ends at 1, and a structure of two fields ends at
  // field 1.
  EXPECT_THROW(cell.setCell(2, std::make_shared<MATArray<std::uint8_t>>()), std::out_of_range);
  EXPECT_THROW(s.setField(0, 0, 2, std::make_shared<MATArray<std::uint8_t>>()), std::out_of_range);
  auto named = std::make_shared<MATArray<std::uint8_t>>();
  cell.setCell(0, named);
  EXPECT_EQ(dynamic_cast<MATName&>(*named->subelements[2]).name, "");

  MATStruct dotted("", 1, 1, std::vector<std::string>{"x.y"});
  auto value = std::make_shared<MATArray<std::uint8_t>>();
  dotted.setField(0, 0, 0, value);
  // The value takes the field's name with the dot replaced, while the structure's own list of
  // field names keeps "x.y".
  EXPECT_EQ(dynamic_cast<MATName&>(*value->subelements[2]).name, "x_y");
  EXPECT_EQ(dynamic_cast<MATFieldNames&>(*dotted.subelements[4]).names.front(), "x.y");
}

TEST(MATElements, DeepNamesAreClearedAndRootFieldsKept) {
  auto root = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"top"});
  auto cell = std::make_shared<MATCell>("", 1, 1);
  auto inner = std::make_shared<MATArray<double>>("inner", 1, 1, mxDOUBLE_CLASS, std::vector<double>{1.0});
  cell->setCell(0, inner);
  root->setField(0, 0, 0, cell);
  // Depth 0 is the root. Its direct field keeps "top", the name setField gave it; the array one
  // level further down ends without a name.
  root->clearDeepNames(0);
  EXPECT_EQ(dynamic_cast<MATName&>(*cell->subelements[2]).name, "top");
  EXPECT_EQ(dynamic_cast<MATName&>(*inner->subelements[2]).name, "");
}

// An element that claims more content than a tag can hold.
class HugeElement final : public MATBase {
 public:
  HugeElement() : MATBase(miMATRIX) {}
  // One byte above the limit, without any such memory being allocated.
  std::uint64_t size() const override { return kMATMaxElementBytes + 1; }
  void serialize(MATOutput& out) const override { writeTag(out); }
  void deserialize(MATInput&) override {}
};

TEST(MATElements, ContentBeyondFourGigabytesIsRefused) {
  HugeElement huge;
  // Sizing accepts the value; the refusal comes from serialize, before the first byte reaches the
  // output.
  huge.updateSize();
  EXPECT_EQ(huge.contentBytes(), kMATMaxElementBytes + 1);
  MATMemoryOutput out;
  EXPECT_NE(testing::thrownMessage([&] { huge.serialize(out); }).find("exceeds the format's limit"), std::string::npos);
  EXPECT_TRUE(out.bytes().empty());
  // The constructor itself refuses 2^31 columns, one more than a signed 32-bit dimension can hold.
  EXPECT_THROW(MATArray<std::uint8_t>("x", 1, std::uint64_t{1} << 31, mxUINT8_CLASS, {}), VQAPIException);
}

}  // namespace
}  // namespace vantrel
