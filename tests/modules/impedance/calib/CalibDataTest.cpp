/*
 * Checks the calibration record of the impedance module in memory and as the binary image a device
 * takes. The first tests cover the texts of numeric codes, the defaults, and how traces and limit
 * lists are resized or replaced. The image tests start from exampleData, let writeDeviceImage fill
 * a byte vector and read single fields back with readAt at fixed offsets. Those offsets follow
 * from the list lengths in exampleData, so changing that record moves most of the numbers checked
 * here.
 */
#include "modules/impedance/calib/CalibData.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "api/common/VQException.hpp"

namespace vantrel::impedance {
namespace {

// Copies the bytes out with memcpy, so an offset needs no alignment for T. A read past the end
// records a failure and yields a zero value instead of touching foreign memory; the test then goes
// on.
template <class T>
T readAt(const std::vector<std::uint8_t>& image, std::size_t offset) {
  T value{};
  EXPECT_LE(offset + sizeof(T), image.size());
  if (offset + sizeof(T) <= image.size()) std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

bool isNaNPair(const std::complex<double>& v) { return std::isnan(v.real()) && std::isnan(v.imag()); }

// Modes 0 to 7 are sums of S = 1, O = 2 and L = 4, so 5 reads "SL" and 7 reads "SOL". LLL (8) and
// INTERNAL (16) stand alone.
TEST(CalibEnums, TextsOfModesAndInputs) {
  const std::pair<std::uint32_t, const char*> modes[] = {{0, "NONE"}, {1, "S"},        {2, "O"},  {3, "SO"},
                                                         {4, "L"},    {5, "SL"},       {6, "OL"}, {7, "SOL"},
                                                         {8, "LLL"},  {16, "INTERNAL"}};
  for (const auto& [mode, text] : modes) EXPECT_EQ(impedanceCalibrationModeToString(mode), text);
  // 9, 15 and 17 combine bits that are valid by themselves, yet 8 and 16 may not be mixed with
  // others, so these must be refused like a wholly unknown number.
  for (std::uint32_t bad : {9u, 15u, 17u, 0xFFFFFFFFu}) {
    try {
      impedanceCalibrationModeToString(bad);
      ADD_FAILURE() << bad;
    } catch (const VQException& e) {
      EXPECT_STREQ(e.what(), "Unknown compensation mode.");
    }
  }
  // Number 0 gets a different text from the current and the voltage function, while 8 and 9 name
  // the auxiliary inputs. Numbers outside these throw rather than give a placeholder text.
  EXPECT_EQ(impedanceCurrentInputNumberToString(9), "AUXIN2");
  EXPECT_EQ(impedanceCurrentInputNumberToString(0), "CURRENTINPUT1");
  EXPECT_EQ(impedanceVoltageInputNumberToString(0), "VOLTAGEINPUT1");
  EXPECT_EQ(impedanceVoltageInputNumberToString(8), "AUXIN1");
  EXPECT_THROW(impedanceCurrentInputNumberToString(1), VQException);
  EXPECT_THROW(impedanceVoltageInputNumberToString(10), VQException);
}

TEST(CalibRecords, DefaultsAndSizedTraces) {
  const CalibData data;
  EXPECT_EQ(data.VERSION, 1u);
  EXPECT_EQ(data.START, 1000);
  EXPECT_EQ(data.STOP, 10000);
  EXPECT_EQ(data.POINTS, 2);
  EXPECT_EQ(data.MODE, 0u);
  EXPECT_TRUE(data.TRACES.empty());

  CalibTrace trace(3, "");
  ASSERT_EQ(trace.FREQUENCY.size(), 3u);
  // A sized trace starts as NaN, not zero, so a point that was never filled in cannot pass for a
  // measured value.
  EXPECT_TRUE(std::isnan(trace.FREQUENCY[2]));
  for (std::size_t s = 0; s < kCalibDataSlotCount; ++s) {
    ASSERT_EQ(trace.slot(s).size(), 3u);
    EXPECT_TRUE(isNaNPair(trace.slot(s)[0]));
  }
  EXPECT_EQ(trace.EXTVOLTAGEGAIN, 1.0F);
  EXPECT_FALSE(trace.validate());  // no range lists
  EXPECT_TRUE(CalibTrace(0, "x").FREQUENCY.empty());
}

TEST(CalibRecords, ValidateBringsSlotsToTheFrequencyLength) {
  CalibTrace trace;
  trace.FREQUENCY = {1, 2, 3, 4, 5};
  trace.VOLTAGERANGES = {1};
  trace.CURRENTRANGES = {0.01F};
  trace.SHORT.assign(5, {1, 2});
  // SHORT already matches the five frequencies and must survive; OPEN has seven entries and must
  // be reset as a whole. Cutting it to five would leave (3, 4) at index 4, where the loop below
  // expects NaN.
  trace.OPEN.assign(7, {3, 4});
  EXPECT_TRUE(trace.validate());
  EXPECT_EQ(trace.SHORT, std::vector<std::complex<double>>(5, {1, 2}));
  // Starts at 1 because slot 0 is SHORT, the one slot that keeps its values.
  for (std::size_t s = 1; s < kCalibDataSlotCount; ++s) {
    ASSERT_EQ(trace.slot(s).size(), 5u) << s;
    EXPECT_TRUE(isNaNPair(trace.slot(s)[4])) << s;
  }

  // The slots are brought to length even when the result is false: missing ranges make the trace
  // invalid, but LOAD still grows to two entries.
  CalibTrace noRanges;
  noRanges.FREQUENCY = {1, 2};
  EXPECT_FALSE(noRanges.validate());
  EXPECT_EQ(noRanges.LOAD.size(), 2u);

  // Without frequencies there is no length to adapt to, so validate refuses the trace and leaves
  // the slots as they were.
  CalibTrace noFrequencies;
  noFrequencies.SHORT.assign(3, {1, 1});
  noFrequencies.VOLTAGERANGES = {1};
  noFrequencies.CURRENTRANGES = {1};
  EXPECT_FALSE(noFrequencies.validate());
  EXPECT_EQ(noFrequencies.SHORT.size(), 3u);
  EXPECT_TRUE(noFrequencies.OPEN.empty());
}

TEST(CalibRecords, TraceCountLimitsAndHeaderAssignment) {
  CalibData data;
  data.setTraceCount(4);
  // Flags 10 to 13 mark the traces, so the 11 found after shrinking to two shows that the front
  // ones are kept and the tail is dropped.
  for (std::size_t i = 0; i < 4; ++i) data.TRACES[i].FLAGS = static_cast<std::uint32_t>(i + 10);
  data.setTraceCount(2);
  ASSERT_EQ(data.TRACES.size(), 2u);
  EXPECT_EQ(data.TRACES[1].FLAGS, 11u);

  data.writeDefaultFreqLimits();
  ASSERT_EQ(data.FREQLIMIT4T.size(), 8u);
  ASSERT_EQ(data.FREQLIMIT2T.size(), 8u);
  // The 2T list has an additional entry for 1e-4, which moves its 1e-5 entry from index 2 to index
  // 3. Unused places up to eight hold (0, 0).
  EXPECT_EQ(data.FREQLIMIT4T[2], FreqLimit(1e-5, 1000));
  EXPECT_EQ(data.FREQLIMIT2T[2], FreqLimit(1e-4, 50000));
  EXPECT_EQ(data.FREQLIMIT2T[3], FreqLimit(1e-5, 1000));
  EXPECT_EQ(data.FREQLIMIT4T[3], FreqLimit(0, 0));

  CalibHeader header;
  header.DEVICE = "dev3001";
  header.MODE = 7;
  // Assigning a header replaces the header part completely, so its empty limit lists wipe the
  // defaults written above, while the traces stay.
  data = header;
  EXPECT_EQ(data.DEVICE, "dev3001");
  EXPECT_TRUE(data.FREQLIMIT4T.empty());
  EXPECT_EQ(data.TRACES.size(), 2u);
}

// One trace, no delays, eight limits per list, one range each, two points.
CalibData exampleData() {
  CalibData data;
  data.VERSION = 3;
  data.MODE = 7;
  data.DEVICE = "dev3001234";  // longer than its 8-byte field
  data.COMMENT = "abc";
  data.writeDefaultFreqLimits();
  CalibTrace trace;
  trace.FLAGS = 5;
  trace.VOLTAGERANGES = {3.0F};
  trace.CURRENTRANGES = {0.01F};
  trace.FREQUENCY = {100, 200};
  for (std::size_t s = 0; s < kCalibDataSlotCount; ++s) {
    // Each value names its origin: the real part is the slot number, plus 10 at the second point,
    // and the imaginary sign tells the points apart. A 12 in the image is therefore slot 2, second
    // point.
    trace.slot(s) = {{double(s), 0.5}, {double(s) + 10, -0.5}};
  }
  data.TRACES.push_back(trace);
  return data;
}

TEST(CalibDeviceImage, ExampleLayout) {
  std::vector<std::uint8_t> image;
  exampleData().writeDeviceImage(image);
  // 820 = 440 bytes up to the record + 36 + 136 + 2 points of 104. A point is an 8-byte frequency
  // and six slots of 16 bytes.
  ASSERT_EQ(image.size(), 820u);
  EXPECT_EQ(readAt<std::uint32_t>(image, 0), 820u);
  EXPECT_EQ(readAt<std::uint32_t>(image, 4), 3u);
  // This offset counts from its own position: 8 + 432 = 440, where the first record starts.
  EXPECT_EQ(readAt<std::uint32_t>(image, 8), 432u);
  EXPECT_EQ(readAt<std::uint32_t>(image, 12), 7u);
  EXPECT_EQ(readAt<std::uint32_t>(image, 16), 1u);
  EXPECT_EQ(readAt<std::uint32_t>(image, 20), 3u);
  // The name fills all eight bytes and leaves no terminating zero, hence the explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 24), 8), "dev30012");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 72), 32),
            std::string("abc") + std::string(29, '\0'));
  EXPECT_EQ(readAt<double>(image, 136), 1000.0);
  EXPECT_EQ(readAt<std::int64_t>(image, 152), 2);
  EXPECT_EQ(readAt<std::uint32_t>(image, 168), 8u);        // FREQLIMIT4T count
  EXPECT_EQ(readAt<double>(image, 176 + 16 * 2), 1e-5);    // third 4T entry
  EXPECT_EQ(readAt<std::uint32_t>(image, 176 + 128), 8u);  // FREQLIMIT2T count
  const std::size_t t = 440;                               // first record
  // Offsets inside a record count from the start of the image, unlike the one in the header: the
  // record ends at 820, and its point block starts at 440 + 36 + 128 = 604.
  EXPECT_EQ(readAt<std::uint32_t>(image, t), 820u);
  EXPECT_EQ(readAt<std::uint32_t>(image, t + 8), 5u);   // FLAGS
  EXPECT_EQ(readAt<std::uint32_t>(image, t + 16), 1u);  // nv
  EXPECT_EQ(readAt<float>(image, t + 20), 3.0F);
  EXPECT_EQ(readAt<float>(image, t + 32), 0.01F);  // CURRENTRANGES[0]
  // The byte after the single current range; more ranges would move everything from here on.
  const std::size_t b = t + 36;
  EXPECT_EQ(readAt<float>(image, b + 52), 1.0F);  // EXTVOLTAGEGAIN
  EXPECT_EQ(readAt<std::uint32_t>(image, t + 4), b + 128);
  EXPECT_EQ(readAt<std::uint32_t>(image, b + 128), 2u);
  EXPECT_EQ(readAt<std::uint32_t>(image, b + 132), 104u);
  const std::size_t p1 = b + 136 + 104;  // second point
  EXPECT_EQ(readAt<double>(image, p1), 200.0);
  // 716 + 8 + 32 = 756 is the real part of LOAD at the second point; the imaginary part of a slot
  // lies 8 bytes further.
  EXPECT_EQ(readAt<double>(image, p1 + 8 + 16 * CALIB_SLOT_LOAD), 12.0);
  EXPECT_EQ(readAt<double>(image, p1 + 8 + 16 * CALIB_SLOT_LOAD2PT + 8), -0.5);
}

TEST(CalibDeviceImage, ShortListsLeaveTheReservationAtTheEnd) {
  CalibData data = exampleData();
  // Two of the sixteen reserved limits remain in use, so used is 604 and the image is 604 + 224 =
  // 828 bytes. The one delay accounts for the additional 8 bytes before the limits.
  data.FREQLIMIT4T.resize(2);
  data.FREQLIMIT2T.clear();
  data.COMPDELAY = {1e-9};
  std::vector<std::uint8_t> image;
  data.writeDeviceImage(image);
  // Header 184 + 8 + 2 x 16, the record 380; the unused 14 x 16 bytes of the
  // reservation trail the used part as zeros.
  const std::uint32_t used = 184 + 8 + 32 + 380;
  EXPECT_EQ(readAt<std::uint32_t>(image, 0), used);
  EXPECT_EQ(readAt<std::uint32_t>(image, 8), 184u + 8 + 32 - 8);
  ASSERT_EQ(image.size(), used + 14u * 16);
  for (std::size_t i = used; i < image.size(); ++i) ASSERT_EQ(image[i], 0) << i;
}

TEST(CalibDeviceImage, RefusesMoreLimitsThanTheHeaderHoldsAndSkipsEmptyData) {
  CalibData data = exampleData();
  data.FREQLIMIT2T.resize(9);
  std::vector<std::uint8_t> image;
  EXPECT_THROW(data.writeDeviceImage(image), VQException);

  // Limits alone make no image: a record without traces leaves the output empty.
  CalibData empty;
  empty.writeDefaultFreqLimits();
  empty.writeDeviceImage(image);
  EXPECT_TRUE(image.empty());

  // A slot shorter than the frequencies is written with NaN for the rest.
  CalibData shortSlot = exampleData();
  shortSlot.TRACES[0].OPEN.resize(1);
  shortSlot.writeDeviceImage(image);
  ASSERT_EQ(image.size(), 820u);
  // 440 + 36 + 136 + 104 = 716 is the start of the second point, and 8 more skip its frequency.
  EXPECT_TRUE(std::isnan(readAt<double>(image, 440 + 36 + 136 + 104 + 8 + 16 * CALIB_SLOT_OPEN)));
}

}  // namespace
}  // namespace vantrel::impedance
