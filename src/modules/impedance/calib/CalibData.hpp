// The record of one impedance compensation: a header that describes the
// compensation as a whole and one trace per input range condition, with the
// enumerations it keeps and their texts. Field names are the keys under which
// a compensation document stores them. No locks: a record belongs to one
// thread (the impedance module's).
#pragma once

#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantrel::impedance {

// Which standards a compensation contains: bit 0 short, bit 1 open, bit 2
// load; 8 three loads; 16 the device's internal calibration.
enum ImpedanceCalibrationMode : std::uint32_t {
  IMPEDANCE_CALIBRATION_NONE = 0,
  IMPEDANCE_CALIBRATION_S = 1,
  IMPEDANCE_CALIBRATION_O = 2,
  IMPEDANCE_CALIBRATION_SO = 3,
  IMPEDANCE_CALIBRATION_L = 4,
  IMPEDANCE_CALIBRATION_SL = 5,
  IMPEDANCE_CALIBRATION_OL = 6,
  IMPEDANCE_CALIBRATION_SOL = 7,
  IMPEDANCE_CALIBRATION_LLL = 8,
  IMPEDANCE_CALIBRATION_INTERNAL = 16,
};

// Input that carried the current or the voltage signal.
enum ImpedanceInputNumber : std::uint64_t {
  IMPEDANCE_INPUT_MAIN = 0,  // "CURRENTINPUT1" / "VOLTAGEINPUT1"
  IMPEDANCE_INPUT_AUXIN1 = 8,
  IMPEDANCE_INPUT_AUXIN2 = 9,
};

// Index of the six data lists of a trace.
enum CalibDataSlot : std::size_t {
  CALIB_SLOT_SHORT = 0,
  CALIB_SLOT_OPEN = 1,
  CALIB_SLOT_LOAD = 2,
  CALIB_SLOT_COMMONMODE = 3,
  CALIB_SLOT_SHORT2PT = 4,
  CALIB_SLOT_LOAD2PT = 5,
};
inline constexpr std::size_t kCalibDataSlotCount = 6;

// An entry that was not measured or could not be read.
inline constexpr double kMissingCalibNumber = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::complex<double> kMissingCalibValue{kMissingCalibNumber, kMissingCalibNumber};

// "NONE", "S", ..., "LLL", "INTERNAL"; raises VQException "Unknown
// compensation mode." for any other value.
std::string impedanceCalibrationModeToString(std::uint32_t mode);
// "CURRENTINPUT1"/"VOLTAGEINPUT1", "AUXIN1", "AUXIN2" for 0, 8, 9; raises
// VQException "Invalid number for impedance input." otherwise.
std::string impedanceCurrentInputNumberToString(std::uint64_t input);
std::string impedanceVoltageInputNumberToString(std::uint64_t input);

// A frequency-limit entry: current range in A (real part), limit frequency
// in Hz (imaginary part).
using FreqLimit = std::complex<double>;
// Entries of a complete frequency-limit list.
inline constexpr std::size_t kFreqLimitListSize = 8;

struct CalibHeader {
  std::uint32_t VERSION = 1;
  std::string DEVICE;
  std::string TIME;
  std::string COMMENT;
  std::string PREAMP;
  std::string LASTINTERNALCALIB;
  std::uint32_t MODE = IMPEDANCE_CALIBRATION_NONE;
  double START = 1000;
  double STOP = 10000;
  std::int64_t POINTS = 2;
  std::vector<double> COMPDELAY;
  std::vector<FreqLimit> FREQLIMIT4T;
  std::vector<FreqLimit> FREQLIMIT2T;
  std::uint64_t CURRENTINPUT = IMPEDANCE_INPUT_MAIN;
  std::uint64_t VOLTAGEINPUT = IMPEDANCE_INPUT_MAIN;
};

struct CalibTrace {
  CalibTrace() = default;
  // n NaN frequencies and n (NaN, NaN) values in every data slot (empty for
  // n = 0), everything else default.
  CalibTrace(std::size_t n, std::string label);

  // Data slot by index (CalibDataSlot order).
  std::vector<std::complex<double>>& slot(std::size_t index);
  const std::vector<std::complex<double>>& slot(std::size_t index) const;

  // Brings every data slot to the length of FREQUENCY (a slot of another
  // length becomes all (NaN, NaN)). False without frequencies (nothing
  // changed) or when a range list is empty (logged at status severity).
  bool validate();

  std::string label;
  std::uint32_t FLAGS = 0;
  std::uint32_t VOLTAGECHANNEL = 0;
  std::uint32_t CURRENTCHANNEL = 0;
  std::uint32_t OUTPUTCHANNEL = 0;
  std::vector<float> VOLTAGERANGES;
  std::vector<float> CURRENTRANGES;
  float EXTVOLTAGEGAIN = 1.0F;
  float EXTCURRENTGAIN = 1.0F;
  std::complex<double> SHORTRL;
  std::complex<double> OPENRC;
  std::complex<double> LOADRC;
  std::complex<double> SHORT2TRL;
  std::complex<double> OPEN2TRC;
  std::complex<double> LOAD2TRC;
  std::vector<double> FREQUENCY;
  std::vector<std::complex<double>> SHORT;
  std::vector<std::complex<double>> OPEN;
  std::vector<std::complex<double>> LOAD;
  std::vector<std::complex<double>> COMMONMODE;
  std::vector<std::complex<double>> SHORT2PT;
  std::vector<std::complex<double>> LOAD2PT;
  double VOLTAGEOFFSET = 0;
  double CURRENTOFFSET = 0;
};

struct CalibData : CalibHeader {
  // Copies the header fields; the traces stay.
  CalibData& operator=(const CalibHeader& header) {
    static_cast<CalibHeader&>(*this) = header;
    return *this;
  }

  // Replaces both limit lists by the default lists (8 entries each).
  void writeDefaultFreqLimits();
  // Appends default traces or drops traces at the end.
  void setTraceCount(std::size_t count);
  // The binary image the device takes (little-endian). Leaves image empty
  // without traces. Raises VQException when the limit lists hold more entries
  // than the image header has room for (16 together) or when the image would
  // not fit the 32-bit offsets of the format. A data slot shorter than
  // FREQUENCY is written with (NaN, NaN) for its missing points.
  void writeDeviceImage(std::vector<std::uint8_t>& image) const;

  std::vector<CalibTrace> TRACES;
};

// Limit entries the image header has room for (both lists together).
inline constexpr std::size_t kMaxImageFreqLimits = 16;

}  // namespace vantrel::impedance
