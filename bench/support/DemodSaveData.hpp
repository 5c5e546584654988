// Shared input of the file-writer benchmarks: one demodulator node holding a
// single chunk of many samples, and a private temporary folder to save into.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel::bench {

// A new folder below the system's temporary directory, named from `prefix`;
// the caller keeps it for the process's lifetime.
inline std::string makeBenchDirectory(const std::string& prefix) {
  std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return std::string(::mkdtemp(t.data()));
}

// "/dev1/demods/0/sample" with `count` samples 8 ticks apart; with
// `varyFrequency` the frequency column changes too (text writers print it).
inline CoreNodeTree makeDemodNodeTree(std::size_t count, bool varyFrequency = false) {
  auto node = std::make_shared<vqData<CoreDemodSample>>(true);
  node->resize(1);
  auto& samples = node->chunks().front()->samples;
  samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& s = samples[i];
    s.timestamp = 1000 + 8 * i;
    s.x = 1e-3 * static_cast<double>(i % 977);
    s.y = -s.x;
    s.frequency = varyFrequency ? 1e5 + 0.125 * static_cast<double>(i % 13) : 1e5;
    s.phase = 0.25;
    s.bits = static_cast<std::uint32_t>(i);
    s.trigger = 0;
    s.auxin0 = 0.5;
    s.auxin1 = 0.75;
  }
  CoreNodeTree tree;
  tree["/dev1/demods/0/sample"] = node;
  return tree;
}

}  // namespace vantrel::bench
