// The module calls of every module kind, each with the bound the header
// states, and the check that a call keeps it while the module's server
// stalls: the module's own waits pass in virtual time (a few milliseconds
// each, whatever their limit), so a call that had to wait for the module
// thread's work instead of its bound does not return until the server
// answers again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "support/Eventually.hpp"
#include "threading/BoundedWait.hpp"
#include "vqAPI.h"

namespace vantrel::testing {

using namespace std::chrono_literals;

// The module's waits in virtual time: each is over after a few real
// milliseconds, whatever its limit, and counts its whole limit as spent
// when it ran out. A call's virtual time is what its waits spent.
class FastForwardWait final : public threading::BoundedWait {
 public:
  bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds limit,
               const std::function<bool()>& done) override {
    if (realTime_.load()) return condition.wait_for(lock, limit, done);
    condition.wait_for(lock, std::min<std::chrono::nanoseconds>(limit, 20ms), done);
    const bool over = done();
    if (!over) spent_.fetch_add(limit.count());
    return over;
  }
  std::chrono::nanoseconds takeSpent() { return std::chrono::nanoseconds(spent_.exchange(0)); }
  // While on, waits take their whole limit in real time and count nothing:
  // a call that sets the scene must not fail because the module thread was
  // slow to take it.
  void inRealTime(bool on) { realTime_.store(on); }

 private:
  std::atomic<bool> realTime_{false};
  std::atomic<std::int64_t> spent_{0};
};

// A module call with the bound its header states and the channels whose
// time-out it may report.
struct ModuleCall {
  const char* name;
  std::function<VQResult_enum(VQConnectionProxy*, std::uint64_t)> call;
  std::chrono::nanoseconds bound;
  std::vector<std::string> channels;
};

inline constexpr const char* kSample = "/dev1234/demods/0/sample";

inline const ModuleCall kModuleCalls[] = {
    {"Subscribe",
     [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModSubscribe(h, m, kSample); },
     5s,
     {"set", "subscribe"}},
    {"Unsubscribe",
     [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModUnSubscribe(h, m, kSample); },
     5s,
     {"set", "unsubscribe"}},
    {"ParamSubscribe",
     [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModSubscribe(h, m, "/save/filename"); },
     5s,
     {"set"}},
    {"DeviceWildcardSubscribe",
     [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModSubscribe(h, m, "/*/demods/0/sample"); },
     5s,
     {"set", "subscribe"}},
    {"Execute", [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModExecute(h, m); }, 5s, {"set", "execute"}},
    {"Finish", [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModFinish(h, m); }, 5s, {"set", "finish"}},
    {"GetString",
     [](VQConnectionProxy* h, std::uint64_t m) {
       char text[256];
       std::int32_t length = 0;
       return vqAPIModGetString(h, m, "/save/directory", text, &length, sizeof text);
     },
     5s,
     {"set"}},
    {"GetInteger",
     [](VQConnectionProxy* h, std::uint64_t m) {
       std::int64_t value = 0;
       return vqAPIModGetInteger(h, m, "/save/saveonread", &value);
     },
     5s,
     {"set"}},
    {"ReadParams",
     [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModRead(h, m, "/save/directory"); },
     5s,
     {"set"}},
    // The results: the set queue first, then the hand-over of the results
    // by the module thread (8 s at most).
    {"ReadResults", [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModRead(h, m, ""); }, 8s, {"set", "read"}},
    {"Finished",
     [](VQConnectionProxy* h, std::uint64_t m) {
       std::int64_t finished = 0;
       return vqAPIModFinished(h, m, &finished);
     },
     5s,
     {}},
    {"SetString",
     [](VQConnectionProxy* h, std::uint64_t m) { return vqAPIModSetString(h, m, "/save/filename", "stalled"); },
     5s,
     {}},
};

// What the module thread is doing when the call is made.
enum class ModuleState { kIdle, kInCommand, kBusyInWrites };

// The module's command, set-queue and read waits through `wait` (which
// must outlive the module).
inline void useVirtualWaits(VQConnectionProxy& handle, std::uint64_t module, FastForwardWait& wait) {
  auto* basic = dynamic_cast<BasicCoreModule*>(handle.session->modules().find(module));
  ASSERT_NE(basic, nullptr);
  basic->useBoundedWait(wait);
  basic->useReadWait(wait);
}

// Each call, one after the other on the same module, returns by its bound:
// 0, or the time-out of its own wait. resume lets the server answer (a
// call that did not return must not outlive the test).
inline void checkEveryModuleCall(VQConnectionProxy* handle, std::uint64_t module, FastForwardWait& wait,
                                 const std::function<std::string()>& lastError, const std::function<void()>& resume) {
  // The module base's words, or a module's own for its read hand-over.
  const std::regex timeout("Timeout during ([a-z]+)(?: in [A-Za-z]+ module)?\\.");
  for (const ModuleCall& call : kModuleCalls) {
    SCOPED_TRACE(call.name);
    auto result = std::async(std::launch::async, [&] { return call.call(handle, module); });
    const bool returned = result.wait_for(kEventBound) == std::future_status::ready;
    // Whatever happened, the call must not outlive the test.
    if (!returned) resume();
    ASSERT_TRUE(returned) << "the call waited for the module thread's work on the stalled server";
    const VQResult_enum code = result.get();
    EXPECT_LE(wait.takeSpent(), call.bound);
    if (code == 0) continue;
    const std::string text = lastError();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, timeout)) << std::hex << code << ": " << text;
    EXPECT_EQ(code, VQ_RESULT_ERROR);
    EXPECT_NE(std::find(call.channels.begin(), call.channels.end(), match.str(1)), call.channels.end()) << text;
  }
}

}  // namespace vantrel::testing
