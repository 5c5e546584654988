#include "vqInterface/vqCore/mat/MATStreams.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "api/common/VQException.hpp"
#include "utils/filesystem/FileOutput.hpp"

namespace vantrel {

namespace {
constexpr std::size_t kMatFileBuffer = 64 * 1024;
// Rooms from this size on are mapped with huge pages where available.
constexpr std::size_t kMatHugePage = std::size_t{2} << 20;
// Values produced per block by the in-memory writer.
constexpr std::size_t kMatValueBlock = 16384;
// The file writer gathers the columns of one source in blocks of this many
// values and writes each column's block with one call (1 MiB for 8-byte
// values): the kernel takes writes to the several places of the columns
// almost as fast as one sequential stream when each is this large, while
// 128 KiB writes at those places cost it half as much again.
constexpr std::size_t kMatWriteValues = 131072;
// Within a block, every column takes its values from a run of this many
// records before the next run is read: the records of a run (16 KiB of
// 64-byte records) stay in the first-level cache while all columns are taken
// from them, so each record is fetched from memory once, and a gather call
// is made per column and run, not per value.
constexpr std::size_t kMatGatherValues = 256;
// Alignment of each column's block in the room: a cache line, which also
// aligns every value type.
constexpr std::size_t kMatColumnAlign = 64;
}  // namespace

// No zero-fill: every byte handed out is overwritten before it is read.
std::uint8_t* MATScratch::bytes(std::size_t n) {
  if (n <= size_) return data_;
  release();
  if (n < kMatHugePage) {
    data_ = new std::uint8_t[n];
    size_ = n;
    return data_;
  }
  const std::size_t size = (n + kMatHugePage - 1) / kMatHugePage * kMatHugePage;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Advice only: without huge pages the room works all the same.
  ::madvise(p, size, MADV_HUGEPAGE);
#endif
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
  mapped_ = true;
  return data_;
}

void MATScratch::release() noexcept {
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

void MATOutput::writeValues(MATValueSource values) {
  std::vector<std::uint8_t> block(kMatValueBlock * values.valueSize);
  for (std::uint64_t first = 0; first < values.count;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMatValueBlock, values.count - first));
    values.gather(first, n, block.data());
    write(block.data(), n * values.valueSize);
    first += n;
  }
}

void MATOutput::zeros(std::size_t n) {
  // Large enough that an all-zero column of many values takes few writes.
  static constexpr std::array<std::uint8_t, 4096> kZeros{};
  while (n > 0) {
    const std::size_t k = std::min(n, kZeros.size());
    write(kZeros.data(), k);
    n -= k;
  }
}

void MATMemoryOutput::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
}

MATFileOutput::MATFileOutput(int fd, std::string path) : MATFileOutput(fd, std::move(path), ownMemory_) {}

MATFileOutput::MATFileOutput(int fd, std::string path, MATWriteMemory& memory)
    : memory_(memory), fd_(fd), path_(std::move(path)), buffer_(nullptr) {
  try {
    buffer_ = memory_.buffer.bytes(kMatFileBuffer);
  } catch (...) {
    fileWriteCalls().close(fd_);
    throw;
  }
}

MATFileOutput::~MATFileOutput() {
  if (fd_ >= 0) fileWriteCalls().close(fd_);
}

void MATFileOutput::fail(int error) const {
  VQ_THROW(FileWriteError(file_texts::failedToWrite(path_, error), path_, error));
}

// Every write names its file position, so room reserved for values later is
// simply passed over.
void MATFileOutput::writeAll(const std::uint8_t* data, std::size_t n) {
  writeAllAt(data, n, written_);
  written_ += n;
}

void MATFileOutput::flushBuffer() {
  const std::size_t n = used_;
  used_ = 0;
  writeAll(buffer_, n);
}

void MATFileOutput::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (used_ + n <= kMatFileBuffer) {
    std::memcpy(buffer_ + used_, p, n);
    used_ += n;
    return;
  }
  flushBuffer();
  if (n >= kMatFileBuffer) {
    writeAll(p, n);
  } else {
    std::memcpy(buffer_, p, n);
    used_ = n;
  }
}

void MATFileOutput::writeValues(MATValueSource values) {
  if (values.count > UINT64_MAX / std::max<std::size_t>(values.valueSize, 1)) fail(EFBIG);
  const std::uint64_t bytes = values.count * values.valueSize;
  if (bytes == 0) return;
  flushBuffer();
  reserved_.push_back({written_, std::move(values)});
  written_ += bytes;
}

void MATFileOutput::writeAllAt(const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
  writeFileAt(fd_, path_, data, n, offset);
}

