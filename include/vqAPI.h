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

/* Version text "MM.mm" of the library; owned by the library. */
VQ_API_EXPORT VQResult_enum vqAPIGetVersion(const char** version);
/* 40 lowercase hexadecimal characters identifying the source revision. */
VQ_API_EXPORT VQResult_enum vqAPIGetCommitHash(const char** commitHash);
/* Packed revision number of the library (major, minor, build). */
VQ_API_EXPORT VQResult_enum vqAPIGetRevision(uint32_t* revision);

#ifdef __cplusplus
}
#endif

#endif /* VQAPI_H */
