// The exported compile call with one allocation of the calling thread
// failing, at every allocation of a whole compile in turn (the program's own
// allocator, FailingAllocations): the process lives, a failed allocation is
// a local failure (0x8002, in the words of a failed allocation, never a
// compile error), a compile that met none of its own failures gives the
// image of the unfaulted one, and nothing is leaked. The first compile of a
// process makes what it makes on first use; points of it run in a process
// of their own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The sanitizer's count of the bytes the program holds (its allocator's
// interface, whose header this compiler does not ship).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "support/FailingAllocations.hpp"
#include "vqAPI.h"

namespace vantrel {
namespace {

// Expressions, user functions, loops and branches, generated waveforms and
// their plays (the prefetch tree).
constexpr const char* kProgram =
    "const n = 3;\n"
    "wave w1 = gauss(256, 128, 32);\n"
    "wave w2 = sine(256, 1.0, 0, 2) * 0.5;\n"
    "var x = 0;\n"
    "while (x < n) {\n"
    "  if (x < 1) {\n"
    "    playWave(1, w1, 2, w2);\n"
    "  } else {\n"
    "    playWave(join(w2, w1));\n"
    "  }\n"
    "  setTrigger((x << 1) & 2);\n"
    "  x += 1;\n"
    "}\n";
constexpr const char* kDevice = "VRXGEN";
// Points that do not hold before the sweep stops showing them.
constexpr std::uint64_t kFaultsShown = 20;
// What the compile call's failure record says of a failed allocation.
constexpr const char* kMemoryFailure = "{\"messages\":\"Error: std::bad_alloc\"}";

struct Outcome {
  VQResult_enum code = VQ_RESULT_SUCCESS;
  std::string elf;
  std::string extra;  // "(none)" when the record holds no text
};

// One compile into a record made and released outside it; the fault armed
// by `arm` covers the call alone.
template <class Arm>
Outcome compileWith(Arm arm) {
  VQCompileResult* record = vqAPIAllocateCompileResult();
  if (record == nullptr) std::abort();
  arm();
  Outcome out;
  out.code = vqAPICompileZarmo(kProgram, kDevice, "", 0, "{}", record);
  testing::stopFailingAllocations();
  if (record->elfData != nullptr) out.elf.assign(reinterpret_cast<const char*>(record->elfData), record->elfSize);
  out.extra = record->extraInfo != nullptr ? record->extraInfo : "(none)";
  vqAPIDeallocateCompileResult(record);
  return out;
}

// Why an outcome of a faulted compile is wrong, or empty when it holds.
std::string faultOf(const Outcome& out, const Outcome& reference) {
  if (out.code == VQ_RESULT_ALLOCATION_FAILED) {
    if (out.extra != kMemoryFailure || !out.elf.empty()) return "0x8002 with " + out.extra;
    return "";
  }
  if (out.code != VQ_RESULT_SUCCESS) return "code " + std::to_string(out.code) + " with " + out.extra;
  if (out.elf != reference.elf || out.extra != reference.extra) return "another image or text: " + out.extra;
  return "";
}

// Whether a leak was found since the last check (never without
// LeakSanitizer). The whole check runs only when the heap holds other bytes
// than at the last one: a compile after the first holds nothing lasting.
bool leaked() {
#if defined(__SANITIZE_ADDRESS__)
  static std::size_t held = 0;
  const std::size_t now = __sanitizer_get_current_allocated_bytes();
  if (now == held) return false;
  held = now;
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

// Every allocation of a compile, each failing in turn, after a first compile
// that made what the process makes on first use.
TEST(CompileFaults, EachAllocationOfTheCompileFailedInTurn) {
  const Outcome reference = compileWith([] {});
  ASSERT_EQ(reference.code, VQ_RESULT_SUCCESS) << reference.extra;
  ASSERT_FALSE(reference.elf.empty());
  (void)leaked();
  std::uint64_t points = 0;
  std::uint64_t memoryFailures = 0;
  std::uint64_t faults = 0;
  for (std::uint64_t n = 0;; ++n) {
    const std::uint64_t failedBefore = testing::failedAllocations();
    const Outcome out = compileWith([n] { testing::failOneAllocationOfThisThread(n); });
    if (testing::failedAllocations() == failedBefore) break;  // past the compile's last allocation
    ++points;
    if (out.code == VQ_RESULT_ALLOCATION_FAILED) ++memoryFailures;
    const std::string fault = faultOf(out, reference);
    const bool leak = leaked();
    EXPECT_EQ(fault, "") << "allocation " << n;
    EXPECT_FALSE(leak) << "allocation " << n << " leaked";
    if ((!fault.empty() || leak) && ++faults == kFaultsShown) break;
  }
  RecordProperty("points", std::to_string(points));
  EXPECT_GT(points, 500u) << "the compile took fewer allocations than expected";
  EXPECT_GT(memoryFailures, 0u);
  // Made again without a fault, the compile gives the same image.
  const Outcome again = compileWith([] {});
  EXPECT_EQ(again.code, VQ_RESULT_SUCCESS);
  EXPECT_EQ(again.elf, reference.elf);
}

// Memory that stays exhausted for the first k allocations of the call, for
// every k up to all of them: the call returns 0x8002 with the failure's
// text, or without one when even that could not be had, and the process
// lives (the failure path allocates nothing that could raise).
TEST(CompileFaults, MemoryExhaustedForAWhileOrForGood) {
  for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{5}, std::uint64_t{8},
                          std::uint64_t{13}, std::uint64_t{21}, std::uint64_t{34}, testing::kEveryAllocation}) {
    SCOPED_TRACE("failing allocations: " + std::to_string(k));
    const Outcome out = compileWith([k] { testing::failAllocationsOfThisThread(k); });
    EXPECT_EQ(out.code, VQ_RESULT_ALLOCATION_FAILED) << out.extra;
    EXPECT_TRUE(out.elf.empty());
    EXPECT_TRUE(out.extra == kMemoryFailure || out.extra == "(none)") << out.extra;
    if (k == testing::kEveryAllocation) {
      EXPECT_EQ(out.extra, "(none)");
    }
  }
}

// Points of a process's first compile, each in a process of its own: the
// issue's windows and a spread over the rest.
class FirstCompileFault : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FirstCompileFault, LivesAndReadsAsALocalFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::uint64_t n = GetParam();
  EXPECT_EXIT(
      {
        const Outcome out = compileWith([n] { testing::failOneAllocationOfThisThread(n); });
        const Outcome reference = compileWith([] {});
        const std::string fault = faultOf(out, reference);
        if (!fault.empty()) {
          std::fprintf(stderr, "%s\n", fault.c_str());
          std::_Exit(1);
        }
        std::_Exit(leaked() ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::vector<std::uint64_t> firstCompilePoints() {
  std::vector<std::uint64_t> points;
  for (std::uint64_t n = 590; n <= 680; n += 5) points.push_back(n);
  for (std::uint64_t n = 1270; n <= 1285; n += 5) points.push_back(n);
  for (std::uint64_t n = 0; n < 2600; n += 160) points.push_back(n);
  return points;
}

INSTANTIATE_TEST_SUITE_P(Points, FirstCompileFault, ::testing::ValuesIn(firstCompilePoints()));

}  // namespace
}  // namespace vantrel
