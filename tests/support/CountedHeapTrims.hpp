// The heap trims of a test program: a program that compiles
// CountedHeapTrims.cpp among its own sources gets a malloc_trim of its own,
// which counts the calls and how many ran at once, and then trims as the C
// library does. A test can hold the trims, so that a call from another
// thread meets a running trim for certain.
#pragma once

#include <cstdint>

namespace vantrel::testing {

// Calls of malloc_trim since the program started.
std::uint64_t heapTrims() noexcept;
// The most calls of malloc_trim that ran at the same time.
std::uint64_t mostHeapTrimsAtOnce() noexcept;
// Calls of malloc_trim running now (a held one counts).
std::uint64_t heapTrimsRunning() noexcept;
// From holdHeapTrims on, every call of malloc_trim waits inside until
// releaseHeapTrims, for at most 30 s. Any thread; allocates nothing.
void holdHeapTrims() noexcept;
void releaseHeapTrims() noexcept;

}  // namespace vantrel::testing
