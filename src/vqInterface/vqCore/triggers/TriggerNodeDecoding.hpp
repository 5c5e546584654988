// Decoding of a trigger node (device node path and signal name) into the
// source index of the trigger signal and into the bit mask of a hardware
// trigger over the samples' trigger word. Path and signal are compared
// without regard to letter case.
#pragma once

#include <cstdint>

namespace vantrel {

class PathSignalPair;

// Source index meaning "the trigger bits": hwTriggerIndexFromNode gives the mask.
inline constexpr std::uint64_t kTriggerSourceTriggerBits = 254;

// 0..9 for the analog signals of demodulator, impedance, aux-input and
// counter samples, 254 for the trigger bits. Anything else raises
// VQAPIException "Illegal source path/signal for trigger: <node>.".
std::uint64_t signalIndexFromNode(const PathSignalPair& node);

// The bit mask of the named trigger input in the trigger word of the node's
// samples. Anything else, every aux-input path included, raises
// VQAPIException "Illegal source path/signal for HW trigger: <node>.".
std::uint64_t hwTriggerIndexFromNode(const PathSignalPair& node);

}  // namespace vantrel
