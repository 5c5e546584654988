// The miMATRIX elements: numeric arrays, logical scalars, character arrays,
// cells and structures, and the two subelements only structures carry.
// Every matrix starts with the subelements flags, dimensions and name; what
// follows depends on the class. Writer constructors build complete
// elements; reader constructors (taking the flags read) make an element that
// deserialize completes (MATReader.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vqInterface/vqCore/mat/MATElements.hpp"

namespace vantrel {

// Data type and byte width written for an array class; throws VQException
// "Not supported data type for matrix." for classes without numeric data.
struct MATClassData {
  MATDataType type;
  std::uint32_t width;
};
MATClassData matClassData(std::uint32_t classCode);

// Numeric matrix of values T. The data type written follows the class given
// to the writer constructor; double matrices whose values are all zero are
// written as one zero byte per value (miUINT8).
template <class T>
class MATArray : public MATBase {
 public:
  // The empty matrix: 0 x 0, mxUINT8_CLASS, empty name, no data.
  MATArray();
  // Takes the values over. Throws when the class has no numeric data, when
  // the values' width differs from the class's, or when a dimension does not
  // fit in the format's 31 bits.
  MATArray(const std::string& name, std::uint64_t rows, std::uint64_t columns, MATClass classCode, std::vector<T> real);
  // Complex when imag is not empty.
  MATArray(const std::string& name, std::uint64_t rows, std::uint64_t columns, MATClass classCode, std::vector<T> real,
           std::vector<T> imag);
  // 1 x 1 scalar carried in a small-form data tag (uint8 and uint32 only).
  MATArray(const std::string& name, T value);
  // Reader constructor.
  explicit MATArray(const MATFlags& flags);

  std::uint64_t size() const override;
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  void updateName(const std::string& text) override;

  bool complex = false;
  MATTag realTag{miUINT8};
  MATTag imagTag{miUINT8};
  std::vector<T> realData;
  std::vector<T> imagData;
  std::uint64_t realBytes = 0;
  std::uint64_t imagBytes = 0;
  std::uint64_t realPadding = 0;
  std::uint64_t imagPadding = 0;

 private:
  void assignMatrixData(const std::string& name, std::uint64_t rows, std::uint64_t columns, MATClass classCode);
  void writePart(MATOutput& out, const MATTag& tag, const std::vector<T>& data, std::uint64_t bytes,
                 std::uint64_t padding) const;
};

extern template class MATArray<std::int8_t>;
extern template class MATArray<std::uint8_t>;
extern template class MATArray<std::int16_t>;
extern template class MATArray<std::uint16_t>;
extern template class MATArray<std::int32_t>;
extern template class MATArray<std::uint32_t>;
extern template class MATArray<float>;
extern template class MATArray<double>;
extern template class MATArray<std::int64_t>;
extern template class MATArray<std::uint64_t>;

// Logical 1 x 1 scalar: mxUINT8_CLASS with the logical bit, value in a
// small-form miUINT8 tag. The reader returns logical arrays as uint8 arrays.
template <class T = bool>
class MATLogicArray : public MATBase {
  static_assert(sizeof(T) == 1, "logical arrays hold one byte per value");

 public:
  MATLogicArray(const std::string& name, T value);
  std::uint64_t size() const override { return dataBytes + padding + 8; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  void updateName(const std::string& text) override;

  MATTag dataTag{miUINT8};
  std::vector<std::uint8_t> data;
  std::uint64_t dataBytes = 0;
  std::uint64_t padding = 0;
};

extern template class MATLogicArray<bool>;

// Character array 1 x n: the UTF-16 code units of a UTF-8 text.
class MATString : public MATBase {
 public:
  MATString(const std::string& name, const std::string& text);
  // Reader constructor: the flags given are replaced by fresh mxCHAR_CLASS flags.
  explicit MATString(const MATFlags& flags);

