// What the process really registers to stop the loop threads at its end.
// The list of exit handlers is never shortened: a handler registered at every
// start would grow it without end in a host that starts threads for days, and
// run once per start when the process ends. This program sees every
// registration of the process, wherever in the library it is made: it
// defines __cxa_atexit, through which atexit registers, and counts how often
// the plain exit handlers registered while it watches really run at exit.
// A program of its own, so that no other test runs beside that definition.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "threading/TestSupport.hpp"

namespace {

using ExitFunction = void (*)(void*);
using CxaAtexit = int (*)(ExitFunction, void*, void*);

struct Watched {
  ExitFunction function;
  void* argument;
};

// Room for a registration per start, so that such a fault is counted in full.
constexpr std::size_t kWatchedSlots = 4096;
Watched gWatched[kWatchedSlots];
std::atomic<bool> gWatching{false};
std::atomic<std::size_t> gRegistered{0};
std::atomic<std::size_t> gRuns{0};

void runWatched(void* slot) {
  gRuns.fetch_add(1);
  const auto* watched = static_cast<const Watched*>(slot);
  watched->function(watched->argument);
}

CxaAtexit realCxaAtexit() {
  static const auto real = reinterpret_cast<CxaAtexit>(dlsym(RTLD_NEXT, "__cxa_atexit"));
  return real;
}

// Registered before the watch begins, so it runs after every handler
// registered during it.
void reportRuns() {
  std::fprintf(stderr, "exit handlers registered while threads started: %zu, run at exit: %zu\n", gRegistered.load(),
               gRuns.load());
}

}  // namespace

// atexit(f) registers f with no argument; the destructor of a static object
// gets the object as its argument and is passed on unwatched.
extern "C" int __cxa_atexit(ExitFunction function, void* argument, void* dso) noexcept {
  if (gWatching.load() && argument == nullptr) {
    const std::size_t slot = gRegistered.fetch_add(1);
    if (slot < kWatchedSlots) {
      gWatched[slot] = {function, argument};
      return realCxaAtexit()(&runWatched, &gWatched[slot], dso);
    }
  }
  return realCxaAtexit()(function, argument, dso);
}

namespace vantrel::threading {
namespace {

using test::HookRunnable;
using test::RecordingHandler;

void startAndEnd(RecordingHandler& handler, int starts) {
  for (int i = 0; i < starts; ++i) {
    auto runnable = std::make_shared<HookRunnable>("short-lived", handler);
    runnable->onRun = [](HookRunnable& self) { self.finishLoop(); };
    runnable->start();
    runnable->stop();
  }
}

// Many starts from the main thread and from another, then the end of the
// process: the handler that stops the loop threads was registered once, and
// runs once.
TEST(ProcessExitDeathTest, TheExitHandlerIsRegisteredOnceAndRunsOnceHoweverManyThreadsStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kStarts = 500;
        // Reachable for the whole process life: the handler runs at exit.
        static auto& handler = *new RecordingHandler();
        std::atexit(&reportRuns);
        gWatching = true;
        startAndEnd(handler, 1);
        startAndEnd(handler, kStarts);
        std::thread other([] { startAndEnd(handler, kStarts); });
        other.join();
        gWatching = false;
        std::exit(handler.exceptions().empty() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "exit handlers registered while threads started: 1, run at exit: 1\n");
}

}  // namespace
}  // namespace vantrel::threading
