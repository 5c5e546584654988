// The end of the process with library threads still running. A program may
// return from main (or call exit) without destroying its handles; static
// objects are then destroyed while loop threads still use them, and a thread
// that starts then finds its logging core gone. Before that happens every
// loop thread is asked to finish and waited for (bounded), and no thread
// starts any more.
#pragma once

#include <chrono>

namespace vantrel::threading {

namespace detail {
class Runner;
}

// How long the end of the process waits for the loop threads, all together.
inline constexpr std::chrono::seconds kExitJoinLimit{10};

// True once the process has begun to end (stopThreadsForExit ran).
bool processEnding() noexcept;

// Asks every loop thread to finish and waits for them until kExitJoinLimit
// has passed; from then on no loop thread starts. Runs once; later calls
// return at once. Called by the exit hooks below, and by tests.
void stopThreadsForExit() noexcept;

// Called by a thread that starts a loop thread. Arms, once per process, an
// exit handler that runs stopThreadsForExit when the process ends (main
// returns, or any thread calls exit); a refused registration is tried again
// at the next call. That handler runs after the destructors of static
// objects made after its registration, so the function-local statics of the
// library (tables built on first use, registries, regular expressions) are
// never destroyed, whenever they are made, and the third-party libraries
// that register a teardown at their first use are touched while the library
// loads (see the README's build conventions). No thread-local object with a
// destructor takes part: registering one takes memory that the C library
// cannot do without (it ends the process). Does not throw.
void armExitStop() noexcept;

namespace detail {

// The registry of live runners that stopThreadsForExit finishes. A runner
// registers when made and leaves in its destructor; the registry lock is
// taken before a runner's start lock, never after.
void registerRunner(Runner* runner) noexcept;
void unregisterRunner(Runner* runner) noexcept;

}  // namespace detail
}  // namespace vantrel::threading
