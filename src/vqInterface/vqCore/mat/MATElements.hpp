// The data elements of MAT-file level 5 files: the tag, the two code tables
// (element data types and array classes), the element base MATBase and the
// subelements every array carries (flags, dimensions, name), plus the
// standalone numeric element. An element tree is built, sized once with
// updateSize and written front to back; see MATMatrix.hpp for the arrays,
// cells and structures.
//
// Everything is little-endian, as the file header declares. Elements are
// owned through shared pointers; one placeholder may sit in several parents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel {

class MATOutput;
class MATInput;

// Element data types of the level-5 format.
enum MATDataType : std::uint32_t {
  miINT8 = 1,
  miUINT8 = 2,
  miINT16 = 3,
  miUINT16 = 4,
  miINT32 = 5,
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  miMATRIX = 14,
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18,
};

// Array classes (the low byte of an array's flags word).
enum MATClass : std::uint32_t {
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxOBJECT_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxSPARSE_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
};

// Bits of an array's flags word besides the class byte.
inline constexpr std::uint32_t kMATLogicalFlag = 0x200;
inline constexpr std::uint32_t kMATGlobalFlag = 0x400;
inline constexpr std::uint32_t kMATComplexFlag = 0x800;

// Largest byte count a tag can hold.
inline constexpr std::uint64_t kMATMaxElementBytes = 0xFFFFFFFFull;

// Names of the codes; "Illegal type" for every value outside the tables.
const char* matDataTypeName(std::uint32_t code) noexcept;
const char* matClassName(std::uint32_t code) noexcept;
std::ostream& operator<<(std::ostream& os, MATDataType type);
std::ostream& operator<<(std::ostream& os, MATClass cls);

// Zero bytes after n bytes up to the next multiple of 8.
constexpr std::uint64_t matPadding(std::uint64_t n) noexcept { return (0 - n) & 7u; }

// The tag of one element. A small-form element built for writing keeps both
// file words ready-made: type = (bytes << 16) | data type, bytes = the data.
struct MATTag {
  MATTag() = default;
  explicit MATTag(std::uint32_t t, std::uint32_t b = 0) : type(t), bytes(b) {}
  // A small-form tag carrying up to 4 data bytes in its second word.
  static MATTag small(std::uint32_t dataType, std::uint32_t byteCount, std::uint32_t data) noexcept;

  std::uint32_t type = miDOUBLE;
  std::uint32_t bytes = 0;
  bool compressed = false;  // small form
  std::uint32_t smallData = 0;
};

// Abstract element: a tag and an ordered list of subelements written after it.
class MATBase {
 public:
  using Ptr = std::shared_ptr<MATBase>;

  explicit MATBase(std::uint32_t type) : tag(type) {}
  MATBase(const MATBase&) = default;  // shares the subelements
  MATBase& operator=(const MATBase&) = default;
  virtual ~MATBase() = default;

  // Own data bytes after the subelements, without tag and own padding.
  virtual std::uint64_t size() const = 0;
  // Writes tag, subelements, data and padding.
  virtual void serialize(MATOutput& out) const = 0;
  // Reads the element back (MATReader.hpp); throws VQException on malformed input.
  virtual void deserialize(MATInput& in) = 0;
  // What the file writer calls on the root; serialize except for MATStruct.
  virtual void write(MATOutput& out) const { serialize(out); }
  // Renames an array (its MATName subelement); ignored by other classes.
  virtual void updateName(const std::string&) {}

  // Bytes the element occupies in the file (tag, subelements, data, padding).
  std::uint64_t totalSize() const;
  // Sets every normal-form tag's byte count, post-order; returns totalSize.
  // Sizes are summed in 64 bits: an element too large for its tag keeps the
  // true count in contentBytes, and writing it fails (see writeTag).
  std::uint64_t updateSize();
  // Empties the names of matrix elements nested deeper than the root's fields.
  void clearDeepNames(std::uint64_t depth);
  // Content bytes found by the last updateSize (may exceed the tag's 32 bits).
  std::uint64_t contentBytes() const noexcept { return contentBytes_; }

