/* LabVIEW layer of the vqLV64 client library.
 *
 * These functions are called from LabVIEW diagrams. Strings and arrays are
 * host handles (pointer to pointer to a block: int32 count, then the
 * elements; 8- and 16-byte elements start at byte 8 of the block, smaller
 * ones at byte 4) that the library resizes through the host's
 * NumericArrayResize, which the loading host provides. Clusters are caller
 * memory addressed by byte offset; only the documented offsets are written.
 * Every function returns a VQResult_enum code. Valid C99 and C++. */
#ifndef VQLABVIEW_H
#define VQLABVIEW_H

#include "vqAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A host string or array handle; null is an empty string or array. */
typedef void** LvHandle;

/* Host numeric type codes understood by NumericArrayResize. */
typedef enum LvNumericType {
  LV_NUMERIC_INT16 = 2,
  LV_NUMERIC_INT32 = 3,
  LV_NUMERIC_INT64 = 4,
  LV_NUMERIC_UINT8 = 5,
  LV_NUMERIC_UINT16 = 6,
  LV_NUMERIC_UINT32 = 7,
  LV_NUMERIC_UINT64 = 8,
  LV_NUMERIC_FLOAT = 9,
  LV_NUMERIC_DOUBLE = 10,
  LV_NUMERIC_COMPLEX_DOUBLE = 13
} LvNumericType;

/* Sessions: at most 32 are open at once (0x801D beyond). vqLvInit makes a
 * handle and an event record; vqLvDestroy frees only the record (and the
 * session place); the handle is ended with vqAPIDestroy. vqLvDestroy ends
 * only an open session: a record that vqLvInit did not make (one of
 * vqAPIAllocateEventEx) or whose session has ended already (through another
 * copy of its pointer) gives 0x801F, as vqAPIDestroy gives for a handle it
 * does not know, and nothing is freed or changed; a null or empty slot gives
 * 0 and ends no session. */
VQ_API_EXPORT VQResult_enum vqLvInit(VQConnectionProxy** conn, VQEvent** event);
VQ_API_EXPORT VQResult_enum vqLvDestroy(VQEvent** event);

/* Text (256 bytes, zero-filled) and severity (0 none, 1 warning, 2 error) of
 * a result code. */
VQ_API_EXPORT VQResult_enum vqAPILVGetError(VQResult_enum code, char* text, int32_t* base);

/* Polls one event into event and decodes its first value. path receives 256
 * bytes; dataOffset is the byte offset of the event's values (272);
 * intValue and doubleValue are written only when the first value is a
 * number. A failed poll (or a null pointer: 0x801F) sets *count := 0 and
 * writes nothing else. */
VQ_API_EXPORT VQResult_enum vqAPILVPollData(VQConnectionProxy* conn, VQEvent* event, uint32_t timeOutMilliseconds,
                                            char* path, uint32_t* valueType, int32_t* count, int32_t* dataOffset,
                                            int32_t* intValue, double* doubleValue, uint64_t* firstTimestamp);

/* First tree change of an event (value types 16 and 48): u64 timestamp at
 * byte 0 and u32 action at byte 8 of out; name receives 32 bytes. 0x8000 for
 * a null event or one without an entry, 0x801F for a null out or name,
 * 0x801A for an event of another value type. */
VQ_API_EXPORT VQResult_enum vqTreeChangeToLV(const VQEvent* event, void* out, char* name);

/* Every discovery property of a device into a 104-byte cluster. A failed
 * lookup leaves the cluster untouched and its text (the handle's last error,
 * else the code's text) in errorText, cut to 1023 bytes and zero-terminated;
 * 0x8002 when the host refuses a string, with the cluster partly written. */
VQ_API_EXPORT VQResult_enum DiscoveryforLV(VQConnectionProxy* conn, const char* deviceAddress, char* errorText,
                                           void* out);

/* Version text and build identifier into an existing string handle. */
VQ_API_EXPORT VQResult_enum vqAPILVGetRevision(LvHandle text);
VQ_API_EXPORT VQResult_enum vqAPILVGetCommitHash(LvHandle text);

