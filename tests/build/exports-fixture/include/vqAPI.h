/* Fixture of the export check: exports declared directly (one over two
 * lines), one in a comment, a function declared without VQ_API_EXPORT. */
#ifndef VQAPI_H
#define VQAPI_H
#include "vqResultCodes.h"
#if defined(VQ_BUILDING_LIBRARY)
#define VQ_API_EXPORT __attribute__((visibility("default")))
#else
#define VQ_API_EXPORT
#endif
VQ_API_EXPORT int vqAPIKept(void);
/* VQ_API_EXPORT int vqAPIInAComment(void); */
VQ_API_EXPORT int vqAPIDropped(int a, int b);
int vqAPINotExported(void);
VQ_API_EXPORT int vqAPIOutsideNode(void);
#endif
