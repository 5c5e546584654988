/*
 * Assembles vector transfers block by block into records, and converts or replaces a record's
 * element data. Each block is checked against the state of the running transfer and its bytes
 * collect in separate buffers; the visible buffers change only once the last block is in, after
 * which a subclass can decode the extra header. Block 0 starts a transfer and later blocks must
 * follow in order; after an error the rest is skipped until the next block 0. Records share their
 * buffers, so new content replaces a shared buffer instead of being written into it.
 */
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "utils/RawBytes.hpp"
#include "utils/SharedOwnership.hpp"
#include "vqInterface/vqCore/node/VectorNodeAppend.hpp"

namespace vantrel {

namespace {

// Indexed by element type code, in bytes; a complex element counts as one, both parts together.
// The bound in vectorElementSize must match the table's length.
constexpr std::size_t kElementSizes[9] = {1, 2, 4, 8, 4, 8, 1, 8, 16};

// A completed buffer enters the record by exchange when nobody else holds
// the record's buffer; otherwise (the record was assigned from a stored one)
// it gets a buffer of its own, so stored records never change.
void install(CoreVectorData::SharedBuffer& shared, CoreVectorData::Buffer& assembled) {
  // The swap hands the record's old buffer back to the transfer state; clear() keeps its capacity,
  // so the next transfer can reuse the memory.
  if (shared && soleOwner(shared)) {
    shared->swap(assembled);
    assembled.clear();
  } else {
    // A null pointer also ends up here and gets its first buffer.
    shared = std::make_shared<CoreVectorData::Buffer>(std::move(assembled));
    assembled = CoreVectorData::Buffer();
  }
}

// Truncated toward zero and taken modulo 2^32; values without an integer
// part in range (NaN, beyond +-2^63) give 0.
std::uint32_t truncatedWord(double v) noexcept {
  const double t = std::trunc(v);
  constexpr double kLimit = 9.2233720368547758e18;  // 2^63
  // Written as a negated range test so that NaN, which fails each comparison, is caught too. The
  // cast below is undefined outside the range. Examples: -1.5 gives 0xFFFFFFFF, 4294967297.0 gives
  // 1.
  if (!(t > -kLimit && t < kLimit)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(t)));
}

}  // namespace

std::size_t vectorElementSize(std::uint32_t elementType) noexcept {
  return elementType < 9 ? kElementSizes[elementType] : 0;
}

std::string ExtraHeaderVersion::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

void CoreVectorData::TransferState::reset() {
  complete = false;
  valid = false;
  elementType = 0;
  blocksReceived = 0;
  elementsReceived = 0;
  totalElements = 0;
  sequenceNumber = 0;
  timestamp = 0;
  extraHeaderInfoHigh = 0;
  version = {};
  extraHeaderBytes = 0;
  extraHeaderPending = 0;
  dataBuffer.clear();
  extraHeaderBuffer.clear();
}

// Both buffers exist from the start, so a new record has empty data rather than null pointers.
CoreVectorData::CoreVectorData() : data_(std::make_shared<Buffer>()), extraHeader_(std::make_shared<Buffer>()) {}

CoreVectorData::CoreVectorData(const CoreVectorData& other)
    : timestamp_(other.timestamp_),
      flags_(other.flags_),
      elementType_(other.elementType_),
      data_(other.data_),
      extraHeader_(other.extraHeader_),
      extraHeaderInfoHigh_(other.extraHeaderInfoHigh_),
      version_(other.version_) {}

void CoreVectorData::shareFrom(const CoreVectorData& other) {
  timestamp_ = other.timestamp_;
  flags_ = other.flags_;
  elementType_ = other.elementType_;
  data_ = other.data_;
  extraHeader_ = other.extraHeader_;
  extraHeaderInfoHigh_ = other.extraHeaderInfoHigh_;
  version_ = other.version_;
}

CoreVectorData& CoreVectorData::operator=(const CoreVectorData& other) {
  if (this != &other) {
    shareFrom(other);
    // Must follow shareFrom: a subclass decodes from the extra header and version that were just
    // taken over.
    if (extraHeader_ && !extraHeader_->empty()) parseExtraHeader();
  }
  return *this;
}

