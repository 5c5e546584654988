/*
 * Turns a MAT level 5 image into a tree of elements. After the header checks, readElement is
 * called until the input is used up: it reads a tag, then inflates a compressed element and calls
 * itself on the result, or hands a matrix to the class its flags select, or reads plain numeric
 * values. Cells and structures call readElement again for their contents. The readers derived from
 * one MATInput share its nesting depth and inflate budget, so both limits hold for the whole tree.
 * Within a matrix the order is fixed: flags, dimensions, name, then what the class adds.
 */
#include "vqInterface/vqCore/mat/MATReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "utils/Formatting.hpp"
#include "utils/RetryInterrupted.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "vqInterface/vqCore/mat/MATMatrix.hpp"

namespace vantrel {

namespace {

// Output is collected in steps of this size, and the inflate limit is tested after each step.
constexpr std::size_t kInflateStep = 32768;
// The descriptive text fills the first 116 bytes; readMatBytes finds the version at offset 124 and
// the endian mark at 126.
constexpr std::size_t kMatHeaderSize = 128;
constexpr std::size_t kMatDescriptionSize = 116;

// Being noreturn lets it end a switch default: MATString relies on that, as its width would
// otherwise stay 0 and be divided by.
[[noreturn]] void throwMalformed(const std::string& what) {
  VQ_THROW(VQException("Malformed MAT data: " + what + "."));
}

// Value count rows x columns of the dimensions just read; 64-bit, no overflow
// (both are at most 2^31 - 1).
std::uint64_t elementCount(const MATDimension& dims) {
  // Widened before multiplying, since 65536 x 65536 already exceeds 32 bits.
  return static_cast<std::uint64_t>(dims.rows) * static_cast<std::uint64_t>(dims.columns);
}

// Integers from a float source: NaN gives 0, values outside the range are clamped.
template <class To, class From>
To convertValue(From v) {
  if constexpr (std::is_integral_v<To> && std::is_floating_point_v<From>) {
    if (std::isnan(v)) return 0;
    // Both bounds are compared inclusively because the largest 64-bit integer rounds up to 2^63 as
    // a double, and casting that value back would be undefined. For uint8, -5.0 gives 0, 300.0
    // gives 255 and 3.7 is cut to 3.
    if (v <= static_cast<From>(std::numeric_limits<To>::lowest())) return std::numeric_limits<To>::lowest();
    if (v >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    // No clamping here: an integer narrowed to a smaller one keeps its low bits, so 300 becomes 44
    // as uint8.
    return static_cast<To>(v);
  }
}

// The output must already hold count values, as they are assigned by index. Each one is copied out
// with memcpy because the bytes may not be aligned for From.
template <class To, class From>
void convertValues(const std::uint8_t* bytes, std::uint64_t count, std::vector<To>& out) {
  for (std::uint64_t i = 0; i < count; ++i) {
    From v;
    std::memcpy(&v, bytes + i * sizeof(From), sizeof(From));
    out[i] = convertValue<To>(v);
  }
}

// Maps the stored type, known at run time, to a compile-time source type. The cases must match
// those of valueSize, which supplies the width used to size the bytes passed in here.
template <class To>
void convertFrom(std::uint32_t type, const std::uint8_t* bytes, std::uint64_t count, std::vector<To>& out) {
  switch (type) {
    case miINT8: return convertValues<To, std::int8_t>(bytes, count, out);
    case miUINT8: return convertValues<To, std::uint8_t>(bytes, count, out);
    case miINT16: return convertValues<To, std::int16_t>(bytes, count, out);
    case miUINT16: return convertValues<To, std::uint16_t>(bytes, count, out);
    case miINT32: return convertValues<To, std::int32_t>(bytes, count, out);
    case miUINT32: return convertValues<To, std::uint32_t>(bytes, count, out);
    case miSINGLE: return convertValues<To, float>(bytes, count, out);
    case miDOUBLE: return convertValues<To, double>(bytes, count, out);
    case miINT64: return convertValues<To, std::int64_t>(bytes, count, out);
    case miUINT64: return convertValues<To, std::uint64_t>(bytes, count, out);
    default: VQ_THROW(VQException("Not supported data type for numeric element."));
  }
}

// Stored types accepted for the values of a double array; other numeric types, such as miSINGLE or
// miINT8, make readArrayPart throw.
bool storableAsDouble(std::uint32_t type) {
  return type == miUINT8 || type == miINT16 || type == miUINT16 || type == miINT32 || type == miDOUBLE;
}

// Reads count values of a tag's data, converted to T: from the small form,
// or from the data part, whose remaining bytes (a partial value) and padding
// are passed over. True for a data part.
template <class T>
bool readTaggedValues(MATInput& in, const MATTag& tag, std::uint64_t count, std::vector<T>& values) {
  // Throws for non-numeric types before any data is consumed. Callers must ensure that count *
  // width does not exceed tag.bytes: the small form has just one word to read from, and the final
  // skip subtracts without a check.
  const std::uint32_t width = valueSize(tag);
  if (!tag.compressed) in.require(tag.bytes);  // before anything is allocated
  values.assign(static_cast<std::size_t>(count), T{});
  if (tag.compressed) {
    // The word still has its bytes in input order, so values are taken from its start: a small
    // form of 2 bytes can hold two uint8 values or one int16.
    const std::array<std::uint32_t, 1> data{tag.smallData};
    convertFrom<T>(tag.type, reinterpret_cast<const std::uint8_t*>(data.data()), count, values);
    return false;
  }
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(count) * width);
  in.read(raw.data(), raw.size());
  convertFrom<T>(tag.type, raw.data(), count, values);
  // With 10 bytes of a 4-byte type and a count of 2, 8 bytes are read and the other 2 are passed
  // over together with the padding.
  in.skip(tag.bytes - raw.size() + matPadding(tag.bytes));
  return true;
}

// Reads one data part of an array (the real or the imaginary values):
// its tag, count values converted to T, and the rest of its bytes.
template <class T>
void readArrayPart(MATInput& in, MATTag& tag, std::uint64_t count, std::vector<T>& values, std::uint64_t& bytes,
                   std::uint64_t& padding) {
  // The tag is read even when count is 0, so an empty array must still carry one for its data.
  readTag(tag, in);
  if (std::is_same_v<T, double> && !storableAsDouble(tag.type)) {
    VQ_THROW(VQAPIException("Unsupported compression method of double values."));
  }
  // This also covers the small form: its tag has at most 4 bytes, so the values that pass fit in
  // the single data word.
  if (count > tag.bytes / valueSize(tag)) throwMalformed("array data shorter than its dimensions");
  // The size is that of the converted values, not of the stored ones: 4 doubles stored as uint8
  // take 4 bytes in the input but give 32 here. Padding is recorded just for a data part whose
  // stored width equals that of T.
  bytes = count * sizeof(T);
  padding = 0;
  if (readTaggedValues(in, tag, count, values) && sizeof(T) == valueSize(tag)) padding = matPadding(bytes);
}

// Reads dimensions and name and appends copies of both after the flags.
const MATDimension& readDimensionsAndName(MATBase& element, MATInput& in) {
  auto dims = std::make_shared<MATDimension>();
  dims->deserialize(in);
  auto name = std::make_shared<MATName>();
  name->deserialize(in);
  element.subelements.push_back(dims);
  element.subelements.push_back(name);
  // The reference outlives this call because the element's list now shares ownership of the
  // object; later growth of the list moves the pointers, not the object.
  return *dims;
}

// Reads count contained elements (each at least one 8-byte tag); an element
// that reads as nothing is kept as an empty matrix so positions stay aligned.
void readContainedElements(MATBase& element, MATInput& in, std::uint64_t count) {
  // Dividing the remaining bytes avoids overflow: count can come close to 2^62, and eight times
  // that does not fit in 64 bits. The test precedes reserve, so a huge count allocates nothing.
  if (count > in.remaining() / 8) throwMalformed("more contained elements than bytes");
  element.subelements.reserve(element.subelements.size() + static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto e = readElement(in);
    if (!e) e = std::make_shared<MATArray<std::uint8_t>>();
    element.subelements.push_back(std::move(e));
  }
}

}  // namespace

// Character types such as miUTF8 throw here, which is why MATString works out its width itself.
std::uint32_t valueSize(const MATTag& tag) {
  switch (tag.type) {
    case miINT8:
    case miUINT8: return 1;
    case miINT16:
    case miUINT16: return 2;
    case miINT32:
    case miUINT32:
    case miSINGLE: return 4;
    case miDOUBLE:
    case miINT64:
    case miUINT64: return 8;
    default: VQ_THROW(VQException("Not supported data type for numeric element."));
  }
}

void readTag(MATTag& tag, MATInput& in) {
  const std::uint32_t first = in.word();
  const std::uint32_t second = in.word();
  // A nonzero upper half marks the small form, with the byte count above and the type below:
  // 0x00020004 is 2 bytes of type 4, and the second word is the data itself.
  if (first < 65536) {
    // A tag object read again must not keep a small form of before.
    tag.type = first;
    tag.bytes = second;
    tag.compressed = false;
    tag.smallData = 0;
  } else {
    tag.type = first & 0xFFFFu;
    tag.bytes = first >> 16;
    tag.compressed = true;
    tag.smallData = second;
    // Later code copies tag.bytes bytes straight out of the 4-byte data word and depends on this
    // bound.
    if (tag.bytes > 4) throwMalformed("a small data element announces more than 4 bytes");
  }
  LogRecord(logging::status) << "Deserialized MATTag: Type: " << matDataTypeName(tag.type) << ", bytes: " << tag.bytes
                             << ", compressed: " << tag.compressed << ", zipped: " << (tag.type == miCOMPRESSED) << ".";
}

// Appends to out, and whatever it already holds counts towards maxBytes. Bytes after the end of
// the zlib stream are ignored.
void decompressVector(const std::vector<std::uint8_t>& compressed, std::vector<std::uint8_t>& out,
                      std::uint64_t maxBytes) {
  // Zeroed so that zlib uses its default allocation functions.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) VQ_THROW(VQAPIException("InflateInit failed while decompressing."));
  std::array<std::uint8_t, kInflateStep> buffer{};
  // zlib declares its input pointer non-const, but inflate does not write through it.
  zs.next_in = const_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), std::numeric_limits<uInt>::max()));
  int rc = Z_OK;
  do {
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - zs.avail_out;
    // Tested before the insert, so out does not grow past the limit. The stream must be ended
    // before throwing, as nothing else would release its memory.
    if (out.size() + produced > maxBytes) {
      inflateEnd(&zs);
      VQ_THROW(VQException("Compressed MAT data inflates beyond the limit of " + std::to_string(maxBytes) + " bytes."));
    }
    out.insert(out.end(), buffer.data(), buffer.data() + produced);
  } while (rc == Z_OK);
  // The message is copied before the stream is torn down, and may be null when zlib has nothing to
  // say.
  const std::string message = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  // The loop ends on any code but Z_OK, and just Z_STREAM_END means a complete stream. Input cut
  // short ends in Z_BUF_ERROR and is reported here instead of passing as a shorter result.
  if (rc != Z_STREAM_END) {
    VQ_THROW(VQAPIException("Error during zlib decompression: (" + std::to_string(rc) + ") " + message));
  }
}

