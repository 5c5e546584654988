#include "vqInterface/vqCore/mat/MATMatrix.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "api/common/VQException.hpp"
#include "utils/Formatting.hpp"
#include "vqInterface/vqCore/mat/MATStreams.hpp"

namespace vantrel {

namespace {

constexpr std::uint64_t kMaxDimension = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

std::int32_t checkedDimension(std::uint64_t n) {
  if (n > kMaxDimension) {
    VQ_THROW(VQAPIException("A MAT array dimension of " + std::to_string(n) + " exceeds the format's limit of " +
                            std::to_string(kMaxDimension) + "."));
  }
  return static_cast<std::int32_t>(n);
}

// rows * columns without overflow (the slot count of a cell or structure).
std::uint64_t checkedCount(std::uint64_t rows, std::uint64_t columns, std::uint64_t perElement = 1) {
  checkedDimension(rows);
  checkedDimension(columns);
  const unsigned __int128 n = static_cast<unsigned __int128>(rows) * columns * perElement;
  if (n > (std::uint64_t{1} << 40)) VQ_THROW(VQAPIException("A MAT cell or structure has too many elements."));
  return static_cast<std::uint64_t>(n);
}

void addArrayHeader(std::vector<MATBase::Ptr>& subelements, std::uint32_t flagsWord, bool isComplex, std::uint64_t rows,
                    std::uint64_t columns, const std::string& name) {
  auto flags = std::make_shared<MATFlags>(flagsWord, isComplex);
  flags->logical = (flagsWord & kMATLogicalFlag) != 0;
  subelements.push_back(std::move(flags));
  subelements.push_back(std::make_shared<MATDimension>(checkedDimension(rows), checkedDimension(columns)));
  subelements.push_back(std::make_shared<MATName>(name));
}

}  // namespace

MATClassData matClassData(std::uint32_t classCode) {
  switch (classCode) {
    case mxCHAR_CLASS:
    case mxINT8_CLASS: return {miINT8, 1};
    case mxDOUBLE_CLASS: return {miDOUBLE, 8};
    case mxSINGLE_CLASS: return {miSINGLE, 4};
    case mxUINT8_CLASS: return {miUINT8, 1};
    case mxINT16_CLASS: return {miINT16, 2};
    case mxUINT16_CLASS: return {miUINT16, 2};
    case mxINT32_CLASS: return {miINT32, 4};
    case mxUINT32_CLASS: return {miUINT32, 4};
    case mxINT64_CLASS: return {miINT64, 8};
    case mxUINT64_CLASS: return {miUINT64, 8};
    default: VQ_THROW(VQException("Not supported data type for matrix."));
  }
}

void updateMatrixName(std::vector<MATBase::Ptr>& subelements, const std::string& text) {
  auto* name = dynamic_cast<MATName*>(subelements.at(2).get());
  if (name == nullptr) VQ_THROW(VQAPIException("Element is not of type MATName."));
  name->updateName(text);
}

// ---------------------------------------------------------------- MATArray

template <class T>
MATArray<T>::MATArray() : MATBase(miMATRIX) {
  addArrayHeader(subelements, mxUINT8_CLASS, false, 0, 0, std::string());
}

template <class T>
MATArray<T>::MATArray(const std::string& name, std::uint64_t rows, std::uint64_t columns, MATClass classCode,
                      std::vector<T> real)
    : MATBase(miMATRIX), realData(std::move(real)) {
  assignMatrixData(name, rows, columns, classCode);
}

template <class T>
MATArray<T>::MATArray(const std::string& name, std::uint64_t rows, std::uint64_t columns, MATClass classCode,
                      std::vector<T> real, std::vector<T> imag)
    : MATBase(miMATRIX), realData(std::move(real)), imagData(std::move(imag)) {
  assignMatrixData(name, rows, columns, classCode);
}

template <class T>
MATArray<T>::MATArray(const std::string& name, T value) : MATBase(miMATRIX) {
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
    constexpr MATClass cls = std::is_same_v<T, std::uint8_t> ? mxUINT8_CLASS : mxUINT32_CLASS;
    addArrayHeader(subelements, cls, false, 1, 1, name);
    realTag = MATTag::small(matDataTypeOf<T>(), sizeof(T), static_cast<std::uint32_t>(value));
  } else {
    VQ_THROW(VQException("Not supported data type for matrix."));
  }
}

