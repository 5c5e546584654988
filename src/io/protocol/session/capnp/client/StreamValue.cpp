#include "io/protocol/session/capnp/client/StreamValue.hpp"

#include <cstring>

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

bool StreamValue::isFullyConsumed() const {
  return capnp_session::decodeAnswer([&] {
    auto value = reader();
    if (!value.hasValue()) return true;
    return consumedBytes() >= payloadSize(value.getValue());
  });
}

OwnedStreamValue::OwnedStreamValue(vantrel_capnp::AnnotatedValue::Reader value) {
  capnp_session::decodeAnswer([&] {
    auto size = value.totalSize();
    storage_ = kj::heapArray<capnp::word>(size.wordCount + 1);
    std::memset(storage_.begin(), 0, storage_.asBytes().size());
    capnp::copyToUnchecked(value, storage_);
    reader_ = capnp::readMessageUnchecked<vantrel_capnp::AnnotatedValue>(storage_.begin());
  });
}

}  // namespace vantrel
