// Tree-change reports of a data server and their node (codes 16 and 48),
// instantiated once in CoreTreeChange.cpp.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

struct CoreTreeChange {
  CoreTreeChange() = default;
  CoreTreeChange(std::uint64_t t, std::uint32_t a, std::string n) : timestamp(t), action(a), name(std::move(n)) {}
  // Entry `index` of a tree-change event: code 16 {u32 action; char[32]
  // name} in 36-byte entries, any other code {u64 timestamp; u32 action;
  // char[32] name; 4 bytes} in 48-byte entries.
  static CoreTreeChange fromEvent(const VQEvent& event, std::size_t index);
  double selectSignal(std::uint64_t) const noexcept { return std::numeric_limits<double>::quiet_NaN(); }
  double signalValue(std::uint64_t index) const noexcept { return selectSignal(index); }

  std::uint64_t timestamp = 0;
  std::uint32_t action = 0;
  std::string name;
};

inline constexpr std::size_t kTreeChangeNameSize = 32;

template <>
struct PayloadTraits<CoreTreeChange> : TimestampedPayloadTraits<CoreTreeChange> {
  // Hold rule on grids: no cell is written while averaging.
  static constexpr bool kHoldWhileAveraging = true;
  static void appendEvent(vqData<CoreTreeChange>& node, const VQEvent& event);
};

extern template class vqData<CoreTreeChange>;

}  // namespace vantrel
