/* A long run of the recorder alone, for memory soak tests (scripts/soak
 * --recorder starts the server): the recorder records demodulator 0 at
 * 100 kSa/s continuously (no trigger); every READ_PERIOD seconds its results
 * are read and every record freed. Once a second it prints the resident
 * memory; at the end the largest chunk read and the memory after the module
 * is cleared and the handle destroyed.
 *
 * Lines starting with "SOAK " are the report that scripts/soak reads.
 * Usage: vq-soak-recorder HOST PORT DEVICE SECONDS [READ_PERIOD] */
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_support.h"

static const double kRate = 100000.0;

int main(int argc, char** argv) {
  const char* device;
  char path[256], node[256];
  double seconds, readPeriod, start, nextRead, nextSample;
  uint64_t handle = 0, samples = 0, chunksRead = 0, largest = 0;
  long rssStart;
  if (argc < 5) {
    fprintf(stderr, "usage: %s HOST PORT DEVICE SECONDS [READ_PERIOD]\n", argv[0]);
    return 2;
  }
  device = argv[3];
  seconds = atof(argv[4]);
  readPeriod = argc > 5 ? atof(argv[5]) : 3.0;
  setvbuf(stdout, NULL, _IOLBF, 0);
  rssStart = residentKb();
  if (vqAPIInit(&conn) != 0) return failed("vqAPIInit", 0x8000);
  CHECK(vqAPIConnect(conn, argv[1], (uint16_t)atoi(argv[2])));
  snprintf(path, sizeof path, "/%s/demods/0/rate", device);
  CHECK(vqAPISetValueD(conn, path, kRate));
  snprintf(path, sizeof path, "/%s/demods/0/enable", device);
  CHECK(vqAPISetValueI(conn, path, 1));
  CHECK(vqAPIModCreate(conn, &handle, "record"));
  snprintf(path, sizeof path, "/%s/demods/0/sample", device);
  CHECK(vqAPIModSubscribe(conn, handle, path));
  CHECK(vqAPIModSetIntegerData(conn, handle, "0/type", 0));
  CHECK(vqAPIModSetIntegerData(conn, handle, "endless", 1));
  CHECK(vqAPIModExecute(conn, handle));

  start = nowSeconds();
  nextRead = start + readPeriod;
  nextSample = start;
  while (nowSeconds() < start + seconds) {
    const double now = nowSeconds();
    if (now >= nextSample) {
      const struct mallinfo2 heap = mallinfo2();
      printf("SOAK rss %.1f %ld\n", now - start, residentKb());
      /* The allocator's view: bytes in use, free in its arenas, mapped blocks. */
      printf("SOAK heap %.1f %zu %zu %zu\n", now - start, heap.uordblks / 1024, heap.fordblks / 1024,
             heap.hblkhd / 1024);
      nextSample += 1.0;
    }
    if (now >= nextRead) {
      uint32_t valueType = 0;
      uint64_t chunks = 0, i;
      CHECK(vqAPIModRead(conn, handle, ""));
      while (vqAPIModNextNode(conn, handle, node, sizeof node, &valueType, &chunks) == 0) {
        for (i = 0; i < chunks; ++i) {
          VQModuleEvent* e = NULL;
          if (vqAPIModGetChunk(conn, handle, i, &e) != 0 || e == NULL) continue;
          samples += e->count;
          ++chunksRead;
          if (e->count > largest) largest = e->count;
          vqAPIModEventDeallocate(conn, handle, e);
        }
      }
      nextRead += readPeriod;
    }
    pauseMs(50);
  }
  printf("SOAK measured seconds=%.1f recorder_samples=%llu chunks=%llu largest_chunk=%llu\n", nowSeconds() - start,
         (unsigned long long)samples, (unsigned long long)chunksRead, (unsigned long long)largest);
  vqAPIModClear(conn, handle);
  vqAPIDestroy(conn);
  conn = NULL;
  printf("SOAK memory start_kb=%ld after_destroy_kb=%ld\n", rssStart, residentKb());
  return 0;
}
