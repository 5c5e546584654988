/* A long run of three measurement modules on one handle, for soak tests
 * (scripts/soak starts the server and kills it near the end):
 *  - the data acquisition module with an edge trigger on demodulator 1's x,
 *    in grid mode; the program makes the edges itself by switching the
 *    frequency of oscillator 1 (which demodulator 1 follows) between a
 *    frequency the simulated RC low-pass passes and one it blocks;
 *  - the recorder, continuously recording demodulator 0;
 *  - an endless frequency sweep of oscillator 0 measured by demodulator 0;
 * demodulators 0 and 1 at 100 kSa/s. Every SAVE_PERIOD seconds each module
 * saves (HDF5 and CSV in turn) through save/directory and its save call.
 * Once the server is gone (any module call fails) it checks for a few
 * seconds that every call of every module reports the loss, that no read
 * delivers a record it delivered before, and that a save says in save/error
 * that nothing was written. Then the modules are cleared, the handle
 * destroyed and the resident memory reported.
 *
 * Lines starting with "SOAK " are the report that scripts/soak reads.
 * Usage: vq-soak-modules HOST PORT DEVICE SECONDS SAVE_DIR [SAVE_PERIOD] */
#include <malloc.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "example_support.h"

enum {
  kDemodType = 3,
  kSweepWaveType = 64,
  kWaveHeaderBytes = 32,
  kDemodSlots = 29,
  kRSlot = 14,
  kGridRows = 2,
  kMaxSeen = 1 << 16,
  kModules = 3,
};

static const double kPassHz = 1000.0;    /* |H| near 1 behind the 10 kHz low-pass */
static const double kBlockHz = 300000.0; /* |H| near 0 */
static const double kToggleSeconds = 0.5;
static const double kClockbase = 60e6;
static const double kRate = 100000.0;

typedef struct {
  const char* type;
  const char* label;
  uint64_t handle;
  /* Identities of delivered records: a hash of path, stamps and count. */
  uint64_t seen[kMaxSeen];
  size_t seenCount;
  size_t duplicates;
  uint64_t records;
} Module;

static Module modules[kModules] = {
    {"dataAcquisitionModule", "daq", 0, {0}, 0, 0, 0},
    {"record", "recorder", 0, {0}, 0, 0, 0},
    {"sweep", "sweeper", 0, {0}, 0, 0, 0},
};

/* Measurement totals. */
static uint64_t daqGridsFinished = 0, daqTriggerGaps = 0, daqLastTrigger = UINT64_MAX;
static uint64_t recorderSamples = 0, recorderGaps = 0, recorderLastStamp = 0;
static uint64_t sweepsSeen = 0, sweepNanPoints = 0;

static uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

static uint64_t recordId(const VQModuleEvent* e) {
  uint64_t h = 1469598103934665603ull;
  const char* p;
  for (p = e->path; *p != '\0' && p < e->path + sizeof e->path; ++p) h = mix(h, (uint64_t)(unsigned char)*p);
  h = mix(h, e->header->createdtimestamp);
  h = mix(h, e->header->changedtimestamp);
  h = mix(h, e->header->triggernumber);
  h = mix(h, e->count);
  if (e->valueType == kDemodType && e->count > 0) {
    uint64_t first;
    memcpy(&first, e->value, sizeof first);
    h = mix(h, first);
  }
  return h;
}

/* Remembers a record; 1 when it was delivered before. */
static int remember(Module* m, uint64_t id) {
  size_t i;
  for (i = 0; i < m->seenCount; ++i)
    if (m->seen[i] == id) return 1;
  if (m->seenCount == kMaxSeen) {
    memmove(m->seen, m->seen + kMaxSeen / 2, sizeof(uint64_t) * (kMaxSeen / 2));
    m->seenCount = kMaxSeen / 2;
  }
  m->seen[m->seenCount++] = id;
  return 0;
}

static int isDevicePath(const char* path) {
  return (strncmp(path, "/dev", 4) == 0 || strncmp(path, "/DEV", 4) == 0) && path[4] >= '0' && path[4] <= '9';
}

