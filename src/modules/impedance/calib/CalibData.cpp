/*
 * Gives the texts for mode and input numbers, reaches a trace's data lists by index, and builds
 * the binary image for the device. slot is the one place that maps an index to a list, so the
 * constructor, validate and the image writer share one order. writeDeviceImage computes the full
 * size first, then lets an ImageWriter fill a zeroed header area and write one record per trace
 * behind the limit lists, patching lengths and offsets once they are known.
 */
#include "modules/impedance/calib/CalibData.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel::impedance {
namespace {

struct ModeName {
  std::uint32_t mode;
  const char* text;
};
// Searched by value and not indexed, because the modes run from 0 to 8 and then jump to 16.
constexpr std::array<ModeName, 10> kModeNames = {{
    {IMPEDANCE_CALIBRATION_NONE, "NONE"},
    {IMPEDANCE_CALIBRATION_S, "S"},
    {IMPEDANCE_CALIBRATION_O, "O"},
    {IMPEDANCE_CALIBRATION_SO, "SO"},
    {IMPEDANCE_CALIBRATION_L, "L"},
    {IMPEDANCE_CALIBRATION_SL, "SL"},
    {IMPEDANCE_CALIBRATION_OL, "OL"},
    {IMPEDANCE_CALIBRATION_SOL, "SOL"},
    {IMPEDANCE_CALIBRATION_LLL, "LLL"},
    {IMPEDANCE_CALIBRATION_INTERNAL, "INTERNAL"},
}};

// Little-endian image writer: the buffer grows by each part written; the
// cursor may stand inside a zeroed reservation.
class ImageWriter {
 public:
  explicit ImageWriter(std::vector<std::uint8_t>& image) : image_(image) {}

  std::size_t cursor() const noexcept { return cursor_; }
  // Replaces the old content by n zero bytes and leaves the cursor alone, so it has to come before
  // the first put. Short texts and unused places count on these zeros.
  void reserve(std::size_t n) { image_.assign(n, 0); }
  // Appends n bytes at the cursor; with grow the buffer gets longer by n.
  std::uint8_t* take(std::size_t n, bool grow) {
    // Grows by n wherever the cursor stands, so free reservation stays as a tail: with the cursor
    // at 312 of 440 bytes, a 4-byte put writes at 312 and makes the buffer 444 bytes long.
    if (grow) image_.resize(image_.size() + n, 0);
    if (cursor_ + n > image_.size()) image_.resize(cursor_ + n, 0);
    // Taken after both resizes, since they may move the buffer; the pointer holds only until the
    // next one.
    std::uint8_t* at = image_.data() + cursor_;
    cursor_ += n;
    return at;
  }
  template <class T>
  void put(T value, bool grow) {
    static_assert(std::endian::native == std::endian::little, "the image is little-endian");
    // Copied bytewise because the cursor need not be aligned for T: in a record at 440 with one
    // voltage and one current range, the first double lands at 476.
    std::memcpy(take(sizeof(T), grow), &value, sizeof(T));
  }
  void putText(const std::string& text, std::size_t width, bool grow) {
    std::uint8_t* at = take(width, grow);
    // A longer text is cut at width, and one that fills the field has no terminating zero. A
    // shorter one relies on the rest of the field being zero already.
    std::memcpy(at, text.data(), std::min(width, text.size()));
  }
  // Neither moves the cursor nor grows the buffer, so the four bytes at offset must exist already.
  void putAt(std::size_t offset, std::uint32_t value) { std::memcpy(image_.data() + offset, &value, sizeof value); }

 private:
  std::vector<std::uint8_t>& image_;
  std::size_t cursor_ = 0;
};

// Six 32-bit fields (24), the five texts (112), START, STOP and POINTS (24), then the delay count
// with padding (8).
constexpr std::uint64_t kHeaderFixed = 168;  // up to the COMPDELAY values
constexpr std::uint64_t kLimitListHead = 8;  // count and padding
constexpr std::uint64_t kLimitEntry = 16;    // two f64
// 20 bytes up to the voltage ranges, 8 for the current channel and its range count, and 136 for
// the fixed rest, including the 8-byte head of the point block.
constexpr std::uint64_t kRecordFixed = 20 + 8 + 136;
constexpr std::uint32_t kPointSize = 104;  // f64 frequency + 6 complex f64

// Must agree with the trace loop of writeDeviceImage, because the size check relies on it. One
// voltage range, one current range and two points give 164 + 4 + 4 + 208 = 380 bytes.
std::uint64_t recordSize(const CalibTrace& trace) {
  return kRecordFixed + 4 * static_cast<std::uint64_t>(trace.VOLTAGERANGES.size()) +
         4 * static_cast<std::uint64_t>(trace.CURRENTRANGES.size()) +
         kPointSize * static_cast<std::uint64_t>(trace.FREQUENCY.size());
}

}  // namespace

