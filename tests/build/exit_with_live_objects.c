/* Returns from main with handles, sessions and modules still alive, as C and
 * LabVIEW programs do that never call vqAPIDestroy. The process must end
 * cleanly: the library's threads may not outlive what they use at exit.
 *
 * Usage: test_exit_with_live_objects HOST PORT VARIANT
 * VARIANT: handle, session, module, modules, running, logging */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vqAPI.h"

#define CHECK(call)                                                     \
  do {                                                                  \
    VQResult_enum result_ = (call);                                     \
    if (result_ != 0) {                                                 \
      fprintf(stderr, "%s failed: 0x%04x\n", #call, (unsigned)result_); \
      return 2;                                                         \
    }                                                                   \
  } while (0)

/* Globals, so that a leak checker sees what the program keeps reachable. */
static VQConnectionProxy* conn = NULL;
static VQConnectionProxy* second = NULL;

int main(int argc, char** argv) {
  uint64_t module = 0;
  const char* variant;
  uint16_t port;
  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST PORT VARIANT\n", argv[0]);
    return 2;
  }
  port = (uint16_t)strtoul(argv[2], NULL, 10);
  variant = argv[3];
  if (strcmp(variant, "logging") == 0) vqAPISetDebugLevel(0);
  CHECK(vqAPIInit(&conn));
  if (strcmp(variant, "handle") == 0) return 0;
  CHECK(vqAPIConnect(conn, argv[1], port));
  if (strcmp(variant, "session") == 0) return 0;
  CHECK(vqAPIModCreate(conn, &module, "dataAcquisitionModule"));
  if (strcmp(variant, "module") == 0 || strcmp(variant, "logging") == 0) return 0;
  if (strcmp(variant, "modules") == 0) {
    const char* names[] = {"sweep", "scopeModule", "impedanceModule", "zoomFFT", "pidAdvisor"};
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) CHECK(vqAPIModCreate(conn, &module, names[i]));
    CHECK(vqAPIInit(&second));
    CHECK(vqAPIConnect(second, argv[1], port));
    CHECK(vqAPIModCreate(second, &module, "dataAcquisitionModule"));
    return 0;
  }
  if (strcmp(variant, "running") == 0) {
    CHECK(vqAPIModSetString(conn, module, "device", "dev1234"));
    CHECK(vqAPIModSubscribe(conn, module, "/dev1234/demods/0/sample.r"));
    CHECK(vqAPIModExecute(conn, module));
    return 0;
  }
  fprintf(stderr, "unknown variant %s\n", variant);
  return 2;
}
