/* What the example programs share: the connection handle, the report of a
 * failed call and a monotonic clock. Each program includes it once. */
#ifndef VQ_EXAMPLE_SUPPORT_H
#define VQ_EXAMPLE_SUPPORT_H

#include <stdio.h>
#include <time.h>

#include "vqAPI.h"

static VQConnectionProxy* conn = NULL;

/* Prints the failed call with the handle's last error text; returns 1. */
static int failed(const char* what, VQResult_enum result) {
  char text[1024] = "";
  const char* codeText = "";
  vqAPIGetError(result, &codeText, NULL);
  if (conn != NULL && vqAPIGetLastError(conn, text, sizeof text) != 0) text[0] = '\0';
  fprintf(stderr, "%s failed: 0x%04x %s%s%s\n", what, (unsigned)result, codeText, text[0] ? ": " : "", text);
  return 1;
}

#define CHECK(call)                                  \
  do {                                               \
    VQResult_enum result_ = (call);                  \
    if (result_ != 0) return failed(#call, result_); \
  } while (0)

static double nowSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

#endif
