// Byte sinks and sources of the MAT elements. Writing goes through MATOutput
// (a memory buffer for tests and the file writer's descriptor sink); reading
// goes through MATInput, a bounded cursor over bytes that are already in
// memory, so every length taken from a file is checked against what is
// really there before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

// count values of valueSize bytes that gather(first, n, out) produces on
// demand (values first..first+n-1 into out). The values of all columns of one
// source (the same records, the same count) are produced together, a short
// run of records at a time, so that each record is read from memory once.
struct MATValueSource {
  using Gather = std::function<void(std::uint64_t first, std::size_t n, void* out)>;
  const void* source = nullptr;
  std::uint64_t count = 0;
  std::size_t valueSize = 0;
  Gather gather;
};

class MATOutput {
 public:
  virtual ~MATOutput() = default;
  // Appends n bytes. Sinks that can fail throw; nothing is silently dropped.
  virtual void write(const void* data, std::size_t n) = 0;
  // Appends the values of the source: here at once, block by block; a sink
  // that can place bytes may reserve their room and fill it later (the
  // result is the same bytes). The records must stay unchanged until the
  // sink is finished.
  virtual void writeValues(MATValueSource values);
  void zeros(std::size_t n);
  void word(std::uint32_t value) { write(&value, sizeof value); }
};

// Collects everything in memory.
class MATMemoryOutput final : public MATOutput {
 public:
  void write(const void* data, std::size_t n) override;
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Uninitialised bytes that grow on demand and are kept for the next use.
// A writer that saves again and again (a streaming save) keeps its working
// memory here, so that each save writes from pages that are already mapped:
// faulting in fresh pages for every save can cost more than the gather.
// A copy starts empty: this is a cache, not state. Not thread-safe.
// Large rooms are mapped on their own with huge pages where the system
// offers them, so even a first use faults in a few pages, not thousands.
class MATScratch {
 public:
  MATScratch() = default;
  ~MATScratch() { release(); }
  MATScratch(const MATScratch&) noexcept {}
  MATScratch& operator=(const MATScratch&) noexcept { return *this; }

  // Room for at least n bytes, contents unspecified; valid until the next
  // call. Throws std::bad_alloc.
  std::uint8_t* bytes(std::size_t n);
  // Gives the room back to the system; the next call of bytes takes it anew.
  void release() noexcept;
  // Bytes held now (0 after release).
  std::size_t heldBytes() const noexcept { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

// The working memory of the file writer: its output buffer and the room in
// which the values of streamed columns are gathered before they are written.
struct MATWriteMemory {
  MATScratch buffer;
  MATScratch columns;

  // Not while a writer works in this memory.
  void release() noexcept {
    buffer.release();
    columns.release();
  }
  std::size_t heldBytes() const noexcept { return buffer.heldBytes() + columns.heldBytes(); }
};

// Buffered writer over an open file descriptor, which it owns and closes.
// Every failed write or close (disk full, I/O error) throws FileWriteError
// (FileOutput.hpp) naming the path and the system's error text; large
// blocks bypass the buffer.
class MATFileOutput final : public MATOutput {
 public:
  // Works in memory of its own.
  MATFileOutput(int fd, std::string path);
  // Works in `memory`, which must outlive this writer and serve no other
  // writer at the same time.
  MATFileOutput(int fd, std::string path, MATWriteMemory& memory);
  ~MATFileOutput() override;
  MATFileOutput(const MATFileOutput&) = delete;
  MATFileOutput& operator=(const MATFileOutput&) = delete;

  void write(const void* data, std::size_t n) override;
  // Reserves the room of the values; finish fills it, all values of one
  // source in one pass over their records.
  void writeValues(MATValueSource values) override;
  // Writes out the buffer and the reserved values, closes the descriptor and
  // reports a failure of any of them; returns the size of the file.
  std::uint64_t finish();
  std::uint64_t position() const noexcept { return written_ + used_; }

 private:
  struct Reserved {
    std::uint64_t offset;
    MATValueSource values;
  };
  void flushBuffer();
  void fillReserved();
  void writeAllAt(const std::uint8_t* data, std::size_t n, std::uint64_t offset);
  void writeAll(const std::uint8_t* data, std::size_t n);
  [[noreturn]] void fail(int error) const;

  MATWriteMemory ownMemory_;
  MATWriteMemory& memory_;
  int fd_;
  std::string path_;
  std::uint8_t* buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // file position after the buffer's bytes, reserved room included
  std::vector<Reserved> reserved_;
};

// Limits of one read: how deep elements may nest and how many bytes all
// compressed elements together may inflate to.
struct MATReadLimits {
  unsigned maxDepth = 64;
  std::uint64_t maxInflatedBytes = 1ull << 30;
};

// Bounded cursor over bytes in memory. Reads beyond the end throw
// VQException; nothing is read from outside the span.
class MATInput {
 public:
  MATInput(const std::uint8_t* data, std::size_t size, const MATReadLimits& limits = {});

  void read(void* out, std::size_t n);
  void skip(std::uint64_t n);
  std::uint32_t word();
  std::size_t remaining() const noexcept { return size_ - pos_; }
  std::size_t position() const noexcept { return pos_; }
  bool atEnd() const noexcept { return pos_ >= size_; }
  // Throws unless n bytes are left.
  void require(std::uint64_t n) const;

  // Nesting depth: the guard enters one level for its lifetime and throws
  // when the limit is passed.
  class DepthGuard {
   public:
    explicit DepthGuard(MATInput& in);
    ~DepthGuard() { --in_.state_->depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    MATInput& in_;
  };

  // The next n bytes as an input of their own (sharing limits and budget);
  // this input does not move.
  MATInput slice(std::uint64_t n) const;
  // An input over inflated bytes that shares this input's limits and budget.
  MATInput nested(const std::vector<std::uint8_t>& bytes) const;
  // Inflate budget still available; takes n bytes of it or throws.
  std::uint64_t inflateBudget() const noexcept;
  void consumeInflateBudget(std::uint64_t n);

 private:
  struct State {
    MATReadLimits limits;
    unsigned depth = 0;
    std::uint64_t inflated = 0;
  };
  MATInput(const std::uint8_t* data, std::size_t size, std::shared_ptr<State> state);

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel
