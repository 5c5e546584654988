// Feeds arbitrary bytes, read as a getValues answer and as a listing answer,
// through the session-value decoders: typed getters, result checks and the
// filling of event records, including multi-block vectors.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <capnp/serialize.h>
#include <kj/exception.h>

#include "io/protocol/session/capnp/client/SessionValueDecoding.hpp"

using namespace vantrel;

namespace {

void decodeValue(vantrel_capnp::AnnotatedValue::Reader annotated, VQEvent& event) {
  try {
    capnp_session::getDouble(annotated);
  } catch (const std::exception&) {}
  try {
    capnp_session::getBytes(annotated);
  } catch (const std::exception&) {}
  try {
    StreamValueView view(annotated);
    for (int piece = 0; piece < 8 && !view.isFullyConsumed(); ++piece) capnp_session::toPollEvent(view, event);
  } catch (const std::exception&) {}
  try {
    OwnedStreamValue owned(annotated);
    StreamValue* run[] = {&owned, &owned};
    capnp_session::fillPollEvent("/dev1/x", run, event);
  } catch (const std::exception&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* event = new VQEvent{};
  std::size_t words = size / sizeof(capnp::word);
  if (words == 0) return 0;
  std::vector<capnp::word> aligned(words);
  std::memcpy(aligned.data(), data, words * sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 1 << 20;
  options.nestingLimit = 64;
  try {
    capnp::FlatArrayMessageReader message(kj::arrayPtr(aligned.data(), aligned.size()), options);
    auto results = message.getRoot<vantrel_capnp::Session::GetValuesResults>();
    try {
      decodeValue(capnp_session::getSingleValue(results), *event);
    } catch (const std::exception&) {}
    if (results.hasResults()) {
      auto list = results.getResults();
      try {
        capnp_session::checkAnswerSize(list.size());
      } catch (const std::exception&) {}
      // The per-element work is the same for every element; a few show it.
      for (std::uint32_t i = 0; i < list.size() && i < 16; ++i) {
        if (list[i].which() == vantrel_capnp::Result::VALUE) decodeValue(list[i].getValue(), *event);
      }
    }
    auto listing = message.getRoot<vantrel_capnp::Session::ListNodesResults>();
    try {
      capnp_session::getNodePaths(listing);
    } catch (const std::exception&) {}
    auto set = message.getRoot<vantrel_capnp::Session::SetValueResults>();
    try {
      capnp_session::checkResult(set.hasResult(), set.getResult());
    } catch (const std::exception&) {}
  } catch (const kj::Exception&) {
    // Malformed framing or limits: refused by the reader.
  }
  return 0;
}
