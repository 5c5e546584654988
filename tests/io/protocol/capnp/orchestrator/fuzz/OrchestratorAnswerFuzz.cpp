// Feeds arbitrary bytes, read as an orchestrator's answer, through the
// conversion into a kernel description: missing results, unknown tags,
// uids of any length, protocols out of range, short sections.
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include <capnp/serialize.h>
#include <kj/exception.h>

#include "io/protocol/capnp/orchestrator/OrchestratorProtocol.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t words = size / sizeof(capnp::word);
  if (words == 0) return 0;
  std::vector<capnp::word> aligned(words);
  std::memcpy(aligned.data(), data, words * sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = capnp_orchestrator::kTraversalLimitWords;
  options.nestingLimit = capnp_orchestrator::kNestingLimit;
  try {
    capnp::FlatArrayMessageReader message(kj::arrayPtr(aligned.data(), aligned.size()), options);
    auto results = message.getRoot<vantrel_capnp::Orchestrator::GetKernelInfoResults>();
    try {
      capnp_orchestrator::kernelFromResult(results.hasResult(), results.getResult());
    } catch (const std::exception&) {}
    try {
      capnp_orchestrator::kernelFromResult(true, message.getRoot<vantrel_capnp::KernelInfoResult>());
    } catch (const std::exception&) {}
  } catch (const kj::Exception&) {
    // Malformed framing or limits: refused by the reader.
  }
  return 0;
}