// Leaves the transfer state alone; appendBlock acts on the answer. A later block must continue the
// running transfer in every respect, while block 0 is judged on its own, because it may replace an
// unfinished transfer.
bool CoreVectorData::checkBlock(const VQVectorData& block, std::size_t available) const {
  const TransferState& s = transfer_;
  // Every refusal is one error record.
  auto refuse = [](const auto&... parts) {
    LogRecord log(logging::error);
    (log << ... << parts);
    return false;
  };
  if (block.blockNumber != 0) {
    if (!s.valid) {
      return refuse("Vector transfer: skipped block ", block.blockNumber, " due to previous errors");
    }
    if (s.sequenceNumber != block.sequenceNumber) {
      return refuse("Vector transfer: sequence number has changed during transfer: ", s.sequenceNumber, "->",
                    block.sequenceNumber);
    }
    if (s.elementType != block.elementType) {
      return refuse("Vector transfer: element type has changed during transfer: ", s.elementType, "->",
                    static_cast<unsigned>(block.elementType));
    }
    // Numbering starts at 0, so the count of blocks received is also the next number expected.
    // After blocks 0 and 1, block 4 is refused as "2 - 3" lost; a repeated block 1 is refused as
    // well.
    if (s.blocksReceived != block.blockNumber) {
      return refuse("Vector transfer: lost block(s) ", s.blocksReceived, " - ",
                    static_cast<std::int64_t>(block.blockNumber) - 1);
    }
    if (s.elementsReceived != block.blockOffset) {
      return refuse("Vector transfer: block offset inconsistency ", s.elementsReceived, " != ", block.blockOffset);
    }
    if (s.totalElements != block.totalElements) {
      return refuse("Vector transfer: total elements inconsistency ", s.totalElements, " != ", block.totalElements);
    }
  } else {
    if ((block.flags & 2u) != 0) {
      return refuse("Vector transfer: transfer from device failed with flags ", static_cast<unsigned>(block.flags));
    }
    if (block.blockOffset != 0) {
      return refuse("Vector transfer: invalid block offset ", block.blockOffset, " for the first block");
    }
    // An unknown type has size 0 and must be refused before the division below.
    const std::size_t size = vectorElementSize(block.elementType);
    if (size == 0) {
      return refuse("Vector transfer: invalid vector element type ", static_cast<unsigned>(block.elementType));
    }
    // Sizes announced by block 0 must describe a transfer that can exist.
    if (block.totalElements > Buffer().max_size() / size) {
      return refuse("Vector transfer: total of ", block.totalElements, " elements of ", size, " bytes is too large");
    }
    // Cannot wrap, since the total was just limited to what a buffer can hold. The extra header's
    // length is given in 4-byte words in the low 16 bits.
    const std::uint64_t totalBytes = block.totalElements * size;
    const std::uint64_t extraBytes = 4u * std::uint64_t{block.extraHeaderInfo & 0xFFFFu};
    // appendBlock relies on this: it subtracts the header bytes from the total in unsigned
    // arithmetic, which would wrap if the header were longer.
    if (extraBytes > totalBytes) {
      return refuse("Vector transfer: extra header of ", extraBytes, " bytes is longer than the transfer of ",
                    totalBytes, " bytes");
    }
    // For example, extraHeaderInfo 0x00020010 announces version 0.2 and 16 words, that is 64
    // bytes.
    const ExtraHeaderVersion version{static_cast<std::int32_t>((block.extraHeaderInfo >> 21) & 7u),
                                     static_cast<std::int32_t>((block.extraHeaderInfo >> 16) & 31u), 0};
    const std::size_t needed = requiredExtraHeaderBytes(version);
    if (extraBytes < needed) {
      return refuse("Vector transfer: extra header of ", extraBytes, " bytes is too short for version ",
                    version.toString(), ", which needs ", needed, " bytes");
    }
  }
  // The block's data must lie inside the event that carries it.
  const std::uint64_t bytes = std::uint64_t{block.blockElements} * vectorElementSize(block.elementType);
  // The product is formed in 64 bits: 2^28 elements of 16 bytes would come out as 0 in 32 bits and
  // pass this test.
  if (bytes > available) {
    return refuse("Vector transfer: block ", block.blockNumber, " carries ", bytes, " bytes, more than the ", available,
                  " bytes its event holds");
  }
  return true;
}

