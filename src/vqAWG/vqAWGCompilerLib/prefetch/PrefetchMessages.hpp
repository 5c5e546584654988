// The numbers of the catalogue messages that the prefetch planner, its cache
// model and its code emission report.
#pragma once

#include <cstdint>

namespace vantrel::pmsg {

enum : std::int32_t {
  cacheMemoryFull = 21,        // "cache memory full"
  playedNullPointer = 22,      // "tried to play a NULL pointer"
  notFittingAlignedSync = 47,  // "waveforms are not fitting into cache memory, load not aligned across AWGs - ..."
  notFittingGapless = 48,      // "waveforms are not fitting into cache memory, gapless playback is not guaranteed"
  notFittingWaveMemory = 49,   // "waveforms are not fitting into wave memory"
  prefetchError = 158,         // "prefetch Error: %1%"
  invalidIdentifier = 159,     // "invalid identifier while placing the fetch and play commands"
  nodesNotConnected = 160,     // "tried to swap two not connected nodes"
  precompBranches = 191,       // "final value of precompensation flags must be consistent in all branches"
  precompLoop = 192,           // "precompensation flags are indeterminate after loop execution"
};

// Fills message 158: the play of a waveform that no load brings into the cache.
inline constexpr const char* kPlayWithoutLoad = "play without load";

}  // namespace vantrel::pmsg
