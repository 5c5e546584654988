// The LabVIEW discovery export with the allocations of the calling thread
// failing, each point in a process of its own (so that what a first use makes
// lies inside it), through the real library loaded as a host loads it. The
// process lives, the call returns its usual code or a local failure (0x8002)
// with a text for the diagram, and the cluster is left alone.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/labview/LvHost.hpp"
#include "api/labview/LvLibrary.hpp"
#include "support/FailingAllocations.hpp"
#include "vqLabVIEW.h"
#include "vqResultCodes.h"

namespace vantrel {
namespace {

constexpr std::size_t kClusterSize = 104;
constexpr std::size_t kErrorSize = 1024;
// Exit statuses of a point's process.
constexpr int kHeld = 0;
constexpr int kPastTheEnd = 10;
constexpr int kBroken = 1;

// The allocation numbered `n` of the calling thread fails (every one with
// testing::kEveryAllocation) while DiscoveryforLV runs on `address`; the
// process ends with kHeld, kPastTheEnd (no allocation failed) or kBroken,
// with what it saw on the standard error.
[[noreturn]] void discoveryPoint(const char* address, std::uint64_t n, VQResult_enum expected) {
  VQConnectionProxy* conn = nullptr;
  if (VQ_LV_EXPORT(vqAPIInit)(&conn) != 0) std::_Exit(kBroken);
  lvtest::Cluster cluster(kClusterSize, 0x5A);
  std::array<char, kErrorSize> error;
  error.fill('\x7f');
  const std::uint64_t failedBefore = testing::failedAllocations();
  if (n == testing::kEveryAllocation) {
    testing::failAllocationsOfThisThread(testing::kEveryAllocation);
  } else {
    testing::failOneAllocationOfThisThread(n);
  }
  const VQResult_enum r = VQ_LV_EXPORT(DiscoveryforLV)(conn, address, error.data(), cluster.data());
  testing::stopFailingAllocations();
  const bool met = testing::failedAllocations() != failedBefore;
  bool held = r == expected || (met && r == VQ_RESULT_ALLOCATION_FAILED);
  const void* terminator = std::memchr(error.data(), '\0', error.size());
  held = held && terminator != nullptr && error[0] != '\0';
  for (std::size_t i = 0; i < kClusterSize; ++i) held = held && cluster.at<std::uint8_t>(i) == 0x5A;
  std::fprintf(stderr, "result 0x%X, text '%.*s'\n", static_cast<unsigned>(r),
               terminator != nullptr ? static_cast<int>(std::strlen(error.data())) : 64, error.data());
  VQ_LV_EXPORT(vqAPIDestroy)(conn);
  std::exit(!held ? kBroken : met ? kHeld : kPastTheEnd);
}

struct DiscoveryCase {
  const char* name;
  const char* address;
  VQResult_enum expected;  // without a failed allocation
};

class LvDiscoveryFaults : public ::testing::TestWithParam<DiscoveryCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(LvDiscoveryFaults, EveryAllocationFailingAtOnceIsALocalFailure) {
  const DiscoveryCase& c = GetParam();
  EXPECT_EXIT(
      discoveryPoint(c.address, testing::kEveryAllocation, c.expected),
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != kBroken; }, "");
}

TEST_P(LvDiscoveryFaults, EachAllocationFailedInTurnIsALocalFailure) {
  const DiscoveryCase& c = GetParam();
  int status = 0;
  for (std::uint64_t n = 0; n < 2000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    EXPECT_EXIT(
        discoveryPoint(c.address, n, c.expected),
        [&status](int s) {
          status = s;
          return WIFEXITED(s) && WEXITSTATUS(s) != kBroken;
        },
        "");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != kHeld) break;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPastTheEnd) << "the call did not end within its points";
}

// A NULL address is refused before anything is looked up; an empty one names
// no device.
const DiscoveryCase kDiscoveryCases[] = {
    {"NullAddress", nullptr, VQ_RESULT_INVALID_ARGUMENT},
    {"EmptyAddress", "", VQ_RESULT_DEVICE_NOT_FOUND},
};

INSTANTIATE_TEST_SUITE_P(Addresses, LvDiscoveryFaults, ::testing::ValuesIn(kDiscoveryCases),
                         [](const ::testing::TestParamInfo<DiscoveryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel
