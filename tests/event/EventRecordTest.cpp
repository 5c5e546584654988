/*
 * Checks the helpers that write, read, clear and size a VQEvent record, and the mapping from
 * device status to result code. The path and state tests start from a record full of nonzero
 * bytes, so a zero found later was written by the call under test. The size and status tests run
 * tables of boundary values instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/common/ErrorCodes.hpp"
#include "event/VQEvent.hpp"

namespace vantrel {
namespace {

// Fills every field before data, and the first 16 bytes of data, with 0x7F. A fresh zeroed record
// would hide a missing terminator or a field that clearEvent skips.
std::unique_ptr<VQEvent> makeEvent() {
  auto event = std::make_unique<VQEvent>();
  std::memset(event.get(), 0x7F, offsetof(VQEvent, data) + 16);
  return event;
}

TEST(EventPath, StoredUpperCaseAndReadBack) {
  auto event = makeEvent();
  setEventPath(*event, "/dev1234/demods/0/sample");
  EXPECT_STREQ(event->path, "/DEV1234/DEMODS/0/SAMPLE");
  EXPECT_EQ(stringFromEventPath(*event), "/DEV1234/DEMODS/0/SAMPLE");
  EXPECT_EQ(lowerCaseEventPath(*event), "/dev1234/demods/0/sample");
}

TEST(EventPath, LongPathsAreCutAndKeepTheirTerminatingZero) {
  auto event = makeEvent();
  const std::string path255(255, 'a');
  // 255 characters plus the terminator exactly fill the 256-byte field, so nothing is cut here.
  setEventPath(*event, path255);
  EXPECT_EQ(event->path[255], '\0');
  EXPECT_EQ(stringFromEventPath(*event), std::string(255, 'A'));

  const std::string path256(256, 'b');
  // One character more: the last 'b' gives way to the zero at index 255.
  setEventPath(*event, path256);
  for (std::size_t i = 0; i < 255; ++i) ASSERT_EQ(event->path[i], 'B') << i;
  EXPECT_EQ(event->path[255], '\0') << "C readers may use strlen on the field";
  EXPECT_EQ(lowerCaseEventPath(*event), std::string(255, 'b'));

  // Readers stop at the field's end even when a writer left no terminator.
  std::memset(event->path, 'D', kVQEventPathSize);
  EXPECT_EQ(lowerCaseEventPath(*event), std::string(256, 'd'));

  // value still holds the 0x7F fill, so it may be compared but not dereferenced.
  const auto valueBefore = event->value;
  setEventPath(*event, std::string(1000, 'c'));
  EXPECT_EQ(event->value, valueBefore) << "the value pointer after the field is not touched";
}

TEST(EventState, FilledAndCleared) {
  auto event = makeEvent();
  event->valueType = 1;
  event->count = 3;
  // A record counts as filled only with both a nonzero type and a nonzero count; each is zeroed
  // alone below.
  EXPECT_TRUE(isEventFilled(*event));
  event->count = 0;
  EXPECT_FALSE(isEventFilled(*event));
  event->count = 3;
  event->valueType = 0;
  EXPECT_FALSE(isEventFilled(*event));

  event->valueType = 2;
  // 0x42 differs from zero and from the fill, so a wipe of the data would show.
  event->data[0] = 0x42;
  clearEvent(*event);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(event->count, 0u);
  EXPECT_EQ(event->path[0], '\0');
  EXPECT_EQ(event->data[0], 0x42) << "the value area is left as it is";
  EXPECT_FALSE(isEventFilled(*event));
}

TEST(EventState, ValueBytesFollowTheRecordsItHolds) {
  auto event = std::make_unique<VQEvent>();
  struct Case {
    std::uint32_t valueType;
    std::uint32_t count;
    std::size_t bytes;
  };
  // Fixed-size types give count times record size, 3 x 8 = 24 and 2 x 64 = 128, capped at the
  // value area. Variable layouts report the whole area even for a count of 1.
  const Case cases[] = {
      {0, 0, 0},                               // empty
      {1, 3, 24},                              // doubles
      {3, 2, 128},                             // demodulator samples
      {32, 0, 0},                              // a type but nothing in it
      {3, 0x7FFFFFFF, kVQEventValueAreaSize},  // a count beyond the area
      {67, 1, kVQEventValueAreaSize},          // vector block: variable layout
      {35, 1, kVQEventValueAreaSize},          // scope wave: variable layout
  };
  for (const Case& c : cases) {
    event->valueType = c.valueType;
    event->count = c.count;
    EXPECT_EQ(eventDeliveredBytes(*event), c.bytes) << c.valueType << " x " << c.count;
  }
}

TEST(DeviceStatus, MapsToResultCodes) {
  struct Case {
    std::uint16_t status;
    std::uint32_t result;
  };
  // Statuses 0 to 21 are tested at both ends and add to 0x9000 (21 is 0x15, giving 0x9015). 22 and
  // 0xFFFD share the fallback 0x800F, while the top two values have codes of their own; -1 wraps
  // to 0xFFFF.
  const Case cases[] = {{0, 0x9000},
                        {21, 0x9015},
                        {22, 0x800F},
                        {0xFFFD, 0x800F},
                        {0xFFFE, 0x9102},
                        {0xFFFF, 0x9101},
                        {static_cast<std::uint16_t>(-1), 0x9101}};
  for (const Case& c : cases) EXPECT_EQ(deviceStatusToResult(c.status), c.result) << c.status;
}

}  // namespace
}  // namespace vantrel