// Matrix elements start out from the flags already read, so their deserialize methods continue
// with the dimensions. Logical data stored in the uint8 class becomes a MATArray<uint8_t>; no
// MATLogicArray is created here.
MATBase::Ptr createElement(const MATFlags& flags) {
  switch (flags.classCode()) {
    case mxCELL_CLASS: return std::make_shared<MATCell>(flags);
    case mxSTRUCT_CLASS: return std::make_shared<MATStruct>(flags);
    case mxCHAR_CLASS: return std::make_shared<MATString>(flags);
    case mxDOUBLE_CLASS: return std::make_shared<MATArray<double>>(flags);
    case mxSINGLE_CLASS: return std::make_shared<MATArray<float>>(flags);
    case mxINT8_CLASS: return std::make_shared<MATArray<std::int8_t>>(flags);
    case mxUINT8_CLASS: return std::make_shared<MATArray<std::uint8_t>>(flags);
    case mxINT16_CLASS: return std::make_shared<MATArray<std::int16_t>>(flags);
    case mxUINT16_CLASS: return std::make_shared<MATArray<std::uint16_t>>(flags);
    case mxINT32_CLASS: return std::make_shared<MATArray<std::int32_t>>(flags);
    case mxUINT32_CLASS: return std::make_shared<MATArray<std::uint32_t>>(flags);
    case mxINT64_CLASS: return std::make_shared<MATArray<std::int64_t>>(flags);
    case mxUINT64_CLASS: return std::make_shared<MATArray<std::uint64_t>>(flags);
    default: VQ_THROW(VQException("Not yet implemented."));
  }
}

MATBase::Ptr createElement(const MATTag& tag) {
  MATBase::Ptr e;
  switch (tag.type) {
    case miINT8: e = std::make_shared<MATNumeric<std::int8_t>>(); break;
    case miUINT8: e = std::make_shared<MATNumeric<std::uint8_t>>(); break;
    case miINT16: e = std::make_shared<MATNumeric<std::int16_t>>(); break;
    case miUINT16: e = std::make_shared<MATNumeric<std::uint16_t>>(); break;
    case miINT32: e = std::make_shared<MATNumeric<std::int32_t>>(); break;
    case miUINT32: e = std::make_shared<MATNumeric<std::uint32_t>>(); break;
    case miSINGLE: e = std::make_shared<MATNumeric<float>>(); break;
    case miDOUBLE: e = std::make_shared<MATNumeric<double>>(); break;
    case miINT64: e = std::make_shared<MATNumeric<std::int64_t>>(); break;
    case miUINT64: e = std::make_shared<MATNumeric<std::uint64_t>>(); break;
    default: VQ_THROW(VQException("Not yet implemented."));
  }
  // The tag has already been taken from the input, so it is handed over here. The caller must go
  // on with readValues, because deserialize would read a second tag.
  e->tag = tag;
  return e;
}

MATBase::Ptr readElement(MATInput& in) {
  // Counts this call in the state shared by nested readers, which bounds recursion through cells,
  // structures and compressed elements alike.
  MATInput::DepthGuard depth(in);
  MATTag tag(miDOUBLE, 0);
  readTag(tag, in);
  if (tag.type == miCOMPRESSED && !tag.compressed) {
    // Checked before the buffer is allocated, since a tag can announce almost 4 GiB.
    in.require(tag.bytes);
    std::vector<std::uint8_t> compressed(tag.bytes);
    in.read(compressed.data(), compressed.size());
    // Writers do not pad compressed elements; skip padding only where zero
    // bytes stand (a following tag never starts with a zero byte).
    const std::uint64_t pad = matPadding(tag.bytes);
    std::array<std::uint8_t, 8> probe{};
    if (pad > 0 && in.remaining() >= pad) {
      // The copy has a position of its own, so looking ahead leaves the real input where it is.
      MATInput look = in;
      look.read(probe.data(), static_cast<std::size_t>(pad));
      if (std::all_of(probe.begin(), probe.begin() + static_cast<std::ptrdiff_t>(pad),
                      [](std::uint8_t b) { return b == 0; })) {
        in.skip(pad);
      }
    }
    std::vector<std::uint8_t> inflated;
    // The budget is what earlier compressed elements have left over: with a limit of 100 bytes and
    // 60 already inflated, this one may produce 40. The amount is charged before the contents are
    // parsed, so compressed elements inside draw on the remainder.
    decompressVector(compressed, inflated, in.inflateBudget());
    in.consumeInflateBudget(inflated.size());
    LogRecord(logging::status) << "Decompressed data from size " << compressed.size() << " to " << inflated.size();
    // This reader points into the inflated bytes without copying them, so that vector must stay
    // alive and unchanged until the loop is done.
    MATInput inner = in.nested(inflated);
    MATBase::Ptr result;
    while (!inner.atEnd()) result = readElement(inner);
    // The last element in the inflated data is the result; data that inflates to nothing gives
    // null.
    return result;
  }
  if (tag.compressed) return nullptr;
  if (tag.type == miMATRIX) {
    // The matrix is read from exactly its own bytes, so whatever it holds,
    // the next element starts where the tag says.
    MATInput body = in.slice(tag.bytes);
    MATFlags flags;
    // The flags come first because they decide the class; the new element then reads on from the
    // same body, just behind them.
    flags.deserialize(body);
    auto element = createElement(flags);
    element->deserialize(body);
    // Reading from the slice did not move this input, so the whole matrix is passed over here,
    // including bytes its class left unread.
    in.skip(tag.bytes);
    // Padding may be absent at the end of the input, so no more is skipped than is left.
    in.skip(std::min<std::uint64_t>(matPadding(tag.bytes), in.remaining()));
    return element;
  }
  auto element = createElement(tag);
  // The casts must agree with the types chosen by createElement, which has thrown for unlisted
  // types. The default case is therefore miUINT64, and a type added there needs its own case here.
  switch (tag.type) {
    case miINT8: static_cast<MATNumeric<std::int8_t>&>(*element).readValues(in); break;
    case miUINT8: static_cast<MATNumeric<std::uint8_t>&>(*element).readValues(in); break;
    case miINT16: static_cast<MATNumeric<std::int16_t>&>(*element).readValues(in); break;
    case miUINT16: static_cast<MATNumeric<std::uint16_t>&>(*element).readValues(in); break;
    case miINT32: static_cast<MATNumeric<std::int32_t>&>(*element).readValues(in); break;
    case miUINT32: static_cast<MATNumeric<std::uint32_t>&>(*element).readValues(in); break;
    case miSINGLE: static_cast<MATNumeric<float>&>(*element).readValues(in); break;
    case miDOUBLE: static_cast<MATNumeric<double>&>(*element).readValues(in); break;
    case miINT64: static_cast<MATNumeric<std::int64_t>&>(*element).readValues(in); break;
    default: static_cast<MATNumeric<std::uint64_t>&>(*element).readValues(in); break;
  }
  return element;
}

