// Lets one thread wait for several others at once, such as a call that
// stops many modules and must serve each as soon as it is ready, without
// being held up by the one that is not. Every event such a waiter may be
// waiting for is counted here: a loop thread has ended (its completion is
// visible when the count moves), a task queue has run its tasks. A waiter
// reads the count, checks what it waits for, and only then waits for the
// count to move on, so nothing that happens between its check and its wait
// is missed. Process-wide, any thread, never destroyed.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel::threading {

// The number of events so far.
std::uint64_t activityCount() noexcept;
// Counts an event and wakes every waiter. Cheap when nobody waits.
void signalActivity() noexcept;
// Waits until the count differs from `seen` (true) or the deadline has
// passed (false). Spurious returns are possible only as true with a moved
// count; a waiter checks its own condition again either way.
bool waitForActivity(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace vantrel::threading
