/*
 * Builds timestamped nodes with a single chunk from literal samples, so that a test can state its
 * input in one line, and reduces samples to their timestamps for comparison.
 */
#pragma once

#include <cmath>
#include <initializer_list>
#include <memory>

#include "vqInterface/vqCore/node/CoreScalars.hpp"

namespace vantrel::test {

using DoubleNode = vqData<CoreDouble>;
using IntegerNode = vqData<CoreInteger>;
using ComplexNode = vqData<CoreComplex>;

// A timestamped node whose newest chunk holds the given samples.
template <class T>
std::shared_ptr<vqData<T>> nodeWith(std::initializer_list<T> samples, std::uint64_t mindelta = 0) {
  auto node = std::make_shared<vqData<T>>(true);
  // A new node has no chunk, so this has to come before lastChunk() is used.
  node->resize(1);
  node->lastChunk().samples.assign(samples);
  node->lastChunk().time.mindelta = mindelta;
  // The last sample listed is taken as the newest, so the list should be in ascending order. An
  // empty list leaves the timestamp at its default.
  if (samples.size() > 0) node->lastChunk().time.lastTimestamp = std::data(samples)[samples.size() - 1].timestamp;
  return node;
}

// Doubles whose value equals their timestamp.
inline std::shared_ptr<DoubleNode> rampNode(std::initializer_list<std::uint64_t> stamps, std::uint64_t mindelta = 0) {
  auto node = std::make_shared<DoubleNode>(true);
  node->resize(1);
  // The conversion is exact up to 2^53, so tests may compare value and timestamp with ==.
  for (auto t : stamps) node->lastChunk().samples.emplace_back(t, static_cast<double>(t));
  node->lastChunk().time.mindelta = mindelta;
  if (stamps.size() > 0) node->lastChunk().time.lastTimestamp = std::data(stamps)[stamps.size() - 1];
  return node;
}

// Works on any range whose elements have a timestamp member.
template <class Samples>
std::vector<std::uint64_t> stampsOf(const Samples& samples) {
  std::vector<std::uint64_t> out;
  for (const auto& s : samples) out.push_back(s.timestamp);
  return out;
}

}  // namespace vantrel::test
