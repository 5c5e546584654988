#include "io/protocol/session/capnp/client/StreamValue.hpp"

#include <bit>
#include <cstring>

#include <capnp/any.h>
#include <capnp/message.h>

#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"

namespace vantrel {

std::uint64_t payloadSize(vantrel_capnp::Value::Reader value) {
  switch (value.which()) {
    case vantrel_capnp::Value::INT64:
    case vantrel_capnp::Value::FLOAT64: return 8;
    case vantrel_capnp::Value::COMPLEX: return 16;
    case vantrel_capnp::Value::STRING: return value.hasString() ? value.getString().size() : 0;
    case vantrel_capnp::Value::VECTOR_DATA: {
      if (!value.hasVectorData()) return 0;
      auto vector = value.getVectorData();
      return vector.hasData() ? vector.getData().size() : 0;
    }
  }
  capnp_session::throwUnknownValueAlternative();
}

namespace {

static_assert(std::endian::native == std::endian::little, "the copy writes Cap'n Proto words in host order");

// Cap'n Proto pointer words: a struct pointer to `offset` words after the
// pointer's end, and a list pointer of bytes.
std::uint64_t structPointerWord(std::uint32_t offset, std::uint16_t dataWords, std::uint16_t pointers) {
  return (std::uint64_t{offset} << 2) | (std::uint64_t{dataWords} << 32) | (std::uint64_t{pointers} << 48);
}

std::uint64_t bytePointerWord(std::uint32_t offset, std::uint32_t count) {
  constexpr std::uint64_t kListTag = 1;
  constexpr std::uint64_t kByteElements = 2;
  return (std::uint64_t{offset} << 2) | kListTag | (kByteElements << 32) | (std::uint64_t{count} << 35);
}

void putWord(capnp::word* at, std::uint64_t value) { std::memcpy(static_cast<void*>(at), &value, sizeof(value)); }

// Section sizes of the structures as this library declares them.
constexpr std::uint16_t kMetadataDataWords = 1;
constexpr std::uint16_t kValueDataWords = 2;
constexpr std::uint16_t kComplexDataWords = 2;
// Root pointer, AnnotatedValue (two pointers), Metadata, Value.
constexpr std::uint64_t kLaidOutFixedWords = 1 + 2 + (kMetadataDataWords + 1) + (kValueDataWords + 1);

}  // namespace

ValueCopy::ValueCopy(vantrel_capnp::AnnotatedValue::Reader value) : value_(value) {
  try {
    // Absent structures read as empty ones (a timestamp of 0, an empty
    // path), as the decoders read them; a Value without data (absent, or
    // sent empty) is left to the deep copy, which keeps it as it is.
    {
      auto metadata = value.getMetadata();
      timestamp_ = metadata.getTimestamp();
      auto text = metadata.getPath();
      path_ = kj::arrayPtr(text.begin(), text.size());
      nodePath_ = kj::arrayPtr(text.begin(), strnlen(text.begin(), text.size()));
      auto payload = value.getValue();
      if (capnp::toAny(payload).getDataSection().size() != 0) {
        const auto which = payload.which();
        switch (which) {
          case vantrel_capnp::Value::INT64:
            payload_[0] = static_cast<std::uint64_t>(payload.getInt64());
            laidOut_ = true;
            break;
          case vantrel_capnp::Value::FLOAT64:
            payload_[0] = std::bit_cast<std::uint64_t>(payload.getFloat64());
            laidOut_ = true;
            break;
          case vantrel_capnp::Value::COMPLEX:
            if (payload.hasComplex()) {
              auto complex = payload.getComplex();
              const double parts[2] = {complex.getReal(), complex.getImag()};
              std::memcpy(payload_, parts, sizeof(parts));
              laidOut_ = true;
            }
            break;
          default: break;
        }
        if (laidOut_) {
          tag_ = static_cast<std::uint16_t>(which);
          words_ = kLaidOutFixedWords + (path_.size() + 1 + 7) / 8 +
                   (which == vantrel_capnp::Value::COMPLEX ? kComplexDataWords : 0);
          return;
        }
      }
    }
  } catch (const kj::Exception&) {
    // Left to the deep copy, which copies what it can and fails as it will.
    laidOut_ = false;
    nodePath_ = nullptr;
    if (value.hasMetadata() && value.getMetadata().hasPath()) {
      auto text = value.getMetadata().getPath();
      nodePath_ = kj::arrayPtr(text.begin(), strnlen(text.begin(), text.size()));
    }
  }
  words_ = value.totalSize().wordCount + 1;
}

void ValueCopy::writeTo(capnp::word* out) const {
  if (!laidOut_) {
    std::memset(static_cast<void*>(out), 0, words_ * sizeof(capnp::word));
    capnp::copyToUnchecked(value_, kj::arrayPtr(out, words_));
    return;
  }
  // Root at 0; AnnotatedValue at 1 (metadata, value); Metadata at 3; path
  // text at 5; Value after the text; Complex after the Value.
  const auto textWords = static_cast<std::uint32_t>((path_.size() + 1 + 7) / 8);
  const std::uint32_t valueAt = 5 + textWords;
  putWord(out + 0, structPointerWord(0, 0, 2));
  putWord(out + 1, structPointerWord(3 - 2, kMetadataDataWords, 1));
  putWord(out + 2, structPointerWord(valueAt - 3, kValueDataWords, 1));
  putWord(out + 3, timestamp_);
  putWord(out + 4, bytePointerWord(0, static_cast<std::uint32_t>(path_.size() + 1)));
  putWord(out + 5 + textWords - 1, 0);  // the NUL and the padding
  if (path_.size() > 0) std::memcpy(out + 5, path_.begin(), path_.size());
  const bool complex = tag_ == vantrel_capnp::Value::COMPLEX;
  putWord(out + valueAt, complex ? 0 : payload_[0]);
  putWord(out + valueAt + 1, tag_);
  if (complex) {
    putWord(out + valueAt + 2, structPointerWord(0, kComplexDataWords, 0));
    putWord(out + valueAt + 3, payload_[0]);
    putWord(out + valueAt + 4, payload_[1]);
  } else {
    putWord(out + valueAt + 2, 0);
  }
}

bool StreamValue::isFullyConsumed() const {
  return capnp_session::decodeAnswer([&] {
    auto value = reader();
    if (!value.hasValue()) return true;
    return consumedBytes() >= payloadSize(value.getValue());
  });
}

OwnedStreamValue::OwnedStreamValue(vantrel_capnp::AnnotatedValue::Reader value) {
  capnp_session::decodeAnswer([&] {
    const ValueCopy copy(value);
    storage_ = kj::heapArray<capnp::word>(copy.words());
    copy.writeTo(storage_.begin());
    reader_ = capnp::readMessageUnchecked<vantrel_capnp::AnnotatedValue>(storage_.begin());
  });
}

}  // namespace vantrel