bool CoreVectorData::appendBlock(const VQVectorData& block, std::span<const std::uint8_t> data) {
  TransferState& s = transfer_;
  // Taken before the check, so a transfer that fails at block 0 still stamps the record with its
  // own time.
  if (block.blockNumber == 0) s.timestamp = block.timestamp;
  if (!checkBlock(block, data.size())) {
    // The failure flag on a refused block ends the transfer, and the caller gets a record marked
    // as failed. Other refusals return false and leave the visible record as it was.
    if ((block.flags & 2u) != 0) s.complete = true;
    s.valid = false;
  } else {
    const std::size_t size = vectorElementSize(block.elementType);
    if (block.blockNumber == 0) {
      // A transfer still being assembled is dropped without a message.
      s.elementType = block.elementType;
      s.extraHeaderInfoHigh = static_cast<std::uint8_t>(block.extraHeaderInfo >> 24);
      s.version = {static_cast<std::int32_t>((block.extraHeaderInfo >> 21) & 7u),
                   static_cast<std::int32_t>((block.extraHeaderInfo >> 16) & 31u), 0};
      s.extraHeaderBytes = 4u * (block.extraHeaderInfo & 0xFFFFu);
      s.extraHeaderPending = s.extraHeaderBytes;
      s.sequenceNumber = block.sequenceNumber;
      s.totalElements = block.totalElements;
      s.blocksReceived = 0;
      s.elementsReceived = 0;
      s.complete = false;
      const std::uint64_t elementBytes = s.totalElements * size - s.extraHeaderBytes;  // checked above
      s.dataBuffer.clear();
      // The announced total alone must not decide how much memory is taken, so the reservation is
      // capped.
      s.dataBuffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(elementBytes, kMaxReservedBytes)));
      s.extraHeaderBuffer.clear();
      s.extraHeaderBuffer.reserve(s.extraHeaderBytes);
      s.valid = true;
    }
    // Cannot wrap: the count so far is at most the checked total, and a 32-bit number is added.
    const std::uint64_t received = s.elementsReceived + block.blockElements;
    if (received > s.totalElements) {
      LogRecord(logging::error) << "Vector transfer: received " << received << " elements, > " << s.totalElements
                                << " expected total elements";
      s.valid = false;
    } else {
      const std::size_t bytes = size * block.blockElements;  // inside `data` (checked)
      // The extra header comes first in the transfer and may span blocks. With 48 bytes pending, a
      // 32-byte block is all header and leaves 16 pending; the next 32-byte block gives 16 bytes
      // to the header and 16 to the data.
      const std::size_t header = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, s.extraHeaderPending));
      s.extraHeaderBuffer.insert(s.extraHeaderBuffer.end(), data.begin(), data.begin() + header);
      s.extraHeaderPending -= header;
      s.dataBuffer.insert(s.dataBuffer.end(), data.begin() + header, data.begin() + bytes);
      ++s.blocksReceived;
      s.elementsReceived = received;
      // A transfer with an announced total of 0 is complete with its block 0.
      if (received >= s.totalElements) s.complete = true;
    }
  }
  if (!s.complete) return false;
  if (s.valid) {
    finishTransfer();
  } else {
    // Only the failure flag leads here. The data and extra header keep their earlier content, and
    // the flag makes hasValidData() false.
    flags_ = 2;
    s.complete = false;
  }
  // Set after finishTransfer, so a parseExtraHeader override still sees the previous timestamp and
  // element type.
  timestamp_ = s.timestamp;
  elementType_ = s.elementType;
  return true;
}