template <class T>
MATArray<T>::MATArray(const MATFlags& flags) : MATBase(miMATRIX), complex(flags.complex) {
  subelements.push_back(std::make_shared<MATFlags>(flags));
}

template <class T>
void MATArray<T>::assignMatrixData(const std::string& name, std::uint64_t rows, std::uint64_t columns,
                                   MATClass classCode) {
  complex = !imagData.empty();
  const MATClassData data = matClassData(classCode);
  if (data.width != sizeof(T)) VQ_THROW(VQException("Not supported data type for matrix."));
  addArrayHeader(subelements, classCode, complex, rows, columns, name);
  auto setPart = [&](const std::vector<T>& values, MATTag& tag, std::uint64_t& bytes, std::uint64_t& padding) {
    bool zeroForm = false;
    if constexpr (std::is_floating_point_v<T>) {
      zeroForm =
          classCode == mxDOUBLE_CLASS && std::all_of(values.begin(), values.end(), [](T v) { return v == T(0); });
    }
    if (zeroForm) {
      tag = MATTag(miUINT8);
      bytes = values.size();
    } else {
      tag = MATTag(data.type);
      bytes = values.size() * sizeof(T);
    }
    tag.bytes = bytes <= kMATMaxElementBytes ? static_cast<std::uint32_t>(bytes) : 0;
    padding = matPadding(bytes);
  };
  setPart(realData, realTag, realBytes, realPadding);
  setPart(imagData, imagTag, imagBytes, imagPadding);
}

template <class T>
std::uint64_t MATArray<T>::size() const {
  std::uint64_t n = realBytes + realPadding + 8;
  if (complex) n += imagBytes + imagPadding + 8;
  return n;
}

template <class T>
void MATArray<T>::writePart(MATOutput& out, const MATTag& tag, const std::vector<T>& data, std::uint64_t bytes,
                            std::uint64_t padding) const {
  const std::array<std::uint32_t, 2> words{tag.type, tag.bytes};
  out.write(words.data(), sizeof words);
  if (tag.compressed) return;
  if (bytes > kMATMaxElementBytes) {
    VQ_THROW(VQAPIException("A MAT array of " + std::to_string(bytes) +
                            " data bytes exceeds the format's limit of 4294967295 bytes per element."));
  }
  const std::uint64_t available = data.size() * sizeof(T);
  if (tag.type == miUINT8 && sizeof(T) != 1) {
    out.zeros(bytes);  // zero form: one zero byte per value
  } else {
    const std::uint64_t n = std::min(bytes, available);
    if (n > 0) out.write(data.data(), n);
    out.zeros(bytes - n);
  }
  out.zeros(padding);
}

template <class T>
void MATArray<T>::serialize(MATOutput& out) const {
  writeTag(out);
  writeSubelements(out);
  writePart(out, realTag, realData, realBytes, realPadding);
  if (complex) writePart(out, imagTag, imagData, imagBytes, imagPadding);
}

template <class T>
void MATArray<T>::updateName(const std::string& text) {
  updateMatrixName(subelements, text);
}

template class MATArray<std::int8_t>;
template class MATArray<std::uint8_t>;
template class MATArray<std::int16_t>;
template class MATArray<std::uint16_t>;
template class MATArray<std::int32_t>;
template class MATArray<std::uint32_t>;
template class MATArray<float>;
template class MATArray<double>;
template class MATArray<std::int64_t>;
template class MATArray<std::uint64_t>;

// ----------------------------------------------------------- MATLogicArray

template <class T>
MATLogicArray<T>::MATLogicArray(const std::string& name, T value) : MATBase(miMATRIX) {
  addArrayHeader(subelements, mxUINT8_CLASS | kMATLogicalFlag, false, 1, 1, name);
  dataTag = MATTag::small(miUINT8, 1, value ? 1u : 0u);
}

template <class T>
void MATLogicArray<T>::serialize(MATOutput& out) const {
  writeTag(out);
  writeSubelements(out);
  out.word(dataTag.type);
  out.word(dataTag.bytes);
  if (dataTag.compressed) return;
  if (!data.empty()) out.write(data.data(), std::min<std::uint64_t>(dataBytes, data.size()));
  out.zeros(padding);
}

