// Device node templates and fixed texts of the impedance module, one place
// for all of its source files. Placeholders: $device$, $sigout$, $amplitude$,
// $vDemod$, $cDemod$, $index$.
#pragma once

namespace vantrel::impedance_nodes {

// The step code reads 1 here as two-terminal and writes 0 for four-terminal. The value is part of
// the recorded conditions, so a change between steps is put back and a change during a step
// invalidates the compensation.
inline constexpr const char* kMode = "/$device$/imps/0/mode";
inline constexpr const char* kEnable = "/$device$/imps/0/enable";
inline constexpr const char* kVoltageInput = "/$device$/imps/0/voltage/inputselect";
inline constexpr const char* kCurrentInput = "/$device$/imps/0/current/inputselect";
inline constexpr const char* kVoltageDemod = "/$device$/imps/0/voltage/demodselect";
inline constexpr const char* kCurrentDemod = "/$device$/imps/0/current/demodselect";
// Both invert nodes are read as flags: any non-zero value counts as inverted, so a change from 1
// to 2 is not seen as a change.
inline constexpr const char* kVoltageInvert = "/$device$/imps/0/voltage/invert";
inline constexpr const char* kCurrentInvert = "/$device$/imps/0/current/invert";
inline constexpr const char* kOutputDemod = "/$device$/imps/0/output/demod";
inline constexpr const char* kOutputSelect = "/$device$/imps/0/output/select";
// 0 selects manual input ranges and 1 automatic ones. This is the module-wide switch, distinct
// from kSignalInput0AutoRange, to which the step code writes 1 for a single adjustment while the
// ranges are manual.
inline constexpr const char* kAutoInputRange = "/$device$/imps/0/auto/inputrange";
inline constexpr const char* kAutoBandwidth = "/$device$/imps/0/auto/bw";
inline constexpr const char* kInternalEnable = "/$device$/imps/0/calib/internal/enable";
inline constexpr const char* kUserEnable = "/$device$/imps/0/calib/user/enable";
inline constexpr const char* kImpedanceSample = "/$device$/imps/0/sample";
// $vDemod$ and $cDemod$ have to be set in the placeholder map before these two templates are
// applied; runStep fills them from the saved demodulator selections.
inline constexpr const char* kVoltageDemodSample = "/$device$/demods/$vDemod$/sample";
inline constexpr const char* kCurrentDemodSample = "/$device$/demods/$cDemod$/sample";
inline constexpr const char* kCompDelay0 = "/$device$/system/compdelay/delays/0";
inline constexpr const char* kCompDelay1 = "/$device$/system/compdelay/delays/1";
inline constexpr const char* kFilter = "/$device$/system/impedance/filter";
inline constexpr const char* kApplication = "/$device$/system/impedance/application";
inline constexpr const char* kCableLength = "/$device$/system/impedance/calib/cablelength";
inline constexpr const char* kMaxFrequency = "/$device$/system/properties/maxfreq";
inline constexpr const char* kBoardRevision = "/$device$/system/boardrevisions/0";
inline constexpr const char* kOutputEnable = "/$device$/sigouts/$sigout$/enables/$amplitude$";
// Needs both $sigout$ and $amplitude$ set. setInputRanges takes them from the saved output
// selection and the saved output demodulator.
inline constexpr const char* kOutputAmplitude = "/$device$/sigouts/$sigout$/amplitudes/$amplitude$";
inline constexpr const char* kOutputRange = "/$device$/sigouts/$sigout$/range";
inline constexpr const char* kCurrentRange = "/$device$/currins/0/range";
// What this input carries depends on the family: setInputRanges writes the current channel's range
// here for TQ2, but the voltage range for NK, whose current range goes to kCurrentRange.
inline constexpr const char* kSignalInput0Range = "/$device$/sigins/0/range";
inline constexpr const char* kSignalInput1Range = "/$device$/sigins/1/range";
inline constexpr const char* kSignalInput0On = "/$device$/sigins/0/on";
inline constexpr const char* kSignalInput0AutoRange = "/$device$/sigins/0/autorange";
// The gain and offset nodes of the amplifier are touched for the TQ2 family only, and each is read
// first so that an unchanged value costs no settling time.
inline constexpr const char* kTampCurrentGain = "/$device$/qctrls/0/tamp/0/currentgain";
inline constexpr const char* kTampVoltageGain = "/$device$/qctrls/0/tamp/0/voltagegain";
inline constexpr const char* kTampOffset = "/$device$/qctrls/0/tamp/0/offset";
// The device's frequency limits (read) and the ones a compensation writes.
inline constexpr const char* kFreqLimit4TRange = "/$device$/system/impedance/freqlimit4T/$index$/range";
// $index$ runs from 0 to kFreqLimitListSize - 1, and an entry is a frequency together with its
// range.
inline constexpr const char* kFreqLimit4TFreq = "/$device$/system/impedance/freqlimit4T/$index$/freq";
inline constexpr const char* kFreqLimit2TRange = "/$device$/system/impedance/freqlimit2T/$index$/range";
inline constexpr const char* kFreqLimit2TFreq = "/$device$/system/impedance/freqlimit2T/$index$/freq";
// Limits are read through the system nodes above but written through these raw ones, both when the
// open step sets its own and when the former ones are put back.
inline constexpr const char* kRawFreqLimit4TFreq = "/$device$/raw/impedance/calib/freqlimit4T/$index$/freq";
inline constexpr const char* kRawFreqLimit4TRange = "/$device$/raw/impedance/calib/freqlimit4T/$index$/range";
inline constexpr const char* kRawFreqLimit2TFreq = "/$device$/raw/impedance/calib/freqlimit2T/$index$/freq";
inline constexpr const char* kRawFreqLimit2TRange = "/$device$/raw/impedance/calib/freqlimit2T/$index$/range";
inline constexpr const char* kInternalImage = "/$device$/raw/impedance/calib/internal/binarydata";
inline constexpr const char* kUserImage = "/$device$/raw/impedance/calib/user/binarydata";
inline constexpr const char* kStore = "/$device$/system/impedance/calib/internal/store";
inline constexpr const char* kUserValid = "/$device$/system/impedance/calib/user/valid";
inline constexpr const char* kUserData = "/$device$/system/impedance/calib/user/data";

}  // namespace vantrel::impedance_nodes