  std::uint64_t size() const override { return dataBytes + padding + 8; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  void updateName(const std::string& text) override;
  // The characters as UTF-8 text (an unpaired surrogate becomes U+FFFD).
  std::string text() const;

  MATTag dataTag{miUINT16};
  std::vector<std::uint16_t> data;
  std::uint64_t dataBytes = 0;
  std::uint64_t padding = 0;
};

// Cell array: rows x columns elements in column-major order.
class MATCell : public MATBase {
 public:
  MATCell(const std::string& name, std::uint64_t rows, std::uint64_t columns);
  explicit MATCell(const MATFlags& flags);

  std::uint64_t size() const override { return 0; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  void updateName(const std::string& text) override;
  // Stores element at a linear index; throws std::out_of_range beyond the cells.
  void setCell(std::uint64_t index, MATBase::Ptr element);

  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t firstElementIndex = 3;
};

// Field-name length of a structure: longest name + 1, in a small-form tag.
class MATFieldNameLength : public MATBase {
 public:
  MATFieldNameLength() : MATBase(miUINT32) {}
  explicit MATFieldNameLength(std::uint32_t length);
  std::uint64_t size() const override { return 0; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;

  std::uint32_t length = 0;
};

// Field names of a structure, each in a slot of nameLength bytes.
class MATFieldNames : public MATBase {
 public:
  MATFieldNames() : MATBase(miINT8) {}
  MATFieldNames(std::uint64_t length, const std::vector<std::string>& fieldNames);
  std::uint64_t size() const override { return names.size() * nameLength; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;

  std::vector<std::string> names;
  std::uint64_t nameLength = 0;
  std::uint64_t padding = 0;
};

// Structure array: rows x columns elements of fieldCount fields each; all
// fields of one element are adjacent.
class MATStruct : public MATBase {
 public:
  MATStruct(const std::string& name, std::uint64_t rows, std::uint64_t columns,
            const std::vector<std::string>& fieldNames);
  MATStruct(const std::string& name, std::uint64_t rows, std::uint64_t columns, std::uint64_t fieldCount,
            const char* const* fieldNames);
  explicit MATStruct(const MATFlags& flags);

  std::uint64_t size() const override { return 0; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  // A 1 x 1 (or empty) structure writes only its field values, each as an
  // element of its own; larger ones are written whole.
  void write(MATOutput& out) const override;
  void updateName(const std::string& text) override;
  // Stores element as field `field` of element (row, column) and names it
  // after the field; throws std::out_of_range outside the structure.
  void setField(std::uint64_t row, std::uint64_t column, std::uint64_t field, MATBase::Ptr element);
  // The value of a field, or null (reader use).
  MATBase::Ptr field(std::uint64_t element, const std::string& fieldName) const;

  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t fieldCount = 0;
  std::uint64_t firstElementIndex = 5;
  std::vector<std::string> fieldNames;

 private:
  void build(const std::string& name);
};

// A numeric matrix whose values are produced while it is written, straight
// from the records they come from, so a large column is never copied. The
// producer must write exactly rows x columns values of the class's width
// (or, in the zero form, nothing: the zero bytes are written here); what it
// reads must stay unchanged until the element is written. Never read back.
class MATStreamedArray final : public MATBase {
 public:
  using Producer = std::function<void(MATOutput&)>;
  MATStreamedArray(const std::string& name, std::uint64_t rows, std::uint64_t columns, MATClass classCode, bool allZero,
                   Producer producer);

  std::uint64_t size() const override { return realBytes + realPadding + 8; }
  void serialize(MATOutput& out) const override;
  void deserialize(MATInput& in) override;
  void updateName(const std::string& text) override;

  MATTag realTag{miUINT8};
  std::uint64_t realBytes = 0;
  std::uint64_t realPadding = 0;

 private:
  bool zeroForm_ = false;
  Producer producer_;
};

// Renames the MATName at position 2 of a matrix's subelements.
void updateMatrixName(std::vector<MATBase::Ptr>& subelements, const std::string& text);

}  // namespace vantrel
