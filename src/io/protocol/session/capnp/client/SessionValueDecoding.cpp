/*
 * Turns Cap'n Proto answers and streamed values into plain C++ values or into VQEvent records, and
 * raises an exception for whatever does not fit. The typed getters take one annotated value, check
 * that a value is present and of the requested kind, and convert nothing between kinds. The event
 * writers lay timestamps and values out at fixed byte offsets in the event's data area. How far a
 * long vector has been handed out is kept in the StreamValue, not here, so repeated calls on the
 * same stream write successive blocks. Readers point into the received message, which must outlive
 * them.
 */
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <locale>

#include <boost/format.hpp>

#include "api/common/VQException.hpp"
#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"
#include "logging/Logging.hpp"

namespace vantrel::capnp_session {

namespace {

// The names are the C++ types quoted in the throwUnexpectedType message. The tag comes from the
// message, so it can lie outside the enumerators; such a tag falls out of the switch and raises.
const char* receivedTypeName(vantrel_capnp::Value::Which which) {
  switch (which) {
    case vantrel_capnp::Value::INT64: return "int64_t";
    case vantrel_capnp::Value::FLOAT64: return "double";
    case vantrel_capnp::Value::COMPLEX: return "vantrel_capnp::Complex::Reader";
    case vantrel_capnp::Value::STRING: return "capnp::Text::Reader";
    case vantrel_capnp::Value::VECTOR_DATA: return "vantrel_capnp::VectorData::Reader";
  }
  throwUnknownValueAlternative();
}

// A missing metadata struct or path gives an empty string rather than an error, so a value without
// a path can still be decoded. The copy ends at the first NUL in the text.
std::string pathOf(vantrel_capnp::AnnotatedValue::Reader value) {
  if (!value.hasMetadata()) return "";
  auto metadata = value.getMetadata();
  return metadata.hasPath() ? std::string(metadata.getPath().cStr()) : std::string();
}

// The value of an annotated value, checked for the typed getters.
vantrel_capnp::Value::Reader requireValue(vantrel_capnp::AnnotatedValue::Reader value) {
  // Reading through an unset pointer would yield a default value, indistinguishable from one the
  // server really sent, so absence has to be caught first.
  if (!value.hasValue()) throwEmptyResponse();
  return value.getValue();
}

void checkKind(vantrel_capnp::AnnotatedValue::Reader annotated, vantrel_capnp::Value::Reader value,
               vantrel_capnp::Value::Which expected, const char* requested) {
  auto which = value.which();
  // Relies on VECTOR_DATA being the highest known tag. An alternative added to the schema after it
  // is refused here until this bound is moved.
  if (which > vantrel_capnp::Value::VECTOR_DATA) throwUnknownValueAlternative();
  if (which != expected) throwUnexpectedType(pathOf(annotated), requested, receivedTypeName(which));
}

// 0 stands for a missing timestamp; callers cannot tell it from a timestamp of 0 in the message.
std::uint64_t timestampOf(vantrel_capnp::AnnotatedValue::Reader value) {
  return value.hasMetadata() ? value.getMetadata().getTimestamp() : 0;
}

// Copied bytewise because the target offsets need not be aligned for the type; the bytes land in
// host order.
void putU64(std::uint8_t* at, std::uint64_t v) { std::memcpy(at, &v, sizeof(v)); }
void putU32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, sizeof(v)); }

// How many entries of the value's kind fit one event. The division drops a partial entry: with
// 16-byte entries, an area of 100 bytes would take 6. Strings and vectors get 1 because
// writeEventValue puts them at the start of the area whatever the index.
std::uint32_t capacityOf(vantrel_capnp::Value::Reader value) {
  switch (value.which()) {
    case vantrel_capnp::Value::INT64:
    case vantrel_capnp::Value::FLOAT64: return kEventValueAreaBytes / kScalarEntryBytes;
    case vantrel_capnp::Value::COMPLEX: return kEventValueAreaBytes / kComplexEntryBytes;
    case vantrel_capnp::Value::STRING:
    case vantrel_capnp::Value::VECTOR_DATA: return 1;
  }
  throwUnknownValueAlternative();
}

}  // namespace

