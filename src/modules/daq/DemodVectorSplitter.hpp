// Turns the demodulator vectors of XLS devices (value type 72, one vector in
// one or more transfer blocks, each a polled event) into ordinary demodulator
// sample events (value type 3) of at most kMaxSamplesPerEvent samples, which
// the data acquisition module records and triggers on like any other stream.
// Module thread only; no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "vqInterface/vqCore/node/CoreXlsNodeData.hpp"

namespace vantrel {

class ClientSession;
class PathSignalPair;
struct VQEvent;

class DemodVectorSplitter {
 public:
  // 64-byte samples filling a 4 MiB event value area exactly.
  static constexpr std::uint64_t kMaxSamplesPerEvent = 65536;

  // session: the module's, used to convert sample intervals into device
  // ticks; must outlive the splitter.
  explicit DemodVectorSplitter(ClientSession& session);
  ~DemodVectorSplitter();

  // Notes the path of an event that holds data; keeps the transfer blocks of a value-type-72
  // event. Errors of the block assembly and header parsing pass on.
  void feed(const VQEvent& event);
  // Writes the next piece of a complete vector into the event (value type 3,
  // its path) and returns true; false with the event unchanged when no
  // complete vector waits.
  bool emitNext(VQEvent& event);
  // Clears the event and returns true when it holds value type 72.
  static bool consumeRaw(VQEvent& event);
  // Forgets every entry of the pair's node path (compared without regard to case).
  void removePath(const PathSignalPair& signal);
  void clear() noexcept { entries_.clear(); }
  std::size_t entryCount() const noexcept { return entries_.size(); }

 private:
  struct PathVectors {
    std::deque<XlsDemodulatorVectorData> vectors{1};  // newest: the one being assembled
    std::uint64_t delivered = 0;                      // samples of the oldest handed out
  };

  ClientSession& session_;
  std::unordered_map<std::string, PathVectors> entries_;
};

}  // namespace vantrel
