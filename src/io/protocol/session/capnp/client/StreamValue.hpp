// One value a kernel sent, read piece by piece: the decoder hands out its
// payload starting at consumedBytes() and advances the counter.
// OwnedStreamValue keeps a private copy (for values queued after their
// message is gone); StreamValueView refers into a message someone else
// keeps alive. Used on one thread at a time; nothing is locked.
#pragma once

#include <cstdint>

#include <kj/array.h>

#include "vantrel/session/session_protocol.capnp.h"

namespace vantrel {

// Payload bytes of a value: 8 for numbers, 16 for complex, the text length,
// the vector's byte length. An unknown tag raises VQException "Value::Reader
// contains an unknown union alternative".
std::uint64_t payloadSize(vantrel_capnp::Value::Reader value);

// The private copy of one value: a message of one segment, root pointer
// first, read back with capnp::readMessageUnchecked. A number or complex
// number with a path (the bulk of every stream) is laid out here from its
// fields, in the words Cap'n Proto's own copy of such a value takes, and
// without a walk of the value's size; anything else (strings, vectors,
// unknown alternatives, capabilities, values without path or payload) is
// Cap'n Proto's deep copy. The value is read once, when the plan is made;
// its reader must stay valid until writeTo. A malformed value raises KJ's
// exception from the deep copy, as reading it would.
class ValueCopy {
 public:
  explicit ValueCopy(vantrel_capnp::AnnotatedValue::Reader value);
  // Words of the copy, the root pointer included.
  std::uint64_t words() const noexcept { return words_; }
  // The metadata's timestamp (0 without one).
  std::uint64_t timestamp() const noexcept { return timestamp_; }
  // The metadata's path up to its first NUL (empty without one).
  kj::ArrayPtr<const char> nodePath() const noexcept { return nodePath_; }
  // Writes exactly words() words; `destination` need not be zeroed.
  void writeTo(capnp::word* destination) const;

 private:
  vantrel_capnp::AnnotatedValue::Reader value_;
  std::uint64_t words_ = 0;
  std::uint64_t timestamp_ = 0;
  bool laidOut_ = false;  // else the deep copy
  std::uint16_t tag_ = 0;
  std::uint64_t payload_[2] = {0, 0};
  kj::ArrayPtr<const char> path_;      // the text's bytes without its NUL
  kj::ArrayPtr<const char> nodePath_;  // up to the first NUL
};

class StreamValue {
 public:
  virtual ~StreamValue() = default;
  vantrel_capnp::AnnotatedValue::Reader reader() const { return getReader(); }
  std::uint64_t consumedBytes() const noexcept { return consumedBytes_; }
  void addConsumedBytes(std::uint64_t bytes) noexcept { consumedBytes_ += bytes; }
  // Back to an earlier count: pieces handed out to a reader that never got
  // them are handed out again.
  void rewindConsumedBytes(std::uint64_t bytes) noexcept { consumedBytes_ = bytes; }
  // True without a value, or once the whole payload was handed out.
  bool isFullyConsumed() const;

 protected:
  virtual vantrel_capnp::AnnotatedValue::Reader getReader() const = 0;

 private:
  std::uint64_t consumedBytes_ = 0;
};

class OwnedStreamValue : public StreamValue {
 public:
  // Copies the value into one block sized from the value's own total size.
  explicit OwnedStreamValue(vantrel_capnp::AnnotatedValue::Reader value);

 protected:
  vantrel_capnp::AnnotatedValue::Reader getReader() const override { return reader_; }

 private:
  kj::Array<capnp::word> storage_;
  vantrel_capnp::AnnotatedValue::Reader reader_;
};

class StreamValueView final : public StreamValue {
 public:
  explicit StreamValueView(vantrel_capnp::AnnotatedValue::Reader value) : reader_(value) {}

 protected:
  vantrel_capnp::AnnotatedValue::Reader getReader() const override { return reader_; }

 private:
  vantrel_capnp::AnnotatedValue::Reader reader_;
};

}  // namespace vantrel
