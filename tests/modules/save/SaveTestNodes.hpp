// Nodes, folders and waits shared by the module-saving tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/Eventually.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel::testing {

// A demodulator node with `chunks` chunks of `samples` samples each; chunk k
// has the creation timestamp firstCreated + k.
inline std::shared_ptr<vqData<CoreDemodSample>> demodNode(std::size_t chunks, std::size_t samples,
                                                          std::uint64_t firstCreated = 1) {
  auto node = std::make_shared<vqData<CoreDemodSample>>(true);
  node->resize(chunks);
  std::uint64_t t = 1000;
  for (std::size_t k = 0; k < chunks; ++k) {
    auto& chunk = *node->chunks()[k];
    chunk.header->createdtimestamp = firstCreated + k;
    for (std::size_t i = 0; i < samples; ++i) {
      CoreDemodSample s{};
      s.timestamp = t++;
      s.x = static_cast<double>(i);
      s.y = 0.5;
      chunk.samples.push_back(s);
    }
  }
  return node;
}

// The same as one grid of `chunks` rows of `samples` columns each (what the
// SXM writer writes).
inline std::shared_ptr<vqData<CoreDemodSample>> demodGridNode(std::size_t chunks, std::size_t samples) {
  auto node = demodNode(chunks, samples);
  for (const auto& chunk : node->chunks()) {
    chunk->header->gridcols = static_cast<std::uint32_t>(samples);
    chunk->header->gridrows = 1;
  }
  return node;
}

// An impedance node with `chunks` chunks of `samples` samples each (what the
// ZView writer writes).
inline std::shared_ptr<vqData<CoreImpedanceSample>> impedanceNode(std::size_t chunks, std::size_t samples) {
  auto node = std::make_shared<vqData<CoreImpedanceSample>>(true);
  node->resize(chunks);
  node->setTimeBase(0.01);
  std::uint64_t t = 1000;
  for (std::size_t k = 0; k < chunks; ++k) {
    auto& chunk = *node->chunks()[k];
    chunk.header->createdtimestamp = 1 + k;
    for (std::size_t i = 0; i < samples; ++i) {
      CoreImpedanceSample s;
      s.timestamp = t++;
      s.frequency = 1000.0 * static_cast<double>(i + 1);
      s.realz = 3;
      s.imagz = 4;
      s.drive = 1;
      s.bias = 0;
      chunk.samples.push_back(s);
    }
  }
  return node;
}

// Bytes of the regular files below a folder (0 when it is missing).
inline std::uintmax_t bytesBelow(const std::filesystem::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// Names of the entries directly inside a folder.
inline std::set<std::string> entriesOf(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Polls a condition that another thread makes true; false after the bound.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds bound = kEventBound) {
  return eventually(condition, bound);
}

// A regular file under which no directory can be created.
inline std::string unwritableDirectory(const std::filesystem::path& root) {
  std::ofstream(root / "plainfile") << "x";
  return (root / "plainfile" / "sub").string();
}

}  // namespace vantrel::testing