// ------------------------------------------------------------ subelements

void MATDimension::deserialize(MATInput& in) {
  LogRecord(logging::status) << "Deserializing MATDimensions.";
  readTag(tag, in);
  if (tag.compressed) return;
  // Each dimension takes 4 bytes, so 8 bytes are the minimum of two. With the next test exactly
  // two remain, and 8 bytes need no padding; a third dimension would make 12.
  if (tag.bytes < 8 || tag.bytes % 4 != 0) throwMalformed("dimensions of " + std::to_string(tag.bytes) + " bytes");
  if (tag.bytes > 8) VQ_THROW(VQException("MAT arrays of more than two dimensions are not supported."));
  rows = static_cast<std::int32_t>(in.word());
  columns = static_cast<std::int32_t>(in.word());
  // Later code converts both values to unsigned 64-bit, where a negative one would turn into an
  // enormous count.
  if (rows < 0 || columns < 0) throwMalformed("negative dimensions");
}

void MATName::deserialize(MATInput& in) {
  LogRecord(logging::status) << "Deserializing MATName.";
  readTag(tag, in);
  if (tag.compressed) {
    const std::array<std::uint32_t, 1> data{tag.smallData};
    // The name occupies the first tag.bytes bytes of the data word; readTag has limited them to 4.
    name.assign(reinterpret_cast<const char*>(data.data()), tag.bytes);
    padding = 0;
    return;
  }
  // Comes before the assign, so a false length fails without allocating memory for it.
  in.require(tag.bytes);
  name.assign(tag.bytes, '\0');
  in.read(name.data(), name.size());
  padding = matPadding(tag.bytes);
  in.skip(padding);
}

