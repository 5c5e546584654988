/* What the example programs share: the connection handle, the report of a
 * failed call, a monotonic clock, a pause and the resident memory. Each
 * program includes it once. */
#ifndef VQ_EXAMPLE_SUPPORT_H
#define VQ_EXAMPLE_SUPPORT_H

#include <stdio.h>
#include <time.h>
#include <unistd.h>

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

/* Sleeps about ms milliseconds. */
static inline void pauseMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* The process's resident memory in KiB, or -1 when it cannot be read. */
static inline long residentKb(void) {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == NULL) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

#endif