// Sources are taken in the order of their first reserved room. The columns
// of one source are gathered together, run by run of records, into one
// write block per column; each block then goes to its column's place in the
// file with one write.
void MATFileOutput::fillReserved() {
  std::vector<bool> done(reserved_.size(), false);
  std::vector<const Reserved*> group;
  std::vector<std::uint8_t*> blocks;
  for (std::size_t i = 0; i < reserved_.size(); ++i) {
    if (done[i]) continue;
    group.clear();
    for (std::size_t j = i; j < reserved_.size(); ++j) {
      if (!done[j] && reserved_[j].values.source == reserved_[i].values.source &&
          reserved_[j].values.count == reserved_[i].values.count) {
        group.push_back(&reserved_[j]);
        done[j] = true;
      }
    }
    const std::uint64_t count = reserved_[i].values.count;
    const std::size_t blockValues = static_cast<std::size_t>(std::min<std::uint64_t>(kMatWriteValues, count));
    // Each column's block starts on a cache line, whatever the value sizes
    // and the block length before it.
    auto blockBytes = [&](const Reserved* r) {
      return (blockValues * r->values.valueSize + kMatColumnAlign - 1) / kMatColumnAlign * kMatColumnAlign;
    };
    std::size_t roomBytes = 0;
    for (const Reserved* r : group) roomBytes += blockBytes(r);
    std::uint8_t* room = memory_.columns.bytes(roomBytes);
    blocks.clear();
    for (const Reserved* r : group) {
      blocks.push_back(room);
      room += blockBytes(r);
    }
    for (std::uint64_t first = 0; first < count;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(blockValues, count - first));
      for (std::size_t run = 0; run < n; run += kMatGatherValues) {
        const std::size_t m = std::min(kMatGatherValues, n - run);
        for (std::size_t g = 0; g < group.size(); ++g) {
          const MATValueSource& v = group[g]->values;
          v.gather(first + run, m, blocks[g] + run * v.valueSize);
        }
      }
      for (std::size_t g = 0; g < group.size(); ++g) {
        const Reserved& r = *group[g];
        writeAllAt(blocks[g], n * r.values.valueSize, r.offset + first * r.values.valueSize);
      }
      first += n;
    }
  }
  reserved_.clear();
}

std::uint64_t MATFileOutput::finish() {
  flushBuffer();
  fillReserved();
  const int fd = fd_;
  fd_ = -1;
  closeWrittenFile(fd, path_);
  return written_;
}

MATInput::MATInput(const std::uint8_t* data, std::size_t size, const MATReadLimits& limits)
    : data_(data), size_(size), state_(std::make_shared<State>()) {
  state_->limits = limits;
}

MATInput::MATInput(const std::uint8_t* data, std::size_t size, std::shared_ptr<State> state)
    : data_(data), size_(size), state_(std::move(state)) {}

void MATInput::require(std::uint64_t n) const {
  if (n > remaining()) {
    VQ_THROW(VQException("MAT data ends early: " + std::to_string(n) + " bytes needed at offset " +
                         std::to_string(pos_) + ", " + std::to_string(remaining()) + " left."));
  }
}

void MATInput::read(void* out, std::size_t n) {
  require(n);
  if (n > 0) std::memcpy(out, data_ + pos_, n);
  pos_ += n;
}

void MATInput::skip(std::uint64_t n) {
  require(n);
  pos_ += static_cast<std::size_t>(n);
}

std::uint32_t MATInput::word() {
  std::uint32_t w = 0;
  read(&w, sizeof w);
  return w;
}

MATInput::DepthGuard::DepthGuard(MATInput& in) : in_(in) {
  if (in_.state_->depth >= in_.state_->limits.maxDepth) {
    VQ_THROW(
        VQException("MAT elements are nested deeper than " + std::to_string(in_.state_->limits.maxDepth) + " levels."));
  }
  ++in_.state_->depth;
}

MATInput MATInput::slice(std::uint64_t n) const {
  require(n);
  return MATInput(data_ + pos_, static_cast<std::size_t>(n), state_);
}

MATInput MATInput::nested(const std::vector<std::uint8_t>& bytes) const {
  return MATInput(bytes.data(), bytes.size(), state_);
}

std::uint64_t MATInput::inflateBudget() const noexcept {
  return state_->limits.maxInflatedBytes - std::min(state_->inflated, state_->limits.maxInflatedBytes);
}

void MATInput::consumeInflateBudget(std::uint64_t n) {
  if (n > inflateBudget()) {
    VQ_THROW(VQException("Compressed MAT data inflates beyond the limit of " +
                         std::to_string(state_->limits.maxInflatedBytes) + " bytes."));
  }
  state_->inflated += n;
}

}  // namespace vantrel