template <class T>
void MATLogicArray<T>::updateName(const std::string& text) {
  updateMatrixName(subelements, text);
}

template class MATLogicArray<bool>;

// --------------------------------------------------------------- MATString

MATString::MATString(const std::string& name, const std::string& text) : MATBase(miMATRIX) {
  // Character arrays hold UTF-16 code units and count them in their
  // dimensions, as MAT readers expect. Plain ASCII stays in the classic
  // miUINT16 form; any other text is marked as UTF-16, which readers that
  // take miUINT16 units for single bytes also decode correctly.
  const std::u16string units = utf16FromUtf8(text);
  addArrayHeader(subelements, mxCHAR_CLASS, false, 1, units.size(), name);
  data.assign(units.begin(), units.end());
  const bool ascii = std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; });
  dataBytes = 2 * data.size();
  dataTag =
      MATTag(ascii ? miUINT16 : miUTF16, dataBytes <= kMATMaxElementBytes ? static_cast<std::uint32_t>(dataBytes) : 0);
  padding = matPadding(dataBytes);
}

MATString::MATString(const MATFlags&) : MATBase(miMATRIX) {
  subelements.push_back(std::make_shared<MATFlags>(mxCHAR_CLASS, false));
}

void MATString::serialize(MATOutput& out) const {
  writeTag(out);
  writeSubelements(out);
  out.word(dataTag.type);
  out.word(dataTag.bytes);
  if (!data.empty()) out.write(data.data(), std::min<std::uint64_t>(dataBytes, data.size() * 2));
  out.zeros(padding);
}

void MATString::updateName(const std::string& text) { updateMatrixName(subelements, text); }

std::string MATString::text() const { return utf8FromUtf16(std::u16string(data.begin(), data.end())); }

// ----------------------------------------------------------------- MATCell

MATCell::MATCell(const std::string& name, std::uint64_t r, std::uint64_t c) : MATBase(miMATRIX), rows(r), columns(c) {
  const std::uint64_t n = checkedCount(r, c);
  addArrayHeader(subelements, mxCELL_CLASS, false, r, c, name);
  const MATBase::Ptr empty = std::make_shared<MATArray<std::uint8_t>>();
  subelements.resize(subelements.size() + n, empty);
}

MATCell::MATCell(const MATFlags& flags) : MATBase(miMATRIX), firstElementIndex(1) {
  subelements.push_back(std::make_shared<MATFlags>(flags));
}

void MATCell::serialize(MATOutput& out) const {
  writeTag(out);
  writeSubelements(out);
}

void MATCell::updateName(const std::string& text) { updateMatrixName(subelements, text); }

void MATCell::setCell(std::uint64_t index, MATBase::Ptr element) {
  if (firstElementIndex > subelements.size() || index >= subelements.size() - firstElementIndex) {
    throw std::out_of_range("MATCell::setCell");
  }
  subelements[firstElementIndex + index] = std::move(element);
}

// -------------------------------------------------------- MATStreamedArray

MATStreamedArray::MATStreamedArray(const std::string& name, std::uint64_t rows, std::uint64_t columns,
                                   MATClass classCode, bool allZero, Producer producer)
    : MATBase(miMATRIX), zeroForm_(allZero && classCode == mxDOUBLE_CLASS), producer_(std::move(producer)) {
  const MATClassData data = matClassData(classCode);
  addArrayHeader(subelements, classCode, false, rows, columns, name);
  const std::uint64_t count = rows * columns;
  realBytes = zeroForm_ ? count : count * data.width;
  realTag = MATTag(zeroForm_ ? miUINT8 : data.type,
                   realBytes <= kMATMaxElementBytes ? static_cast<std::uint32_t>(realBytes) : 0);
  realPadding = matPadding(realBytes);
}

void MATStreamedArray::serialize(MATOutput& out) const {
  writeTag(out);
  writeSubelements(out);
  out.word(realTag.type);
  out.word(realTag.bytes);
  if (zeroForm_) {
    out.zeros(realBytes);
  } else {
    producer_(out);
  }
  out.zeros(realPadding);
}

void MATStreamedArray::deserialize(MATInput&) { VQ_THROW(VQException("Not yet implemented.")); }

void MATStreamedArray::updateName(const std::string& text) { updateMatrixName(subelements, text); }

