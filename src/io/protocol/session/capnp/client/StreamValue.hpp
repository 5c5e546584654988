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

class StreamValue {
 public:
  virtual ~StreamValue() = default;
  vantrel_capnp::AnnotatedValue::Reader reader() const { return getReader(); }
  std::uint64_t consumedBytes() const noexcept { return consumedBytes_; }
  void addConsumedBytes(std::uint64_t bytes) noexcept { consumedBytes_ += bytes; }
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