void CoreVectorData::finishTransfer() {
  TransferState& s = transfer_;
  extraHeaderInfoHigh_ = s.extraHeaderInfoHigh;
  version_ = s.version;
  install(data_, s.dataBuffer);
  install(extraHeader_, s.extraHeaderBuffer);
  // The transfer is closed before the header is parsed, because a subclass may throw there; the
  // state is then already settled for the next block 0. Version and extra header must be installed
  // by that point, as the parser reads them.
  s.complete = false;
  s.valid = false;
  flags_ = 0;
  parseExtraHeader();
}

std::uint64_t CoreVectorData::elementCount() const noexcept {
  const std::size_t size = vectorElementSize(elementType_);
  if (!data_ || size == 0) return 0;
  // Whole elements only: 13 bytes of a 4-byte type count as 3.
  return data_->size() / size;
}

std::pair<const std::uint8_t*, std::size_t> CoreVectorData::elements() const noexcept {
  if (!data_) return {nullptr, 0};
  // The element type is not consulted, so 64 bytes of plain doubles count as 4 elements here.
  // Callers must know that the data holds 16-byte elements.
  return {data_->data(), data_->size() / 16};
}

std::vector<std::uint32_t> CoreVectorData::convertElements(std::uint32_t elementType, const CoreVectorData& record) {
  std::vector<std::uint32_t> words;
  const std::size_t size = vectorElementSize(elementType);
  // The type is the caller's choice and need not be the record's own; it alone sets the step
  // through the bytes.
  if (!record.data_ || size == 0 || elementType == VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT ||
      elementType == VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    return words;
  }
  const std::uint8_t* p = record.data_->data();
  const std::size_t n = record.data_->size() / size;
  words.resize(n);
  for (std::size_t i = 0; i < n; ++i, p += size) {
    switch (elementType) {
      case VQ_VECTOR_ELEMENT_TYPE_UINT8: words[i] = *p; break;
      case VQ_VECTOR_ELEMENT_TYPE_UINT16: words[i] = loadRaw<std::uint16_t>(p); break;
      case VQ_VECTOR_ELEMENT_TYPE_UINT32: words[i] = loadRaw<std::uint32_t>(p); break;
      // Keeps the low 32 bits, so 2^32 + 5 becomes 5.
      case VQ_VECTOR_ELEMENT_TYPE_UINT64: words[i] = static_cast<std::uint32_t>(loadRaw<std::uint64_t>(p)); break;
      case VQ_VECTOR_ELEMENT_TYPE_FLOAT: words[i] = truncatedWord(loadRaw<float>(p)); break;
      case VQ_VECTOR_ELEMENT_TYPE_DOUBLE: words[i] = truncatedWord(loadRaw<double>(p)); break;
      case VQ_VECTOR_ELEMENT_TYPE_ASCIIZ:
        // Characters are sign-extended: byte 0xFF becomes 0xFFFFFFFF here, but 255 as UINT8.
        words[i] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*p)));
        break;
      default: break;
    }
  }
  return words;
}

void CoreVectorData::assignBytes(std::uint32_t elementType, std::span<const std::uint8_t> bytes) {
  elementType_ = elementType;
  // The new buffer is filled before the old one is released, so `bytes` may point into this
  // record's own data. Timestamp, flags and extra header stay as they are.
  data_ = std::make_shared<Buffer>(bytes.begin(), bytes.end());
}

void CoreVectorData::assignDoubles(std::span<const double> values) {
  assignBytes(VQ_VECTOR_ELEMENT_TYPE_DOUBLE,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()));
}

void CoreVectorData::assignComplexDoubles(std::span<const std::complex<double>> values) {
  // std::complex<double> is laid out as real, then imaginary part.
  assignBytes(VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()));
}

// The explicit instantiation below does not generate this member, because it is specialized here.
template <>
void vqData<CoreVectorData>::appendPlain(const VQEvent& event) {
  detail::appendVectorBlocks(*this, lastValue_, event);
}

template class vqData<CoreVectorData>;

}  // namespace vantrel