/* Converters of the event that the last poll filled into clusters of host
 * arrays, one element per entry. 0x8000 for a null event, 0x801F for a null
 * cluster, 0x801A for an event of another value type, 0x8002 when the host
 * refuses a resize. */
VQ_API_EXPORT VQResult_enum vqDemodSampleToLV(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqDemodSampleToLVEx(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqDoubleDataTSToLV(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqIntDataTSToLV(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqComplexDataTSToLV(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqAuxInSampleToLV(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqDIOSampleToLV(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqCNTSampleToLV(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqTRIGSampleToLV(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqImpSampleToLVEx(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqByteArrayToLV(const VQEvent* event, void* cluster);
/* The first PWA wave: its 44 header bytes and one array element per bin. */
VQ_API_EXPORT VQResult_enum vqPWAWaveToLVSingle(const VQEvent* event, void* cluster);
/* The first scope shot (value types 4, 35, 36) into the 144-byte scope cluster. */
VQ_API_EXPORT VQResult_enum vqScopeWaveToLV(const VQEvent* event, void* cluster);
/* The first vector block of an event (value type 67), or a block given by
 * the address of its 296-byte header, into the vector cluster. */
VQ_API_EXPORT VQResult_enum vqCoreVector(const VQEvent* event, void* cluster);
VQ_API_EXPORT VQResult_enum vqVectorDataToLV(const void* entry, void* cluster);
/* A module's vector parameter or result into the vector cluster. */
VQ_API_EXPORT VQResult_enum vqAPIModGetVectorLV(VQConnectionProxy* conn, uint64_t handle, const char* path,
                                                void* cluster);
/* One demodulator sample of a node into a 72-byte cluster (no arrays). */
VQ_API_EXPORT VQResult_enum vqDemodSingleSampleToLV(VQConnectionProxy* conn, const char* path, void* cluster);

/* Module chunk readers: chunk n (counted from the oldest) of the module's
 * current result node (selected with vqAPIModNextNode after vqAPIModRead)
 * into the cluster of the reader's node type. A position outside the node's
 * chunks is an error; so is a node of another type (0x800E). The outcome is
 * the handle's last error. */
#define VQ_LV_CHUNK_READER(name) \
  VQ_API_EXPORT VQResult_enum name(VQConnectionProxy* conn, uint64_t module, void* cluster, int64_t n)
VQ_LV_CHUNK_READER(vqAPILVModGetSweeperDemodWaveChunk);
VQ_LV_CHUNK_READER(vqAPILVModGetSweeperDoubleWaveChunk);
VQ_LV_CHUNK_READER(vqAPILVModGetSweeperImpedanceWaveChunk);
VQ_LV_CHUNK_READER(vqAPILVModGetSpectrumWaveChunk);
VQ_LV_CHUNK_READER(vqAPILVModGetAdvisorWaveChunk);
VQ_LV_CHUNK_READER(vqAPILVModGetDoubleChunk);
VQ_LV_CHUNK_READER(vqAPILVModGetIntegerChunk);
VQ_LV_CHUNK_READER(vqAPILVModGetStringChunk);
VQ_LV_CHUNK_READER(vqAPILVModGetDemodSample);
VQ_LV_CHUNK_READER(vqAPILVModGetCntSample);
VQ_LV_CHUNK_READER(vqAPILVModGetTrigSample);
VQ_LV_CHUNK_READER(vqAPILVModGetImpSample);
VQ_LV_CHUNK_READER(vqAPILVModGetAuxinSample);
/* The chunk's header into the 160-byte header cluster. */
VQ_LV_CHUNK_READER(vqAPILVModGetHeader);
/* The chunk's first scope shot into the scope cluster. */
VQ_LV_CHUNK_READER(vqAPILVModGetScopeWave);
#undef VQ_LV_CHUNK_READER

#ifdef __cplusplus
}
#endif

#endif /* VQLABVIEW_H */