static void account(Module* m, const VQModuleEvent* e) {
  uint32_t i;
  if (m == &modules[0]) {
    if (e->header->flags & 1u) { /* a finished grid */
      if (daqLastTrigger != UINT64_MAX && e->header->triggernumber != daqLastTrigger + 1) ++daqTriggerGaps;
      daqLastTrigger = e->header->triggernumber;
      ++daqGridsFinished;
    }
  } else if (m == &modules[1] && e->valueType == kDemodType) {
    const VQDemodSample* s = (const VQDemodSample*)e->value;
    const uint64_t step = (uint64_t)(kClockbase / kRate);
    for (i = 0; i < e->count; ++i) {
      if (recorderLastStamp != 0 && s[i].timeStamp > recorderLastStamp + step + step / 2) ++recorderGaps;
      if (s[i].timeStamp > recorderLastStamp) recorderLastStamp = s[i].timeStamp;
    }
    recorderSamples += e->count;
  } else if (m == &modules[2] && e->valueType == kSweepWaveType) {
    uint64_t points = 0, n;
    const uint8_t* values = (const uint8_t*)e->value;
    memcpy(&points, values + 8, sizeof points);
    for (n = 0; n < points; ++n) {
      double r;
      memcpy(&r, values + kWaveHeaderBytes + (n * kDemodSlots + kRSlot) * 8, sizeof r);
      if (isnan(r)) ++sweepNanPoints;
    }
    if (e->header->flags & 1u) ++sweepsSeen;
  }
}

/* Reads a module's results; returns the read's result. */
static VQResult_enum readModule(Module* m, size_t* fresh) {
  char node[256];
  uint32_t valueType = 0;
  uint64_t chunks = 0, i;
  const VQResult_enum result = vqAPIModRead(conn, m->handle, "");
  if (result != 0) return result;
  while (vqAPIModNextNode(conn, m->handle, node, sizeof node, &valueType, &chunks) == 0) {
    if (!isDevicePath(node)) continue;
    for (i = 0; i < chunks; ++i) {
      VQModuleEvent* e = NULL;
      if (vqAPIModGetChunk(conn, m->handle, i, &e) != 0 || e == NULL) continue;
      /* Unfinished DAQ grids and sweeps come again with more data; only
       * finished ones and recorder blocks are records that must be new. */
      if (m == &modules[1] || (e->header->flags & 1u)) {
        if (remember(m, recordId(e))) {
          ++m->duplicates;
        } else {
          ++*fresh;
          ++m->records;
          account(m, e);
        }
      }
      vqAPIModEventDeallocate(conn, m->handle, e);
    }
  }
  return 0;
}

static int setUp(const char* device, const char* saveDir) {
  char path[256];
  int k;
  for (k = 0; k < 2; ++k) {
    snprintf(path, sizeof path, "/%s/demods/%d/rate", device, k);
    CHECK(vqAPISetValueD(conn, path, kRate));
    snprintf(path, sizeof path, "/%s/demods/%d/timeconstant", device, k);
    CHECK(vqAPISetValueD(conn, path, 1e-4));
    snprintf(path, sizeof path, "/%s/demods/%d/enable", device, k);
    CHECK(vqAPISetValueI(conn, path, 1));
  }
  snprintf(path, sizeof path, "/%s/oscs/1/freq", device);
  CHECK(vqAPISetValueD(conn, path, kBlockHz));
  for (k = 0; k < kModules; ++k) CHECK(vqAPIModCreate(conn, &modules[k].handle, modules[k].type));
  /* DAQ: rising edges of demodulator 1's x through 0.5, two rows a grid. */
  snprintf(path, sizeof path, "/%s/demods/1/sample.x", device);
  CHECK(vqAPIModSubscribe(conn, modules[0].handle, path));
  CHECK(vqAPIModSetString(conn, modules[0].handle, "triggernode", path));
  CHECK(vqAPIModSetIntegerData(conn, modules[0].handle, "type", 1));
  CHECK(vqAPIModSetIntegerData(conn, modules[0].handle, "edge", 1));
  CHECK(vqAPIModSetDoubleData(conn, modules[0].handle, "level", 0.5));
  CHECK(vqAPIModSetIntegerData(conn, modules[0].handle, "grid/mode", 2));
  CHECK(vqAPIModSetIntegerData(conn, modules[0].handle, "grid/rows", kGridRows));
  CHECK(vqAPIModSetIntegerData(conn, modules[0].handle, "endless", 1));
  CHECK(vqAPIModSetDoubleData(conn, modules[0].handle, "duration", 0.1));
  CHECK(vqAPIModSetDoubleData(conn, modules[0].handle, "delay", -0.01));
  CHECK(vqAPIModSetDoubleData(conn, modules[0].handle, "holdoff/time", 0.1));
  /* Recorder: demodulator 0, continuously. */
  snprintf(path, sizeof path, "/%s/demods/0/sample", device);
  CHECK(vqAPIModSubscribe(conn, modules[1].handle, path));
  CHECK(vqAPIModSetIntegerData(conn, modules[1].handle, "0/type", 0));
  CHECK(vqAPIModSetIntegerData(conn, modules[1].handle, "endless", 1));
  /* Sweeper: oscillator 0, demodulator 0, endless. */
  CHECK(vqAPIModSubscribe(conn, modules[2].handle, path));
  CHECK(vqAPIModSetDoubleData(conn, modules[2].handle, "start", 1000.0));
  CHECK(vqAPIModSetDoubleData(conn, modules[2].handle, "stop", 100000.0));
  CHECK(vqAPIModSetIntegerData(conn, modules[2].handle, "samplecount", 20));
  CHECK(vqAPIModSetIntegerData(conn, modules[2].handle, "endless", 1));
  /* After the subscriptions: the sweeper knows its device only then. */
  for (k = 0; k < kModules; ++k) {
    CHECK(vqAPIModSetString(conn, modules[k].handle, "save/directory", saveDir));
    CHECK(vqAPIModExecute(conn, modules[k].handle));
  }
  return 0;
}