void MATFlags::deserialize(MATInput& in) {
  readTag(tag, in);
  // Two words are needed and the small form has room for one. Longer flags are accepted: of 16
  // bytes, the first 8 are used and the rest skipped.
  if (tag.compressed || tag.bytes < 8) throwMalformed("array flags of " + std::to_string(tag.bytes) + " bytes");
  in.require(tag.bytes);
  classAndFlags = in.word();
  reserved = in.word();
  in.skip(tag.bytes - 8 + matPadding(tag.bytes));
  complex = (classAndFlags & kMATComplexFlag) != 0;
  global = (classAndFlags & kMATGlobalFlag) != 0;
  logical = (classAndFlags & kMATLogicalFlag) != 0;
  LogRecord(logging::status) << "Deserialized MATFlags: Type: " << matClassName(classCode()) << ", complex: " << complex
                             << ", global: " << global << ", logical: " << logical << ".";
}

template <class T>
void MATNumeric<T>::deserialize(MATInput& in) {
  // For callers that have not read the tag yet, such as MATFieldNameLength; readElement, which
  // has, calls readValues directly.
  readTag(tag, in);
  readValues(in);
}

template <class T>
void MATNumeric<T>::readValues(MATInput& in) {
  LogRecord(logging::status) << "Deserializing MATNumeric.";
  // The stored type decides the width; values are converted to T where a
  // caller reads another type than the one stored (a field-name length).
  const std::uint64_t count = tag.bytes / valueSize(tag);
  // Size in memory as T, which differs from tag.bytes when the stored type has another width.
  dataSize = count * sizeof(T);
  padding = 0;
  if (readTaggedValues(in, tag, count, values)) padding = matPadding(dataSize);
}

