// A planner on the constants of one device kind, with helpers that make
// waveforms and play nodes and link nodes into chains.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/Prefetch.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

using NodePtr = std::shared_ptr<Node>;

// Despite its name, `deviceCount` carries the planner's core count here; the two-core tests reach
// it through the constructor's `cores` argument.
inline AWGCompilerConfig plannerConfig(std::uint64_t cores) {
  AWGCompilerConfig config;
  config.deviceCount = cores;
  return config;
}

class Planner : public ::testing::Test {
 protected:
  explicit Planner(AwgDeviceKind kind = awgkind::morzan, std::uint64_t cores = 1, bool direct = false)
      : config(plannerConfig(cores)),
        constants(getDeviceConstants(kind)),
        prefetch(config, constants, direct, [this](const std::string& w) { warnings.push_back(w); }) {
    // This counter lives outside the fixture, so it is reset for each test. Without that, the
    // register numbers in the expected dumps (R1, R4, R5) would depend on which tests ran before.
    GlobalResources::reg = 1;
  }

  std::shared_ptr<Waveform> wave(const std::string& name, std::uint64_t samples) {
    auto w = std::make_shared<Waveform>(name, WaveformKind::generated, &constants);
    w->signal = Signal(std::vector<double>(samples, 0.0), 1);
    return w;
  }
  NodePtr play(const std::shared_ptr<Waveform>& w, std::int32_t id) {
    auto n = Node::create(nodekind::play, id);
    n->waveform = w;
    return n;
  }
  static NodePtr node(std::int32_t kind, std::int32_t id, const std::shared_ptr<Waveform>& w = {}) {
    auto n = Node::create(kind, id);
    n->waveform = w;
    return n;
  }
  // Links the nodes into one chain and returns its head.
  static NodePtr chain(std::initializer_list<NodePtr> nodes) {
    // An empty list returns null. Only `next` is written, so parent links are left to `createRoot`
    // or `linkParents`. The last node keeps whatever `next` it already had.
    NodePtr head;
    NodePtr last;
    for (const NodePtr& n : nodes) {
      if (last) {
        last->next = n;
      } else {
        head = n;
      }
      last = n;
    }
    return head;
  }

  // Member order matters: `prefetch` is built from `config` and `constants`, and its callback
  // appends to `warnings`, so the three have to be constructed before it and destroyed after it.
  AWGCompilerConfig config;
  DeviceConstants constants;
  std::vector<std::string> warnings;
  Prefetch prefetch;
};

}  // namespace vantrel