/* Saves every module with the given format; prints one line per save. */
static int saveAll(int round, double bound) {
  int k;
  const int format = round % 2 == 0 ? 4 : 1; /* HDF5, CSV */
  for (k = 0; k < kModules; ++k) {
    char name[64], error[1024] = "";
    int64_t saving = 1;
    int32_t length = 0;
    const double deadline = nowSeconds() + bound;
    snprintf(name, sizeof name, "soak_%s_%03d", modules[k].label, round);
    if (vqAPIModSetIntegerData(conn, modules[k].handle, "save/fileformat", format) != 0) return -1;
    if (vqAPIModSave(conn, modules[k].handle, name) != 0) return -1;
    while (saving == 1 && nowSeconds() < deadline) {
      if (vqAPIModGetInteger(conn, modules[k].handle, "save/save", &saving) != 0) return -1;
      if (saving == 1) pauseMs(10);
    }
    vqAPIModGetString(conn, modules[k].handle, "save/error", error, &length, sizeof error);
    printf("SOAK save %s %s %s save=%lld error=%s\n", modules[k].label, format == 4 ? "hdf5" : "csv", name,
           (long long)saving, error[0] ? error : "-");
  }
  return 0;
}

/* The outage: every call of every module must fail and say so. */
static int checkOutage(double seconds) {
  const double end = nowSeconds() + seconds;
  uint64_t calls = 0, succeeded = 0, unnamed = 0, savesWithoutError = 0;
  int k;
  while (nowSeconds() < end) {
    for (k = 0; k < kModules; ++k) {
      Module* m = &modules[k];
      double progress;
      int64_t finished, saving = 0;
      size_t fresh = 0;
      char text[1024] = "", error[1024] = "";
      int32_t length = 0;
      VQResult_enum r[6];
      int i;
      r[0] = vqAPIModProgress(conn, m->handle, &progress);
      r[1] = vqAPIModFinished(conn, m->handle, &finished);
      r[2] = readModule(m, &fresh);
      r[3] = vqAPIModExecute(conn, m->handle);
      r[4] = vqAPIModSave(conn, m->handle, "outage");
      vqAPIGetLastError(conn, text, sizeof text);
      r[5] = vqAPIModSetIntegerData(conn, m->handle, "save/save", 1);
      for (i = 0; i < 6; ++i) {
        ++calls;
        if (r[i] == 0) ++succeeded;
      }
      if (strstr(text, "lost its connection to the data server") == NULL) ++unnamed;
      vqAPIModGetString(conn, m->handle, "save/error", error, &length, sizeof error);
      vqAPIModGetInteger(conn, m->handle, "save/save", &saving);
      if (error[0] == '\0' || saving != -1) ++savesWithoutError;
    }
    pauseMs(100);
  }
  {
    uint64_t duplicates = 0;
    for (k = 0; k < kModules; ++k) duplicates += modules[k].duplicates;
    printf(
        "SOAK outage calls=%llu succeeded=%llu texts_without_loss=%llu saves_without_error=%llu "
        "duplicate_records=%llu\n",
        (unsigned long long)calls, (unsigned long long)succeeded, (unsigned long long)unnamed,
        (unsigned long long)savesWithoutError, (unsigned long long)duplicates);
    return succeeded == 0 && unnamed == 0 && savesWithoutError == 0 && duplicates == 0 ? 0 : 1;
  }
}

