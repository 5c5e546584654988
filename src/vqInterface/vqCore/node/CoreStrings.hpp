// Byte-array and string payloads: vqData<std::string> holds bare byte arrays
// (time only in the chunk), vqData<CoreString> timestamped ones. Both are
// filled from byte-array events (code 7 plain, any other code timestamped)
// and instantiated once each, in their own source files.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

struct CoreString {
  CoreString() = default;
  CoreString(std::uint64_t t, std::string v) : timestamp(t), value(std::move(v)) {}
  // The event's one byte array (plain layout for code 7, timestamped otherwise).
  static CoreString fromEvent(const VQEvent& event);
  // Text has no numeric value: NaN for every index.
  double selectSignal(std::uint64_t) const noexcept { return std::numeric_limits<double>::quiet_NaN(); }
  double signalValue(std::uint64_t index) const noexcept { return selectSignal(index); }

  std::uint64_t timestamp = 0;
  std::string value;
};

namespace detail {

// One decoded byte-array event. The bytes view the event's value data.
struct ByteArrayPayload {
  bool timestamped = false;
  std::uint64_t timestamp = 0;
  std::string_view bytes;
};

// Decodes the byte array of an event: code 7 is {u32 length; bytes}, every
// other code {u64 timestamp; u32 length; bytes}. The length is checked
// against the event's value area; the count field is not read.
ByteArrayPayload decodeByteArray(const VQEvent& event);

}  // namespace detail

template <>
struct PayloadTraits<std::string> {
  static constexpr std::uint32_t kBareCode = 0;
  static constexpr bool kFormsMeans = false;
  static std::string makeDefault() { return {}; }
  static std::uint64_t timestamp(const std::string&) noexcept { return 0; }
  static void setTimestamp(std::string&, std::uint64_t) noexcept {}
  static double asDouble(const std::string&) noexcept { return std::numeric_limits<double>::quiet_NaN(); }
  static std::string placeholder(std::uint64_t) { return {}; }
  static std::string between(const std::string& p, const std::string&, std::uint64_t, int) { return p; }
  static void meanAdd(std::string&, const std::string&, std::uint64_t) {}
  static void averageInto(std::string&, const std::string&, std::uint32_t) {}
  static void accept(CoreNodeVisitor& visitor, vqData<std::string>& node) { visitor.visit(node); }
  static void appendEvent(vqData<std::string>& node, const VQEvent& event);
};

template <>
struct PayloadTraits<CoreString> : TimestampedPayloadTraits<CoreString> {
  static constexpr bool kHoldWhileAveraging = true;
  // Hold rule on grids; one value per event, no gap detection.
  static void appendEvent(vqData<CoreString>& node, const VQEvent& event);
};

// Bare byte arrays carry no timestamps: extraction by time and grids do not
// apply (they return false and change nothing), a split copies the oldest
// chunk whole once per pair of split points, and setLastTimestamp only moves
// the chunk's time.
template <>
bool vqData<std::string>::makeDataChunk(const VqNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool);
template <>
bool vqData<std::string>::makeDataChunkResampled(const VqNode*, GridBuffers&, std::uint64_t, std::uint64_t,
                                                 std::uint64_t, std::size_t, int, bool, bool, std::size_t, std::size_t,
                                                 int);
template <>
bool vqData<std::string>::appendToDataChunk(const VqNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool);
template <>
void vqData<std::string>::split(std::vector<Ptr>& out, const std::vector<SplitPoint>& points,
                                const std::string& key) const;
template <>
void vqData<std::string>::setLastTimestamp(std::uint64_t t);

extern template class vqData<std::string>;
extern template class vqData<CoreString>;

}  // namespace vantrel