std::string impedanceCalibrationModeToString(std::uint32_t mode) {
  for (const auto& entry : kModeNames) {
    if (entry.mode == mode) return entry.text;
  }
  VQ_THROW(VQException("Unknown compensation mode."));
}

std::string impedanceCurrentInputNumberToString(std::uint64_t input) {
  switch (input) {
    case IMPEDANCE_INPUT_MAIN: return "CURRENTINPUT1";
    case IMPEDANCE_INPUT_AUXIN1: return "AUXIN1";
    case IMPEDANCE_INPUT_AUXIN2: return "AUXIN2";
    default: VQ_THROW(VQException("Invalid number for impedance input."));
  }
}

std::string impedanceVoltageInputNumberToString(std::uint64_t input) {
  switch (input) {
    case IMPEDANCE_INPUT_MAIN: return "VOLTAGEINPUT1";
    case IMPEDANCE_INPUT_AUXIN1: return "AUXIN1";
    case IMPEDANCE_INPUT_AUXIN2: return "AUXIN2";
    default: VQ_THROW(VQException("Invalid number for impedance input."));
  }
}

CalibTrace::CalibTrace(std::size_t n, std::string label) : label(std::move(label)) {
  FREQUENCY.assign(n, kMissingCalibNumber);
  for (std::size_t s = 0; s < kCalibDataSlotCount; ++s) slot(s).assign(n, kMissingCalibValue);
}

std::vector<std::complex<double>>& CalibTrace::slot(std::size_t index) {
  // The cast only takes back the const that as_const added; the object itself is not const in this
  // overload.
  return const_cast<std::vector<std::complex<double>>&>(std::as_const(*this).slot(index));
}

const std::vector<std::complex<double>>& CalibTrace::slot(std::size_t index) const {
  switch (index) {
    case CALIB_SLOT_SHORT: return SHORT;
    case CALIB_SLOT_OPEN: return OPEN;
    case CALIB_SLOT_LOAD: return LOAD;
    case CALIB_SLOT_COMMONMODE: return COMMONMODE;
    case CALIB_SLOT_SHORT2PT: return SHORT2PT;
    case CALIB_SLOT_LOAD2PT: return LOAD2PT;
    default: VQ_THROW(VQInternalException("Calibration data slot " + std::to_string(index) + " does not exist."));
  }
}

bool CalibTrace::validate() {
  if (FREQUENCY.empty()) return false;
  const bool hasRanges = !VOLTAGERANGES.empty() && !CURRENTRANGES.empty();
  for (std::size_t s = 0; s < kCalibDataSlotCount; ++s) {
    auto& data = slot(s);
    // Values of another count cannot be matched to frequencies, so the whole list is given up: 3
    // values for 4 frequencies become 4 times (NaN, NaN).
    if (data.size() != FREQUENCY.size()) data.assign(FREQUENCY.size(), kMissingCalibValue);
  }
  // Decided after the loop, so a trace refused here has had its slots brought to length as well.
  if (hasRanges) return true;
  LogRecord(logging::status) << "Calib trace is invalid as some data is missing.";
  return false;
}

