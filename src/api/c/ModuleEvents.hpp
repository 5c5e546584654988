// Module results as VQModuleEvent records: one chunk of a result node copied
// into a block that the module's PointerRepository owns. Blocks grow in
// powers of two from 1024 bytes and are reused while they are large enough,
// so a caller looping over chunks with one record allocates only when a
// chunk needs more room than any before it.
#pragma once

#include <cstdint>
#include <string>

#include "vqAPI.h"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreNodeVisitor.hpp"

namespace vantrel {

class PointerRepository;
struct ChunkHeader;

inline constexpr std::uint64_t kModuleEventHeaderSize = VQ_MODULE_EVENT_HEADER_SIZE;
inline constexpr std::uint64_t kModuleEventMinimumSize = 1024;

// The last error of a vqAPIModGetChunk whose record the module does not hold.
inline constexpr const char* kForeignModuleEventText =
    "The record passed in is no record of this module (another module's, or one already given back); it was left as "
    "it was.";

// Bytes of the block that holds a payload of payloadSize bytes: 472 + the
// payload, rounded up to a power of two of at least 1024. A size no block
// can have raises std::bad_alloc.
std::uint64_t moduleEventCapacity(std::uint64_t payloadSize);

// The chunk-header copy of a record (the name cut to 31 bytes and a zero).
void fillApiChunkHeader(VQChunkHeader& target, const ChunkHeader& source) noexcept;
void clearApiChunkHeader(VQChunkHeader& target) noexcept;

// Converts chunk `chunkIndex` (0 the oldest) of a result entry into the
// caller's record. *event is null or a block of `repository`: reused in
// place when large enough, else replaced by a new block (the old one freed
// only once the new one exists). Failures before the record is sized leave
// *event and its block untouched:
//  - a node without chunks, a wave or text chunk without exactly one sample,
//    more than 2^32 - 1 samples: ApiCommandException;
//  - an index outside the chunks: VQOutOfRangeException;
//  - *event not a block of this repository (another module's record, or one
//    already given back): VQAPIException kForeignModuleEventText with the
//    allocation code 0x8002, the code callers of this conversion know.
// Vector data and the XLS records are not converted: *event stays as it is.
// Runs on the caller's thread; the entry and the repository must not change
// meanwhile.
class CoreNodeToVQModuleEventVisitor final : public CoreNodeVisitor {
 public:
  CoreNodeToVQModuleEventVisitor(CoreNodeTree::value_type& entry, std::int64_t chunkIndex, VQModuleEvent** event,
                                 PointerRepository& repository) noexcept
      : entry_(entry), chunkIndex_(chunkIndex), event_(event), repository_(repository) {}

  void visit(VqNodeNone& node) override;
  void visit(vqData<CoreString>& node) override;
  void visit(vqData<std::string>& node) override;
  void visit(vqData<CoreInteger>& node) override;
  void visit(vqData<CoreDemodSample>& node) override;
  void visit(vqData<CoreAuxInSample>& node) override;
  void visit(vqData<CoreDioSample>& node) override;
  void visit(vqData<CoreDouble>& node) override;
  void visit(vqData<CoreComplex>& node) override;
  void visit(vqData<CorePwaWave>& node) override;
  void visit(vqData<CoreScopeWave>& node) override;
  void visit(vqData<CoreTreeChange>& node) override;
  void visit(vqData<CoreSweeperWave>& node) override;
  void visit(vqData<CoreSpectrumWave>& node) override;
  void visit(vqData<CoreAdvisorWave>& node) override;
  void visit(vqData<CoreAsyncReply>& node) override;
  void visit(vqData<CoreImpedanceSample>& node) override;
  void visit(vqData<CoreCounterSample>& node) override;
  void visit(vqData<CoreTriggerSample>& node) override;

  // Sizes (or reuses) the record for a payload of payloadSize bytes, writes
  // the path and the chunk header (all zero without a header) and returns the
  // payload's first byte. valueType and count are 0 afterwards.
  std::uint8_t* updateEventSize(std::uint64_t payloadSize, const ChunkHeader* header);

 private:
  // The chunk (and its one sample) are only read: a sample buffer the module
  // still shares is never copied for a record.
  template <class T>
  const auto& selectChunk(vqData<T>& node);
  template <class T>
  const T& selectSingle(vqData<T>& node);
  template <class T, class Write>
  void convertSamples(vqData<T>& node, std::uint32_t valueType, std::uint64_t recordSize, Write write);
  // A text payload: [timestamp,] u32 length, the bytes (those after the first
  // zero written as zeros when stopAtZero).
  void convertText(bool timed, std::uint64_t timestamp, const std::string& text, bool stopAtZero,
                   const ChunkHeader* header);
  void setTypeAndCount(std::uint32_t valueType, std::uint32_t count) noexcept;

  CoreNodeTree::value_type& entry_;
  std::int64_t chunkIndex_;
  VQModuleEvent** event_;
  PointerRepository& repository_;
};

}  // namespace vantrel
