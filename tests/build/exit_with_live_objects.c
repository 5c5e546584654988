/* Returns from main with handles, sessions and modules still alive, as C and
 * LabVIEW programs do that never call vqAPIDestroy. The process must end
 * cleanly: the library's threads may not outlive what they use at exit.
 *
 * Usage: test_exit_with_live_objects HOST PORT VARIANT
 * VARIANT: handle, session, module, modules, running, logging, or
 * other-thread: a DAQ with a spectrum grid, a recorder and a sweeper stream,
 * the sweeper saves HDF5 files into VQ_EXIT_SAVE_DIR, and a thread that never
 * called the library ends the process with exit(0). */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vqAPI.h"

/* Globals, so that a leak checker sees what the program keeps reachable. */
static VQConnectionProxy* conn = NULL;
static VQConnectionProxy* second = NULL;

/* The failed call, its code and the handle's text for it. */
static void reportFailure(const char* call, VQResult_enum result) {
  char text[1024] = "";
  if (conn == NULL || vqAPIGetLastError(conn, text, sizeof text) != 0) text[0] = '\0';
  fprintf(stderr, "%s failed: 0x%04x %s\n", call, (unsigned)result, text);
}

#define CHECK(call)                  \
  do {                               \
    VQResult_enum result_ = (call);  \
    if (result_ != 0) {              \
      reportFailure(#call, result_); \
      return 2;                      \
    }                                \
  } while (0)

/* 1 once a read of the module's results holds a record of a device node. */
static int hasResults(uint64_t module) {
  char path[256];
  uint32_t valueType = 0;
  uint64_t chunks = 0;
  if (vqAPIModRead(conn, module, "") != 0) return 0;
  while (vqAPIModNextNode(conn, module, path, sizeof path, &valueType, &chunks) == 0) {
    if (strncmp(path, "/dev", 4) == 0 && chunks > 0) return 1;
  }
  return 0;
}

/* Waits until each module has delivered results, at most 30 s in all. */
static int waitForResults(const uint64_t* modules, size_t count) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  size_t i = 0;
  int tries;
  for (tries = 0; tries < 3000 && i < count; ++tries) {
    while (i < count && hasResults(modules[i])) ++i;
    if (i < count) nanosleep(&pause, NULL);
  }
  if (i < count) fprintf(stderr, "module %u delivered no result within 30 s\n", (unsigned)i);
  return i == count;
}

/* Saves the module's results and waits until the save is done, at most 30 s. */
static int saveAndWait(uint64_t module) {
  const struct timespec pause = {0, 10 * 1000 * 1000};
  int64_t saving = 1;
  int tries;
  if (vqAPIModSetIntegerData(conn, module, "save/save", 1) != 0) return 0;
  for (tries = 0; tries < 3000 && saving != 0; ++tries) {
    if (vqAPIModGetInteger(conn, module, "save/save", &saving) != 0) return 0;
    if (saving != 0) nanosleep(&pause, NULL);
  }
  if (saving != 0) fprintf(stderr, "the save was not done within 30 s\n");
  return saving == 0;
}

/* Set by the thread that ends the process, just before it does. */
static int ending = 0;

static void* endProcess(void* unused) {
  (void)unused;
  __atomic_store_n(&ending, 1, __ATOMIC_SEQ_CST);
  exit(0);
}

static int streamAndExitFromOtherThread(const char* folder) {
  uint64_t modules[3];
  const struct timespec pause = {0, 5 * 1000 * 1000};
  size_t i;
  pthread_t ender;
  if (folder == NULL) {
    fprintf(stderr, "VQ_EXIT_SAVE_DIR must name a folder for the saves\n");
    return 2;
  }
  CHECK(vqAPIModCreate(conn, &modules[0], "dataAcquisitionModule"));
  CHECK(vqAPIModCreate(conn, &modules[1], "record"));
  CHECK(vqAPIModCreate(conn, &modules[2], "sweep"));
  for (i = 0; i < 3; ++i) {
    CHECK(vqAPIModSetString(conn, modules[i], "device", "dev1234"));
    CHECK(vqAPIModSetIntegerData(conn, modules[i], "save/fileformat", 4)); /* HDF5 */
    CHECK(vqAPIModSetString(conn, modules[i], "save/directory", folder));
  }
  CHECK(vqAPIModSetIntegerData(conn, modules[0], "type", 0));
  CHECK(vqAPIModSetIntegerData(conn, modules[0], "endless", 1));
  CHECK(vqAPIModSetIntegerData(conn, modules[0], "spectrum/enable", 1));
  CHECK(vqAPIModSetIntegerData(conn, modules[0], "grid/cols", 64));
  CHECK(vqAPIModSubscribe(conn, modules[0], "/dev1234/demods/0/sample.xiy.fft.abs"));
  CHECK(vqAPIModSetIntegerData(conn, modules[1], "endless", 1));
  CHECK(vqAPIModSetIntegerData(conn, modules[1], "0/type", 0));
  CHECK(vqAPIModSubscribe(conn, modules[1], "/dev1234/demods/0/sample.x"));
  CHECK(vqAPIModSetDoubleData(conn, modules[2], "start", 1000.0));
  CHECK(vqAPIModSetDoubleData(conn, modules[2], "stop", 10000.0));
  CHECK(vqAPIModSetIntegerData(conn, modules[2], "samplecount", 5));
  CHECK(vqAPIModSetIntegerData(conn, modules[2], "endless", 1));
  CHECK(vqAPIModSubscribe(conn, modules[2], "/dev1234/demods/0/sample"));
  for (i = 0; i < 3; ++i) CHECK(vqAPIModExecute(conn, modules[i]));
  if (!waitForResults(modules, 3)) return 3;
  /* The sweeper's first save starts the HDF5 library only now, after the
   * loop threads; its further saves keep its save thread writing while the
   * process ends. Once the process begins to end, the main thread starts no
   * further call of the library. */
  if (!saveAndWait(modules[2])) return 3;
  for (i = 0; i < 20; ++i) {
    (void)vqAPIModSetIntegerData(conn, modules[2], "save/save", 1);
    nanosleep(&pause, NULL);
  }
  if (pthread_create(&ender, NULL, endProcess, NULL) != 0) return 4;
  while (!__atomic_load_n(&ending, __ATOMIC_SEQ_CST)) (void)vqAPIModSetIntegerData(conn, modules[2], "save/save", 1);
  pthread_join(ender, NULL); /* never returns: the process ends meanwhile */
  return 5;
}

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
  if (strcmp(variant, "other-thread") == 0) return streamAndExitFromOtherThread(getenv("VQ_EXIT_SAVE_DIR"));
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
