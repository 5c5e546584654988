// A Cap'n Proto session kernel for tests whose answers the test writes: each
// request is answered by a script that fills the results builder, so a test
// can send what no conforming kernel would (pointers of the wrong kind,
// refusals, oversized lists). Runs its own KJ loop on a thread of its own on
// an ephemeral loopback port. Scripts run on that thread; every call below
// is thread-safe and waits until the kernel's thread has run it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/session/session_protocol.capnp.h"

namespace vantrel::testing {

class ScriptedKernel {
 public:
  using ListNodesScript = std::function<void(const std::string& path, std::uint32_t flags,
                                             vantrel_capnp::Session::ListNodesResults::Builder)>;
  using GetValuesScript =
      std::function<void(const std::vector<std::string>& paths, vantrel_capnp::Session::GetValuesResults::Builder)>;
  using SetValueScript = std::function<void(const std::string& path, vantrel_capnp::Session::SetValueResults::Builder)>;
  using SendValuesScript = std::function<void(vantrel_capnp::StreamingHandle::SendValuesParams::Builder)>;

  // Defaults: a listing names the requested path as its one node; getValues
  // answers every path with the double `defaultValue` stamped with that path;
  // setValue and subscribe succeed.
  ScriptedKernel();
  ~ScriptedKernel();
  ScriptedKernel(const ScriptedKernel&) = delete;
  ScriptedKernel& operator=(const ScriptedKernel&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  void onListNodes(ListNodesScript script);
  void onGetValues(GetValuesScript script);
  void onSetValue(SetValueScript script);
  // The paths of every listNodes request received, in order.
  std::vector<std::string> listedPaths();
  // The paths of every setValue request received, in order.
  std::vector<std::string> setPaths();
  std::size_t subscriberCount();
  // One sendValues call to every subscriber, its values written by `script`.
  // Returns how many subscribers accepted it (a refusal is not an error).
  std::size_t stream(SendValuesScript script);

  static constexpr double defaultValue = 42.5;

  struct State;  // lives on the kernel's thread

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// Makes pointer `index` of a struct a list of three 32-bit words, whatever
// the field's declared kind: an answer that breaks the encoding rules.
void encodeAsList(capnp::AnyStruct::Builder target, std::uint32_t index);

}  // namespace vantrel::testing