void throwUnknownValueAlternative() { VQ_THROW(VQException("Value::Reader contains an unknown union alternative")); }

void throwUnknownResultAlternative() { VQ_THROW(VQException("Result::Reader contains an unknown union alternative")); }

void throwMalformedAnswer(const char* description) {
  VQ_THROW(VQException(std::string(kMalformedAnswerText) + description));
}

void throwEmptyResponse() {
  // The exception text is the same one checkAnswerSize uses, so only the log line tells which of
  // the two rules the answer broke.
  LogRecord(logging::warning) << "Server returned an empty response, which is not allowed";
  VQ_THROW(ApiInternalException("Received non-conformant response from server."));
}

void throwUnexpectedType(const std::string& path, const char* requested, const char* received) {
  VQ_THROW(ApiInternalException(
      (boost::format("Cannot get the value at path '%1%' as a %2% because it is of type %3% and the two types are "
                     "incompatible",
                     std::locale::classic()) %
       path % requested % received)
          .str()));
}

// The format prints at most the first 50 characters of the path, but its full length. The classic
// locale keeps numbers free of digit grouping: 1234 appears as 1234 even if the global locale
// would write 1,234.
void throwPathTooLong(const std::string& path) {
  VQ_THROW(
      ApiLengthException((boost::format("The node path '%1$.50s...' is too long (%2% bytes, max allowed is %3% bytes)",
                                        std::locale::classic()) %
                          path % path.size() % kMaxEventPathBytes)
                             .str()));
}

void throwMessageTooLong(std::uint64_t length) {
  VQ_THROW(ApiLengthException((boost::format("Received a message containing %1% bytes of data. Currently reception "
                                             "of messages longer than %2% bytes is not supported.",
                                             std::locale::classic()) %
                               length % kEventValueAreaBytes)
                                  .str()));
}

void throwInvalidElementType(std::uint32_t identifier) {
  VQ_THROW(ApiInternalException((boost::format("Received vector data with type indentifier '%d', which is not a "
                                               "valid identifier (expected a value in the range %d-%d).",
                                               std::locale::classic()) %
                                 identifier % 0 % kMaxVectorElementType)
                                    .str()));
}

// A server error without a message is still raised, with its code and an empty text.
void rethrowServerError(vantrel_capnp::Error::Reader error) {
  std::string message = error.hasMessage() ? std::string(error.getMessage().cStr()) : std::string();
  VQ_THROW(ApiServerException(static_cast<std::int32_t>(error.getCode()), message));
}

// Meant to run before a list is walked or memory is reserved for it, so that a count taken from a
// message does not set the size of an allocation. A list of exactly kMaxAnswerElements passes.
void checkAnswerSize(std::size_t elements) {
  if (elements > kMaxAnswerElements) {
    LogRecord(logging::warning) << "Server answered with " << elements << " elements, more than the "
                                << kMaxAnswerElements << " accepted";
    VQ_THROW(ApiInternalException("Received non-conformant response from server."));
  }
}

// Only the first result is looked at; further ones are ignored. The returned reader refers into
// the response, so the caller must keep that alive while using it.
vantrel_capnp::AnnotatedValue::Reader getSingleValue(vantrel_capnp::Session::GetValuesResults::Reader results) {
  return decodeAnswer([&]() -> vantrel_capnp::AnnotatedValue::Reader {
    if (!results.hasResults() || results.getResults().size() == 0) throwEmptyResponse();
    auto result = results.getResults()[0];
    switch (result.which()) {
      case vantrel_capnp::Result::VALUE: return result.getValue();
      case vantrel_capnp::Result::ERROR: rethrowServerError(result.getError());
    }
    throwUnknownResultAlternative();
  });
}

// Returns the timestamp first, then the number. A node holding a double raises the unexpected-type
// error instead of being rounded.
std::pair<std::uint64_t, std::int64_t> getInt64(vantrel_capnp::AnnotatedValue::Reader annotated) {
  return decodeAnswer([&]() -> std::pair<std::uint64_t, std::int64_t> {
    auto value = requireValue(annotated);
    checkKind(annotated, value, vantrel_capnp::Value::INT64, "int64_t");
    return {timestampOf(annotated), value.getInt64()};
  });
}

