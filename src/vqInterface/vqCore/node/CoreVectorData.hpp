// Vector payloads: the block header of vector transfers, the vector record
// that assembles a transfer block by block, and the node
// vqData<CoreVectorData> (instantiated once in CoreVectorData.cpp). The XLS
// records built on CoreVectorData live in CoreXlsNodeData.hpp.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/protocol/device/vqcom/VectorElementType.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

// Element size in bytes of an element type; 0 for codes that name no type.
std::size_t vectorElementSize(std::uint32_t elementType) noexcept;

// Header of one block of a vector transfer as it lies in a vector event
// (little-endian); the block's data follows it directly.
struct VQVectorData {
  std::uint64_t timestamp;
  std::uint32_t sequenceNumber;
  std::uint32_t blockNumber;
  std::uint64_t totalElements;  // of the whole transfer, extra header included
  std::uint64_t blockOffset;    // index of this block's first element
  std::uint32_t blockElements;
  std::uint8_t flags;        // bit 1: the transfer failed on the device
  std::uint8_t elementType;  // VQVectorElementType_enum
  std::uint8_t reserved0[2];
  std::uint32_t extraHeaderInfo;  // length in words (0-15), minor (16-20), major (21-23), high byte
  std::uint8_t reserved1[252];
};

inline constexpr std::size_t kVectorBlockHeaderSize = 296;
static_assert(sizeof(VQVectorData) == kVectorBlockHeaderSize);
static_assert(offsetof(VQVectorData, blockElements) == 32 && offsetof(VQVectorData, flags) == 36 &&
              offsetof(VQVectorData, elementType) == 37 && offsetof(VQVectorData, extraHeaderInfo) == 40);

struct ExtraHeaderVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;

  // "major.minor.patch" in decimal.
  std::string toString() const;
  friend bool operator==(const ExtraHeaderVersion&, const ExtraHeaderVersion&) = default;
};

struct CoreVectorData {
  using Buffer = std::vector<std::uint8_t>;
  using SharedBuffer = std::shared_ptr<Buffer>;

  // Assembly state of the transfer in progress. Never copied with a record.
  struct TransferState {
    bool complete = false;  // reached its total, or ended with the failure flag
    bool valid = false;     // under way, no error since its block 0
    std::uint32_t elementType = 0;
    std::uint32_t blocksReceived = 0;
    std::uint64_t elementsReceived = 0;  // extra header included
    std::uint64_t totalElements = 0;
    std::uint32_t sequenceNumber = 0;
    std::uint64_t timestamp = 0;  // of the last block 0 seen
    std::uint8_t extraHeaderInfoHigh = 0;
    ExtraHeaderVersion version;
    std::uint32_t extraHeaderBytes = 0;
    std::uint64_t extraHeaderPending = 0;
    Buffer dataBuffer;
    Buffer extraHeaderBuffer;

    void reset();
  };

  // Largest room reserved up front for a transfer's elements; longer
  // transfers grow their buffer as their blocks arrive.
  static constexpr std::size_t kMaxReservedBytes = 64u << 20;

  CoreVectorData();
  // Shares the data and extra-header buffers; the transfer state is not copied.
  CoreVectorData(const CoreVectorData& other);
  // Copies the visible fields and shares the buffers; keeps this record's
  // transfer state; re-derives a subclass's header fields from a non-empty
  // extra header.
  CoreVectorData& operator=(const CoreVectorData& other);
  virtual ~CoreVectorData() = default;

  // Decodes the extra header into a subclass's fields; nothing here.
  virtual void parseExtraHeader() {}
  // Extra-header bytes a subclass needs to decode a version; a block 0 that
  // announces fewer is refused.
  virtual std::size_t requiredExtraHeaderBytes(const ExtraHeaderVersion&) const { return 0; }

  // Feeds one block; `data` spans the bytes that follow the block's header
  // in its event (at least what the block carries, or the block is refused).
  // True when a transfer ended with this block, completed or failed.
  bool appendBlock(const VQVectorData& block, std::span<const std::uint8_t> data);

  const SharedBuffer& data() const noexcept { return data_; }
  const SharedBuffer& rawExtraHeader() const noexcept { return extraHeader_; }
  const ExtraHeaderVersion& extraHeaderVersion() const noexcept { return version_; }
  std::uint8_t extraHeaderInfoHigh() const noexcept { return extraHeaderInfoHigh_; }
  std::uint64_t timestamp() const noexcept { return timestamp_; }
  void setTimestamp(std::uint64_t t) noexcept { timestamp_ = t; }
  std::uint8_t flags() const noexcept { return flags_; }
  std::uint32_t elementType() const noexcept { return elementType_; }
  const TransferState& transferState() const noexcept { return transfer_; }
  TransferState& transferState() noexcept { return transfer_; }

  // Elements in the data (0 without data or for a type above 8).
  std::uint64_t elementCount() const noexcept;
  // Timestamp not 0 and no failure flag.
  bool hasValidData() const noexcept { return timestamp_ != 0 && (flags_ & 2u) == 0; }
  // The data as 16-byte elements: the first byte and their count.
  std::pair<const std::uint8_t*, std::size_t> elements() const noexcept;

  // One 32-bit word per element of `record`'s data read as `elementType`
  // (empty for complex and unknown types).
  static std::vector<std::uint32_t> convertElements(std::uint32_t elementType, const CoreVectorData& record);

  // Installs new data buffers (copies that share the old ones keep them).
  void assignDoubles(std::span<const double> values);
  // Any element type: the bytes are copied as they are, the code is taken as given.
  void assignBytes(std::uint32_t elementType, std::span<const std::uint8_t> bytes);
  void assignComplexDoubles(std::span<const std::complex<double>> values);

 protected:
  // Copies the visible fields and shares the buffers, nothing more.
  void shareFrom(const CoreVectorData& other);

 private:
  bool checkBlock(const VQVectorData& block, std::size_t available) const;
  void finishTransfer();

  std::uint64_t timestamp_ = 0;
  std::uint8_t flags_ = 0;
  std::uint32_t elementType_ = 0;
  SharedBuffer data_;
  SharedBuffer extraHeader_;
  std::uint8_t extraHeaderInfoHigh_ = 0;
  ExtraHeaderVersion version_;
  TransferState transfer_;
};

// Policy shared by the vector members: records are appended by block
// assembly (vqData<T>::appendPlain), never copied from event bytes.
template <class T>
struct VectorPayloadTraits : TimestampedPayloadTraits<T> {
  template <class Node>
  static void appendEvent(Node& node, const VQEvent& event) {
    node.appendPlain(event);
  }
};

template <>
struct PayloadTraits<CoreVectorData> : VectorPayloadTraits<CoreVectorData> {};

// The vector members' append: every block of the event goes to the pending
// record (the node's last value); each ended transfer stores one record.
template <>
void vqData<CoreVectorData>::appendPlain(const VQEvent& event);

extern template class vqData<CoreVectorData>;

}  // namespace vantrel