// The template bodies live in this source file, so other files can link just against the types
// instantiated here; a new element type needs a line of its own.
#define VQ_MAT_NUMERIC_READ(T)                         \
  template void MATNumeric<T>::deserialize(MATInput&); \
  template void MATNumeric<T>::readValues(MATInput&);
VQ_MAT_NUMERIC_READ(std::int8_t)
VQ_MAT_NUMERIC_READ(std::uint8_t)
VQ_MAT_NUMERIC_READ(std::int16_t)
VQ_MAT_NUMERIC_READ(std::uint16_t)
VQ_MAT_NUMERIC_READ(std::int32_t)
VQ_MAT_NUMERIC_READ(std::uint32_t)
VQ_MAT_NUMERIC_READ(float)
VQ_MAT_NUMERIC_READ(double)
VQ_MAT_NUMERIC_READ(std::int64_t)
VQ_MAT_NUMERIC_READ(std::uint64_t)
#undef VQ_MAT_NUMERIC_READ

// ----------------------------------------------------------------- arrays

template <class T>
void MATArray<T>::deserialize(MATInput& in) {
  LogRecord(logging::status) << "Deserializing MATArray.";
  const MATDimension& dims = readDimensionsAndName(*this, in);
  // The count comes from the dimensions, and each part is then checked against its own tag. The
  // imaginary part follows the real one with a tag of its own, which may name a different stored
  // type.
  const std::uint64_t count = elementCount(dims);
  readArrayPart(in, realTag, count, realData, realBytes, realPadding);
  if (complex) readArrayPart(in, imagTag, count, imagData, imagBytes, imagPadding);
}

#define VQ_MAT_ARRAY_READ(T) template void MATArray<T>::deserialize(MATInput&);
VQ_MAT_ARRAY_READ(std::int8_t)
VQ_MAT_ARRAY_READ(std::uint8_t)
VQ_MAT_ARRAY_READ(std::int16_t)
VQ_MAT_ARRAY_READ(std::uint16_t)
VQ_MAT_ARRAY_READ(std::int32_t)
VQ_MAT_ARRAY_READ(std::uint32_t)
VQ_MAT_ARRAY_READ(float)
VQ_MAT_ARRAY_READ(double)
VQ_MAT_ARRAY_READ(std::int64_t)
VQ_MAT_ARRAY_READ(std::uint64_t)
#undef VQ_MAT_ARRAY_READ

template <class T>
void MATLogicArray<T>::deserialize(MATInput& in) {
  LogRecord(logging::status) << "Deserializing MATLogicArray.";
  const MATDimension& dims = readDimensionsAndName(*this, in);
  std::uint64_t dataPadding = 0;
  // Conversion to bool makes each nonzero stored value true.
  readArrayPart(in, dataTag, elementCount(dims), data, dataBytes, dataPadding);
  padding = dataPadding;
}

template void MATLogicArray<bool>::deserialize(MATInput&);

