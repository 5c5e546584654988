// Feeds arbitrary bytes, cut into receive buffers of varying sizes, through
// the binmsg frame reader the way the receive pool drives it: buffers with
// room behind their bytes, blocks completed in place, blocks taken out to a
// landing place and completed there or handed back. Every record's block is
// read in full, so that a wrong length or pointer shows as a bad access.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "io/protocol/session/binmsg/server/StateEngine.hpp"

using namespace vantrel;

namespace {

// Small deterministic generator for the cuts, seeded from the input.
struct Cuts {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

volatile std::uint8_t sink;

void touch(const SessionRawSequence& record) {
  if (record.length() == 0) return;
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < record.length(); ++i) sum = static_cast<std::uint8_t>(sum + record.data()[i]);
  sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Cuts cuts{static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8)};
  const char* input = reinterpret_cast<const char*>(data) + 2;
  const std::size_t total = size - 2;
  std::size_t at = 0;
  session_protocol::StateEngine engine;
  std::deque<SessionRawSequence> out;
  // Buffers live as long as records may point into them.
  std::vector<std::unique_ptr<std::vector<char>>> buffers;
  std::vector<std::unique_ptr<std::vector<char>>> landings;
  try {
    while (at < total) {
      // Mostly short reads (headers and paths split anywhere), now and then
      // a long one, and room behind the bytes for some of them.
      const std::size_t read = std::min<std::size_t>(total - at, 1 + cuts.next() % (cuts.next() % 4 == 0 ? 8192 : 64));
      const std::size_t room = cuts.next() % 4 != 0 ? 0 : cuts.next() % 70000;
      auto& bytes = *buffers.emplace_back(std::make_unique<std::vector<char>>(read + room));
      std::memcpy(bytes.data(), input + at, read);
      at += read;
      ReceiveView view{bytes.data(), read, bytes.data()};
      const auto index = static_cast<std::uint16_t>(buffers.size() % 0x7000);
      session_protocol::ExtensionRoom offered;
      offered.inPlace = room;
      engine.process(view, out, index, offered);
      while (engine.awaitedBytes() != 0) {
        const std::uint64_t awaited = engine.awaitedBytes();
        if (cuts.next() % 3 == 0) {
          // Taken out: the rest is read into a place of its own.
          const auto taken = engine.takeAwaitedBlock(view);
          auto& place = *landings.emplace_back(std::make_unique<std::vector<char>>(taken.size));
          std::memcpy(place.data(), taken.bytes, taken.available);
          const std::size_t rest = std::min<std::size_t>(total - at, taken.size - taken.available);
          std::memcpy(place.data() + taken.available, input + at, rest);
          at += rest;
          if (taken.available + rest == taken.size) {
            engine.completeTakenBlock(out, place.data(), 0x7FFF);
          } else {
            engine.resumeTakenBlock(place.data(), taken.available + rest);
          }
          break;
        }
        // Completed in place, in one or more reads behind the bytes.
        if (at >= total || awaited > bytes.size() - view.size) break;
        const std::size_t more = std::min<std::size_t>({total - at, awaited, 1 + cuts.next() % 100000});
        std::memcpy(bytes.data() + view.size, input + at, more);
        at += more;
        view.size += more;
        engine.process(view, out, index, offered);
      }
      for (const auto& record : out) touch(record);
      // Release what the connection would have consumed.
      while (out.size() > 8) {
        if (out.front().bufferIndex() >= session_protocol::TemporaryBuffers::kFirstId) {
          engine.temporaryBuffers().release(out.front().bufferIndex());
        }
        out.pop_front();
      }
      if (engine.awaitedBytes() != 0) break;  // the input ran out inside a block
    }
  } catch (const std::exception&) {
    // Protocol failures raise; they must not corrupt anything on the way.
  }
  return 0;
}
