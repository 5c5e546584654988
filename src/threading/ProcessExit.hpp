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

// Called by a thread that starts a loop thread. Arms the hooks that run
// stopThreadsForExit when the process ends: on the main thread a
// thread-local guard, whose destruction at exit comes before that of every
// static object; and, once per process, an exit handler, which runs when
// any other thread ends the process. That handler runs after the
// destructors of static objects made after its registration, so it alone
// would not protect them: the function-local statics of the library
// (tables built on first use, registries, regular expressions) are
// therefore never destroyed, whenever they are made (see the README's
// build conventions). Does not throw.
void armExitStop() noexcept;

namespace detail {

// The registry of live runners that stopThreadsForExit finishes. A runner
// registers when made and leaves in its destructor; the registry lock is
// taken before a runner's start lock, never after.
void registerRunner(Runner* runner) noexcept;
void unregisterRunner(Runner* runner) noexcept;

}  // namespace detail
}  // namespace vantrel::threading
