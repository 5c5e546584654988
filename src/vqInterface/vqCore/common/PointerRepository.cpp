/*
 * Hands out raw heap blocks and records each address with its size, so that a block can be
 * released only while it is on record. Reallocation allocates through the same path, copies, and
 * only then drops the old block. Blocks still recorded at destruction are logged and freed.
 */
#include "vqInterface/vqCore/common/PointerRepository.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

[[noreturn]] void throwUntracked() { VQ_THROW(VQException("Attempt to free untracked memory.")); }

void* newBlock(std::uint64_t size) {
  // Checked before the cast, which could cut the size short where size_t is narrower than 64 bits.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) throw std::bad_alloc();
  return ::operator new(static_cast<std::size_t>(size));
}

}  // namespace

PointerRepository::~PointerRepository() {
  if (!blocks_.empty()) {
    try {
      LogRecord(logging::info) << "Memory leak detected: " << blocks_.size()
                               << " pointers are still in repository on lifecycle end. They will be forcibly freed.";
    } catch (...) {
      // A failing log must not keep the blocks from being freed.
    }
  }
  for (const auto& [address, size] : blocks_) ::operator delete(const_cast<void*>(address));
}

void* PointerRepository::allocate(std::uint64_t size) {
  void* block = newBlock(size);
  try {
    // If the insertion throws, nothing records the block, so it is freed before rethrowing.
    blocks_.emplace(block, size);
  } catch (...) {
    ::operator delete(block);
    throw;
  }
  return block;
}

void PointerRepository::deallocate(void* address) {
  const auto it = blocks_.find(address);
  if (it == blocks_.end()) throwUntracked();
  blocks_.erase(it);
  ::operator delete(address);
}

void* PointerRepository::reallocate(void* address, std::uint64_t size) {
  const auto it = blocks_.find(address);
  if (it == blocks_.end()) throwUntracked();
  void* block = allocate(size);
  // Growing from 8 to 16 bytes copies 8 and leaves the rest uninitialised. The iterator survived
  // allocate because map insertion keeps iterators valid.
  std::memcpy(block, address, static_cast<std::size_t>(std::min(it->second, size)));
  blocks_.erase(it);
  ::operator delete(address);
  return block;
}

bool PointerRepository::contains(const void* address) const { return blocks_.count(address) != 0; }

}  // namespace vantrel
