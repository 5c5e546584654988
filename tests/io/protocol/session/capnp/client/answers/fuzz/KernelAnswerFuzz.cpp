// Kernel answers into value decoding: a getValues answer or the values of a
// sendValues call, decoded as the kernel connection and the fair queue do
// (typed getters, event records of single values and runs, vectors in
// blocks). The seeds are valid messages; the mutator mostly rewrites pointer
// words (their kind, offset or list element size), so the inputs stay
// structured and reach the decoders with the malformed pointers a misbehaving
// kernel sends. Whatever arrives, only the library's own exceptions may leave
// the decoders: a KJ exception escaping them ends the run.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <vector>

#include <capnp/serialize.h>
#include <kj/exception.h>

#include "api/common/VQException.hpp"
#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"

using namespace vantrel;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

// Input: one byte choosing the message kind, then the message as a flat
// array of words (segment table first).
enum MessageKind : std::uint8_t { kGetValuesAnswer = 0, kSendValuesCall = 1 };
constexpr std::size_t kWord = sizeof(capnp::word);
constexpr std::size_t kMostValues = 16;

// Runs one decoder; its own exceptions are expected outcomes.
template <class F>
void decode(F&& f) {
  try {
    f();
  } catch (const VQException&) {
  } catch (const kj::Exception&) {
    __builtin_trap();  // a KJ exception left the decoders
  }
}

// Walks the message outside the decoders, as the RPC layer hands values to
// them; what the message reader refuses here is no finding.
template <class F>
void collect(F&& f) {
  try {
    f();
  } catch (const kj::Exception&) {}
}

void decodeTyped(vantrel_capnp::AnnotatedValue::Reader value) {
  decode([&] { capnp_session::getDouble(value); });
  decode([&] { capnp_session::getInt64(value); });
  decode([&] { capnp_session::getComplex(value); });
  decode([&] { capnp_session::getBytes(value); });
}

// As the lazy events of a tree read: one value, block after block.
void decodeSingle(vantrel_capnp::AnnotatedValue::Reader value, VQEvent& event) {
  decode([&] {
    StreamValueView view(value);
    for (int piece = 0; piece < 4 && !view.isFullyConsumed(); ++piece) capnp_session::toPollEvent(view, event);
  });
}

// The private copy reads as the value it was made from: the record of its
// first piece is the same, or both are refused.
void compareCopy(vantrel_capnp::AnnotatedValue::Reader value, VQEvent& event) {
  static auto* fromCopy = new VQEvent{};
  std::unique_ptr<OwnedStreamValue> copy;
  decode([&] { copy = std::make_unique<OwnedStreamValue>(value); });
  if (!copy) return;
  // Inputs are shorter than this, so the first piece is within it.
  constexpr std::size_t kCompared = 65536 + 512;
  std::memset(event.data, 0, kCompared);
  std::memset(fromCopy->data, 0, kCompared);
  bool viewed = false;
  bool copied = false;
  decode([&] {
    StreamValueView view(value);
    capnp_session::toPollEvent(view, event);
    viewed = true;
  });
  decode([&] {
    capnp_session::toPollEvent(*copy, *fromCopy);
    copied = true;
  });
  if (viewed != copied) __builtin_trap();
  if (!viewed) return;
  if (event.valueType != fromCopy->valueType || event.count != fromCopy->count ||
      std::strcmp(event.path, fromCopy->path) != 0 || std::memcmp(event.data, fromCopy->data, kCompared) != 0) {
    __builtin_trap();
  }
}

// As the fair queue: private copies, polled as runs of one path.
void decodeRun(kj::ArrayPtr<const vantrel_capnp::AnnotatedValue::Reader> values, VQEvent& event) {
  std::vector<std::unique_ptr<OwnedStreamValue>> owned;
  for (auto value : values) {
    decode([&] { owned.push_back(std::make_unique<OwnedStreamValue>(value)); });
  }
  std::vector<StreamValue*> run;
  for (auto& value : owned) run.push_back(value.get());
  for (int poll = 0; poll < 8 && !run.empty(); ++poll) {
    std::size_t done = 0;
    try {
      done = capnp_session::fillPollEvent("/dev1/x", run, event);
    } catch (const VQException&) {
      done = 1;  // the queue drops a value it cannot deliver
    } catch (const kj::Exception&) {
      __builtin_trap();
    }
    run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(std::min(done, run.size())));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* event = new VQEvent{};
  if (size < 1 + kWord) return 0;
  const std::uint8_t kind = data[0] % 2;
  const std::size_t words = (size - 1) / kWord;
  std::vector<capnp::word> aligned(words);
  std::memcpy(aligned.data(), data + 1, words * kWord);
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 1 << 20;
  options.nestingLimit = 64;
  std::vector<vantrel_capnp::AnnotatedValue::Reader> values;
  try {
    capnp::FlatArrayMessageReader message(kj::arrayPtr(aligned.data(), aligned.size()), options);
    if (kind == kGetValuesAnswer) {
      auto answer = message.getRoot<vantrel_capnp::Session::GetValuesResults>();
      decode([&] { decodeTyped(capnp_session::getSingleValue(answer)); });
      collect([&] {
        if (!answer.hasResults()) return;
        auto results = answer.getResults();
        for (std::uint32_t i = 0; i < results.size() && values.size() < kMostValues; ++i) {
          if (results[i].which() == vantrel_capnp::Result::VALUE) values.push_back(results[i].getValue());
        }
      });
    } else {
      auto call = message.getRoot<vantrel_capnp::StreamingHandle::SendValuesParams>();
      collect([&] {
        if (!call.hasValues()) return;
        auto list = call.getValues();
        for (std::uint32_t i = 0; i < list.size() && values.size() < kMostValues; ++i) values.push_back(list[i]);
      });
    }
    for (auto value : values) {
      decodeTyped(value);
      decodeSingle(value, *event);
      compareCopy(value, *event);
    }
    decodeRun(kj::arrayPtr(values.data(), values.size()), *event);
  } catch (const kj::Exception&) {
    // Framing or limits refused by the message reader, before any decoder.
  }
  return 0;
}

// Mostly rewrites one word of the message as a pointer of another kind,
// offset or element size; otherwise the usual byte mutations.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  std::minstd_rand random(seed);
  const std::size_t words = size > 1 ? (size - 1) / kWord : 0;
  if (words < 3 || random() % 4 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  // Word 0 is the segment table; the root pointer is word 1.
  std::uint8_t* word = data + 1 + kWord * (1 + random() % (words - 1));
  switch (random() % 4) {
    case 0:  // pointer kind: struct, list, far, other (capability)
      word[0] = static_cast<std::uint8_t>((word[0] & ~3u) | (random() % 4));
      break;
    case 1:  // offset
      word[random() % 4] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      break;
    case 2:  // list element size
      word[4] = static_cast<std::uint8_t>((word[4] & ~7u) | (random() % 8));
      break;
    default:  // data or pointer section size, element count
      word[4 + random() % 4] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      break;
  }
  return size;
}