void MATString::deserialize(MATInput& in) {
  LogRecord(logging::status) << "Deserializing MATString.";
  // The dimensions are kept as a subelement, but the text length comes from the data tag.
  readDimensionsAndName(*this, in);
  readTag(dataTag, in);
  // Characters are stored as 8- or 16-bit units; UTF-8 text is turned into
  // the UTF-16 units the element holds.
  std::uint32_t width = 0;
  switch (dataTag.type) {
    case miINT8:
    case miUINT8:
    case miUTF8: width = 1; break;
    case miINT16:
    case miUINT16:
    case miUTF16: width = 2; break;
    default: throwMalformed(std::string("character data of type ") + matDataTypeName(dataTag.type));
  }
  // An odd last byte of 16-bit text is dropped: 7 bytes give 3 units, and the skip below passes
  // over the seventh.
  const std::uint64_t units = dataTag.bytes / width;
  if (!dataTag.compressed) in.require(dataTag.bytes);  // before anything is allocated
  data.assign(static_cast<std::size_t>(units), 0);
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(units) * width);
  if (dataTag.compressed) {
    // An empty small form has no buffer to copy into (memcpy wants a pointer).
    const std::array<std::uint32_t, 1> small{dataTag.smallData};
    if (!raw.empty()) std::memcpy(raw.data(), small.data(), raw.size());
  } else {
    in.require(dataTag.bytes);
    in.read(raw.data(), raw.size());
    in.skip(dataTag.bytes - raw.size() + matPadding(dataTag.bytes));
  }
  if (dataTag.type == miUTF8) {
    const std::u16string units = utf16FromUtf8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    // Replaces the preset size, as UTF-8 bytes and UTF-16 units differ in number: a 3-byte
    // character becomes one unit, a 4-byte character two.
    data.assign(units.begin(), units.end());
  } else {
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (width == 1) {
        // The raw bytes are unsigned, so even miINT8 text is not sign-extended: 0xE9 becomes
        // 0x00E9.
        data[i] = raw[i];
      } else {
        std::memcpy(&data[i], raw.data() + 2 * i, 2);
      }
    }
  }
  // Counted as UTF-16 whatever the stored form was: 5 bytes of ASCII text give 10.
  dataBytes = 2 * data.size();
  padding = matPadding(dataBytes);
}

// ------------------------------------------------------ cells and structures

void MATCell::deserialize(MATInput& in) {
  LogRecord(logging::status) << "Deserializing MATCell.";
  const MATDimension& dims = readDimensionsAndName(*this, in);
  rows = static_cast<std::uint64_t>(dims.rows);
  columns = static_cast<std::uint64_t>(dims.columns);
  // Taken after the dimensions and name were appended and before the contents are, so cell i is
  // found at this index plus i.
  firstElementIndex = subelements.size();
  readContainedElements(*this, in, elementCount(dims));
}

void MATFieldNameLength::deserialize(MATInput& in) {
  // Going through a numeric element accepts a length in the small form or in another integer
  // width; just the first value is used.
  MATNumeric<std::uint32_t> value;
  value.deserialize(in);
  if (value.values.empty()) throwMalformed("a field-name length without a value");
  length = value.values.front();
  LogRecord(logging::status) << "Deserialized MATFieldNameLength: " << length << ".";
}

void MATFieldNames::deserialize(MATInput& in) {
  readTag(tag, in);
  // The caller sets nameLength before this call. Zero would divide by zero below and keep the
  // small-form loop from advancing.
  if (nameLength == 0) throwMalformed("a field-name length of 0");
  names.clear();
  if (tag.compressed) {
    // Short names (at most 4 bytes in all) may travel in the small form, as
    // other writers store them: the slots are the tag's data word.
    char word[sizeof tag.smallData];
    std::memcpy(word, &tag.smallData, sizeof word);
    const std::uint64_t bytes = std::min<std::uint64_t>(tag.bytes, sizeof word);
    for (std::uint64_t at = 0; at + nameLength <= bytes; at += nameLength) {
      // A name may fill its slot with no terminator, so the search for one stops at the slot's
      // end. With a length of 2 and 4 bytes, the slots begin at 0 and 2.
      names.emplace_back(word + at, ::strnlen(word + at, static_cast<std::size_t>(nameLength)));
    }
    padding = 0;
  } else {
    in.require(tag.bytes);
    const std::uint64_t slots = tag.bytes / nameLength;
    names.reserve(static_cast<std::size_t>(slots));
    // Capped so that an oversized nameLength cannot cause a large allocation; in that case there
    // are no slots and nothing is read. Whenever a slot exists, the buffer has exactly nameLength
    // characters.
    std::string slot(static_cast<std::size_t>(std::min<std::uint64_t>(nameLength, tag.bytes)), '\0');
    for (std::uint64_t i = 0; i < slots; ++i) {
      in.read(slot.data(), slot.size());
      // Copies up to the first zero byte; the string's own terminator ends a name that fills the
      // slot.
      names.emplace_back(slot.c_str());
    }
    // With 70 bytes and a length of 32, two slots take 64 bytes and the other 6 are skipped along
    // with the padding.
    in.skip(tag.bytes - slots * nameLength + matPadding(tag.bytes));
    padding = matPadding(names.size() * nameLength);
  }
  LogRecord(logging::status) << "Deserialized MATFieldNames.";
  for (const auto& n : names) LogRecord(logging::status) << n;
}