// --------------------------------------------------- structure subelements

MATFieldNameLength::MATFieldNameLength(std::uint32_t l) : MATBase(miUINT32), length(l) {
  // The data type word says miUINT32 (6) with 4 bytes.
  tag = MATTag::small(miUINT32, 4, l);
}

void MATFieldNameLength::serialize(MATOutput& out) const {
  out.word(tag.type);
  out.word(tag.bytes);
}

MATFieldNames::MATFieldNames(std::uint64_t length, const std::vector<std::string>& fieldNames)
    : MATBase(miINT8), names(fieldNames), nameLength(length), padding(matPadding(fieldNames.size() * length)) {}

void MATFieldNames::serialize(MATOutput& out) const {
  writeTag(out);
  for (const auto& n : names) {
    const std::uint64_t k = std::min<std::uint64_t>(n.size(), nameLength);
    out.write(n.data(), k);
    out.zeros(nameLength - k);
  }
  out.zeros(padding);
}

// --------------------------------------------------------------- MATStruct

MATStruct::MATStruct(const std::string& name, std::uint64_t r, std::uint64_t c, const std::vector<std::string>& names)
    : MATBase(miMATRIX), rows(r), columns(c), fieldCount(names.size()), fieldNames(names) {
  build(name);
}

MATStruct::MATStruct(const std::string& name, std::uint64_t r, std::uint64_t c, std::uint64_t count,
                     const char* const* names)
    : MATBase(miMATRIX), rows(r), columns(c), fieldCount(count), fieldNames(names, names + count) {
  build(name);
}

MATStruct::MATStruct(const MATFlags& flags) : MATBase(miMATRIX), firstElementIndex(1) {
  subelements.push_back(std::make_shared<MATFlags>(flags));
}

void MATStruct::build(const std::string& name) {
  const std::uint64_t n = checkedCount(rows, columns, fieldCount);
  addArrayHeader(subelements, mxSTRUCT_CLASS, false, rows, columns, name);
  std::uint64_t longest = 0;
  for (const auto& f : fieldNames) longest = std::max<std::uint64_t>(longest, f.size());
  if (longest + 1 > kMATMaxElementBytes) VQ_THROW(VQAPIException("A MAT field name is too long."));
  const auto length = static_cast<std::uint32_t>(longest + 1);
  subelements.push_back(std::make_shared<MATFieldNameLength>(length));
  subelements.push_back(std::make_shared<MATFieldNames>(length, fieldNames));
  const MATBase::Ptr empty = std::make_shared<MATArray<std::uint8_t>>();
  subelements.resize(subelements.size() + n, empty);
}

void MATStruct::serialize(MATOutput& out) const {
  writeTag(out);
  writeSubelements(out);
}

void MATStruct::write(MATOutput& out) const {
  if (rows > 1 || columns > 1) {
    serialize(out);
    return;
  }
  for (std::size_t i = std::min<std::size_t>(5, subelements.size()); i < subelements.size(); ++i) {
    subelements[i]->serialize(out);
  }
}

void MATStruct::updateName(const std::string& text) { updateMatrixName(subelements, text); }

void MATStruct::setField(std::uint64_t row, std::uint64_t column, std::uint64_t field, MATBase::Ptr element) {
  if (element == nullptr) throw std::invalid_argument("MATStruct::setField: null element");
  const unsigned __int128 p = static_cast<unsigned __int128>(firstElementIndex) + field +
                              (static_cast<unsigned __int128>(row) * columns + column) * fieldCount;
  if (p >= subelements.size()) throw std::out_of_range("MATStruct::setField");
  MATBase::Ptr& slot = subelements[static_cast<std::size_t>(p)];
  slot = std::move(element);
  if (field >= fieldNames.size()) throw std::out_of_range("MATStruct::setField: field");
  slot->updateName(fieldNames[field]);
}

MATBase::Ptr MATStruct::field(std::uint64_t element, const std::string& fieldName) const {
  const auto it = std::find(fieldNames.begin(), fieldNames.end(), fieldName);
  if (it == fieldNames.end()) return nullptr;
  const std::uint64_t p =
      firstElementIndex + element * fieldCount + static_cast<std::uint64_t>(it - fieldNames.begin());
  return p < subelements.size() ? subelements[p] : nullptr;
}

}  // namespace vantrel
