/* Public C interface of the vqLV64 client library.
 *
 * Every function returns a VQResult_enum code (0 on success) unless stated
 * otherwise; no function lets an exception escape. The header is valid C99
 * and C++. */
#ifndef VQAPI_H
#define VQAPI_H

#include <stdint.h>

#if defined(VQ_BUILDING_LIBRARY)
#define VQ_API_EXPORT __attribute__((visibility("default")))
#else
#define VQ_API_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit result code: 0 success, 0x4000.. warnings, 0x8000.. errors,
 * 0x9000.. device and vector-transfer errors. */
typedef uint32_t VQResult_enum;

/* Opaque connection handle made by vqAPIInit and ended by vqAPIDestroy. One
 * handle is used by one thread at a time; different handles are independent. */
typedef struct VQConnectionProxy VQConnectionProxy;

/* Creates a handle; *conn receives it. 0x801F for a null conn, 0x8002 when
 * memory runs out. */
VQ_API_EXPORT VQResult_enum vqAPIInit(VQConnectionProxy** conn);
/* Ends a handle and frees everything it owns; the handle must not be used
 * afterwards. 0x801F for a null or already destroyed handle. */
VQ_API_EXPORT VQResult_enum vqAPIDestroy(VQConnectionProxy* conn);
/* Text of a result code (owned by the library, valid while it is loaded) and,
 * when base is not null, the code's class: 0, 0x4000 or 0x8000. */
VQ_API_EXPORT VQResult_enum vqAPIGetError(VQResult_enum result, const char** buffer, uint32_t* base);
/* Copies the text of the handle's last failed call (empty after a successful
 * one) with its terminating zero; 0x8010 and the buffer untouched when it does
 * not fit into length bytes. */
VQ_API_EXPORT VQResult_enum vqAPIGetLastError(VQConnectionProxy* conn, char* buffer, uint32_t length);

/* Version text "MM.mm" of the library; owned by the library. */
VQ_API_EXPORT VQResult_enum vqAPIGetVersion(const char** version);
/* 40 lowercase hexadecimal characters identifying the source revision. */
VQ_API_EXPORT VQResult_enum vqAPIGetCommitHash(const char** commitHash);
/* Packed revision number of the library (major, minor, build). */
VQ_API_EXPORT VQResult_enum vqAPIGetRevision(uint32_t* revision);
/* The implementation names a connect accepts ("vqAPI_Core"), zero-terminated
 * and zero-filled to the buffer's end; 0x8010 when they do not fit. */
VQ_API_EXPORT VQResult_enum vqAPIListImplementations(char* implementations, uint32_t bufferSize);

/* Starts the library's log (file prefix "vqAPI") and sets the lowest severity
 * written: 0 trace, 1 debug, 2 info, 3 status, 4 warning, 5 error, 6 fatal. */
VQ_API_EXPORT void vqAPISetDebugLevel(int32_t severity);
/* Writes one message to the library's log at the given severity. */
VQ_API_EXPORT void vqAPIWriteDebugLog(int32_t severity, const char* message);

/* Loads a memory-image text file (hexadecimal bytes, "@" address items,
 * comments) into buffer, which is cleared first. bytesUsed (may be null)
 * receives one past the highest offset written. 0x8011 the file cannot be
 * read, 0x800E a character the format does not allow, 0x8010 a byte outside
 * the buffer. */
VQ_API_EXPORT VQResult_enum ReadMEMFile(const char* filename, uint8_t* buffer, uint32_t bufferSize,
                                        int32_t* bytesUsed);

#ifdef __cplusplus
}
#endif

#endif /* VQAPI_H */
