// The MAT layout of one chunk of every node payload type: each converter
// builds the complete element of one chunk (structures of named fields,
// per-sample matrices, one structure column per record or wave). They keep
// no state and only read the chunk; `timestamped` is the node's flag and is
// read by the scope layout only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vqInterface/vqCore/mat/MATElements.hpp"

namespace vantrel {

template <class T>
struct vqDataChunk;
struct CoreString;
struct CoreInteger;
struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreDioSample;
struct CoreDouble;
struct CoreComplex;
struct CorePwaWave;
struct CoreScopeWave;
struct CoreTreeChange;
struct CoreSweeperWave;
struct CoreSpectrumWave;
struct CoreAdvisorWave;
struct CoreAsyncReply;
struct CoreVectorData;
struct CoreImpedanceSample;
struct CoreCounterSample;
struct CoreTriggerSample;

MATBase::Ptr convertCoreStringChunk(const vqDataChunk<CoreString>& chunk, bool timestamped = false);
MATBase::Ptr convertStringChunk(const vqDataChunk<std::string>& chunk, bool timestamped = false);
MATBase::Ptr convertIntegerChunk(const vqDataChunk<CoreInteger>& chunk, bool timestamped = false);
MATBase::Ptr convertUInt64Chunk(const vqDataChunk<std::uint64_t>& chunk, bool timestamped = false);
MATBase::Ptr convertDemodChunk(const vqDataChunk<CoreDemodSample>& chunk, bool timestamped = false);
MATBase::Ptr convertAuxInChunk(const vqDataChunk<CoreAuxInSample>& chunk, bool timestamped = false);
MATBase::Ptr convertDioChunk(const vqDataChunk<CoreDioSample>& chunk, bool timestamped = false);
MATBase::Ptr convertDoubleChunk(const vqDataChunk<CoreDouble>& chunk, bool timestamped = false);
MATBase::Ptr convertComplexChunk(const vqDataChunk<CoreComplex>& chunk, bool timestamped = false);
MATBase::Ptr convertPwaWaveChunk(const vqDataChunk<CorePwaWave>& chunk, bool timestamped = false);
// Full layout (20 fields) when timestamped, else the 5-field legacy layout.
// Throws VQException "Not supported scope sample format <n>" for format 3.
MATBase::Ptr convertScopeWaveChunk(const vqDataChunk<CoreScopeWave>& chunk, bool timestamped);
MATBase::Ptr convertTreeChangeChunk(const vqDataChunk<CoreTreeChange>& chunk, bool timestamped = false);
MATBase::Ptr convertSweeperWaveChunk(const vqDataChunk<CoreSweeperWave>& chunk, bool timestamped = false);
MATBase::Ptr convertSpectrumWaveChunk(const vqDataChunk<CoreSpectrumWave>& chunk, bool timestamped = false);
MATBase::Ptr convertAdvisorWaveChunk(const vqDataChunk<CoreAdvisorWave>& chunk, bool timestamped = false);
MATBase::Ptr convertAsyncReplyChunk(const vqDataChunk<CoreAsyncReply>& chunk, bool timestamped = false);
MATBase::Ptr convertVectorDataChunk(const vqDataChunk<CoreVectorData>& chunk, bool timestamped = false);
MATBase::Ptr convertImpedanceChunk(const vqDataChunk<CoreImpedanceSample>& chunk, bool timestamped = false);
MATBase::Ptr convertCounterChunk(const vqDataChunk<CoreCounterSample>& chunk, bool timestamped = false);
MATBase::Ptr convertTriggerChunk(const vqDataChunk<CoreTriggerSample>& chunk, bool timestamped = false);

// The "value" of one vector record: an array of its element type, a text for
// "asciiz", an empty matrix for unknown types or too few bytes.
MATBase::Ptr convertVectorValue(std::uint32_t elementType, const std::vector<std::uint8_t>& data);

}  // namespace vantrel