  MATTag tag;
  std::vector<Ptr> subelements;

 protected:
  // Writes the two tag words; throws VQAPIException when updateSize found
  // more content than a 32-bit byte count can describe.
  void writeTag(MATOutput& out) const;
  void writeSubelements(MATOutput& out) const;

 private:
  std::uint64_t contentBytes_ = 0;
};

// Array dimensions: rows and columns as two int32.
class MATDimension : public MATBase {
 public:
  MATDimension() : MATBase(miINT32) {}
  MATDimension(std::int32_t r, std::int32_t c) : MATBase(miINT32), rows(r), columns(c) {}
  std::uint64_t size() const override { return 8; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;

  std::int32_t rows = 0;
  std::int32_t columns = 0;
};

// Array name, miINT8; every "." is stored as "_".
class MATName : public MATBase {
 public:
  MATName() : MATBase(miINT8) {}
  explicit MATName(const std::string& text) : MATBase(miINT8) { updateName(text); }
  std::uint64_t size() const override { return name.size(); }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  void updateName(const std::string& text) override;

  std::string name;
  std::uint64_t padding = 0;
};

// Array flags: class byte plus the complex, global and logical bits.
class MATFlags : public MATBase {
 public:
  MATFlags() : MATBase(miUINT32), classAndFlags(mxDOUBLE_CLASS) {}
  MATFlags(std::uint32_t classCode, bool isComplex);
  std::uint64_t size() const override { return 8; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  std::uint32_t classCode() const noexcept { return classAndFlags & 0xFFu; }

  std::uint32_t classAndFlags = 0;
  std::uint32_t reserved = 0;
  bool complex = false;
  bool global = false;
  bool logical = false;
};

// Element data type of a value type.
template <class T>
constexpr MATDataType matDataTypeOf() noexcept;

// A standalone numeric data element (only the reader makes these).
template <class T>
class MATNumeric : public MATBase {
 public:
  MATNumeric() : MATBase(matDataTypeOf<T>()) {}
  std::uint64_t size() const override { return dataSize; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  // Reads the values after a tag that the caller has read already.
  void readValues(MATInput& in);

  std::vector<T> values;
  std::uint64_t dataSize = 0;
  std::uint64_t padding = 0;
};

template <>
constexpr MATDataType matDataTypeOf<std::int8_t>() noexcept {
  return miINT8;
}
template <>
constexpr MATDataType matDataTypeOf<std::uint8_t>() noexcept {
  return miUINT8;
}
template <>
constexpr MATDataType matDataTypeOf<std::int16_t>() noexcept {
  return miINT16;
}
template <>
constexpr MATDataType matDataTypeOf<std::uint16_t>() noexcept {
  return miUINT16;
}
template <>
constexpr MATDataType matDataTypeOf<std::int32_t>() noexcept {
  return miINT32;
}
template <>
constexpr MATDataType matDataTypeOf<std::uint32_t>() noexcept {
  return miUINT32;
}
template <>
constexpr MATDataType matDataTypeOf<float>() noexcept {
  return miSINGLE;
}
template <>
constexpr MATDataType matDataTypeOf<double>() noexcept {
  return miDOUBLE;
}
template <>
constexpr MATDataType matDataTypeOf<std::int64_t>() noexcept {
  return miINT64;
}
template <>
constexpr MATDataType matDataTypeOf<std::uint64_t>() noexcept {
  return miUINT64;
}

extern template class MATNumeric<std::int8_t>;
extern template class MATNumeric<std::uint8_t>;
extern template class MATNumeric<std::int16_t>;
extern template class MATNumeric<std::uint16_t>;
extern template class MATNumeric<std::int32_t>;
extern template class MATNumeric<std::uint32_t>;
extern template class MATNumeric<float>;
extern template class MATNumeric<double>;
extern template class MATNumeric<std::int64_t>;
extern template class MATNumeric<std::uint64_t>;

}  // namespace vantrel