int main(int argc, char** argv) {
  const char* host;
  uint16_t port;
  const char* device;
  double seconds, savePeriod, start, nextToggle, nextSave, nextSample, lastRss = 0;
  const char* saveDir;
  char oscPath[256];
  int high = 0, round = 0, status = 0, lost = 0, k;
  uint64_t risingEdges = 0;
  long rssStart, rssAfterDestroy;
  if (argc < 6) {
    fprintf(stderr, "usage: %s HOST PORT DEVICE SECONDS SAVE_DIR [SAVE_PERIOD]\n", argv[0]);
    return 2;
  }
  host = argv[1];
  port = (uint16_t)atoi(argv[2]);
  device = argv[3];
  seconds = atof(argv[4]);
  saveDir = argv[5];
  savePeriod = argc > 6 ? atof(argv[6]) : 30.0;
  setvbuf(stdout, NULL, _IOLBF, 0);
  rssStart = residentKb();
  if (vqAPIInit(&conn) != 0) return failed("vqAPIInit", 0x8000);
  CHECK(vqAPIConnect(conn, host, port));
  if (setUp(device, saveDir) != 0) return 1;
  snprintf(oscPath, sizeof oscPath, "/%s/oscs/1/freq", device);

  start = nowSeconds();
  nextToggle = start + kToggleSeconds;
  nextSave = start + savePeriod;
  nextSample = start;
  /* Measure until the server goes away (scripts/soak kills it) or, at the
   * latest, well after the given duration. */
  while (!lost && nowSeconds() < start + seconds + 120.0) {
    const double now = nowSeconds();
    size_t fresh;
    if (now >= nextToggle) {
      high = !high;
      if (vqAPISetValueD(conn, oscPath, high ? kPassHz : kBlockHz) != 0) {
        lost = 1;
        break;
      }
      if (high) ++risingEdges;
      nextToggle += kToggleSeconds;
    }
    if (now >= nextSample) {
      lastRss = (double)residentKb();
      printf("SOAK rss %.1f %.0f\n", now - start, lastRss);
      nextSample += 1.0;
    }
    /* Reads hand the results over: the second before a save round leaves
     * them with the modules, so that every save has something to write. */
    for (k = 0; k < kModules && !lost && now < nextSave - 1.0; ++k) {
      fresh = 0;
      if (readModule(&modules[k], &fresh) != 0) lost = 1;
    }
    if (!lost && now >= nextSave) {
      if (saveAll(round++, 60.0) != 0) lost = 1;
      nextSave += savePeriod;
    }
    pauseMs(50);
  }
  printf(
      "SOAK measured seconds=%.1f edges=%llu daq_grids=%llu daq_triggers=%llu daq_trigger_gaps=%llu "
      "recorder_samples=%llu recorder_gaps=%llu sweeps=%llu sweep_nan_points=%llu duplicates=%llu/%llu/%llu\n",
      nowSeconds() - start, (unsigned long long)risingEdges, (unsigned long long)daqGridsFinished,
      (unsigned long long)(daqGridsFinished * kGridRows), (unsigned long long)daqTriggerGaps,
      (unsigned long long)recorderSamples, (unsigned long long)recorderGaps, (unsigned long long)sweepsSeen,
      (unsigned long long)sweepNanPoints, (unsigned long long)modules[0].duplicates,
      (unsigned long long)modules[1].duplicates, (unsigned long long)modules[2].duplicates);
  if (!lost) {
    fprintf(stderr, "the server did not go away\n");
    status = 1;
  } else {
    /* Every module notices (its session fails at its next poll). */
    const double bound = nowSeconds() + 30.0;
    for (k = 0; k < kModules; ++k) {
      double progress;
      while (vqAPIModProgress(conn, modules[k].handle, &progress) == 0 && nowSeconds() < bound) pauseMs(10);
    }
    status |= checkOutage(3.0);
  }
  for (k = 0; k < kModules; ++k) vqAPIModClear(conn, modules[k].handle);
  vqAPIDestroy(conn);
  conn = NULL;
  rssAfterDestroy = residentKb();
  /* What the allocator still kept for reuse: given back here, so the
   * difference shows how much the library returned by itself. */
  malloc_trim(0);
  printf("SOAK memory start_kb=%ld last_running_kb=%.0f after_destroy_kb=%ld after_extra_trim_kb=%ld\n", rssStart,
         lastRss, rssAfterDestroy, residentKb());
  return status;
}
