// Simulated orchestrator on an ephemeral loopback port, for tests. It sends
// its 256-byte greeting block, then serves the Orchestrator interface over
// two-party RPC on a KJ loop thread of its own. A table says which kernel
// serves which device serial; each entry may instead answer with the error
// alternative, with a null result, or with malformed kernel fields. The test
// thread fills the table and reads the requests through thread-safe calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::sim {

struct OrchestratorAnswer {
  enum class Kind { Kernel, Error, NullResult };
  Kind kind = Kind::Kernel;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::uint8_t> uid;   // sent as is: any length
  std::uint16_t wireProtocol = 1;  // 0 binmsg, 1 capnp; other values are sent raw
  std::uint16_t auxValue = 0;
  std::string errorMessage;

  // A kernel with a 16-byte uid whose bytes are all `uidByte`.
  static OrchestratorAnswer kernel(std::uint16_t port, std::uint8_t uidByte, std::uint16_t wireProtocol = 1);
  static OrchestratorAnswer error(std::string message);
  static OrchestratorAnswer nullResult();
};

struct KernelInfoRequest {
  std::string serial;
  std::uint16_t interfaceType = 0;
  bool flag = false;
};

struct OrchestratorRecord {
  std::vector<KernelInfoRequest> kernelInfoRequests;
  std::size_t selfKernelInfoRequests = 0;
  std::size_t connections = 0;
};

class SimOrchestrator {
 public:
  // Listens on 127.0.0.1 at the port (0: a free one); a port that cannot be
  // bound raises std::runtime_error.
  explicit SimOrchestrator(std::uint16_t port = 0);
  ~SimOrchestrator();
  SimOrchestrator(const SimOrchestrator&) = delete;
  SimOrchestrator& operator=(const SimOrchestrator&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // The answer to getKernelInfo for a serial as sent ("DEV1234"); a serial
  // without an entry gets the error alternative "Device <serial> not found".
  void setDevice(const std::string& serial, OrchestratorAnswer answer);
  // The answer to getSelfKernelInfo.
  void setSelf(OrchestratorAnswer answer);
  OrchestratorRecord record();

  struct State;  // lives on the loop thread

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vantrel::sim
