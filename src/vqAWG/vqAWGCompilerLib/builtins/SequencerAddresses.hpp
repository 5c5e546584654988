// The sequencer addresses that the built-ins read and write with ld and st,
// and the argument-kind tests every handler shares.
#pragma once

#include <cstdint>

#include "vqAWG/vqAWGCompilerLib/compiler/EvalResultValue.hpp"
#include "vqAWG/vqAWGCompilerLib/zarmo/VarType.hpp"

namespace vantrel {

namespace seqaddr {
inline constexpr std::uint32_t trapRequest = 16;     // request code of the trap mailbox
inline constexpr std::uint32_t trapNode = 17;        // node address (or user register) of the request
inline constexpr std::uint32_t trapLow = 18;         // value, low word
inline constexpr std::uint32_t trapHigh = 19;        // value, high word
inline constexpr std::uint32_t trapExtra = 20;       // third argument as float bits
inline constexpr std::uint32_t directTarget32 = 22;  // target register after a 32-bit value
inline constexpr std::uint32_t directLow = 23;
inline constexpr std::uint32_t directTarget64 = 24;  // target register after a 64-bit value
inline constexpr std::uint32_t directHigh = 25;
inline constexpr std::uint32_t waitCounter = 26;       // countdown that raises AWG_WAIT_TRIGGER
inline constexpr std::uint32_t timeReset = 28;         // now(): the time base restarts
inline constexpr std::uint32_t timeTarget = 29;        // at(n): the time trigger fires at n
inline constexpr std::uint32_t playTimeWait = 30;      // waits the play time of a dummy play
inline constexpr std::uint32_t triggers = 34;          // trigger inputs (ld) and outputs (st)
inline constexpr std::uint32_t triggerIndexBase = 64;  // st R0, 64 + n waits for trigger index n
inline constexpr std::uint32_t oscPhaseReset = 95;     // VRXRM: oscillator phase reset (1, then 0)
inline constexpr std::uint32_t qaResult = 97;
inline constexpr std::uint32_t loggerResetDrosik = 98;
inline constexpr std::uint32_t waitCycles = 105;  // waits that many cycles
inline constexpr std::uint32_t loggerReset = 109;
inline constexpr std::uint32_t qsyncPantorQa = 106;  // every QSync data type on XLSRM
inline constexpr std::uint32_t cqrtDecoder = 107;
inline constexpr std::uint32_t cqrtRegister = 108;
inline constexpr std::uint32_t secondArgument = 111;  // parameter word of QSync, feedback and table plays
inline constexpr std::uint32_t sinePhase0 = 112;
inline constexpr std::uint32_t sinePhase1 = 113;
inline constexpr std::uint32_t sinePhaseStep0 = 114;
inline constexpr std::uint32_t sinePhaseStep1 = 115;
inline constexpr std::uint32_t prngSeed = 116;
inline constexpr std::uint32_t prngLower = 117;
inline constexpr std::uint32_t prngSize = 118;
inline constexpr std::uint32_t prngValue = 119;
inline constexpr std::uint32_t qaStartGenerators = 120;  // XLSRM readout start; XLSPV oscillator reset mask
inline constexpr std::uint32_t qaStartIntegration = 121;
inline constexpr std::uint32_t oscPhaseResetQa = 122;
inline constexpr std::uint32_t oscPhaseResetClear = 123;
inline constexpr std::uint32_t sweepOscillator = 140;
inline constexpr std::uint32_t sweepStep = 141;
inline constexpr std::uint32_t sweepStartLow = 142;
inline constexpr std::uint32_t sweepStartHigh = 143;
inline constexpr std::uint32_t sweepIncrementLow = 144;
inline constexpr std::uint32_t sweepIncrementHigh = 145;
inline constexpr std::uint32_t qaRaw = 192;
inline constexpr std::uint32_t qaProcessed = 193;
}  // namespace seqaddr

// Trap request: a user register changed.
inline constexpr std::uint32_t kUserRegisterNotice = 11;

// A compile-time constant argument (const or cvar).
inline bool isConstKind(const EvalResultValue& v) { return v.varType == eCONST || v.varType == eCVAR; }
// A value argument (var, const or cvar).
inline bool isValueKind(const EvalResultValue& v) { return v.varType == eVAR || isConstKind(v); }

}  // namespace vantrel
