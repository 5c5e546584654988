/* Runs the sweeper module through the C API: a 20-point frequency sweep of
 * the device's signal path measured by demodulator 0, printed as frequency,
 * |H| and phase per point, then saved as HDF5 through the module's save call.
 * The save directory is $VQ_DEMO_SAVE_DIR, else ./vq-sweep-demo.
 *
 * Usage: vq-sweep-demo HOST PORT [DEVICE] [SECONDS] */
#include <dirent.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "example_support.h"

/* Layout of a sweep record of demodulator samples (value type 64): an 8-byte
 * timestamp and a 24-byte header whose first field is the point count, then
 * per point 29 eight-byte slots; grid, r and phase sit in slots 0, 14 and 17. */
enum {
  kSweepWaveType = 64,
  kWaveHeaderBytes = 32,
  kDemodSlots = 29,
  kGridSlot = 0,
  kRSlot = 14,
  kPhaseSlot = 17,
  kPoints = 20,
  kHdf5Format = 4,
};

/* Prints every .h5 file below dir (two levels: the save folder and its files). */
static int printHdf5Files(const char* dir, int depth) {
  int found = 0;
  DIR* d = opendir(dir);
  struct dirent* entry;
  if (d == NULL) return 0;
  while ((entry = readdir(d)) != NULL) {
    char path[1024];
    struct stat info;
    size_t n = strlen(entry->d_name);
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (snprintf(path, sizeof path, "%s/%s", dir, entry->d_name) >= (int)sizeof path) continue;
    if (stat(path, &info) != 0) continue;
    if (S_ISDIR(info.st_mode) && depth < 2) {
      found += printHdf5Files(path, depth + 1);
    } else if (S_ISREG(info.st_mode) && n > 3 && strcmp(entry->d_name + n - 3, ".h5") == 0) {
      printf("Saved sweep: %s\n", path);
      ++found;
    }
  }
  closedir(d);
  return found;
}

static int run(const char* host, uint16_t port, const char* device, double seconds, const char* saveDir) {
  uint64_t module = 0;
  char path[256];
  char node[256];
  uint32_t valueType = 0;
  uint64_t chunks = 0;
  int64_t finished = 0;
  int64_t saving = 1;
  VQModuleEvent* record = NULL;
  double deadline;

  CHECK(vqAPIConnect(conn, host, port));
  CHECK(vqAPIModCreate(conn, &module, "sweep"));
  snprintf(path, sizeof path, "/%s/demods/0/sample", device);
  /* Subscribing a device node chooses the sweeper for that device. */
  CHECK(vqAPIModSubscribe(conn, module, path));
  CHECK(vqAPIModSetDoubleData(conn, module, "sweep/start", 1000.0));
  CHECK(vqAPIModSetDoubleData(conn, module, "sweep/stop", 100000.0));
  CHECK(vqAPIModSetIntegerData(conn, module, "sweep/samplecount", kPoints));
  CHECK(vqAPIModSetIntegerData(conn, module, "sweep/xmapping", 1));
  CHECK(vqAPIModSetIntegerData(conn, module, "sweep/averaging/sample", 50));
  CHECK(vqAPIModExecute(conn, module));

  deadline = nowSeconds() + seconds;
  while (!finished) {
    CHECK(vqAPIModFinished(conn, module, &finished));
    if (!finished && nowSeconds() > deadline) return failed("the sweep within the time limit", 0x8000);
    if (!finished) pauseMs(10);
  }

  /* Save first: a read hands the results over and leaves the module empty. */
  CHECK(vqAPIModSetIntegerData(conn, module, "sweep/save/fileformat", kHdf5Format));
  CHECK(vqAPIModSetString(conn, module, "sweep/save/directory", saveDir));
  CHECK(vqAPIModSave(conn, module, "sweep_rc"));
  deadline = nowSeconds() + seconds;
  while (saving == 1) {
    CHECK(vqAPIModGetInteger(conn, module, "sweep/save/save", &saving));
    if (saving == 1 && nowSeconds() > deadline) return failed("the save within the time limit", 0x8000);
    if (saving == 1) pauseMs(10);
  }
  if (saving != 0) return failed("saving the sweep", 0x8000);

  CHECK(vqAPIModRead(conn, module, ""));
  while (vqAPIModNextNode(conn, module, node, sizeof node, &valueType, &chunks) == 0) {
    const uint8_t* values;
    uint64_t points = 0;
    uint64_t i;
    if (valueType != kSweepWaveType || chunks == 0) continue;
    CHECK(vqAPIModGetChunk(conn, module, chunks - 1, &record));
    values = (const uint8_t*)record->value;
    memcpy(&points, values + 8, sizeof points);
    printf("%s: %llu points\n%12s %10s %10s\n", node, (unsigned long long)points, "f (Hz)", "|H|", "phase (deg)");
    for (i = 0; i < points; ++i) {
      const uint8_t* slot = values + kWaveHeaderBytes + i * kDemodSlots * 8;
      double f, r, phase;
      memcpy(&f, slot + kGridSlot * 8, sizeof f);
      memcpy(&r, slot + kRSlot * 8, sizeof r);
      memcpy(&phase, slot + kPhaseSlot * 8, sizeof phase);
      printf("%12.1f %10.5f %10.3f\n", f, r, phase * 180.0 / 3.14159265358979323846);
    }
  }
  if (record != NULL) CHECK(vqAPIModEventDeallocate(conn, module, record));
  if (printHdf5Files(saveDir, 0) == 0) return failed("finding the saved file", 0x8000);
  CHECK(vqAPIModClear(conn, module));
  return 0;
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  const uint16_t port = (uint16_t)(argc > 2 ? atoi(argv[2]) : 8004);
  const char* device = argc > 3 ? argv[3] : "dev1234";
  const double seconds = argc > 4 ? atof(argv[4]) : 3.0;
  const char* saveDir = getenv("VQ_DEMO_SAVE_DIR");
  int status;
  if (saveDir == NULL || saveDir[0] == '\0') saveDir = "./vq-sweep-demo";
  if (vqAPIInit(&conn) != 0) return failed("vqAPIInit", 0x8000);
  /* The time limit covers the sweep and the save; at least 30 s. */
  status = run(host, port, device, seconds > 30.0 ? seconds : 30.0, saveDir);
  vqAPIDisconnect(conn);
  vqAPIDestroy(conn);
  return status;
}
