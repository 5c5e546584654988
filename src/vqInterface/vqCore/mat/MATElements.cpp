/*
 * Sizes a tree of MAT elements and writes it, and translates type and class codes to names.
 * updateSize has to run on the finished tree before serialize, which writes the stored byte counts
 * as they are; a later change of content or names needs another updateSize. Content too large for
 * a 32-bit count is recorded while sizing but raises its error only in writeTag.
 */
#include "vqInterface/vqCore/mat/MATElements.hpp"

#include <algorithm>
#include <array>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/mat/MATStreams.hpp"

namespace vantrel {

namespace {
constexpr const char* kIllegalType = "Illegal type";

// Indexed by code, so the unused codes 0, 8, 10 and 11 need fillers: miDOUBLE is 9 and has to sit
// at index 9.
constexpr std::array<const char*, 19> kDataTypeNames{kIllegalType,   "miINT8",     "miUINT8",  "miINT16",    "miUINT16",
                                                     "miINT32",      "miUINT32",   "miSINGLE", kIllegalType, "miDOUBLE",
                                                     kIllegalType,   kIllegalType, "miINT64",  "miUINT64",   "miMATRIX",
                                                     "miCOMPRESSED", "miUTF8",     "miUTF16",  "miUTF32"};

constexpr std::array<const char*, 16> kClassNames{
    kIllegalType,     "mxCELL_CLASS",   "mxSTRUCT_CLASS", "mxOBJECT_CLASS", "mxCHAR_CLASS",  "mxSPARSE_CLASS",
    "mxDOUBLE_CLASS", "mxSINGLE_CLASS", "mxINT8_CLASS",   "mxUINT8_CLASS",  "mxINT16_CLASS", "mxUINT16_CLASS",
    "mxINT32_CLASS",  "mxUINT32_CLASS", "mxINT64_CLASS",  "mxUINT64_CLASS"};
}  // namespace

const char* matDataTypeName(std::uint32_t code) noexcept {
  return code < kDataTypeNames.size() ? kDataTypeNames[code] : kIllegalType;
}

const char* matClassName(std::uint32_t code) noexcept {
  return code < kClassNames.size() ? kClassNames[code] : kIllegalType;
}

// Without these overloads the enums would convert to integers and print as numbers.
std::ostream& operator<<(std::ostream& os, MATDataType type) { return os << matDataTypeName(type); }
std::ostream& operator<<(std::ostream& os, MATClass cls) { return os << matClassName(cls); }

// Four bytes of miUINT32 give the first word (4 << 16) | 6 = 0x00040006.
MATTag MATTag::small(std::uint32_t dataType, std::uint32_t byteCount, std::uint32_t data) noexcept {
  MATTag tag((byteCount << 16) | dataType, data);
  tag.compressed = true;
  tag.smallData = data;
  return tag;
}

// Computes without touching the tags. A 5-byte name takes 8 + 5 + 3 = 16 bytes.
std::uint64_t MATBase::totalSize() const {
  if (tag.compressed) return 8;
  std::uint64_t a = 8;
  for (const auto& e : subelements) a += e->totalSize();
  const std::uint64_t ab = a + size();
  return ab + matPadding(ab);
}

// Children return their full size with tag and padding, so a parent's count includes them, while
// its own padding stays outside the count.
std::uint64_t MATBase::updateSize() {
  std::uint64_t sum = 0;
  for (const auto& e : subelements) sum += e->updateSize();
  sum += size();
  contentBytes_ = sum;
  // In the small form tag.bytes holds the data and must not be overwritten.
  if (tag.compressed) return 8;
  tag.bytes = sum <= kMATMaxElementBytes ? static_cast<std::uint32_t>(sum) : 0;
  return 8 + sum + matPadding(sum);
}

// A MATName lies one level below its array: counted from a root at 0, arrays at depth 1 keep their
// names and those at depth 2 lose them. Changes sizes, so it belongs before updateSize.
void MATBase::clearDeepNames(std::uint64_t depth) {
  for (const auto& e : subelements) e->clearDeepNames(depth + 1);
  if (depth > 2) updateName(std::string());
}

void MATBase::writeTag(MATOutput& out) const {
  if (!tag.compressed && contentBytes_ > kMATMaxElementBytes) {
    VQ_THROW(VQAPIException("A MAT element of " + std::to_string(contentBytes_) +
                            " bytes exceeds the format's limit of 4294967295 bytes per element."));
  }
  const std::array<std::uint32_t, 2> words{tag.type, tag.bytes};
  out.write(words.data(), sizeof words);
}

void MATBase::writeSubelements(MATOutput& out) const {
  for (const auto& e : subelements) e->serialize(out);
}

void MATDimension::serialize(MATOutput& out) const {
  writeTag(out);
  const std::array<std::int32_t, 2> dims{rows, columns};
  out.write(dims.data(), sizeof dims);
}

// Recomputes the padding but not the tag's count. "a.b" becomes "a_b", with 5 bytes of padding.
void MATName::updateName(const std::string& text) {
  name = text;
  std::replace(name.begin(), name.end(), '.', '_');
  padding = matPadding(name.size());
}

void MATName::serialize(MATOutput& out) const {
  writeTag(out);
  if (name.empty()) return;
  out.write(name.data(), name.size());
  out.zeros(padding);
}

MATFlags::MATFlags(std::uint32_t classCode, bool isComplex)
    : MATBase(miUINT32), classAndFlags(classCode | (isComplex ? kMATComplexFlag : 0u)), complex(isComplex) {}

void MATFlags::serialize(MATOutput& out) const {
  writeTag(out);
  const std::array<std::uint32_t, 2> words{classAndFlags, reserved};
  out.write(words.data(), sizeof words);
}

template <class T>
void MATNumeric<T>::serialize(MATOutput& out) const {
  writeTag(out);
  // The smaller of the two sizes keeps the write from reading past the end of values.
  if (!values.empty()) out.write(values.data(), std::min<std::uint64_t>(dataSize, values.size() * sizeof(T)));
  out.zeros(padding);
}

// These match the extern template declarations in the header; a new value type needs both.
template class MATNumeric<std::int8_t>;
template class MATNumeric<std::uint8_t>;
template class MATNumeric<std::int16_t>;
template class MATNumeric<std::uint16_t>;
template class MATNumeric<std::int32_t>;
template class MATNumeric<std::uint32_t>;
template class MATNumeric<float>;
template class MATNumeric<double>;
template class MATNumeric<std::int64_t>;
template class MATNumeric<std::uint64_t>;

}  // namespace vantrel
