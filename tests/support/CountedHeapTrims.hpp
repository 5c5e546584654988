// The heap trims of a test program: a program that compiles
// CountedHeapTrims.cpp among its own sources gets a malloc_trim of its own,
// which counts the calls and how many ran at once, holds each for a moment
// (so that calls from several threads meet) and then trims as the C library
// does.
#pragma once

#include <cstdint>

namespace vantrel::testing {

// Calls of malloc_trim since the program started.
std::uint64_t heapTrims() noexcept;
// The most calls of malloc_trim that ran at the same time.
std::uint64_t mostHeapTrimsAtOnce() noexcept;

}  // namespace vantrel::testing