std::pair<std::uint64_t, double> getDouble(vantrel_capnp::AnnotatedValue::Reader annotated) {
  return decodeAnswer([&]() -> std::pair<std::uint64_t, double> {
    auto value = requireValue(annotated);
    checkKind(annotated, value, vantrel_capnp::Value::FLOAT64, "double");
    return {timestampOf(annotated), value.getFloat64()};
  });
}

std::complex<double> getComplex(vantrel_capnp::AnnotatedValue::Reader annotated) {
  return decodeAnswer([&]() -> std::complex<double> {
    auto value = requireValue(annotated);
    checkKind(annotated, value, vantrel_capnp::Value::COMPLEX, "std::complex<double>");
    auto complex = value.getComplex();
    return {complex.getReal(), complex.getImag()};
  });
}

// Copies by length, so NUL bytes inside the value survive, unlike in the path and JSON getters,
// which stop at the first one. An unset string is a valid empty value, not an error.
std::vector<std::uint8_t> getBytes(vantrel_capnp::AnnotatedValue::Reader annotated) {
  return decodeAnswer([&]() -> std::vector<std::uint8_t> {
    auto value = requireValue(annotated);
    checkKind(annotated, value, vantrel_capnp::Value::STRING, "std::vector<unsigned char>");
    if (!value.hasString()) return {};
    auto text = value.getString();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  });
}

std::vector<std::string> getNodePaths(vantrel_capnp::Session::ListNodesResults::Reader results) {
  return decodeAnswer([&]() -> std::vector<std::string> {
    if (!results.hasPaths()) throwEmptyResponse();
    std::vector<std::string> paths;
    auto list = results.getPaths();
    checkAnswerSize(list.size());
    paths.reserve(list.size());
    for (auto path : list) paths.emplace_back(path.cStr());  // up to the first NUL
    return paths;
  });
}

std::string getNodesJson(vantrel_capnp::Session::ListNodesJsonResults::Reader results) {
  return decodeAnswer([&]() -> std::string {
    if (!results.hasJson()) throwEmptyResponse();
    return std::string(results.getJson().cStr());
  });
}

// For answers where only success matters: a value alternative passes without being read.
void checkResult(bool hasResult, vantrel_capnp::Result::Reader result) {
  decodeAnswer([&] {
    if (!hasResult) throwEmptyResponse();
    if (result.which() == vantrel_capnp::Result::ERROR && result.hasError()) rethrowServerError(result.getError());
  });
}

// For numbers, complex values and strings the kind alone decides the type. A vector carries its
// own type in the message, so two vectors can differ here although their kind is the same;
// fillPollEvent depends on that. An unset vector gives 0.
std::uint32_t valueTypeOf(vantrel_capnp::Value::Reader value) {
  return decodeAnswer([&]() -> std::uint32_t {
    switch (value.which()) {
      case vantrel_capnp::Value::INT64: return kIntegerWithTimestamp;
      case vantrel_capnp::Value::FLOAT64: return kDoubleWithTimestamp;
      case vantrel_capnp::Value::COMPLEX: return kComplexWithTimestamp;
      case vantrel_capnp::Value::STRING: return kStringWithTimestamp;
      case vantrel_capnp::Value::VECTOR_DATA: return value.hasVectorData() ? value.getVectorData().getValueType() : 0;
    }
    throwUnknownValueAlternative();
  });
}

void writeEventPath(std::string_view path, VQEvent& event) {
  std::string upper(path);
  // Only ASCII letters change, independent of the locale, so the length stays the same: "/dev1/a"
  // becomes "/DEV1/A".
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Must precede the copy. A path of exactly kMaxEventPathBytes passes, and its terminator then
  // goes to index kMaxEventPathBytes, so the field needs one byte more than the limit.
  if (upper.size() > kMaxEventPathBytes) throwPathTooLong(upper);
  std::memcpy(event.path, upper.data(), upper.size());
  event.path[upper.size()] = '\0';
}

// Writes one entry, or the next block of a vector, and then advances the stream. The advance comes
// last in each case, so a value that raises leaves the stream's position where it was. The index
// selects the slot for numbers and complex values only; strings and vectors ignore it and need the
// event to themselves. Setting type, count and path is left to the caller.
void writeEventValue(StreamValue& stream, VQEvent& event, std::uint32_t index) {
  decodeAnswer([&] {
    event.value = event.data;
    auto annotated = stream.reader();
    auto value = requireValue(annotated);
    std::uint64_t timestamp = timestampOf(annotated);
    std::uint8_t* area = event.data;
    switch (value.which()) {
      case vantrel_capnp::Value::INT64:
      case vantrel_capnp::Value::FLOAT64: {
        // Checked before the entry address is formed, since a direct caller may pass an index that
        // capacityOf has not bounded.
        if (index >= kEventValueAreaBytes / kScalarEntryBytes)
          VQ_THROW(ApiLengthException("Event entry out of range."));
        std::uint8_t* entry = area + std::size_t{index} * kScalarEntryBytes;
        putU64(entry, timestamp);
        std::uint64_t bits =
            value.which() == vantrel_capnp::Value::INT64 ? static_cast<std::uint64_t>(value.getInt64()) : [&] {
              double d = value.getFloat64();
              std::uint64_t b;
              std::memcpy(&b, &d, sizeof(b));
              return b;
            }();
        putU64(entry + 8, bits);
        // Consumption counts value bytes only: 8 here, without the 8 of the timestamp, and 16 for
        // a complex value.
        stream.addConsumedBytes(8);
        return;
      }
      case vantrel_capnp::Value::COMPLEX: {
        if (index >= kEventValueAreaBytes / kComplexEntryBytes)
          VQ_THROW(ApiLengthException("Event entry out of range."));
        std::uint8_t* entry = area + std::size_t{index} * kComplexEntryBytes;
        auto complex = value.getComplex();
        double parts[2] = {complex.getReal(), complex.getImag()};
        putU64(entry, timestamp);
        std::memcpy(entry + 8, parts, sizeof(parts));
        stream.addConsumedBytes(16);
        return;
      }
      case vantrel_capnp::Value::STRING: {
        capnp::Text::Reader text = value.hasString() ? value.getString() : capnp::Text::Reader();
        if (text.size() >= kMaxStringBytes + 1) throwMessageTooLong(text.size());
        putU64(area, timestamp);
        // The length excludes the terminator. For "abc", 3 is stored at offset 8, the characters
        // at 12 to 14 and the NUL at 15.
        putU32(area + 8, static_cast<std::uint32_t>(text.size()));
        if (text.size() > 0) std::memcpy(area + 12, text.begin(), text.size());
        area[12 + text.size()] = 0;
        stream.addConsumedBytes(text.size());
        return;
      }
      case vantrel_capnp::Value::VECTOR_DATA: {
        auto vector = value.getVectorData();
        std::uint32_t elementType = vector.getVectorElementType();
        if (elementType > kMaxVectorElementType) throwInvalidElementType(elementType);
        std::uint64_t elementSize = vectorElementSizeOrThrow(static_cast<std::int32_t>(elementType));
        capnp::Data::Reader data = vector.hasData() ? vector.getData() : capnp::Data::Reader();
        // Clamped to the data size so that the unsigned subtraction on the next line cannot wrap;
        // a vector already handed out gives a block of 0 bytes.
        std::uint64_t offset = std::min<std::uint64_t>(stream.consumedBytes(), data.size());
        std::uint64_t block = std::min<std::uint64_t>(data.size() - offset, kVectorBlockBytes);
        // Clears the header bytes that are not set below, which could otherwise keep content from
        // an earlier use of the event.
        std::memset(area, 0, kVectorHeaderBytes);
        putU64(area + 0, timestamp);
        // The header gives the block's number, the element count of the whole vector, the byte
        // offset, and the element count of this block. Data of two and a half blocks takes three
        // calls: numbers 0, 1 and 2, at offsets of zero, one and two blocks, the last holding half
        // a block. The total at offset 16 stays the same throughout.
        putU32(area + 12, static_cast<std::uint32_t>(offset / kVectorBlockBytes));
        putU32(area + 16, static_cast<std::uint32_t>(data.size() / elementSize));
        putU64(area + 24, offset);
        putU32(area + 32, static_cast<std::uint32_t>(block / elementSize));
        area[37] = static_cast<std::uint8_t>(elementType);
        putU32(area + 40, vector.getExtraHeaderInfo());
        if (block > 0) std::memcpy(area + kVectorHeaderBytes, data.begin() + offset, block);
        stream.addConsumedBytes(block);
        return;
      }
    }
    throwUnknownValueAlternative();
  });
}

// Writes a complete event for one value on each call. For a long vector the caller repeats the
// call with the same stream until it is fully consumed, as CapnProtoLazyNodeEvent does through
// hasMoreValues.
void toPollEvent(StreamValue& stream, VQEvent& event) {
  decodeAnswer([&] {
    auto annotated = stream.reader();
    if (!annotated.hasValue()) throwEmptyResponse();
    event.valueType = valueTypeOf(annotated.getValue());
    event.count = 1;
    writeEventPath(pathOf(annotated), event);
    writeEventValue(stream, event, 0);
  });
}

// Packs as many values from the front of the run as fit one event, and returns how many of them
// are finished, so that the caller can drop those and come back with the rest. The path comes from
// the caller and is not compared with the values' own, so the run must belong to one path. An
// empty run returns 0 and leaves the event untouched.
std::size_t fillPollEvent(std::string_view path, std::span<StreamValue* const> run, VQEvent& event) {
  return decodeAnswer([&]() -> std::size_t {
    if (run.empty()) return 0;
    auto first = run.front()->reader();
    if (!first.hasValue()) throwEmptyResponse();
    std::uint32_t valueType = valueTypeOf(first.getValue());
    std::uint32_t capacity = capacityOf(first.getValue());
    // The first value fixes kind, type and capacity for the whole event. Three integers followed
    // by a double give an event of 3 entries; the double starts the next one.
    auto firstKind = first.getValue().which();
    event.valueType = valueType;
    event.count = 0;
    writeEventPath(path, event);
    // Finished values and written entries are counted apart because they differ for a partly sent
    // vector: its block is an entry, but the value is not finished.
    std::size_t completed = 0;
    std::uint32_t entries = 0;
    const bool scalars = firstKind == vantrel_capnp::Value::INT64 || firstKind == vantrel_capnp::Value::FLOAT64;
    for (StreamValue* stream : run) {
      if (entries >= capacity) break;
      auto annotated = stream->reader();
      // A value of another kind would not fit the entries sized by the first
      // one: it goes into the next event. Only a vector's value type is not
      // given by its kind.
      if (entries > 0 &&
          (!annotated.hasValue() || annotated.getValue().which() != firstKind ||
           (firstKind == vantrel_capnp::Value::VECTOR_DATA && valueTypeOf(annotated.getValue()) != valueType))) {
        break;
      }
      if (scalars) {
        // The bulk of every stream, written here from the one reader: a
        // number is whole after its entry.
        event.value = event.data;
        std::uint8_t* entry = event.data + std::size_t{entries} * kScalarEntryBytes;
        putU64(entry, annotated.getMetadata().getTimestamp());  // 0 without metadata
        auto value = annotated.getValue();
        putU64(entry + 8, firstKind == vantrel_capnp::Value::INT64 ? static_cast<std::uint64_t>(value.getInt64())
                                                                   : std::bit_cast<std::uint64_t>(value.getFloat64()));
        stream->addConsumedBytes(8);
        // Raised only after the entry is written, so the count covers whole entries.
        event.count = ++entries;
        ++completed;
        continue;
      }
      writeEventValue(*stream, event, entries);
      ++entries;
      event.count = entries;
      // A vector with blocks left ends the event with a count of 1 and is not added to the result.
      // With a return of 0 the caller keeps it at the front, and the next call writes its
      // following block.
      if (!stream->isFullyConsumed()) break;
      ++completed;
    }
    return completed;
  });
}

}  // namespace vantrel::capnp_session
