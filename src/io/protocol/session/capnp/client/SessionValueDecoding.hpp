// Decoding of what a kernel sends over the session protocol: typed values
// for the typed getters, path lists, JSON text, checks of set and subscribe
// results, and event records filled from received values. Everything here
// reads untrusted messages: every pointer may be null, every union tag may
// be unknown, every length is checked against the event's value area.
// Functions report failures by throwing, only the library's own exceptions.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kj/exception.h>

#include "event/VQEvent.hpp"
#include "io/protocol/session/capnp/client/StreamValue.hpp"
#include "vantrel/session/session_protocol.capnp.h"

namespace vantrel::capnp_session {

// Event value-type codes of the session values.
enum SessionValueType : std::uint32_t {
  kDoubleWithTimestamp = 32,
  kIntegerWithTimestamp = 33,
  kComplexWithTimestamp = 34,
  kStringWithTimestamp = 38,
};

// Limits of one event record.
inline constexpr std::size_t kMaxEventPathBytes = 255;
inline constexpr std::size_t kEventValueAreaBytes = kVQEventValueAreaSize;
inline constexpr std::size_t kMaxStringBytes = kEventValueAreaBytes - 17;  // 4194287
inline constexpr std::size_t kVectorHeaderBytes = 296;
inline constexpr std::size_t kVectorBlockBytes = kEventValueAreaBytes - kVectorHeaderBytes;  // 4194008
inline constexpr std::size_t kScalarEntryBytes = 16;
inline constexpr std::size_t kComplexEntryBytes = 24;
inline constexpr std::uint32_t kMaxVectorElementType = 8;
// Most elements a listing or a getValues answer may carry. A list of empty
// structures costs its sender almost nothing per element, so the count alone
// must not decide how much the client allocates.
inline constexpr std::size_t kMaxAnswerElements = 1u << 20;

// Raises the non-conformant-response error for a list longer than kMaxAnswerElements.
void checkAnswerSize(std::size_t elements);

// Cap'n Proto refuses a message that breaks its encoding rules (a pointer of
// the wrong kind, data out of bounds) with a KJ exception. Decoding raises
// it again as a VQException (general code) whose text begins with this one
// and ends with KJ's description, so only the library's own exceptions
// leave the decoders and none of KJ's can travel to another thread.
inline constexpr const char* kMalformedAnswerText = "Received non-conformant response from server: ";
[[noreturn]] void throwMalformedAnswer(const char* description);

// Runs `decode` over received data with the replacement above.
template <class F>
decltype(auto) decodeAnswer(F&& decode) {
  try {
    return std::forward<F>(decode)();
  } catch (const kj::Exception& exception) {
    throwMalformedAnswer(exception.getDescription().cStr());
  }
}

[[noreturn]] void throwUnknownValueAlternative();
[[noreturn]] void throwUnknownResultAlternative();
[[noreturn]] void throwEmptyResponse();
[[noreturn]] void throwUnexpectedType(const std::string& path, const char* requested, const char* received);
[[noreturn]] void throwPathTooLong(const std::string& path);
[[noreturn]] void throwMessageTooLong(std::uint64_t length);
[[noreturn]] void throwInvalidElementType(std::uint32_t identifier);
[[noreturn]] void rethrowServerError(vantrel_capnp::Error::Reader error);

// The first result of a getValues answer (the others are not read).
vantrel_capnp::AnnotatedValue::Reader getSingleValue(vantrel_capnp::Session::GetValuesResults::Reader results);

// Typed getters: only the matching alternative is accepted.
std::pair<std::uint64_t, std::int64_t> getInt64(vantrel_capnp::AnnotatedValue::Reader value);
std::pair<std::uint64_t, double> getDouble(vantrel_capnp::AnnotatedValue::Reader value);
std::complex<double> getComplex(vantrel_capnp::AnnotatedValue::Reader value);
std::vector<std::uint8_t> getBytes(vantrel_capnp::AnnotatedValue::Reader value);

std::vector<std::string> getNodePaths(vantrel_capnp::Session::ListNodesResults::Reader results);
std::string getNodesJson(vantrel_capnp::Session::ListNodesJsonResults::Reader results);
// Set and subscribe answers: only an error alternative with an error struct fails.
void checkResult(bool hasResult, vantrel_capnp::Result::Reader result);

std::uint32_t valueTypeOf(vantrel_capnp::Value::Reader value);
// Upper-cases the path (ASCII letters) into the event; 256 bytes or more are refused.
void writeEventPath(std::string_view path, VQEvent& event);
// Writes the next piece of the value as entry `index` and advances its counter.
void writeEventValue(StreamValue& value, VQEvent& event, std::uint32_t index);
// Fills the event with the one value (count 1).
void toPollEvent(StreamValue& value, VQEvent& event);
// Fills the event from a run of values of one path, as many as fit. The
// first value fixes the event's value type and capacity; a value of another
// value type ends the event (it starts the next one). Returns how many
// values were completed; a vector with blocks left stays first in the run.
std::size_t fillPollEvent(std::string_view path, std::span<StreamValue* const> run, VQEvent& event);

}  // namespace vantrel::capnp_session
