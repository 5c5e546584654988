// Simulated data-server kernel speaking the Cap'n Proto session protocol on
// an ephemeral loopback port, for tests. It runs its own KJ event loop on a
// thread of its own; the test thread configures it, triggers streaming and
// reads what it received through the thread-safe calls below.
#pragma once

#include <array>
#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::sim {

struct VectorValue {
  std::uint8_t elementType = 0;
  std::uint16_t valueType = 0;
  std::uint32_t extraHeaderInfo = 0;
  std::vector<std::uint8_t> bytes;
};

using KernelValue = std::variant<std::int64_t, double, std::complex<double>, std::string, VectorValue>;

struct KernelFaults {
  std::uint64_t getValuesDelayMs = 0;                  // answer getValues late
  std::optional<std::size_t> closeAfterGreetingBytes;  // send this many greeting bytes, then close
  std::optional<std::uint32_t> errorCode;              // getValues and setValue answer with this error
  std::string errorMessage = "Simulated failure";
  bool nullResults = false;       // result pointers left null
  bool unknownResultTag = false;  // getValues results carry tag 5
  bool unknownValueTag = false;   // values carry tag 9
  bool shortValues = false;       // int64 values sent with a one-word data section
  // The next request of this method ("getValues", "listNodes", "setValue",
  // "subscribe") is not answered: the kernel closes that client's
  // connection instead, and goes on serving new ones. Empty: none.
  std::string dropLinkAt;
};

// What the kernel received, in order.
struct KernelRecord {
  std::vector<std::string> requests;                    // method names
  std::vector<std::array<std::uint8_t, 16>> clientIds;  // of listNodes, listNodesJson, subscribe, unsubscribe
  std::vector<std::uint32_t> listFlags;                 // of listNodes and listNodesJson
  std::vector<std::uint16_t> setOptions;                // of setValue
  std::vector<std::string> setPaths;
  std::vector<std::string> getPaths;
  std::vector<std::string> unsubscribedPaths;
};

class SimKernel {
 public:
  // Starts the kernel with a small node tree below each of its devices
  // (lower-case serials such as "dev1234"); it answers for those devices
  // only. The answer to a read of "raw/stats/sync" names the first device.
  // It listens on 127.0.0.1 at the port (0: a free one; another: the port
  // of a kernel that ended, as a kernel started again takes it).
  explicit SimKernel(std::vector<std::string> devices = {"dev1234"}, std::uint16_t port = 0);
  ~SimKernel();
  SimKernel(const SimKernel&) = delete;
  SimKernel& operator=(const SimKernel&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  void setFaults(const KernelFaults& faults);
  // A stalled kernel, as one whose process was stopped: from stallReplies()
  // on, every request is taken but not answered (nor streamed to) until
  // resumeReplies() answers them all in order. heldReplyCount: requests
  // waiting for their answer. Thread-safe.
  void stallReplies();
  void resumeReplies();
  std::size_t heldReplyCount();
  void setNode(const std::string& path, KernelValue value);
  std::optional<KernelValue> node(const std::string& path);
  KernelRecord record();
  const std::vector<std::string>& devices() const noexcept { return devices_; }
  // Most values one sendValues call carries when stream() is not told
  // otherwise: like a data server, the kernel sends what it has gathered
  // for a subscriber in one call, up to a bounded message.
  static constexpr std::uint32_t kValuesPerCall = 1024;
  // The device clock: timestamps count ticks of 1/kClockHz s (the time base
  // every device of the kernel reports) since the kernel started, and never
  // repeat.
  static constexpr double kClockHz = 210e6;
  // The clock's seam for tests: once held, the device's present time stands
  // still but for advanceClock, which moves it on as if that much time had
  // passed (also while the clock runs with real time). Thread-safe.
  void holdClock();
  void advanceClock(std::chrono::nanoseconds by);
  // The device's present time in ticks (what a value stamped now gets, but
  // for the rule that no timestamp is given twice).
  std::uint64_t presentTicks();
  // Sends the current value of `path` `times` times to every subscriber of
  // it under the RPC layer's flow control: the values gathered are sent in
  // calls of at most `valuesPerCall` values (1 for a kernel that sends
  // value by value). Each subscriber is served on its own, and one whose
  // client has gone (a refused call) is dropped. The values are stamped
  // one tick apart when sent, or, with `ticksPerValue`, on the path's own
  // sampling grid of that spacing (a device's sampled stream). The grid
  // stays on the device clock whether or not anyone listens: a call
  // continues it where the last one ended, unless the stream has fallen
  // behind the present (nobody subscribed, or nothing was sent for a
  // while); then its values are the newest of the grid, the last at the
  // present. Returns the number of values in the calls that the subscribers
  // accepted.
  std::size_t stream(const std::string& path, std::size_t times, std::uint32_t valuesPerCall = kValuesPerCall,
                     std::uint64_t ticksPerValue = 0);
  // What the subscribers made of one batch.
  struct BatchOutcome {
    std::size_t accepted = 0;           // subscribers whose call returned normally
    std::vector<std::string> refusals;  // descriptions of the calls that failed, in subscriber order
  };
  // How long sendBatch waits for the return of a call by default: far
  // beyond what a client that answers needs on a loaded machine.
  static constexpr std::chrono::milliseconds kAnswerBound{30000};
  // Sends `count` copies of the current value of `path` to every subscriber
  // of it in one sendValues call each, and waits for the return of each
  // call: unlike stream(), whose calls flow control acknowledges, this tells
  // whether the client took the whole batch or failed it. A subscriber whose
  // call fails as disconnected (its client ended it, or went) is dropped. A
  // call not returned within `answerBound` is given up and counts as refused
  // with "no answer within <bound> ms", so a client that never answers fails
  // the test instead of hanging it.
  BatchOutcome sendBatch(const std::string& path, std::uint32_t count,
                         std::chrono::milliseconds answerBound = kAnswerBound);
  std::size_t subscriberCount(const std::string& path);

  struct State;  // lives on the kernel's loop thread

 private:
  std::vector<std::string> devices_;
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vantrel::sim