void CalibData::writeDefaultFreqLimits() {
  // Each list is filled up with (0, 0) to kFreqLimitListSize entries; together the two lists take
  // exactly the 16 places of the image header.
  FREQLIMIT4T = {{0.01, 1e7}, {0.001, 1e6}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  FREQLIMIT2T = {{0.01, 1e7}, {0.001, 1e6}, {1e-4, 50000}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  LogRecord(logging::debug) << "Wrote default frequency limits for setting min current range to calib data.";
}

void CalibData::setTraceCount(std::size_t count) { TRACES.resize(count); }

void CalibData::writeDeviceImage(std::vector<std::uint8_t>& image) const {
  if (TRACES.empty()) return;
  // The limit holds for the sum, not for each list: 10 and 6 entries fit, 10 and 7 do not. This
  // and the size check below throw before the image is touched.
  const std::uint64_t limits = FREQLIMIT4T.size() + FREQLIMIT2T.size();
  if (limits > kMaxImageFreqLimits) {
    VQ_THROW(VQException("The compensation holds " + std::to_string(limits) +
                         " frequency limits; the device image has room for " + std::to_string(kMaxImageFreqLimits) +
                         "."));
  }
  // Everything is sized before anything is written, so no 32-bit offset of
  // the format can wrap.
  const std::uint64_t delays = COMPDELAY.size();
  // Room for all 16 limits is set aside however many there are. Without delays this is 168 + 0 +
  // 16 + 256 = 440 bytes.
  const std::uint64_t reservation = kHeaderFixed + 8 * delays + 2 * kLimitListHead + kLimitEntry * kMaxImageFreqLimits;
  std::uint64_t total = reservation;
  for (const auto& trace : TRACES) total += recordSize(trace);
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    VQ_THROW(VQException("The compensation data is too large for a device image."));
  }

  ImageWriter out(image);
  out.reserve(static_cast<std::size_t>(reservation));
  out.put<std::uint32_t>(0, false);  // used length, below
  out.put<std::uint32_t>(VERSION, false);
  out.put<std::uint32_t>(0, false);  // first record - 8, below
  out.put<std::uint32_t>(MODE, false);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(TRACES.size()), false);
  out.put<std::uint32_t>(VERSION, false);
  out.putText(DEVICE, 8, false);
  out.putText(PREAMP, 8, false);
  out.putText(TIME, 32, false);
  out.putText(COMMENT, 32, false);
  out.putText(LASTINTERNALCALIB, 32, false);
  out.put<double>(START, false);
  out.put<double>(STOP, false);
  out.put<std::int64_t>(POINTS, false);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(delays), false);
  out.put<std::uint32_t>(0, false);
  for (double delay : COMPDELAY) out.put<double>(delay, false);
  for (const auto* list : {&FREQLIMIT4T, &FREQLIMIT2T}) {
    out.put<std::uint32_t>(static_cast<std::uint32_t>(list->size()), false);
    out.put<std::uint32_t>(0, false);
    for (const auto& entry : *list) {
      out.put<double>(entry.real(), false);
      out.put<double>(entry.imag(), false);
    }
  }
  // Counted from this field's own offset 8, unlike the record offsets below, which count from the
  // start of the image. With 16 limits and no delays the cursor is at 440 and 432 is stored.
  out.putAt(8, static_cast<std::uint32_t>(out.cursor() - 8));

  for (const auto& trace : TRACES) {
    // The first record starts right behind the last limit entry, which lies inside the reservation
    // when fewer than 16 limits are present.
    const std::size_t start = out.cursor();
    out.put<std::uint32_t>(0, true);  // end of record, below
    out.put<std::uint32_t>(0, true);  // point block, below
    out.put<std::uint32_t>(trace.FLAGS, true);
    out.put<std::uint32_t>(trace.VOLTAGECHANNEL, true);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(trace.VOLTAGERANGES.size()), true);
    for (float range : trace.VOLTAGERANGES) out.put<float>(range, true);
    out.put<std::uint32_t>(trace.CURRENTCHANNEL, true);
    out.put<std::uint32_t>(static_cast<std::uint32_t>(trace.CURRENTRANGES.size()), true);
    for (float range : trace.CURRENTRANGES) out.put<float>(range, true);
    for (const auto& reference : {trace.SHORTRL, trace.OPENRC, trace.LOADRC}) {
      out.put<double>(reference.real(), true);
      out.put<double>(reference.imag(), true);
    }
    out.put<std::uint32_t>(trace.OUTPUTCHANNEL, true);
    out.put<float>(trace.EXTVOLTAGEGAIN, true);
    out.put<float>(trace.EXTCURRENTGAIN, true);
    out.put<std::uint32_t>(0, true);
    out.put<double>(trace.VOLTAGEOFFSET, true);
    out.put<double>(trace.CURRENTOFFSET, true);
    for (const auto& reference : {trace.SHORT2TRL, trace.OPEN2TRC, trace.LOAD2TRC}) {
      out.put<double>(reference.real(), true);
      out.put<double>(reference.imag(), true);
    }
    // Known only now, because the range lists before the point block vary in length.
    out.putAt(start + 4, static_cast<std::uint32_t>(out.cursor()));
    const std::size_t points = trace.FREQUENCY.size();
    out.put<std::uint32_t>(static_cast<std::uint32_t>(points), true);
    out.put<std::uint32_t>(kPointSize, true);
    for (std::size_t j = 0; j < points; ++j) {
      out.put<double>(trace.FREQUENCY[j], true);
      for (std::size_t s = 0; s < kCalibDataSlotCount; ++s) {
        const auto& data = trace.slot(s);
        const std::complex<double> value = j < data.size() ? data[j] : kMissingCalibValue;
        out.put<double>(value.real(), true);
        out.put<double>(value.imag(), true);
      }
    }
    // The end of this record is also the start of the next one.
    out.putAt(start, static_cast<std::uint32_t>(out.cursor()));
  }
  // The used length can be less than image.size(): each free limit place leaves 16 zero bytes at
  // the end, so 8 limits instead of 16 leave 128.
  out.putAt(0, static_cast<std::uint32_t>(out.cursor()));
}

}  // namespace vantrel::impedance