void MATStruct::deserialize(MATInput& in) {
  LogRecord(logging::status) << "Deserializing MATStruct.";
  const MATDimension& dims = readDimensionsAndName(*this, in);
  auto length = std::make_shared<MATFieldNameLength>();
  length->deserialize(in);
  auto names = std::make_shared<MATFieldNames>();
  // The names carry no length of their own, so it must be passed on before they are read.
  names->nameLength = length->length;
  names->deserialize(in);
  subelements.push_back(length);
  subelements.push_back(names);
  // The field values begin after the dimensions, name, length and names just appended.
  firstElementIndex = subelements.size();
  rows = static_cast<std::uint64_t>(dims.rows);
  columns = static_cast<std::uint64_t>(dims.columns);
  fieldNames = names->names;
  fieldCount = fieldNames.size();
  const std::uint64_t entries = elementCount(dims);
  // Dividing in two steps keeps entries * fieldCount from overflowing: 160 bytes left and 2 fields
  // allow at most 10 entries. Without fields the product is 0, so no element is read whatever the
  // dimensions say.
  if (fieldCount != 0 && entries > in.remaining() / 8 / fieldCount) {
    throwMalformed("more structure fields than bytes");
  }
  readContainedElements(*this, in, entries * fieldCount);
}

// ------------------------------------------------------------- whole files

MATFileContents readMatBytes(std::span<const std::uint8_t> bytes, const MATReadLimits& limits) {
  // Must come first, as the tests below index up to byte 127.
  if (bytes.size() < kMatHeaderSize) VQ_THROW(VQException("Not a MAT file: shorter than its 128-byte header."));
  // The mark is a 16-bit value in the writer's byte order, so a little-endian file shows it as
  // "IM" and a big-endian one as "MI".
  if (bytes[126] == 'M' && bytes[127] == 'I') VQ_THROW(VQException("Big-endian MAT files are not supported."));
  if (bytes[126] != 'I' || bytes[127] != 'M') VQ_THROW(VQException("Not a MAT file: no endian indicator."));
  if (bytes[124] != 0x00 || bytes[125] != 0x01) VQ_THROW(VQException("Not a MAT level-5 file: unknown version."));
  MATFileContents contents;
  // Copied at full length, including trailing blanks or zero bytes.
  contents.description.assign(reinterpret_cast<const char*>(bytes.data()), kMatDescriptionSize);
  // Offsets in its error messages count from the end of the header: offset 0 is byte 128 of the
  // file. Depth and inflate budget start afresh with each call.
  MATInput in(bytes.data() + kMatHeaderSize, bytes.size() - kMatHeaderSize, limits);
  while (!in.atEnd()) {
    auto e = readElement(in);
    // Null results are dropped at this level, while cells and structures put an empty matrix in
    // their place.
    if (e) contents.elements.push_back(std::move(e));
  }
  return contents;
}

MATFileContents readMatFile(const std::string& path, const MATReadLimits& limits) {
  int openError = 0;
  const int fd = openRegularFile(path, openError);
  if (fd < 0) {
    VQ_THROW(VQAPIException("Failed to open file '" + path + "': " + file_texts::failureReason(openError) + "."));
  }
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else {
    // The size is fixed here, so bytes added to the file during the read are not picked up.
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t k =
          utils::retryInterrupted([&] { return fileReadCalls().read(fd, bytes.data() + got, bytes.size() - got); });
      if (k <= 0) {
        // A return of 0 means the file ended early, which is no error here: the shorter data goes
        // to the parser. errno is saved at once because the close below may change it.
        error = k < 0 ? errno : 0;
        break;
      }
      got += static_cast<std::size_t>(k);
    }
    bytes.resize(got);
  }
  ::close(fd);
  // Thrown after the close, so a failed read does not leak the descriptor.
  if (error != 0) VQ_THROW(VQAPIException(file_texts::failedToRead(path, error)));
  return readMatBytes(bytes, limits);
}

}  // namespace vantrel
